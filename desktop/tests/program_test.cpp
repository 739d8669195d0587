// The app as a real process on an X display of the test's own: hand-over, the window, the log, and
// what it leaves behind when its window is closed or a signal ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <lanternfield/build_config.hpp>

#include "fixture.hpp"
#include "web_processes.hpp"
#include "x11_window.hpp"

extern char** environ;

namespace lanternfield_gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::runtime::testing::read_file;
using platform::runtime::testing::TempDir;
using platform::runtime::testing::write_script;
using namespace std::chrono_literals;

// Polls until `path` exists; false after the limit.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The text of a file that a script wrote to `path`.tmp and renamed into place, once it is there.
std::string wait_for_text(const fs::path& path) {
    return wait_for_file(path, 60s) ? read_file(path) : std::string();
}

// Whether a process of group `pgid` still runs; a zombie has ended.
bool group_runs(pid_t pgid) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
        const std::string stat =
            platform::runtime::testing::read_proc_file(fs::path("/proc") / entry->d_name / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long parent = 0;
        long group = 0;
        std::istringstream(stat.substr(close + 2)) >> state >> parent >> group;
        if (group == pgid && state != 'Z') {
            return true;
        }
    }
    return false;
}

// The process group of a running process; 0 when it is gone.
pid_t group_of(pid_t pid) {
    const pid_t group = ::getpgid(pid);
    return group > 0 ? group : 0;
}

// Shell text that writes `text` to `path` the way wait_for_text expects.
std::string write_atomically(const std::string& text, const fs::path& path) {
    return "echo \"" + text + "\" > '" + path.string() + ".tmp' && mv '" + path.string() +
           ".tmp' '" + path.string() + "'";
}

// Shell text of the install script's curl that prints a catalog naming release 0.4.8.
std::string catalog_script() {
    return "cat <<'EOF'\n{\n  \"version\": \"0.4.8\",\n  \"assets\": [\n    {\n"
           "      \"name\": \"lanternfield-x86_64-unknown-linux-gnu.zip\",\n"
           "      \"sha256\": \"00\",\n"
           "      \"url\": \"https://127.0.0.1:9/release.zip\"\n    }\n  ]\n}\nEOF";
}

class Program : public ::testing::Test {
  protected:
    Program() {
        fs::create_directories(home_ / ".local/bin");
        fs::create_directories(tools_);
        fs::create_directories(tmp_);
        write_script(tools_, "xdg-open", "exit 0");
    }
    ~Program() override {
        if (pid_ > 0 && !wait_status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Copies of the app that a hand-over started are no children of this process.
        std::error_code ignored;
        fs::remove(home_ / ".local/bin/lanternfield", ignored);
        const fs::path app = fs::canonical(APP_EXECUTABLE);
        for (const pid_t started : started_pids()) {
            if (started != pid_ &&
                fs::read_symlink(fs::path("/proc") / std::to_string(started) / "exe", ignored) ==
                    app) {
                ::kill(started, SIGKILL);
            }
        }
        // What the app started and left behind, gone with the test.
        for (const fs::path& file : {opener_pid_, up_pid_}) {
            if (const pid_t left = pid_in(file); left > 0) {
                ::kill(left, SIGKILL);
            }
        }
    }

    void SetUp() override {
        if (display_.name().empty()) {
            GTEST_SKIP() << "no X server";
        }
    }

    // A client of `version` running `script`, linked as the installed release; gives its folder.
    fs::path install(const std::string& version, const std::string& script) {
        const fs::path folder = home_ / ".local/share/lanternfield/versions" / version;
        fs::create_directories(folder);
        fs::create_symlink(write_script(folder, "lanternfield", script),
                           home_ / ".local/bin/lanternfield");
        return folder;
    }

    // Starts the app with the test's environment: HOME (unless `home` is false), PATH with the
    // fake opener, and the test's display (unless `display` is false).
    void start(bool home = true, bool display = true) {
        std::map<std::string, std::optional<std::string>> changes = {
            {"HOME", home ? std::optional(home_.string()) : std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"PATH", tools_.string() + ":/usr/bin:/bin"},
            {"DISPLAY", display ? std::optional(display_.name()) : std::nullopt},
            {"TMPDIR", tmp_.string()},
        };
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!changes.contains(text.substr(0, text.find('=')))) {
                env.push_back(text);
            }
        }
        for (const auto& [name, value] : changes) {
            if (value) {
                env.push_back(name + "=" + *value);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(APP_EXECUTABLE), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, APP_EXECUTABLE, nullptr, nullptr, argv, envp.data()), 0);
    }

    // The app's wait status once it ended; none after the limit.
    std::optional<int> wait_status(std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!wait_status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                wait_status_ = status;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return wait_status_;
    }

    // The app's exit code once it ended (-1 for a signal); none after the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit = 60s) {
        const auto status = wait_status(limit);
        if (!status) {
            return std::nullopt;
        }
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // Clicks at `x`, `y` of the display, where the window lies at the origin with no frame.
    void click(int x, int y) const {
        const std::string display = "DISPLAY=" + display_.name();
        const std::string at_x = std::to_string(x);
        const std::string at_y = std::to_string(y);
        char* argv[] = {const_cast<char*>("xdotool"),
                        const_cast<char*>("mousemove"),
                        const_cast<char*>(at_x.c_str()),
                        const_cast<char*>(at_y.c_str()),
                        const_cast<char*>("click"),
                        const_cast<char*>("1"),
                        nullptr};
        char* envp[] = {const_cast<char*>(display.c_str()), nullptr};
        pid_t tool = 0;
        ASSERT_EQ(::posix_spawnp(&tool, "xdotool", nullptr, nullptr, argv, envp), 0);
        ::waitpid(tool, nullptr, 0);
    }

    // Presses the page's Connect button until `started` exists, as a person would press it again
    // when nothing seemed to happen; the button lies at the same place whatever the first status
    // answer was, as long as that answer names the computer.
    bool press_connect_until(const fs::path& started) const {
        for (int attempt = 0; attempt < 30; ++attempt) {
            click(210, 281);
            if (wait_for_file(started, 2s)) {
                return true;
            }
        }
        return false;
    }

    // The pids of the app's copies that started a log session, in order.
    std::vector<pid_t> started_pids() const {
        std::vector<pid_t> pids;
        std::istringstream text(read_file(home_ / "Library/Logs/lanternfield/gui.jsonl"));
        for (std::string line; std::getline(text, line);) {
            const json record = json::parse(line, nullptr, false);
            if (record.is_object() && record.value("msg", "") == "Session started.") {
                pids.push_back(record.value("pid", pid_t{0}));
            }
        }
        return pids;
    }

    // The names of the run folders of install scripts in the app's temporary folder.
    std::vector<std::string> install_folders() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(tmp_)) {
            if (entry.path().filename().string().starts_with("lanternfield-install-")) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    }

    // Closes the window, again while it still shows should GTK drop the message (it now and then
    // does without a window manager), and gives the app's exit code; none when it never ended.
    std::optional<int> close_and_wait(unsigned long window) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            display_.close_window(window);
            if (auto code = wait_exit(20s)) {
                return code;
            }
            if (display_.wait_for_window(pid_, 1s) != window) {
                break;
            }
        }
        return wait_exit(20s);
    }

    // A client whose status says `status`, whose `up` hands over a sign-in URL and then runs on
    // with its pid in `up_pid_`, and whose other commands succeed. Each status call appends a
    // line to `polls_`. The install script's curl reads a catalog of this very release.
    void install_client(const std::string& status) {
        install("0.4.8",
                "case \"$1\" in\nstatus) echo >> '" + polls_.string() + "'; echo '" + status +
                    "' ;;\nupdate) echo '{\"update\": false}' ;;\nup) " +
                    write_atomically("$$", up_pid_) +
                    "\n    echo '{\"handoff\": {\"url\": \"https://example.test/sign-in\"}}'"
                    "\n    exec sleep 600 ;;\nesac");
        write_script(tools_, "curl", catalog_script());
    }

    // An xdg-open that, given `target`, writes its pid to `opener_pid_` and runs for ten
    // minutes; other targets open at once.
    void slow_opener_for(const std::string& target) {
        write_script(tools_, "xdg-open",
                     "[ \"$1\" = '" + target + "' ] || exit 0\n" +
                         write_atomically("$$", opener_pid_) + "\nexec sleep 600");
    }

    static pid_t pid_in(const fs::path& file) {
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        return pid;
    }

    std::vector<json> records() const {
        std::vector<json> found;
        std::istringstream text(read_file(home_ / "Library/Logs/lanternfield/gui.jsonl"));
        for (std::string line; std::getline(text, line);) {
            found.push_back(json::parse(line));
        }
        return found;
    }

    testing::VirtualDisplay display_;
    TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path tools_ = dir_.path() / "tools";
    fs::path tmp_ = dir_.path() / "tmp";
    fs::path polls_ = dir_.path() / "polls";
    fs::path up_pid_ = dir_.path() / "up-pid";
    fs::path opener_pid_ = dir_.path() / "opener-pid";
    pid_t pid_ = -1;
    std::optional<int> wait_status_;
};

TEST_F(Program, ANewerInstalledCopyThatStartsEndsThisOneBeforeAnyWindow) {
    const fs::path ran = dir_.path() / "ran";
    const fs::path folder = install("0.4.9", "exit 0");
    fs::create_directories(folder / "Lanternfield.app");
    write_script(folder / "Lanternfield.app", "lanternfield-gui", "touch '" + ran.string() + "'");
    start(true, false); // with no display, any window would fail the run with 101
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_TRUE(wait_for_file(ran));
    const auto written = records();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["msg"], "Session started.");
    EXPECT_EQ(written[1]["msg"], "Started the newer setup app.");
    EXPECT_EQ(written[1]["started"], true);
}

TEST_F(Program, AWindowThatCannotOpenEndsTheProcessWith101AndRecordsThePanic) {
    start(true, false); // nothing newer installed, so the run tries a window without a display
    EXPECT_EQ(wait_exit(), 101);
    const auto written = records();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1]["level"], 0);
    EXPECT_EQ(written[1]["error"]["message"].get<std::string>().rfind("run Lanternfield: ", 0), 0u)
        << written[1].dump();
}

TEST_F(Program, ANewerCopyThatCannotStartLeavesThisOneRunning) {
    install("0.4.9", "exit 0"); // no Lanternfield.app
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    const auto written = records();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[1]["msg"], "Started the newer setup app.");
    EXPECT_EQ(written[1]["started"], false);
    display_.close_window(*window);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Program, WithoutHomeTheWindowOpensAndNoLogIsWritten) {
    start(false);
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    display_.close_window(*window);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(Program, ClosingTheWindowEndsAHangingStatusChild) {
    // The page asks for the status as soon as it loads; this client never answers.
    const fs::path pid_file = dir_.path() / "status-pid";
    install("0.4.8", "[ \"$1\" = status ] || exit 0\necho $$ > '" + pid_file.string() +
                         ".tmp'\nmv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
                         "'\nexec sleep 600");
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    ASSERT_TRUE(wait_for_file(pid_file, 60s)) << "the page asked for no status";
    pid_t child = 0;
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 0);
    display_.close_window(*window);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_TRUE(platform::runtime::testing::process_gone(child));
}

TEST_F(Program, ACopyStartedForTheInstalledVersionOpensItsWindowInsteadOfHandingOverAgain) {
    // The installed release names a newer version, but its bundle holds this very build.
    const fs::path inherited = dir_.path() / "inherited";
    const fs::path folder =
        install("0.4.9", "[ \"$1\" = status ] && " +
                             write_atomically("${LANTERNFIELD_HANDED_OVER_FOR-none}", inherited) +
                             "\nexit 0");
    fs::create_directories(folder / "Lanternfield.app");
    fs::create_symlink(APP_EXECUTABLE, folder / "Lanternfield.app" / "lanternfield-gui");
    start();
    EXPECT_EQ(wait_exit(), 0);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (started_pids().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(started_pids().size(), 2u) << "no copy started";
    const pid_t copy = started_pids()[1];
    const auto window = display_.wait_for_window(copy, 60s);
    ASSERT_TRUE(window) << "the started copy opened no window";
    EXPECT_EQ(started_pids().size(), 2u);
    const auto written = records();
    // Only a session's start record names its process.
    std::map<std::string, pid_t> session_pids;
    for (const json& record : written) {
        if (record["msg"] == "Session started.") {
            session_pids[record["session"]] = record["pid"];
        }
    }
    int handovers = 0;
    int stays = 0;
    for (const json& record : written) {
        const pid_t pid = session_pids[record["session"]];
        if (record["msg"] == "Started the newer setup app.") {
            ++handovers;
            EXPECT_EQ(pid, pid_);
            EXPECT_EQ(record["started"], true);
        } else if (record["msg"] ==
                   "Stayed in this app: it was started for the installed version already.") {
            ++stays;
            EXPECT_EQ(pid, copy);
            EXPECT_EQ(record["scope"], "update");
        }
    }
    EXPECT_EQ(handovers, 1);
    EXPECT_EQ(stays, 1);
    // The copy's own children do not hear of the hand-over.
    EXPECT_EQ(wait_for_text(inherited), "none\n");

    display_.close_window(*window);
    EXPECT_TRUE(platform::runtime::testing::wait_for_end(copy, 60s));
}

enum class Phase { install, up };

struct Ending {
    const char* name;
    int signal;
    Phase phase;
};

void PrintTo(const Ending& c, std::ostream* out) {
    *out << c.name;
}

class EndingSignal : public Program, public ::testing::WithParamInterface<Ending> {
  protected:
    // The group of connect's child outlives a failing case; it goes with the case.
    ~EndingSignal() override {
        if (group_ > 0 && group_runs(group_)) {
            ::kill(-group_, SIGKILL);
        }
    }
    pid_t group_ = 0;
};

// A signal from the terminal or the system ends the app as its window's close does: no child
// group of the install script or of up outlives it, no run folder stays, and whoever started the
// app sees it die of that signal.
TEST_P(EndingSignal, EndsEveryChildAndWorkFolderAndThenTheAppDiesOfIt) {
    const Ending& c = GetParam();
    const fs::path started = dir_.path() / "started";
    // The catalog names 0.4.8; its download stalls, holding the install script in its curl.
    write_script(tools_, "curl",
                 "case \" $* \" in *\" -o \"*) " + write_atomically("$$", started) +
                     "; exec sleep 600 ;; esac\n" + catalog_script());
    // With 0.4.8 installed the script only links it, and up runs with a child of its own.
    install(c.phase == Phase::up ? "0.4.8" : "0.4.7",
            "case \"$1\" in\nstatus) echo '{\"name\": \"test\"}' ;;\nup) sleep 600 &\n" +
                write_atomically("$$", started) + "\nwait ;;\nesac");
    start();
    ASSERT_TRUE(display_.wait_for_window(pid_, 60s)) << "no window";
    ASSERT_TRUE(press_connect_until(started)) << "connect started no child";
    group_ = group_of(std::stoi(read_file(started)));
    ASSERT_GT(group_, 0);
    ASSERT_EQ(install_folders().size(), c.phase == Phase::install ? 1u : 0u);

    ASSERT_EQ(::kill(pid_, c.signal), 0);
    const auto status = wait_status();
    ASSERT_TRUE(status) << "the app still runs";
    EXPECT_TRUE(WIFSIGNALED(*status)) << "exit code " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), c.signal) << ::strsignal(WTERMSIG(*status));
    // The group's processes are killed and reaped before the app dies; one it orphaned may take
    // a moment to be reaped by init.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (group_runs(group_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(group_runs(group_)) << "a process of the child's group outlived the app";
    EXPECT_EQ(install_folders(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         ::testing::Values(Ending{"TermDuringInstall", SIGTERM, Phase::install},
                                           Ending{"InterruptDuringInstall", SIGINT, Phase::install},
                                           Ending{"HangUpDuringInstall", SIGHUP, Phase::install},
                                           Ending{"TermDuringUp", SIGTERM, Phase::up},
                                           Ending{"InterruptDuringUp", SIGINT, Phase::up},
                                           Ending{"HangUpDuringUp", SIGHUP, Phase::up}),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace lanternfield_gui

namespace lanternfield_gui {
namespace {

// The number of lines in `path`: here, how often the page's poll has run the client.
std::size_t lines_in(const fs::path& path) {
    const std::string text = read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Polls until the client has been asked `count` times; false after the limit.
bool asked(const fs::path& counter, std::size_t count, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_in(counter) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The app's resident memory in KiB.
long resident_kib(pid_t pid) {
    std::istringstream status(
        platform::runtime::testing::read_proc_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class NestedStatus : public Program, public ::testing::WithParamInterface<int> {};

// The shell would write such a value again for the page, one level a frame: it must never get
// it. Each answer is an error, and the page polls again.
TEST_P(NestedStatus, NeverEndsTheApp) {
    const fs::path counter = dir_.path() / "asked";
    const std::string n = std::to_string(GetParam());
    install("0.4.8", "[ \"$1\" = status ] || exit 0\necho >> '" + counter.string() + "'\nhead -c " +
                         n + " /dev/zero | tr '\\0' '['\nhead -c " + n +
                         " /dev/zero | tr '\\0' ']'");
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    EXPECT_TRUE(asked(counter, 3)) << "the page's polls were not answered";
    EXPECT_FALSE(wait_exit(0s)) << "the app ended";
    display_.close_window(*window);
    EXPECT_EQ(wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, NestedStatus, ::testing::Values(100'000, 1'000'000));

// The kernel's out-of-memory killer or an engine crash ends the page's web process: the page is
// loaded again and asks for the status again, and the log says so.
TEST_F(Program, APageWhoseWebProcessIsKilledIsLoadedAgainWithARecord) {
    // Never answered: the page asks once per load.
    const fs::path counter = dir_.path() / "asked";
    install("0.4.8",
            "[ \"$1\" = status ] || exit 0\necho >> '" + counter.string() + "'\nexec sleep 600");
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    ASSERT_TRUE(asked(counter, 1));
    ASSERT_GT(shell_test::kill_web_processes(), 0);
    EXPECT_TRUE(asked(counter, 2)) << "the page was not loaded again";
    display_.close_window(*window);
    EXPECT_EQ(wait_exit(), 0);
    const auto written = records();
    const auto reloaded = std::ranges::find_if(written, [](const json& record) {
        return record.value("msg", "") == "The page's web process ended; reloading it.";
    });
    ASSERT_NE(reloaded, written.end());
    EXPECT_EQ((*reloaded)["scope"], "app");
    EXPECT_EQ((*reloaded)["level"], 2);
}

TEST_F(Program, AStatusClientPrintingWithoutEndLeavesTheAppsMemoryWhereItWas) {
    const fs::path counter = dir_.path() / "asked";
    install("0.4.8", "[ \"$1\" = status ] || exit 0\necho >> '" + counter.string() +
                         "'\nexec yes '{\"signed_in\": false}'");
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    ASSERT_TRUE(asked(counter, 1));
    const long before = resident_kib(pid_);
    // Each poll is answered (the page asks again only then) and its client ended.
    EXPECT_TRUE(asked(counter, 4)) << "the page's polls were not answered";
    const long after = resident_kib(pid_);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(after - before, 64 * 1024) << before << " KiB, then " << after << " KiB";
#else
    // AddressSanitizer holds freed memory back for a while, so the figure says nothing here.
    (void)before;
    (void)after;
#endif
    display_.close_window(*window);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Program, ClosingTheWindowWhileTheSignInOpenerRunsEndsTheAppAndItsClient) {
    install_client(R"({"connected": false, "name": "test", "signed_in": false})");
    slow_opener_for("https://example.test/sign-in");
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    ASSERT_TRUE(wait_for_file(polls_, 60s)) << "the page asked for no status";
    ASSERT_TRUE(press_connect_until(opener_pid_)) << "connect never opened the sign-in page";
    const pid_t up = pid_in(up_pid_);
    ASSERT_GT(up, 0);
    EXPECT_EQ(close_and_wait(*window), 0);
    EXPECT_TRUE(platform::runtime::testing::process_gone(up));
    // The opener is left to finish its work.
    EXPECT_FALSE(platform::runtime::testing::process_ended(pid_in(opener_pid_)));
}

TEST_F(Program, TheWindowKeepsPollingAndClosesWhileTheScreensOpenerRuns) {
    const std::string cloud(lanternfield::build_config::cloud_origin);
    install_client(R"({"cloud": ")" + cloud +
                   R"(", "connected": true, "name": "test", "signed_in": true})");
    slow_opener_for(cloud);
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    ASSERT_TRUE(wait_for_file(polls_, 60s)) << "the page asked for no status";
    // The primary button reads "Open screens" where Connect was.
    ASSERT_TRUE(press_connect_until(opener_pid_)) << "Open screens never ran the opener";
    // The page polls every three seconds; two more polls reach the client while it runs.
    EXPECT_TRUE(asked(polls_, lines_in(polls_) + 2, 30s)) << "no status poll while the opener ran";
    EXPECT_EQ(close_and_wait(*window), 0);
}

} // namespace
} // namespace lanternfield_gui
