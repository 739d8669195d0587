#pragma once
// What every child of the app shares: the client command, the busy flag and its guard, and the
// last error line of a child's standard error.
#include <atomic>
#include <expected>
#include <filesystem>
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

// The last line of a child's whole standard error, decoded as lossy UTF-8. Any thread.
std::string last_error_line(std::string_view stderr_bytes);

// The last line read from a child's standard error up to its end, a read error or a line that
// is not valid UTF-8 (not remembered). Takes the reader, so a detached task may own it. Inside a
// task.
asio::awaitable<std::string> last_error_line(platform::runtime::LineReader reader);

// Starts the streamed last_error_line over `reader` as a task of its own on `executor`; dropping
// the handle lets it run on to its stop, where it closes the stream. Any thread.
platform::runtime::JoinHandle<std::string> start_error_tail(const asio::any_io_executor& executor,
                                                            platform::runtime::LineReader reader);

// Runs `program` with `args` as a `command`, both outputs captured whole; the system's
// description when it cannot be started or waited for. Inside a task.
asio::awaitable<std::expected<platform::runtime::CapturedOutput, std::string>>
run_captured(std::filesystem::path program, std::vector<std::string> args);

// The `status` field of a failure record: the exit code, or null when a signal ended the child
// (the log then leaves the field out). Any thread.
nlohmann::json status_field(const platform::runtime::ExitStatus& status);

// The fields of a child's failure record: {"error": {"message", "name"}, "status"}. Any thread.
nlohmann::json failure_fields(const platform::runtime::ExitStatus& status, std::string_view name,
                              std::string message);

} // namespace lanternfield_gui
