// Start-up of the window shell against WebKitGTK's own MiniBrowser on the same page: the time
// from exec to the page's first script, and the PSS of the UI process and of WebKit's processes
// three seconds after that. Needs a display (run under xvfb-run -a).
//
// The page is web/index.html with web/app.js, whose first statement is prefixed with a request
// to a loopback listener: its arrival marks the first script. The shell runs as this program
// re-executed with --shell-page <dir> (the app's context, with the listener allowed by the
// policy); MiniBrowser opens the same files through file://.
#include "context.hpp"

#include "platform/shell.hpp"
#include "process_tree.hpp"

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::descendants;
using bench::pss_mib;
using bench::read_text;
constexpr const char* minibrowser = "/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser";

// The shell side: the app's context showing the page in `dir`.
int run_shell(const fs::path& dir, const std::string& port) {
    std::deque<std::string> plain;
    std::deque<std::vector<std::uint8_t>> packed;
    platform::shell::ContentTable table;
    for (const char* name : {"index.html", "app.js"}) {
        plain.push_back(read_text(dir / name));
        const std::string& text = plain.back();
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
        std::size_t size = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                              out.data());
        out.resize(size);
        packed.push_back(std::move(out));
    }
    static const std::string keys[] = {"/index.html", "/app.js"};
    for (std::size_t i = 0; i < 2; ++i)
        table.files.push_back({keys[i], packed[i], plain[i].size()});
    platform::shell::Context ctx = lanternfield_gui::context::inner(std::move(table));
    // connect-src allows the probe and nothing else: the app's own list is 'none'.
    std::string& policy = ctx.content_security_policy;
    const auto from = policy.find("connect-src");
    policy.replace(from, policy.find(';', from) - from, "connect-src http://127.0.0.1:" + port);
    const auto result = platform::shell::default_builder().run(std::move(ctx));
    return result ? *result : 1;
}

struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), n);
        ::listen(fd, 8);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // Whether a connection arrived within `ms`.
    bool wait(int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
};

// The page with the probe in front of the app's script.
fs::path write_page(const fs::path& dir, int port) {
    fs::create_directories(dir);
    const fs::path web = fs::path(LANTERNFIELD_SOURCE_DIR) / "web";
    std::ofstream(dir / "index.html") << read_text(web / "index.html");
    std::ofstream(dir / "app.js") << "fetch(\"http://127.0.0.1:" << port
                                  << "/first-script\").catch(() => {});\n"
                                  << read_text(web / "app.js");
    return dir;
}

void measure(benchmark::State& state,
             const std::vector<std::string>& (*command)(const fs::path&, int)) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no display: run under xvfb-run -a");
        return;
    }
    double ui = 0, webkit = 0;
    for (auto _ : state) {
        Listener probe;
        const fs::path dir =
            fs::temp_directory_path() /
            ("shell_startup_" + std::to_string(getpid()) + "_" + std::to_string(probe.port));
        const std::vector<std::string>& args = command(write_page(dir, probe.port), probe.port);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        const auto start = std::chrono::steady_clock::now();
        pid_t child = 0;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start the program");
            break;
        }
        const bool reached = probe.wait(20000);
        const auto first = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(first - start).count());

        std::this_thread::sleep_for(std::chrono::seconds(3));
        const std::set<pid_t> helpers = descendants(child);
        ui += pss_mib(child);
        for (pid_t pid : helpers)
            webkit += pss_mib(pid);
        kill(child, SIGTERM);
        for (pid_t pid : helpers)
            kill(pid, SIGTERM);
        waitpid(child, nullptr, 0);
        fs::remove_all(dir);
        if (!reached) {
            state.SkipWithError("the page's script never ran");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ui_pss_mib"] = n > 0 ? ui / n : 0;
    state.counters["webkit_pss_mib"] = n > 0 ? webkit / n : 0;
    state.counters["total_pss_mib"] = n > 0 ? (ui + webkit) / n : 0;
}

std::string self_path;

const std::vector<std::string>& shell_command(const fs::path& dir, int port) {
    static std::vector<std::string> args;
    args = {self_path, "--shell-page", dir.string(), std::to_string(port)};
    return args;
}

const std::vector<std::string>& minibrowser_command(const fs::path& dir, int) {
    static std::vector<std::string> args;
    args = {minibrowser, "file://" + (dir / "index.html").string()};
    return args;
}

void BM_ShellFirstScript(benchmark::State& state) {
    measure(state, shell_command);
}

void BM_MiniBrowserFirstScript(benchmark::State& state) {
    if (!fs::exists(minibrowser)) {
        state.SkipWithError("MiniBrowser is not installed");
        return;
    }
    measure(state, minibrowser_command);
}

} // namespace

BENCHMARK(BM_ShellFirstScript)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MiniBrowserFirstScript)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--shell-page")
        return run_shell(argv[2], argv[3]);
    self_path = fs::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
