// Export of four full logs (both rotations each, about 12 MiB) against Info-ZIP's `zip -6` on
// the same twelve files. Goals: no slower than 1.2x `zip -6`; peak memory below 3x the logs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client_log/file.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> NAMES = {"desktop.jsonl", "bridge.jsonl", "r52.jsonl", "gui.jsonl"};
const std::string START = R"({"t":"2026-01-01T00:00:00.000Z","level":3,"msg":"Started."})"
                          "\n";
constexpr std::size_t ROTATION_LIMIT = 1'048'576;

struct Setup {
    fs::path dir;
    std::vector<fs::path> files;
    std::uintmax_t bytes = 0;
};
Setup SETUP;

// Record lines like the logger's, with varying values so they compress as real logs do.
std::string record_line(std::mt19937_64& random) {
    static const char* const MESSAGES[] = {"Status refreshed.", "Setup failed.",
                                           "Update check failed.", "Logs exported.",
                                           "Connected to the service."};
    static const char* const SCOPES[] = {"status", "setup", "update", "app"};
    const auto pick = [&random](std::uint64_t n) { return random() % n; };
    char line[512];
    std::snprintf(line, sizeof line,
                  R"({"t":"2026-01-%02uT%02u:%02u:%02u.%03uZ","level":%u,"msg":"%s","scope":"%s",)"
                  R"("source":"main src/%s.cpp:%u","version":"0.4.8+1a2b3c4d",)"
                  R"("session":"%016llx%016llx","duration_ms":%u,"status":%u})"
                  "\n",
                  static_cast<unsigned>(1 + pick(28)), static_cast<unsigned>(pick(24)),
                  static_cast<unsigned>(pick(60)), static_cast<unsigned>(pick(60)),
                  static_cast<unsigned>(pick(1000)), static_cast<unsigned>(1 + pick(3)),
                  MESSAGES[pick(5)], SCOPES[pick(4)], SCOPES[pick(4)],
                  static_cast<unsigned>(pick(400)),
                  static_cast<unsigned long long>(random() % 4 == 0 ? random() : 0x5eed),
                  static_cast<unsigned long long>(0xc0ffee), static_cast<unsigned>(pick(30000)),
                  static_cast<unsigned>(pick(3)));
    return line;
}

// Fills one generation up to the rotation limit, as a full rotated file is.
void write_generation(const fs::path& path, std::mt19937_64& random) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::size_t size = 0;
    for (;;) {
        const auto line = record_line(random);
        if (size + line.size() > ROTATION_LIMIT) {
            return;
        }
        out << line;
        size += line.size();
    }
}

void make_logs() {
    std::string pattern = (fs::temp_directory_path() / "export_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    SETUP.dir = pattern;
    std::mt19937_64 random(42);
    for (const auto& name : NAMES) {
        const auto current = SETUP.dir / name;
        for (const auto& path : {client_log::file::rotated(current, 2),
                                 client_log::file::rotated(current, 1), current}) {
            write_generation(path, random);
            SETUP.files.push_back(path);
            SETUP.bytes += fs::file_size(path);
        }
    }
}

long peak_rss_kib(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_maxrss;
}

void BM_Export(benchmark::State& state) {
    const auto dest = SETUP.dir / "export.zip";
    for (auto _ : state) {
        const auto result = client_log::file::export_to(SETUP.dir, NAMES, "gui.jsonl", START, dest);
        if (!result) {
            state.SkipWithError(result.error().message().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SETUP.bytes));
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(dest)) / (1 << 20);
}

// The argument vector of `zip -6 -q -j <dest> <the twelve files>`.
struct ZipCommand {
    std::vector<std::string> args;
    std::vector<char*> argv;

    explicit ZipCommand(const fs::path& dest) : args{"zip", "-6", "-q", "-j", dest.string()} {
        for (const auto& file : SETUP.files) {
            args.push_back(file.string());
        }
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
    }
    // Runs it to its end; the child's peak RSS in KiB, or none when it failed.
    std::optional<long> run() {
        pid_t pid = 0;
        int status = 0;
        rusage usage{};
        if (::posix_spawnp(&pid, "zip", nullptr, nullptr, argv.data(), environ) != 0 ||
            ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return std::nullopt;
        }
        return usage.ru_maxrss;
    }
};

void BM_ZipCli(benchmark::State& state) {
    const auto dest = SETUP.dir / "zip-cli.zip";
    ZipCommand zip(dest);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dest); // zip would otherwise update the previous archive
        state.ResumeTiming();
        if (!zip.run()) {
            state.SkipWithError("zip failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SETUP.bytes));
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(dest)) / (1 << 20);
}

// Peak memory, once each before the timed runs: the export in this process, as growth over what
// the process held before; zip as its own peak, which cannot read below this process's size at
// the moment it was started (the spawned child starts as a copy of it).
void report_memory() {
    const double mib = 1024;
    const auto before = peak_rss_kib(RUSAGE_SELF);
    const auto zip_peak = ZipCommand(SETUP.dir / "once-cli.zip").run();
    const auto result =
        client_log::file::export_to(SETUP.dir, NAMES, "gui.jsonl", START, SETUP.dir / "once.zip");
    const auto after = peak_rss_kib(RUSAGE_SELF);
    const double logs = static_cast<double>(SETUP.bytes) / (1 << 20);
    std::printf("logs: %zu files, %.2f MiB\n", SETUP.files.size(), logs);
    std::printf("export: %s; peak RSS %.1f MiB, %.1f MiB over the %.1f MiB before (%.2fx the logs; "
                "goal below 3x)\n",
                result ? "ok" : result.error().message().c_str(), static_cast<double>(after) / mib,
                static_cast<double>(after - before) / mib, static_cast<double>(before) / mib,
                static_cast<double>(after - before) / mib / logs);
    std::printf("zip -6: peak RSS %.1f MiB (at most; floor %.1f MiB)\n",
                zip_peak ? static_cast<double>(*zip_peak) / mib : -1.0,
                static_cast<double>(before) / mib);
}

// Prints the export's time over zip's after the usual table (goal: at most 1.2).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter()
        : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
                (run.run_name.function_name == "BM_Export" ? export_ : zip_) =
                    run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (export_ > 0 && zip_ > 0) {
            std::printf("export / zip -6 time: %.2f (goal at most 1.2)\n", export_ / zip_);
        }
    }

  private:
    double export_ = 0;
    double zip_ = 0;
};

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipCli)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    make_logs();
    benchmark::Initialize(&argc, argv);
    report_memory();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(SETUP.dir);
    return 0;
}
