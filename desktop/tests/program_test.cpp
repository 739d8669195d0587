// The app as a real process on an X display of the test's own: hand-over, the window, the log, and
// what it leaves behind when its window is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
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

class Program : public ::testing::Test {
  protected:
    Program() {
        fs::create_directories(home_ / ".local/bin");
        fs::create_directories(tools_);
        write_script(tools_, "xdg-open", "exit 0");
    }
    ~Program() override {
        if (pid_ > 0 && !exit_status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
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

    // The app's exit code once it ended (-1 for a signal); none after the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exit_status_;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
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
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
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
    EXPECT_LE(after - before, 64 * 1024) << before << " KiB, then " << after << " KiB";
    display_.close_window(*window);
    EXPECT_EQ(wait_exit(), 0);
}

} // namespace
} // namespace lanternfield_gui
