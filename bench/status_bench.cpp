// One `status` call through the command handler against the stand-in client, against running
// the same client directly with posix_spawn + waitpid and reading its output.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app.hpp"
#include "handler.hpp"
#include "stand_in_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// posix_spawn, read standard output to its end, waitpid; the bytes read.
std::size_t spawn_read_wait(const fs::path& client) {
    // Both ends close on exec; the child keeps only the dup2 copy on standard output, which does
    // not carry the flag.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char* argv[] = {const_cast<char*>(client.c_str()), const_cast<char*>("status"),
                    const_cast<char*>("--json"), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, client.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::size_t total = 0;
    char buffer[4096];
    // A failed spawn skips reading and yields 0, which the caller treats as an error.
    for (ssize_t got; error == 0 && (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        total += static_cast<std::size_t>(got);
    }
    ::close(out[0]);
    if (error == 0) {
        ::waitpid(pid, nullptr, 0);
    }
    return total;
}

void direct_spawn(benchmark::State& state) {
    StandInHome installed;
    for (auto _ : state) {
        if (spawn_read_wait(installed.client()) == 0) {
            state.SkipWithError("the client printed nothing");
            return;
        }
    }
}

void status_through_the_handler(benchmark::State& state) {
    StandInHome installed;
    // Run once with RUNTIME_THREADS and once with 4 as the runtime's argument.
    platform::runtime::Runtime runtime(static_cast<std::size_t>(state.range(0)));
    const lanternfield_gui::App app(
        [](std::string_view, const nlohmann::json&) -> std::expected<void, std::string> {
            return {};
        },
        [](int) {});
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool failed = false;
    // The answer may arrive on another thread, so done and failed change only under the mutex
    // before the waiting loop is woken.
    const lanternfield_gui::Answer answer = [&](std::expected<nlohmann::json, std::string> r) {
        std::lock_guard lock(mutex);
        failed = !r;
        done = true;
        answered.notify_one();
    };
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            // Clearing done before dispatch keeps the previous answer from ending this wait early.
            done = false;
        }
        lanternfield_gui::dispatch("status", app, answer, runtime);
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return done; });
        if (failed) {
            state.SkipWithError("status failed");
            return;
        }
    }
}

// Real time, because the wait is spent in the child or in other threads rather than on this
// thread's CPU.
BENCHMARK(direct_spawn)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(status_through_the_handler)
    ->Arg(lanternfield_gui::RUNTIME_THREADS)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
