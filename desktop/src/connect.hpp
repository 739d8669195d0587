#pragma once
// Connect: install or refresh the client, run its `up`, relay its progress to the page and open
// the sign-in page in the browser.
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app.hpp"

namespace lanternfield_gui {

// The first `setup` event's message.
inline constexpr std::string_view PREPARING = "Preparing this computer…";
// The answers connect gives of its own; the others are the child's, the system's or the shell's.
inline constexpr std::string_view NO_CLIENT = "Installation did not produce a client";
inline constexpr std::string_view INSTALL_OUTPUT_TOO_LARGE =
    "The install script printed more than 4 MiB, so it was stopped.";
inline constexpr std::string_view INSTALL_OUTPUT_TOO_LARGE_AT_EXIT =
    "The install script printed more than 4 MiB.";
inline constexpr std::string_view SETUP_INCOMPLETE = "Setup is incomplete. Try again to continue.";

// Runs the install script and then the client's `up` for the compiled-in cloud origin, holding
// the busy flag throughout; null on success, else the text the page shows. Abandoning the task
// kills the script or the client with all they started and clears the flag. Inside a task.
asio::awaitable<std::expected<void, std::string>> connect(App app);

} // namespace lanternfield_gui
