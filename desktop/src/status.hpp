#pragma once
// The page's status poll, and the two commands that open something with the system opener: the
// screens in the browser, and the logs exported to the Downloads folder.
#include <chrono>
#include <expected>
#include <filesystem>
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

// Opens the cloud origin in the browser; answers once the opener has reported. Inside a task.
asio::awaitable<std::expected<void, std::string>> open_screens();

// An export file written: the folder that holds it, and its path as text.
struct Export {
    std::filesystem::path folder;
    std::string path;
};

// Exports the logs into Downloads (else home). Blocks while it writes; main thread.
std::expected<Export, std::string> export_logs();

// Opens the export's folder, so that the user sees where the file went; answers the file's path
// once the opener has reported. Inside a task.
asio::awaitable<std::expected<std::string, std::string>> show_export(Export exported);

} // namespace lanternfield_gui
