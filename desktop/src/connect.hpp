#pragma once
// Connect: install or refresh the client, run its `up`, relay its progress to the page and open
// the sign-in page in the browser.
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "app.hpp"

namespace lanternfield_gui {

// Runs the install script and then the client's `up` for the compiled-in cloud origin, holding
// the busy flag throughout; null on success, else the text the page shows. Inside a task.
asio::awaitable<std::expected<void, std::string>> connect(App app);

} // namespace lanternfield_gui
