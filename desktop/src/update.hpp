#pragma once
// The update command and the update check that tells the page a newer release exists.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "child.hpp"

namespace lanternfield_gui {

inline constexpr std::string_view NO_CLIENT_TO_UPDATE =
    "This computer has no installed client to update";
inline constexpr std::string_view UPDATE_DID_NOT_FINISH = "The update did not finish.";

// When the update-check task checks: first after FIRST_CHECK, then PERIOD after each check.
inline constexpr std::chrono::seconds FIRST_CHECK{15};
inline constexpr std::chrono::seconds CHECK_PERIOD{14'400};

// Has the client install its newest release and hands over to that release's app when it is
// newer, asking `app` to exit; holds the busy flag throughout. Inside a task.
asio::awaitable<std::expected<void, std::string>> update(App app);

// The version of a newer release that the installed client reports; none without a client, on a
// failure (logged when the client said so), when there is none, or when the client prints more
// than CAPTURE_LIMIT or runs past ANSWER_TIME_LIMIT (it is then stopped). Inside a task.
asio::awaitable<std::optional<std::string>> check();
// check with another time limit. Inside a task.
asio::awaitable<std::optional<std::string>>
check_within(std::chrono::steady_clock::duration time_limit);

// Checks after `first`, then `period` after each check, emitting `update` with the version the
// check yields; runs until abandoned. Inside a task.
asio::awaitable<void> update_check(App app, std::chrono::steady_clock::duration first,
                                   std::chrono::steady_clock::duration period);

} // namespace lanternfield_gui
