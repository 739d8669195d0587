// The app's resident memory across 10,000 status calls from its page (the slope of a line
// through samples taken every 1,000 calls), and the app's own CPU while it sits idle with its
// page polling. Both run against the stand-in client in a temporary home; both need a display.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_page.hpp"
#include "fixture.hpp"
#include "stand_in_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A field of /proc/<pid>/status in KiB ("VmRSS").
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

// Least-squares slope of ys over 0, 1, 2, ...
double slope(const std::vector<double>& ys) {
    const double n = static_cast<double>(ys.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < ys.size(); ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += ys[i];
        sxx += x * x;
        sxy += x * ys[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void status_calls_memory(benchmark::State& state) {
    StandInHome installed;
    bench::AppPage app(state);
    if (!app.ok()) {
        return;
    }
    shell_test::Driver& page = app.driver();
    std::vector<double> samples;
    for (auto _ : state) {
        samples.clear();
        // 2,000 calls warm the caches up; then a sample after each further 1,000.
        for (int round = -2; round < 10; ++round) {
            const auto done = page.js(
                "for (let i = 0; i < 1000; ++i) await shell.invoke('status'); return true;");
            if (done != true) {
                state.SkipWithError(done.dump().c_str());
                return;
            }
            if (round >= -1) {
                samples.push_back(static_cast<double>(status_kib(::getpid(), "VmRSS")));
            }
        }
    }
    state.counters["rss_first_kib"] = samples.front();
    state.counters["rss_last_kib"] = samples.back();
    state.counters["slope_kib_per_1000_calls"] = slope(samples);
}

void idle_cpu(benchmark::State& state) {
    if (shell_test::no_display()) {
        state.SkipWithError("no display");
        return;
    }
    StandInHome installed;
    for (auto _ : state) {
        char* argv[] = {const_cast<char*>(APP_EXECUTABLE), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, APP_EXECUTABLE, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("the app did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5)); // start-up and the first poll
        const long before = cpu_ticks(pid);
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(30));
        const long after = cpu_ticks(pid);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["cpu_percent_of_one_core"] =
            100.0 * static_cast<double>(after - before) /
            (static_cast<double>(::sysconf(_SC_CLK_TCK)) * seconds);
        state.counters["rss_kib"] = static_cast<double>(status_kib(pid, "VmRSS"));
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

BENCHMARK(status_calls_memory)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(idle_cpu)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
