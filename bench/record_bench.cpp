// Redaction and record building on the hot path of every log call.
#include <string>

#include <benchmark/benchmark.h>

#include "client_log/record.hpp"

namespace {

using client_log::record::redact;

// About 200 bytes of ordinary log text.
const std::string plain =
    "Update check finished after 3 attempts: the client reported version 0.4.9 on the stable "
    "channel, the download was verified and the installed copy in the versions folder was linked.";

const std::string with_secrets =
    "Request failed with Bearer abcDEF123.ghi-456 for https://api.example.com/v1/x?code=9f8e7d "
    "while using sk-abcdefghijklmnopqrstu on behalf of the current user of this machine now.";

std::string long_stack() {
    std::string stack = "TypeError: cannot read properties of undefined (reading 'id')\n";
    for (int i = 0; stack.size() < 4000; ++i) {
        stack += "    at handler" + std::to_string(i) + " (/Users/alice/app/src/module" +
                 std::to_string(i) + ".js:" + std::to_string(10 + i) + ":17)\n";
    }
    stack.resize(4000);
    return stack;
}

void redact_plain(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(redact(plain, 200));
    }
}

void redact_secrets(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(redact(with_secrets, 200));
    }
}

void redact_stack(benchmark::State& state) {
    const std::string stack = long_stack();
    for (auto _ : state) {
        benchmark::DoNotOptimize(redact(stack, 4000));
    }
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out.append(piece);
    }
    return out;
}

// Texts that a backtracking search reads again from every start: `piece` repeated to the
// benchmark's size in bytes, ending in `tail`.
void redact_hostile(benchmark::State& state, std::string_view piece, std::string_view tail) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string text = repeat(piece, size / piece.size() + 1);
    text.resize(size - tail.size());
    text.append(tail);
    for (auto _ : state) {
        benchmark::DoNotOptimize(redact(text, 4000));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void record_info(benchmark::State& state) {
    const nlohmann::json typical = {{"attempt", 2}, {"channel", "stable"}, {"elapsed_ms", 1534}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(client_log::record::record(
            3, "update", "Update check finished.", "main desktop/src/update.cpp:88", typical,
            "0.4.8+1a2b3c4d", "0123456789abcdef0123456789abcdef", std::nullopt));
    }
}

} // namespace

BENCHMARK(redact_plain);
BENCHMARK(redact_plain)->Threads(8);
BENCHMARK(redact_secrets);
BENCHMARK(redact_secrets)->Threads(8);
BENCHMARK(redact_stack);
BENCHMARK(redact_stack)->Threads(8);
#define HOSTILE(name, ...)                                                                         \
    BENCHMARK_CAPTURE(redact_hostile, name, __VA_ARGS__)                                           \
        ->Arg(16 << 10)                                                                            \
        ->Arg(64 << 10)                                                                            \
        ->Unit(benchmark::kMicrosecond)
HOSTILE(http, "http://", "");
HOSTILE(http_user, "http://a@", "");
HOSTILE(https_path, "https://x/", "");
HOSTILE(wss_port, "wss://a:", "");
// The backtracking engine looks for the "." that a token needs before it tries any start.
HOSTILE(jwt, "eyJ-", ".");
// Every start reads to the end of its block, and a block nearly fills a search window.
HOSTILE(http_blocks, repeat("http://", 30) + " ", "");
HOSTILE(http_user_blocks, repeat("http://a@", 25) + " ", "");
// One match as long as the text.
HOSTILE(setting, "token=", "");
#undef HOSTILE

BENCHMARK(record_info);
BENCHMARK(record_info)->Threads(8);

BENCHMARK_MAIN();
