#pragma once
// What every child of the app shares: the client command, the busy flag and its guard, and the
// last error line of a child's standard error.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/runtime/child.hpp"
#include "platform/runtime/join.hpp"
#include "platform/runtime/line_reader.hpp"

namespace lanternfield_gui {

// The answer of a connect or update that finds the busy flag taken.
inline constexpr std::string_view ALREADY_RUNNING = "Setup is already running";

// Bounds on what the app reads of a child. Real clients print documents and lines of a few
// kilobytes and error lines of a few hundred bytes; the bounds sit far above that and far below
// what would strain the app or the page.
// Bytes kept of each whole output (status, the update check, update, the install script).
inline constexpr std::size_t CAPTURE_LIMIT = 4 * 1024 * 1024;
// Bytes of one progress line of `up`; a longer line is skipped.
inline constexpr std::size_t PROGRESS_LINE_LIMIT = 1024 * 1024;
// Bytes of an error text taken from a child's standard error; a longer one is cut.
inline constexpr std::size_t ERROR_TEXT_LIMIT = 8192;
// How long status and the update check wait for the client: a hung client must not hold the
// page's poll for ever. Update and up run as long as the client does.
inline constexpr std::chrono::seconds ANSWER_TIME_LIMIT{30};

// The answer of a run whose whole output passed CAPTURE_LIMIT; the client has been stopped.
inline constexpr std::string_view OUTPUT_TOO_LARGE =
    "The client printed more than 4 MiB, so it was stopped.";
// The answer of a run whose client exited by itself having printed more than CAPTURE_LIMIT.
inline constexpr std::string_view OUTPUT_TOO_LARGE_AT_EXIT = "The client printed more than 4 MiB.";

// The answer of a run that passed `limit`: "The installed client did not answer within 30
// seconds, so it was stopped." Any thread.
std::string no_answer_within(std::chrono::steady_clock::duration limit);

// `text` cut to ERROR_TEXT_LIMIT bytes at a character boundary. Any thread.
std::string cut_error_text(std::string_view text);

// A command for `program` with standard input on the null device and kill-on-destroy; nothing
// runs yet, and the caller adds arguments and output settings. Any thread.
platform::runtime::Command command(std::filesystem::path program);

// True exactly while the body of one connect or update holds the busy guard. Any thread.
extern std::atomic<bool> BUSY;

// Clears BUSY when destroyed, however the body that made it ends. Made only by take_busy.
class BusyGuard {
  public:
    BusyGuard(BusyGuard&& other) noexcept;
    BusyGuard& operator=(BusyGuard&&) = delete;
    ~BusyGuard();

  private:
    friend std::expected<BusyGuard, std::string> take_busy();
    BusyGuard() = default;
    bool held_ = true;
};

// Takes BUSY (false to true, acquire-release) and gives its guard; when BUSY is already taken,
// gives ALREADY_RUNNING and leaves the flag to its holder. Any thread.
std::expected<BusyGuard, std::string> take_busy();

// The last line of a child's whole standard error, decoded as lossy UTF-8, cut to
// ERROR_TEXT_LIMIT. Any thread.
std::string last_error_line(std::string_view stderr_bytes);

// The last line read from a child's standard error up to its end or a read error. A line that is
// not valid UTF-8 is not remembered, and reading goes on, so the child's later writes there
// still succeed. Inside a task.
asio::awaitable<std::string> last_error_line(platform::runtime::LineReader& reader);

// A reader of a child's standard error for last_error_line: lines cut to ERROR_TEXT_LIMIT.
// Any thread.
platform::runtime::LineReader error_line_reader(asio::posix::stream_descriptor stream);

// Starts the streamed last_error_line over `reader` as a task of its own on `executor`, which
// shares the reader; dropping the handle lets it run on to its stop, where it closes the stream
// once the last owner lets go of the reader. Any thread.
platform::runtime::JoinHandle<std::string>
start_error_tail(const asio::any_io_executor& executor,
                 std::shared_ptr<platform::runtime::LineReader> reader);

// Runs `program` with `args` as a `command`, both outputs captured whole up to CAPTURE_LIMIT
// and, with `time_limit`, for that long at most; past a limit the client is ended with its group.
// The system's description when it cannot be started or waited for, OUTPUT_TOO_LARGE,
// OUTPUT_TOO_LARGE_AT_EXIT, or no_answer_within. Inside a task.
asio::awaitable<std::expected<platform::runtime::CapturedOutput, std::string>>
run_captured(std::filesystem::path program, std::vector<std::string> args,
             std::optional<std::chrono::steady_clock::duration> time_limit = std::nullopt);

// The `status` field of a failure record: the exit code, or null when a signal ended the child
// (the log then leaves the field out). Any thread.
nlohmann::json status_field(const platform::runtime::ExitStatus& status);

// The fields of a child's failure record: {"error": {"message", "name"}, "status"}. Any thread.
nlohmann::json failure_fields(const platform::runtime::ExitStatus& status, std::string_view name,
                              std::string message);

} // namespace lanternfield_gui
