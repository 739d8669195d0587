// How long a progress line of the client's `up` takes from its write to the emitter: a child
// (this program again, with --write) prints 10,000 lines, one every 200 µs, each stamped with the
// steady clock when written; connect's relay reads them on the run time and the emitter notes the
// clock at each event. Reports p50, p99 and the worst in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "app.hpp"
#include "platform/runtime/child.hpp"
#include "platform/runtime/line_reader.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int lines = 10000;
constexpr std::chrono::microseconds gap(200);

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The child's side: `count` stamped lines, paced so that each is read before the next comes.
int write_lines(int count) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        next.tv_nsec += std::chrono::nanoseconds(gap).count();
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        const std::string line =
            "{\"message\":\"Working\",\"t\":" + std::to_string(now_ns()) + "}\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return 1;
        }
    }
    return 0;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

void relay_latency(benchmark::State& state) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    platform::runtime::Runtime runtime(4);
    for (auto _ : state) {
        std::vector<double> micros;
        micros.reserve(lines);
        const lanternfield_gui::App app(
            [&micros](std::string_view,
                      const nlohmann::json& payload) -> std::expected<void, std::string> {
                const std::int64_t written = payload["t"];
                micros.push_back(static_cast<double>(now_ns() - written) / 1000.0);
                return {};
            },
            [](int) {});
        platform::runtime::Command writer(self);
        writer.arg("--write").arg(std::to_string(lines));
        writer.standard_input(platform::runtime::Input::null)
            .standard_output(platform::runtime::Output::pipe)
            .kill_on_destroy(true);
        auto relayed = asio::co_spawn(
            runtime.executor(),
            [&]() -> asio::awaitable<std::expected<void, std::string>> {
                auto child = writer.spawn(co_await asio::this_coro::executor);
                platform::runtime::LineReader reader(*child.value().take_stdout());
                auto result = co_await lanternfield_gui::relay_progress(reader, app);
                co_await child->wait();
                co_return result;
            },
            asio::use_future);
        if (!relayed.get() || micros.size() != lines) {
            state.SkipWithError("the relay did not pass every line");
            return;
        }
        state.counters["p50_us"] = percentile(micros, 0.50);
        state.counters["p99_us"] = percentile(micros, 0.99);
        state.counters["max_us"] = percentile(micros, 1.0);
    }
}

BENCHMARK(relay_latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write") {
        return write_lines(std::atoi(argv[2]));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
