#pragma once
// The app as a real process on an X display of the test's own, in a temporary home with a client
// script and tools of the test's making, and what a test needs to watch it and what it started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "x11_window.hpp"

namespace lanternfield_gui::program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until `path` exists; false after the limit.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit = 30s);

// The text of a file that a script wrote to `path`.tmp and renamed into place, once it is there.
std::string wait_for_text(const fs::path& path);

// Whether a process of group `pgid` still runs; a zombie has ended.
bool group_runs(pid_t pgid);

// The process group of a running process; 0 when it is gone.
pid_t group_of(pid_t pid);

// Shell text that writes `text` to `path` the way wait_for_text expects.
std::string write_atomically(const std::string& text, const fs::path& path);

// Shell text of the install script's curl that prints a catalog naming release 0.4.8.
std::string catalog_script();

// The number of lines in `path`: here, how often the page's poll has run the client.
std::size_t lines_in(const fs::path& path);

// Polls until the client has been asked `count` times; false after the limit.
bool asked(const fs::path& counter, std::size_t count, std::chrono::seconds limit = 60s);

// The app's resident memory in KiB.
long resident_kib(pid_t pid);

// The share of one core that `pid` used, all its threads, over the next `span`.
double cores_used(pid_t pid, std::chrono::milliseconds span);

// Where in the kernel the main thread of `pid` sleeps ("wait_for_partner" while it opens a FIFO,
// say), for a failure's text.
std::string wait_channel(pid_t pid);

class Program : public ::testing::Test {
  protected:
    Program();
    ~Program() override;

    void SetUp() override;

    // A client of `version` running `script`, linked as the installed release; gives its folder.
    fs::path install(const std::string& version, const std::string& script);

    // Starts the app with the test's environment: HOME (unless `home` is false), PATH with the
    // fake opener, and the test's display (unless `display` is false).
    void start(bool home = true, bool display = true);

    // The app's wait status once it ended; none after the limit.
    std::optional<int> wait_status(std::chrono::seconds limit = 60s);

    // The app's exit code once it ended (-1 for a signal); none after the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit = 60s);

    // Sends `signal` to the app every millisecond until it has ended and is reaped (so that no
    // other process that gets its pid is signalled); its wait status, none after the limit.
    std::optional<int> signal_until_ended(int signal, std::chrono::seconds limit = 60s);

    // Clicks at `x`, `y` of the display, where the window lies at the origin with no frame.
    void click(int x, int y) const;

    // Clicks at `x`, `y` until `done` holds, waiting up to two seconds after each click, as a
    // person would press a button again when nothing seemed to happen.
    bool press_until(int x, int y, const std::function<bool()>& done, int attempts = 30) const;

    // Presses the page's Connect button until `started` exists; the button lies at the same
    // place whatever the first status answer was, as long as that answer names the computer.
    bool press_connect_until(const fs::path& started) const;

    // Presses the page's Export logs button until `done` holds.
    bool press_export_logs_until(const std::function<bool()>& done, int attempts = 5) const;

    // How many pixels of `window` show the page's error line: none while no error shows.
    std::size_t error_pixels(unsigned long window) const;

    // The pids of the app's copies that started a log session, in order.
    std::vector<pid_t> started_pids() const;

    // The names of the run folders of install scripts in the app's temporary folder.
    std::vector<std::string> install_folders() const;

    // Closes the window, again while it still shows should GTK drop the message (it now and then
    // does without a window manager), and gives the app's exit code; none when it never ended.
    // Each close is given `limit` to end the app.
    std::optional<int> close_and_wait(unsigned long window, std::chrono::seconds limit = 20s);

    // A client whose status says `status`, whose `up` hands over a sign-in URL and then runs on
    // with its pid in `up_pid_`, and whose other commands succeed. Each status call appends a
    // line to `polls_`. The install script's curl reads a catalog of this very release.
    void install_client(const std::string& status);

    // An xdg-open that, given `target`, writes its pid to `opener_pid_` and runs for ten
    // minutes; other targets open at once.
    void slow_opener_for(const std::string& target);

    // An xdg-open that writes its target to `opened_` and succeeds.
    void recording_opener();

    static pid_t pid_in(const fs::path& file);

    std::vector<nlohmann::json> records() const;

    testing::VirtualDisplay display_;
    platform::runtime::testing::TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path tools_ = dir_.path() / "tools";
    fs::path tmp_ = dir_.path() / "tmp";
    fs::path logs_ = home_ / "Library/Logs/lanternfield";
    fs::path polls_ = dir_.path() / "polls";
    fs::path up_pid_ = dir_.path() / "up-pid";
    fs::path opener_pid_ = dir_.path() / "opener-pid";
    fs::path opened_ = dir_.path() / "opened";
    // Pids, one a line, of what a client script leaves running on purpose; killed at the end.
    fs::path leftovers_ = dir_.path() / "leftovers";
    pid_t pid_ = -1;
    std::optional<int> wait_status_;
};

enum class Phase { install, up };

struct Ending {
    const char* name;
    int signal;
    Phase phase;
    bool repeated = false; // sent every millisecond until the app has ended, as a held Ctrl-C
};

void PrintTo(const Ending& c, std::ostream* out);

class EndingSignal : public Program, public ::testing::WithParamInterface<Ending> {
  protected:
    // The group of connect's child outlives a failing case; it goes with the case.
    ~EndingSignal() override;

    // Starts the app and presses Connect until connect's child of `phase` holds: the install
    // script in its stalled download, or `up` with a child of its own. Sets `group_`.
    void hold_connect_in(Phase phase);

    // Waits for the group of connect's child to end; the app killed and reaped its processes
    // before it died, but one it orphaned may take a moment to be reaped by init.
    bool group_ends();

    pid_t group_ = 0;
};

} // namespace lanternfield_gui::program_test
