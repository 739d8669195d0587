/*
 * Test fixture that runs the app executable as a child process under a controlled environment: its
 * own HOME, a tools folder first on PATH holding shell stubs for `xdg-open`, `curl` and the
 * installed client, a chosen DISPLAY and a private TMPDIR. Tests start the app, drive it with
 * `xdotool` clicks at fixed window coordinates, and watch the outcome through files the stubs
 * write, the app's `gui.jsonl` log, screen pixels and `/proc`. The wait helpers poll on short
 * sleeps until a deadline. The `Program` destructor kills the child, copies of the app named in
 * its log, and processes whose pids the stubs recorded. `EndingSignal` holds a connect in a chosen
 * phase and tracks the process group of the stub it stalled.
 */
#include "program_fixture.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The calling process's environment, copied into the child's by `start` apart from the overridden
// names.
extern char** environ;

namespace lanternfield_gui::program_test {

using nlohmann::json;
using platform::runtime::testing::read_file;
using platform::runtime::testing::write_script;

namespace {

// utime and stime of a process in clock ticks; -1 when it is gone.
long cpu_ticks(pid_t pid) {
    const std::string stat =
        platform::runtime::testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself contain spaces or `)`, so the last `)`
    // marks its end.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Fields 14 and 15 of the file; the state, field 3, comes first after the name.
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    // Eleven tokens are skipped (fields 3 to 13), so the next two reads land on fields 14 and 15.
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    long user = 0;
    long system = 0;
    fields >> user >> system;
    // A missing or truncated stat file leaves the stream failed, which gives -1.
    return fields ? user + system : -1;
}

// The colour's mix with the page's paper, in either palette: much more red than green or blue.
bool error_coloured(unsigned long red, unsigned long green, unsigned long blue) {
    return red > green + 60 && red > blue + 60;
}

// A channel of `pixel` scaled to 0..255, whatever the visual's layout.
unsigned long channel(unsigned long pixel, unsigned long mask) {
    // A zero mask would make the shift search below loop forever.
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1) == 0) {
        ++shift;
    }
    const unsigned long top = mask >> shift;
    // Example: a 16-bit mask `0xF800` gives shift 11 and top 31, so raw value 16 scales to
    // 16*255/31 = 131; a `0xFF0000` mask has top 255 and keeps the value unchanged.
    return ((pixel & mask) >> shift) * 255 / top;
}

} // namespace

// Existence is checked before the deadline, so a path that is already there returns true even with
// a zero limit.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A timeout also gives an empty string, the same result as an empty file.
std::string wait_for_text(const fs::path& path) {
    return wait_for_file(path, 60s) ? read_file(path) : std::string();
}

// Entries in `/proc` that are not processes give no `)` in their stat text and are skipped; if
// `/proc` cannot be opened, the answer is false. Zombies are excluded, so members that exited but
// were not reaped do not count as running.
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

// `getpgid` gives -1 on failure; mapping that to 0 lets callers test for a positive group.
pid_t group_of(pid_t pid) {
    const pid_t group = ::getpgid(pid);
    return group > 0 ? group : 0;
}

// The shell command writes to a `.tmp` file and then renames it over the path. A poller that sees
// the path therefore reads the whole text. The text sits inside double quotes, so `$$` or `$1`
// expand in the script's shell.
std::string write_atomically(const std::string& text, const fs::path& path) {
    return "echo \"" + text + "\" > '" + path.string() + ".tmp' && mv '" + path.string() +
           ".tmp' '" + path.string() + "'";
}

// The quoted `'EOF'` heredoc stops the shell expanding anything in the JSON, which names version
// 0.4.8 with one asset.
std::string catalog_script() {
    return "cat <<'EOF'\n{\n  \"version\": \"0.4.8\",\n  \"assets\": [\n    {\n"
           "      \"name\": \"lanternfield-x86_64-unknown-linux-gnu.zip\",\n"
           "      \"sha256\": \"00\",\n"
           "      \"url\": \"https://127.0.0.1:9/release.zip\"\n    }\n  ]\n}\nEOF";
}

// Only newline characters are counted, so a last line without one is not. The client stub appends
// one line per status call.
std::size_t lines_in(const fs::path& path) {
    const std::string text = read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Succeeds once the counter file holds at least `count` lines, rechecking every 50ms.
bool asked(const fs::path& counter, std::size_t count, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_in(counter) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// `stol` skips the whitespace after `VmRSS:` and stops at ` kB`. A gone process gives empty text,
// hence -1.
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

double cores_used(pid_t pid, std::chrono::milliseconds span) {
    const long before = cpu_ticks(pid);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const long after = cpu_ticks(pid);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - from;
    if (before < 0 || after < 0) {
        return -1;
    }
    return static_cast<double>(after - before) /
           (static_cast<double>(::sysconf(_SC_CLK_TCK)) * elapsed.count());
}

std::string wait_channel(pid_t pid) {
    return platform::runtime::testing::read_proc_file("/proc/" + std::to_string(pid) + "/wchan");
}

// `install` links into `.local/bin`, and the tools folder leads the child's PATH. The default
// `xdg-open` stub exits 0 without opening anything.
Program::Program() {
    fs::create_directories(home_ / ".local/bin");
    fs::create_directories(tools_);
    fs::create_directories(tmp_);
    write_script(tools_, "xdg-open", "exit 0");
}

// A child already reaped by a wait has `wait_status_` set and is left alone; otherwise it is
// killed and reaped here.
Program::~Program() {
    if (pid_ > 0 && !wait_status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Copies of the app that a hand-over started are no children of this process.
    std::error_code ignored;
    fs::remove(home_ / ".local/bin/lanternfield", ignored);
    // Comparing each logged pid's `exe` link with the canonical executable limits kills to
    // processes still running this binary, not unrelated ones that reused a pid.
    const fs::path app = fs::canonical(APP_EXECUTABLE);
    for (const pid_t started : started_pids()) {
        if (started != pid_ &&
            fs::read_symlink(fs::path("/proc") / std::to_string(started) / "exe", ignored) == app) {
            ::kill(started, SIGKILL);
        }
    }
    // What the app started and left behind, gone with the test.
    for (const fs::path& file : {opener_pid_, up_pid_}) {
        // `pid_in` gives 0 for a missing file, so stubs that never ran are skipped.
        if (const pid_t left = pid_in(file); left > 0) {
            ::kill(left, SIGKILL);
        }
    }
    // The leftovers file holds pids separated by whitespace; reading stops at the first
    // non-number.
    std::istringstream leftovers(read_file(leftovers_));
    for (pid_t left = 0; leftovers >> left;) {
        if (left > 0) {
            ::kill(left, SIGKILL);
        }
    }
}

void Program::SetUp() {
    if (display_.name().empty()) {
        GTEST_SKIP() << "no X server";
    }
}

// `create_symlink` throws when the link already exists, so only one version can be installed per
// fixture.
fs::path Program::install(const std::string& version, const std::string& script) {
    const fs::path folder = home_ / ".local/share/lanternfield/versions" / version;
    fs::create_directories(folder);
    fs::create_symlink(write_script(folder, "lanternfield", script),
                       home_ / ".local/bin/lanternfield");
    return folder;
}

// Names mapped to `nullopt` are removed from the child's environment. XDG_DATA_HOME is always
// removed, and PATH is limited to the tools folder plus the system folders, so the stubs shadow
// real tools.
void Program::start(bool home, bool display) {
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
        // The variable's name is the text before the first `=`.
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
    // `envp` points into the strings in `env`, which must stay alive and unchanged until the spawn
    // call.
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(APP_EXECUTABLE), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, APP_EXECUTABLE, nullptr, nullptr, argv, envp.data()), 0);
}

// The status is cached once reaped, because `waitpid` reports a child only once; later calls
// return it at once. Gives nullopt if the child is still running at the deadline.
std::optional<int> Program::wait_status(std::chrono::seconds limit) {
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

std::optional<int> Program::wait_exit(std::chrono::seconds limit) {
    const auto status = wait_status(limit);
    if (!status) {
        return std::nullopt;
    }
    // A child ended by a signal gives -1 rather than an exit code.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The signal is re-sent about every millisecond, each time followed by a non-blocking reap, until
// the child is reaped or the deadline passes.
std::optional<int> Program::signal_until_ended(int signal, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!wait_status_ && std::chrono::steady_clock::now() < deadline) {
        ::kill(pid_, signal);
        std::this_thread::sleep_for(1ms);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            wait_status_ = status;
        }
    }
    return wait_status_;
}

void Program::click(int x, int y) const {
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
    // `posix_spawnp` looks up `xdotool` on the test's own PATH; the tool gets only DISPLAY in its
    // environment. Waiting for it means the click has been sent before returning.
    ASSERT_EQ(::posix_spawnp(&tool, "xdotool", nullptr, nullptr, argv, envp), 0);
    ::waitpid(tool, nullptr, 0);
}

// Each attempt clicks once and then polls `done` for 2s; with 3 attempts that is about 6s. A final
// check follows the last attempt.
bool Program::press_until(int x, int y, const std::function<bool()>& done, int attempts) const {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        click(x, y);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    return done();
}

// Clicks at the connect button's position and stops once the `started` file appears.
bool Program::press_connect_until(const fs::path& started) const {
    return press_until(210, 281, [&] { return fs::exists(started); });
}

bool Program::press_export_logs_until(const std::function<bool()>& done, int attempts) const {
    // The footer's only button while no update is offered, centred at the window's foot.
    return press_until(210, 414, done, attempts);
}

// A separate display connection, closed by the smart pointer. A vanished window or a failed
// capture counts as zero pixels.
std::size_t Program::error_pixels(unsigned long window) const {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_.name().c_str()),
                                                        XCloseDisplay);
    XWindowAttributes attributes{};
    if (!display || XGetWindowAttributes(display.get(), window, &attributes) == 0) {
        return 0;
    }
    XImage* image = XGetImage(display.get(), window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    // The band between the primary button's focus ring and the footer, where the error shows.
    std::size_t found = 0;
    // Rows 310 to 389, stopping early at the window's height.
    for (int y = 310; y < std::min(attributes.height, 390); ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            found +=
                error_coloured(channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                               channel(pixel, image->blue_mask))
                    ? 1
                    : 0;
        }
    }
    XDestroyImage(image);
    return found;
}

std::vector<pid_t> Program::started_pids() const {
    std::vector<pid_t> pids;
    std::istringstream text(read_file(logs_ / "gui.jsonl"));
    for (std::string line; std::getline(text, line);) {
        // Parsing without exceptions turns a malformed line into a discarded value, which
        // `is_object` then filters out. A record without `pid` gives 0.
        const json record = json::parse(line, nullptr, false);
        if (record.is_object() && record.value("msg", "") == "Session started.") {
            pids.push_back(record.value("pid", pid_t{0}));
        }
    }
    return pids;
}

std::vector<std::string> Program::install_folders() const {
    std::vector<std::string> found;
    // `directory_iterator` throws if `tmp_` is missing; the constructor creates it.
    for (const auto& entry : fs::directory_iterator(tmp_)) {
        if (entry.path().filename().string().starts_with("lanternfield-install-")) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

// Up to three close requests. After each timeout the close is retried only while the app still
// shows the same window; otherwise a final wait decides.
std::optional<int> Program::close_and_wait(unsigned long window, std::chrono::seconds limit) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        display_.close_window(window);
        if (auto code = wait_exit(limit)) {
            return code;
        }
        if (display_.wait_for_window(pid_, 1s) != window) {
            break;
        }
    }
    return wait_exit(limit);
}

void Program::install_client(const std::string& status) {
    // `status` appends a line to the polls file for `asked`, then prints the given text. `up`
    // records its pid and then `exec`s sleep, which keeps the recorded pid as the sleeping process
    // that the destructor kills.
    install("0.4.8", "case \"$1\" in\nstatus) echo >> '" + polls_.string() + "'; echo '" + status +
                         "' ;;\nupdate) echo '{\"update\": false}' ;;\nup) " +
                         write_atomically("$$", up_pid_) +
                         "\n    echo '{\"handoff\": {\"url\": \"https://example.test/sign-in\"}}'"
                         "\n    exec sleep 600 ;;\nesac");
    write_script(tools_, "curl", catalog_script());
}

void Program::slow_opener_for(const std::string& target) {
    // Any other argument exits 0 at once. Only the target URL records the pid and stays blocked.
    write_script(tools_, "xdg-open",
                 "[ \"$1\" = '" + target + "' ] || exit 0\n" + write_atomically("$$", opener_pid_) +
                     "\nexec sleep 600");
}

void Program::recording_opener() {
    // Records its first argument in the `opened_` file.
    write_script(tools_, "xdg-open", write_atomically("$1", opened_));
}

// Gives 0 when the file is missing or does not start with a number.
pid_t Program::pid_in(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// Unlike `started_pids`, a malformed line here makes `json::parse` throw.
std::vector<json> Program::records() const {
    std::vector<json> found;
    std::istringstream text(read_file(logs_ / "gui.jsonl"));
    for (std::string line; std::getline(text, line);) {
        found.push_back(json::parse(line));
    }
    return found;
}

void PrintTo(const Ending& c, std::ostream* out) {
    *out << c.name;
}

// The negative pid signals the whole group, and only while a non-zombie member remains.
EndingSignal::~EndingSignal() {
    if (group_ > 0 && group_runs(group_)) {
        ::kill(-group_, SIGKILL);
    }
}

void EndingSignal::hold_connect_in(Phase phase) {
    const fs::path started = dir_.path() / "started";
    // The catalog names 0.4.8; its download stalls, holding the install script in its curl.
    write_script(tools_, "curl",
                 "case \" $* \" in *\" -o \"*) " + write_atomically("$$", started) +
                     "; exec sleep 600 ;; esac\n" + catalog_script());
    // With 0.4.8 installed the script only links it, and up runs with a child of its own.
    install(phase == Phase::up ? "0.4.8" : "0.4.7",
            "case \"$1\" in\nstatus) echo '{\"name\": \"test\"}' ;;\nup) sleep 600 &\n" +
                write_atomically("$$", started) + "\nwait ;;\nesac");
    start();
    ASSERT_TRUE(display_.wait_for_window(pid_, 60s)) << "no window";
    ASSERT_TRUE(press_connect_until(started)) << "connect started no child";
    // The group of whichever stub wrote `started`: the stalled curl or the `up` script.
    group_ = group_of(std::stoi(read_file(started)));
    ASSERT_GT(group_, 0);
    // A temporary install folder exists only while the install phase is held.
    ASSERT_EQ(install_folders().size(), phase == Phase::install ? 1u : 0u);
}

bool EndingSignal::group_ends() {
    // Polls for up to 30s until no live member of the group remains.
    return platform::runtime::testing::eventually([this] { return !group_runs(group_); }, 30s);
}

} // namespace lanternfield_gui::program_test
