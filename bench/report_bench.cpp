// What the crash reporter adds to every log call: keeping the line among the recent 50.
#include <benchmark/benchmark.h>

#include <string>

#include "client_log/report.hpp"
#include "platform/panic.hpp"

namespace {

void ObserveOrdinaryRecord(benchmark::State& state) {
    // Never posts: ordinary records make no report.
    client_log::report::Reporter reporter("http://127.0.0.1:9/v1/reports", "lanternfield",
                                          std::nullopt, "0123456789abcdef0123456789abcdef");
    const client_log::record::Record record{
        std::string(static_cast<std::size_t>(state.range(0)) - 1, 'x') + "\n", std::nullopt};
    for (auto _ : state) {
        reporter.observe(record);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ObserveOrdinaryRecord)->Arg(200)->Arg(2000);

void ObserveRepeatedCrash(benchmark::State& state) {
    client_log::report::Reporter reporter("http://127.0.0.1:9/v1/reports", "lanternfield",
                                          std::nullopt, "0123456789abcdef0123456789abcdef");
    // The first one reports (a refused loopback post); the rest repeat its key.
    const client_log::record::Record record{std::string(199, 'x') + "\n", "app\nPanic.\nPanic\n"};
    reporter.observe(record);
    for (auto _ : state) {
        reporter.observe(record);
    }
    reporter.flush();
    platform::panic::wait_detached(std::chrono::seconds(10));
}
BENCHMARK(ObserveRepeatedCrash);

void CaptureStack(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::panic::capture_stack());
    }
}
BENCHMARK(CaptureStack);

} // namespace

BENCHMARK_MAIN();
