#pragma once
// Child processes: a command, the running child, its exit status and its captured output.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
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

class Child;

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

    // Reads the pipes not taken to their ends while waiting for the exit, all three at once so
    // the child never blocks on a full pipe; a pipe not piped gives empty bytes.
    asio::awaitable<std::expected<CapturedOutput, std::error_code>> wait_with_output();

  private:
    friend class Command;
    Child(pid_t pid, int pidfd, int out, int err, bool kill_on_destroy,
          const asio::any_io_executor& executor);

    // Reaps the child if it has exited; none while it runs.
    std::expected<std::optional<ExitStatus>, std::error_code> try_reap();
    // Completes once the pidfd is readable (the child exited), without losing an exit that
    // happened before the wait began.
    asio::awaitable<std::error_code> exited();

    pid_t pid_;
    asio::posix::stream_descriptor pidfd_;
    std::optional<asio::posix::stream_descriptor> out_;
    std::optional<asio::posix::stream_descriptor> err_;
    std::optional<ExitStatus> status_;
    bool kill_on_destroy_;
};

} // namespace platform::runtime
