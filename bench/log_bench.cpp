// A log call against the bare system calls that one append needs, side by side in one run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "client_log/client_log.hpp"

namespace {

namespace fs = std::filesystem;

// One temporary HOME for the whole run, removed when the program ends.
struct TempHome {
    fs::path path;
    TempHome() {
        std::string pattern = (fs::temp_directory_path() / "lf-log-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempHome() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The log directory under the temporary HOME, with the logger started in it.
const fs::path& log_dir() {
    static const TempHome home;
    static const fs::path dir = [] {
        ::setenv("HOME", home.path.c_str(), 1);
        const auto directory = client_log::file::directory("lanternfield");
        client_log::init({.directory = directory,
                          .product = "lanternfield",
                          .version = "0.4.8+bench",
                          .process = "main",
                          .own_file = "gui.jsonl",
                          .export_files = {"gui.jsonl"},
                          .start_fields = nlohmann::json::object()});
        return *directory;
    }();
    return dir;
}

void log_call(benchmark::State& state) {
    log_dir();
    for (auto _ : state) {
        client_log::info("setup", "Installed the client.",
                         {{"status", 0}, {"client", "1.4.2"}, {"elapsed_ms", 1834}});
    }
}

// What one append costs at least: lock, size test, open-append-write-close, unlock. Threads
// sharing one descriptor share its flock, so they also need the in-process mutex to take turns.
void bare_append(benchmark::State& state) {
    static std::mutex turns;
    const fs::path path = log_dir() / "bare.jsonl";
    static const int lock =
        ::open((log_dir() / "bare.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const std::string line =
        R"({"t":"2026-12-12T13:29:36.123Z","level":3,"msg":"Installed the client.","scope":"setup",)"
        R"("source":"main /work/main/desktop/src/connect.cpp:120","version":"0.4.8+bench",)"
        R"("session":"0123456789abcdef0123456789abcdef","client":"1.4.2","elapsed_ms":1834,"status":0})"
        "\n";
    for (auto _ : state) {
        const std::lock_guard guard(turns);
        ::flock(lock, LOCK_EX);
        struct stat info {};
        benchmark::DoNotOptimize(::stat(path.c_str(), &info));
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::close(fd);
        ::flock(lock, LOCK_UN);
    }
}

} // namespace

BENCHMARK(log_call)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(bare_append)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
