// The cost of running a trivial child with whole capture through the run time, against a bare
// posix_spawn + waitpid of the same program; and 100 children at once on the pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "fixture.hpp"
#include "platform/runtime/child.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace {

using platform::runtime::CapturedOutput;
using platform::runtime::Command;
using platform::runtime::Runtime;
using platform::runtime::testing::piped;

constexpr const char* trivial = "/bin/true";

// posix_spawn + waitpid alone; false when the spawn failed.
bool spawn_and_wait() {
    char* argv[] = {const_cast<char*>(trivial), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, trivial, nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return true;
}

void bare_spawn_and_wait(benchmark::State& state) {
    for (auto _ : state) {
        if (!spawn_and_wait()) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
    }
}

asio::awaitable<CapturedOutput> run_captured(Command command) {
    auto child = command.spawn(co_await asio::this_coro::executor);
    auto output = co_await child.value().wait_with_output();
    co_return std::move(output.value());
}

asio::awaitable<void> run_captured_child() {
    benchmark::DoNotOptimize(co_await run_captured(piped(trivial)));
}

asio::awaitable<void> run_bare_child() {
    benchmark::DoNotOptimize(spawn_and_wait());
    co_return;
}

// Times `step()` inside a task on a pool worker, as a command body runs it.
void timed_in_task(benchmark::State& state, asio::awaitable<void> (*step)()) {
    Runtime runtime(4);
    for (auto _ : state) {
        auto seconds = asio::co_spawn(
            runtime.executor(),
            [step]() -> asio::awaitable<double> {
                const auto start = std::chrono::steady_clock::now();
                co_await step();
                co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                    .count();
            },
            asio::use_future);
        state.SetIterationTime(seconds.get());
    }
}

// The bare calls made by a pool worker: what a multi-threaded process pays for a spawn alone,
// whatever run time it uses.
void bare_spawn_and_wait_on_a_worker(benchmark::State& state) {
    timed_in_task(state, run_bare_child);
}

// Spawn, whole capture and exit wait through the run time.
void runtime_whole_capture(benchmark::State& state) {
    timed_in_task(state, run_captured_child);
}

// The same, timed from a thread outside the pool: adds the hops onto the pool and back.
void runtime_whole_capture_from_outside(benchmark::State& state) {
    Runtime runtime(4);
    for (auto _ : state) {
        asio::co_spawn(runtime.executor(), run_captured_child(), asio::use_future).get();
    }
}

void hundred_concurrent_children(benchmark::State& state) {
    Runtime runtime(4);
    constexpr int count = 100;
    int correct = 0;
    for (auto _ : state) {
        std::vector<std::future<CapturedOutput>> children;
        for (int i = 0; i < count; ++i) {
            auto command = piped("/bin/sh");
            command.arg("-c").arg("echo $1; exit $(($1 % 7))").arg("sh").arg(std::to_string(i));
            children.push_back(
                asio::co_spawn(runtime.executor(), run_captured(command), asio::use_future));
        }
        correct = 0;
        for (int i = 0; i < count; ++i) {
            const CapturedOutput output = children[i].get();
            correct += output.out == std::to_string(i) + "\n" && output.status.code == i % 7;
        }
    }
    state.counters["completed_correctly"] = correct;
}

BENCHMARK(bare_spawn_and_wait)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bare_spawn_and_wait_on_a_worker)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(runtime_whole_capture)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(runtime_whole_capture_from_outside)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(hundred_concurrent_children)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the run time's cost over the bare spawn once all have run, as the ratio of the medians
// of the repetitions (run with --benchmark_repetitions=N: the figures are noisy on a busy host).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // The repetitions themselves, or only their median when aggregates alone are shown.
            const bool median_only =
                run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median_only) {
                times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* base : {"bare_spawn_and_wait", "bare_spawn_and_wait_on_a_worker"}) {
            for (const char* name :
                 {"runtime_whole_capture", "runtime_whole_capture_from_outside"}) {
                if (median(base) > 0 && median(name) > 0) {
                    std::cout << name << " / " << base << ": " << median(name) / median(base)
                              << "\n";
                }
            }
        }
    }

  private:
    double median(const std::string& name) {
        std::vector<double>& values = times_[name];
        if (values.empty()) {
            return 0;
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    std::map<std::string, std::vector<double>> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
