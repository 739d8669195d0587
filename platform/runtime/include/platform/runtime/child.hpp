#pragma once
// Child processes: a command, the running child, its exit status and its captured output.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace platform::runtime {

enum class Input { inherit, null };
enum class Output { inherit, pipe };

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    // True only for a normal exit with code 0. Any thread.
    bool success() const { return code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// A child's whole standard output and standard error, with its exit status.
struct CapturedOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Bounds on a whole capture; none by default.
struct CaptureLimits {
    // The bytes of each output that may be kept; more fails the capture with output_limit.
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
    // How long the child may run; past it the capture fails with time_limit.
    std::optional<std::chrono::steady_clock::duration> time;
};

// Why a bounded capture failed. After output_limit and time_limit the child may still run:
// destroying it ends it. output_limit_at_exit: the child had exited by itself, and what its pipes
// held then took the output past the limit.
enum class CaptureError { output_limit = 1, time_limit, output_limit_at_exit };
const std::error_category& capture_category();
std::error_code make_error_code(CaptureError error);

class Child;
struct PipedChild;

// What to run and how: the environment (but for the variables set here) and the working folder
// are inherited.
class Command {
  public:
    // A program path; a name without "/" is looked up through PATH. Any thread.
    explicit Command(std::filesystem::path program);

    // Appends one argument. Any thread.
    Command& arg(std::string value);
    // Standard input on the null device or inherited (the default). Any thread.
    Command& standard_input(Input input);
    // Standard output piped or inherited (the default). Any thread.
    Command& standard_output(Output output);
    // Standard error piped or inherited (the default). Any thread.
    Command& standard_error(Output output);
    // Sets one environment variable for the child, replacing the inherited value. Any thread.
    Command& env(std::string name, std::string value);
    // Whether the child starts in a process group of its own, which destroying the child while it
    // still runs ends whole: SIGKILL to the group, then the child is reaped. Any thread.
    Command& kill_on_destroy(bool kill);

    // Starts the child; its pipes and exit wait belong to `executor`. Errors are the system's.
    // Any thread.
    std::expected<Child, std::error_code> spawn(const asio::any_io_executor& executor) const;

    // Starts the child with both outputs piped, whatever was set, and takes the pipes out of it.
    // Errors are the system's. Any thread.
    std::expected<PipedChild, std::error_code>
    spawn_piped(const asio::any_io_executor& executor) const;

    // Starts the child with pipes taken as inherited, and blocks the calling thread until it
    // exits. Any thread.
    std::expected<ExitStatus, std::error_code> status() const;

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& args() const { return args_; }

  private:
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::vector<std::pair<std::string, std::string>> env_;
    Input input_ = Input::inherit;
    Output output_ = Output::inherit;
    Output error_ = Output::inherit;
    bool kill_on_destroy_ = false;
};

// A started child. Owned and used by one task at a time.
class Child {
  public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    // With kill-on-destroy, a child not yet reaped is killed (SIGKILL) with every process left in
    // its group, the processes it started included, and then reaped; after a reaped exit nothing
    // is signalled, so what the child left running in the background goes on. Without it the
    // child is left running. Any thread.
    ~Child();

    // The process id. Any thread.
    pid_t id() const { return pid_; }

    // Takes the piped standard output (none when not piped or taken before).
    std::optional<asio::posix::stream_descriptor> take_stdout();
    // Takes the piped standard error (none when not piped or taken before).
    std::optional<asio::posix::stream_descriptor> take_stderr();

    // Waits for the exit without holding a worker; later calls give the same status.
    asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

    // Reads the pipes not taken while waiting for the exit, so the child never blocks on a full
    // pipe; once the child has exited and been reaped, takes only what the pipes held at that
    // moment and stops, even when a process the child left behind keeps them open and writes on.
    // A pipe not piped gives empty bytes. Fails with CaptureError when `limits` are passed.
    asio::awaitable<std::expected<CapturedOutput, std::error_code>>
    wait_with_output(CaptureLimits limits = {});

  private:
    friend class Command;
    Child(pid_t pid, int pidfd, int out, int err, bool kill_on_destroy,
          const asio::any_io_executor& executor);

    // Reaps the child if it has exited; none while it runs.
    std::expected<std::optional<ExitStatus>, std::error_code> try_reap();
    // Completes once the pidfd is readable (the child exited), without losing an exit that
    // happened before the wait began.
    asio::awaitable<std::error_code> exited();
    // wait_with_output on the strand it runs on.
    struct Capture;
    asio::awaitable<std::expected<CapturedOutput, std::error_code>> capture(CaptureLimits limits);
    // Ends `capture`'s outputs once the child is reaped.
    asio::awaitable<void> watch_exit(Capture& capture);

    pid_t pid_;
    asio::posix::stream_descriptor pidfd_;
    std::optional<asio::posix::stream_descriptor> out_;
    std::optional<asio::posix::stream_descriptor> err_;
    std::optional<ExitStatus> status_;
    bool kill_on_destroy_;
};

// A started child with its standard output and standard error taken out as pipes.
struct PipedChild {
    Child child;
    asio::posix::stream_descriptor out;
    asio::posix::stream_descriptor err;
};

} // namespace platform::runtime

template <>
struct std::is_error_code_enum<platform::runtime::CaptureError> : std::true_type {};
