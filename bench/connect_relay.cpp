// How long a progress line of the client's `up` takes from its write to the emitter: a child
// (this program again, with --write) prints 10,000 lines, one every 200 µs, each stamped with the
// steady clock when written; connect's relay reads them on the run time and the emitter notes the
// clock at each event. Reports p50, p99 and the worst in microseconds, beside a plain blocking
// reader of the same lines for comparison. Then the same lines, one every 2 ms, through the real
// shell to the real page, where a listener of the page notes the wall clock at each event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "app.hpp"
#include "app_page.hpp"
#include "fixture.hpp"
#include "platform/runtime/child.hpp"
#include "platform/runtime/line_reader.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int lines = 10000;
constexpr std::chrono::microseconds gap(200);
// The page renders every event: a slower pace keeps the test to latency, not to throughput.
constexpr std::chrono::microseconds page_gap(2000);

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The child's side: `count` stamped lines, `gap_us` apart, so that each is read before the next
// comes; stamped with the wall clock when `wall`, for a reader in another process.
int write_lines(int count, long gap_us, bool wall) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        next.tv_nsec += gap_us * 1000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        const std::string line =
            "{\"message\":\"Working\",\"t\":" + std::to_string(wall ? wall_ns() : now_ns()) + "}\n";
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

// The writer child: this program again, with --write; its standard output piped.
platform::runtime::Command writer(std::chrono::microseconds pace = gap, bool wall = false) {
    platform::runtime::Command command(std::filesystem::read_symlink("/proc/self/exe"));
    command.arg("--write").arg(std::to_string(lines)).arg(std::to_string(pace.count()));
    command.arg(wall ? "wall" : "steady");
    command.standard_input(platform::runtime::Input::null)
        .standard_output(platform::runtime::Output::pipe)
        .kill_on_destroy(true);
    return command;
}

// Runs the writer and connect's relay of its lines to `app` on `runtime`.
std::future<std::expected<void, std::string>> relay_on(platform::runtime::Runtime& runtime,
                                                       const platform::runtime::Command& command,
                                                       const lanternfield_gui::App& app) {
    return asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<std::expected<void, std::string>> {
            auto child = command.spawn(co_await asio::this_coro::executor);
            platform::runtime::LineReader reader(*child.value().take_stdout());
            auto result = co_await lanternfield_gui::relay_progress(reader, app);
            co_await child->wait();
            co_return result;
        },
        asio::use_future);
}

// Notes the delay of each stamped line in microseconds.
void note(std::vector<double>& micros, const nlohmann::json& payload) {
    const std::int64_t written = payload["t"];
    micros.push_back(static_cast<double>(now_ns() - written) / 1000.0);
}

void report(benchmark::State& state, const std::vector<double>& micros) {
    if (micros.size() != lines) {
        state.SkipWithError("not every line came through");
        return;
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["max_us"] = percentile(micros, 1.0);
}

// Connect's relay on the run time, up to the emitter.
void relay_latency(benchmark::State& state) {
    platform::runtime::Runtime runtime(lanternfield_gui::RUNTIME_THREADS);
    for (auto _ : state) {
        std::vector<double> micros;
        micros.reserve(lines);
        const lanternfield_gui::App app(
            [&micros](std::string_view,
                      const nlohmann::json& payload) -> std::expected<void, std::string> {
                note(micros, payload);
                return {};
            },
            [](int) {});
        const platform::runtime::Command command = writer();
        auto relayed = relay_on(runtime, command, app);
        if (!relayed.get()) {
            state.SkipWithError("the relay failed");
            return;
        }
        report(state, micros);
    }
}

// The floor to compare with: one thread blocked in read(2), splitting and parsing the same lines.
void blocking_read_latency(benchmark::State& state) {
    platform::runtime::Runtime runtime(1);
    for (auto _ : state) {
        std::vector<double> micros;
        micros.reserve(lines);
        auto child = writer().spawn(runtime.executor());
        const int fd = child.value().take_stdout()->release();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::string pending;
        char buffer[8192];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                note(micros, nlohmann::json::parse(pending.substr(0, end)));
                pending.erase(0, end + 1);
            }
        }
        ::close(fd);
        report(state, micros);
    }
}

// Connect's relay through the window shell to the real page, under the app's own context.
void page_latency(benchmark::State& state) {
    bench::AppPage opened(state);
    if (!opened.ok()) {
        return;
    }
    shell_test::Driver& page = opened.driver();
    platform::runtime::Runtime& runtime = opened.runtime();
    const auto listening = page.js("window.seenAt = [];"
                                   "await shell.listen('setup', (e) => window.seenAt.push("
                                   "[e.payload.t, performance.timeOrigin + performance.now()]));"
                                   "return true;");
    if (listening != true) {
        state.SkipWithError(listening.dump().c_str());
        return;
    }
    const lanternfield_gui::App app = lanternfield_gui::App::of(page.shell().app());
    for (auto _ : state) {
        const platform::runtime::Command command = writer(page_gap, true);
        auto relayed = relay_on(runtime, command, app);
        page.wait_until(
            [&] { return relayed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::minutes(2));
        page.wait_until([&] { return page.js("return window.seenAt.length") == lines; });
        std::vector<double> micros;
        for (const auto& seen : page.js("return window.seenAt")) {
            micros.push_back(seen[1].get<double>() * 1000.0 - seen[0].get<double>() / 1000.0);
        }
        report(state, micros);
    }
}

BENCHMARK(relay_latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(blocking_read_latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(page_latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--write") {
        return write_lines(std::atoi(argv[2]), std::atol(argv[3]), std::string(argv[4]) == "wall");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
