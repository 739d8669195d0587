#pragma once
// The page's status poll, and the two commands that run on the main thread: open the screens in
// the browser, and export the logs to the Downloads folder.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "child.hpp"

namespace lanternfield_gui {

// The answer of a status call whose client exits with a failure.
inline constexpr std::string_view STATUS_FAILED =
    "The installed client could not report its state. Choose Connect to update it and continue "
    "setup.";
// The answer of an export with neither a Downloads nor a home folder.
inline constexpr std::string_view NO_DOWNLOADS = "No Downloads folder";

// {"connected": false, "name": <host name, lossy>, "running": false, "signed_in": false}. Any
// thread.
nlohmann::json local_status();

// The installed client's status document, unchanged, or the local status object when no client
// is installed; a client still running after ANSWER_TIME_LIMIT is stopped and the call answers
// no_answer_within. Inside a task.
asio::awaitable<std::expected<nlohmann::json, std::string>> status();
// status with another time limit. Inside a task.
asio::awaitable<std::expected<nlohmann::json, std::string>>
status_within(std::chrono::steady_clock::duration time_limit);

// Opens the cloud origin in the browser and waits for the opener. Blocks; main thread.
std::expected<void, std::string> open_screens();

// Exports the logs into Downloads (else home), opens that folder and gives the file's path.
// Blocks; main thread.
std::expected<std::string, std::string> export_logs();

} // namespace lanternfield_gui
