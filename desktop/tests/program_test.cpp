// The app as a real process on an X display of the test's own: hand-over, the window, the log, and
// what it leaves behind when its window is closed or a signal ends it.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include <lanternfield/build_config.hpp>

#include "program_fixture.hpp"
#include "web_processes.hpp"

namespace lanternfield_gui::program_test {
namespace {

using nlohmann::json;
using platform::runtime::testing::read_file;
using platform::runtime::testing::write_script;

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

// A signal from the terminal or the system ends the app as its window's close does: no child
// group of the install script or of up outlives it, no run folder stays, and whoever started the
// app sees it die of that signal. Signals that keep coming while the app ends do not cut that
// end short.
TEST_P(EndingSignal, EndsEveryChildAndWorkFolderAndThenTheAppDiesOfIt) {
    const Ending& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(hold_connect_in(c.phase));

    if (!c.repeated) {
        ASSERT_EQ(::kill(pid_, c.signal), 0);
    }
    const auto status = c.repeated ? signal_until_ended(c.signal) : wait_status();
    ASSERT_TRUE(status) << "the app still runs";
    EXPECT_TRUE(WIFSIGNALED(*status)) << "exit code " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), c.signal) << ::strsignal(WTERMSIG(*status));
    EXPECT_TRUE(group_ends()) << "a process of the child's group outlived the app";
    EXPECT_EQ(install_folders(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         ::testing::Values(Ending{"TermDuringInstall", SIGTERM, Phase::install},
                                           Ending{"InterruptDuringInstall", SIGINT, Phase::install},
                                           Ending{"HangUpDuringInstall", SIGHUP, Phase::install},
                                           Ending{"TermDuringUp", SIGTERM, Phase::up},
                                           Ending{"InterruptDuringUp", SIGINT, Phase::up},
                                           Ending{"HangUpDuringUp", SIGHUP, Phase::up},
                                           Ending{"InterruptsDuringInstall", SIGINT, Phase::install,
                                                  true},
                                           Ending{"InterruptsDuringUp", SIGINT, Phase::up, true}),
                         [](const auto& c) { return std::string(c.param.name); });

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
} // namespace lanternfield_gui::program_test
