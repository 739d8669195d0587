// One line that the client printed, read as JSON: a progress line, and a line that is no JSON,
// which the relay skips. A client that prints such lines without pause is read at this rate.
#include <benchmark/benchmark.h>

#include <string>

#include "client_json.hpp"

namespace {

const std::string PROGRESS = R"({"message": "Connecting to the cloud…", "step": 2})";
const std::string NOT_JSON = "y";

// With the reader's text for a line it refuses (status, the update check).
void BM_ReadClientJson(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(lanternfield_gui::read_client_json(line));
    }
}

// Without it (the relay).
void BM_TryClientJson(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(lanternfield_gui::try_client_json(line));
    }
}

BENCHMARK_CAPTURE(BM_ReadClientJson, progress, PROGRESS);
BENCHMARK_CAPTURE(BM_ReadClientJson, not_json, NOT_JSON);
BENCHMARK_CAPTURE(BM_TryClientJson, progress, PROGRESS);
BENCHMARK_CAPTURE(BM_TryClientJson, not_json, NOT_JSON);

} // namespace

BENCHMARK_MAIN();
