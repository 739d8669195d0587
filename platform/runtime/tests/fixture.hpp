#pragma once
// Test helpers: a temporary folder, fixture scripts, running a task to its end, process checks.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/runtime/child.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::runtime::testing {

// A command for `program` with no input, both outputs piped, killed when dropped.
Command piped(const std::filesystem::path& program);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) one environment variable and restores it on destruction.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Writes an executable "#!/bin/sh" script with `body` at `dir/name` and gives its path.
std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view body);

// The whole of a /proc file, or empty when the process it describes is gone (reading then fails
// with ESRCH, which a stream would throw).
std::string read_proc_file(const std::filesystem::path& path);

// The whole of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `text` to `path`, replacing the file.
void write_file(const std::filesystem::path& path, std::string_view text);

// True once no process has `pid` (it was reaped, not left as a zombie or running).
bool process_gone(pid_t pid);

// True once `pid` no longer runs: gone, or a zombie left for its parent to reap (a grandchild,
// re-parented to whichever process adopts orphans here). Any thread.
bool process_ended(pid_t pid);

// Polls `condition` until it holds; false after `limit`. Any thread.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(10));

// Waits up to `limit` for process_ended(pid): a SIGKILL sent to another's child takes effect
// when that process next runs, not when kill returns. Any thread.
bool wait_for_end(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10));

// Runs `task()` on `runtime` and blocks until its result; fails the caller's test with an
// exception when it takes longer than `limit`, which only a hang does.
template <typename Task>
auto run(Runtime& runtime, Task&& task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = asio::co_spawn(runtime.executor(), std::forward<Task>(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("the task did not finish");
    }
    return future.get();
}

} // namespace platform::runtime::testing
