#pragma once
// The user's system facts and services that the program asks the platform for.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace platform::system {

// The user's preferred locale as a BCP 47 tag ("en_US.UTF-8" => "en-US"); none when the locale
// environment is unset, "C" or "POSIX". Any thread.
std::optional<std::string> preferred_locale();

// The home folder: HOME when set and not empty, else the user's entry in the user database;
// none when neither gives one. Any thread.
std::optional<std::filesystem::path> home_folder();

// The application-data folder: XDG_DATA_HOME when it is an absolute path, else
// <home>/.local/share; none without a home folder. Any thread.
std::optional<std::filesystem::path> application_data_folder();

// The Downloads folder that the XDG user-dirs file names (XDG_DOWNLOAD_DIR in
// <XDG_CONFIG_HOME or ~/.config>/user-dirs.dirs); none when it names none. Any thread.
std::optional<std::filesystem::path> downloads_folder();

// The computer's host name, each invalid UTF-8 sequence replaced by U+FFFD; empty when the
// system gives none. Any thread.
std::string host_name();

// The answer of an opener that is not on PATH.
inline constexpr std::string_view OPENER_MISSING = "The system opener xdg-open is not installed.";

// How long an opener is waited for; one still running then has taken the target and goes on.
inline constexpr std::chrono::seconds OPENER_WAIT{3};

// Opens a URL or a path with the desktop's opener, `xdg-open` found through PATH, with no input.
// Waits without holding a worker until the opener exits or OPENER_WAIT has passed, whichever
// comes first: a quick exit 0, or an opener still running, is success; the error is
// OPENER_MISSING, the system's description of a failed start, or a sentence telling how the
// opener failed. An opener still running is left to run, never killed, and reaped by a task of
// its own when it exits; abandoning the task ends the wait at once. Inside a task.
asio::awaitable<std::expected<void, std::string>> open(std::string target);

// Starts `program` with no arguments as a process in a session of its own, standard input on the
// null device, the other standard streams inherited, and this environment with `variables` set
// over it; not waited for. The error is the system's description when it cannot be started. Any
// thread.
std::expected<void, std::string>
start_in_new_session(const std::filesystem::path& program,
                     const std::map<std::string, std::string>& variables = {});

} // namespace platform::system
