// Start-up of the app against a bare WebKitGTK view, in one run of alternating rounds: the time
// from exec to the first status rendered on the app's page (read through the accessibility tree,
// as the end-to-end tests read it), and the total PSS of each program's processes 5 s after its
// start. The peer is a 420x460 window holding one web view that loads the same six files from a
// custom scheme, timed from exec to its page's first script (reported through a script message);
// its time gets one run of the stand-in client's `status` added, which the app's first status
// needs. The app runs in a temporary home with the stand-in installed as the app's own version.
//
//   xvfb-run -a dbus-run-session -- build/default/bench/app_startup
#include "page_reader.hpp"
#include "platform/shell/handles.hpp"
#include "process_tree.hpp"
#include "stand_in_home.hpp"

#include <benchmark/benchmark.h>
#include <webkit/webkit.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 6;
constexpr auto settle = std::chrono::seconds(5);
const char* const web_files[] = {"index.html", "app.js",        "app.css",
                                 "logo.svg",   "logo-dark.svg", "icon.svg"};

// The bare view: the page's six files from memory, its script announcing its first statement.
struct Bare {
    std::map<std::string, std::string> files;
    int report = -1;
};

const char* content_type(const std::string& path) {
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".js"))
        return "text/javascript";
    if (path.ends_with(".css"))
        return "text/css";
    return "image/svg+xml";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    const std::string path = std::string(webkit_uri_scheme_request_get_path(request)).substr(1);
    auto found = bare->files.find(path);
    if (found == bare->files.end()) {
        const platform::shell::Error error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const platform::shell::Ref<GInputStream> stream(
        g_memory_input_stream_new_from_data(found->second.data(), found->second.size(), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(),
                                     static_cast<gint64>(found->second.size()), content_type(path));
}

void first_script(WebKitUserContentManager*, JSCValue*, gpointer data) {
    const char byte = 1;
    (void)!::write(static_cast<Bare*>(data)->report, &byte, 1);
}

int run_bare(const fs::path& web, int report) {
    gtk_init();
    static Bare bare;
    bare.report = report;
    for (const char* name : web_files)
        bare.files[name] = bench::read_text(web / name);
    bare.files["app.js"] =
        "window.webkit.messageHandlers.bench.postMessage(0);\n" + bare.files["app.js"];

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, &bare, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(first_script), &bare);
    webkit_user_content_manager_register_script_message_handler(content, "bench", nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
        webkit_network_session_new_ephemeral(), "user-content-manager", content, nullptr));
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_resizable(window, FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(view), 420, 460);
    gtk_window_set_child(window, GTK_WIDGET(view));
    gtk_window_present(window);
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    for (;;)
        g_main_context_iteration(nullptr, TRUE);
}

// Starts a program; its standard output goes to the null device when quiet.
pid_t spawn(std::vector<std::string> args, bool quiet = false) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

// Ends a program and every process it started.
void end(pid_t pid) {
    const std::set<pid_t> helpers = bench::descendants(pid);
    kill(pid, SIGKILL);
    for (pid_t helper : helpers)
        kill(helper, SIGKILL);
    waitpid(pid, nullptr, 0);
}

double total_pss(pid_t pid) {
    double total = bench::pss_mib(pid);
    for (pid_t helper : bench::descendants(pid))
        total += bench::pss_mib(helper);
    return total;
}

struct Round {
    double ms = 0;
    double pss = 0;
};

bool status_text(std::string_view label) {
    return label == "See this computer from any browser." ||
           label == "Connected. Your screen is ready." ||
           label == "This computer is not connected." || label == "Setup needs attention.";
}

std::optional<Round> app_round(bench::PageReader& page) {
    const auto start = Clock::now();
    const pid_t app = spawn({APP_EXECUTABLE});
    if (app < 0)
        return std::nullopt;
    bool shown = false;
    while (!(shown = page.shows(status_text)) && Clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Round round{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 0};
    std::this_thread::sleep_until(start + settle);
    round.pss = total_pss(app);
    end(app);
    return shown ? std::optional(round) : std::nullopt;
}

std::optional<Round> bare_round(const std::string& self) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return std::nullopt;
    const int child_end = dup(report[1]); // without close-on-exec: the child writes to it
    const auto start = Clock::now();
    const pid_t bare =
        spawn({self, "--bare", LANTERNFIELD_SOURCE_DIR "/web", std::to_string(child_end)});
    ::close(child_end);
    ::close(report[1]);
    pollfd ready{report[0], POLLIN, 0};
    const bool ran = bare > 0 && poll(&ready, 1, 30000) == 1;
    Round round{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 0};
    ::close(report[0]);
    if (bare < 0)
        return std::nullopt;
    std::this_thread::sleep_until(start + settle);
    round.pss = total_pss(bare);
    end(bare);
    return ran ? std::optional(round) : std::nullopt;
}

double status_ms(const fs::path& client) {
    const auto start = Clock::now();
    const pid_t pid = spawn({client.string(), "status", "--json"}, true);
    if (pid < 0)
        return 0;
    waitpid(pid, nullptr, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string self_path;

void app_startup(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no display: run under xvfb-run -a dbus-run-session --");
        return;
    }
    StandInHome home(APP_VERSION);
    bench::PageReader page;
    if (!page.ok()) {
        state.SkipWithError(("no accessibility bus: " + page.error()).c_str());
        return;
    }
    std::vector<double> app_ms, app_pss, bare_ms, bare_pss, status;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            // Alternate which goes first, so that neither always meets a warmer cache.
            for (int turn = 0; turn < 2; ++turn) {
                const bool app_turn = (i + turn) % 2 == 0;
                auto round = app_turn ? app_round(page) : bare_round(self_path);
                if (!round) {
                    state.SkipWithError(app_turn ? "the app showed no status"
                                                 : "the bare view's script never ran");
                    return;
                }
                (app_turn ? app_ms : bare_ms).push_back(round->ms);
                (app_turn ? app_pss : bare_pss).push_back(round->pss);
            }
            status.push_back(status_ms(home.client()));
        }
        state.SetIterationTime(median(app_ms) / 1000);
    }
    const double peer_ms = median(bare_ms) + median(status);
    state.counters["app_first_status_ms"] = median(app_ms);
    state.counters["bare_first_script_ms"] = median(bare_ms);
    state.counters["status_run_ms"] = median(status);
    state.counters["time_ratio"] = median(app_ms) / peer_ms;
    state.counters["app_pss_mib"] = median(app_pss);
    state.counters["bare_pss_mib"] = median(bare_pss);
    state.counters["pss_ratio"] = median(app_pss) / median(bare_pss);
}

} // namespace

BENCHMARK(app_startup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--bare")
        return run_bare(argv[2], std::atoi(argv[3]));
    self_path = fs::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
