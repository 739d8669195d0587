/*
 * Tests open against fake xdg-open shell scripts placed first on PATH. Quick exits map to success
 * or to error texts, the target and a null standard input reach the opener, and a missing opener
 * gives OPENER_MISSING. A named pipe acts as a gate that holds a slow opener until the test writes
 * to it, and a pid file tells the test which process to watch. The last test destroys the runtime
 * while open still waits, then reaps the opener itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.hpp"
#include "platform/system.hpp"

namespace platform::system {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::testing::eventually;
using platform::runtime::testing::process_ended;
using platform::runtime::testing::process_gone;
using platform::runtime::testing::read_file;
using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::TempDir;
using platform::runtime::testing::write_script;
using Opened = std::expected<void, std::string>;

// A folder first on PATH for a fake xdg-open.
class Opener : public ::testing::Test {
  protected:
    // write_script puts an executable named xdg-open in the folder that PATH lists first.
    void opener(const std::string& body) { write_script(dir_.path(), "xdg-open", body); }

    // An opener that writes its pid, then waits until the test releases it and exits 0.
    void slow_opener() {
        ::mkfifo(gate_.c_str(), 0600);
        // The pid goes to a temporary name and is then renamed, so a reader that sees the file
        // sees the whole pid. The script then blocks reading the fifo.
        opener("echo $$ > '" + pid_file_.string() + ".tmp'\nmv '" + pid_file_.string() + ".tmp' '" +
               pid_file_.string() + "'\nread line < '" + gate_.string() + "'");
    }
    // The slow opener's pid, once it has written it; 0 after ten seconds.
    pid_t slow_pid() const {
        pid_t pid = 0;
        // The rename in the script means the file is complete once it exists.
        if (eventually([&] { return std::filesystem::exists(pid_file_); })) {
            std::ifstream(pid_file_) >> pid;
        }
        return pid;
    }
    // Lets the slow opener end; false when nothing waits at the gate.
    bool release() const {
        // With O_NONBLOCK, opening a fifo for writing fails at once when no reader has it open,
        // instead of blocking; that is how "nothing waits" is told apart.
        const int fd = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool written = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
        return written;
    }

    Opened open_now(const std::string& target) {
        // The target is captured by value, so the coroutine gets its own copy.
        return platform::runtime::testing::run(runtime_, [target] { return open(target); });
    }

    TempDir dir_;
    // Declared after dir_, because members are built in declaration order and these paths are made
    // from it.
    std::filesystem::path gate_ = dir_.path() / "gate";
    std::filesystem::path pid_file_ = dir_.path() / "pid";
    // The system folders follow the fake one so the scripts' own commands, such as mv, sleep and
    // wc, still resolve.
    ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
    Runtime runtime_{2};
};

struct OpenerCase {
    const char* script; // the fake xdg-open
    Opened expected;
};

class OpenerOutcome : public Opener, public ::testing::WithParamInterface<OpenerCase> {};

TEST_P(OpenerOutcome, AQuickExitIsTheAnswer) {
    opener(GetParam().script);
    EXPECT_EQ(open_now("https://example.test/screens"), GetParam().expected);
}

// A process killed by a signal has no exit code, so kill -KILL gives the signal text with 9.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OpenerOutcome,
    ::testing::Values(
        OpenerCase{"exit 0", {}},
        OpenerCase{"exit 4", std::unexpected("The system opener xdg-open exited with status 4.")},
        OpenerCase{"kill -KILL $$",
                   std::unexpected("The system opener xdg-open was ended by signal 9.")}));

TEST_F(Opener, PassesTheTargetWithNoInputAndWaitsForTheEnd) {
    const auto out = dir_.path() / "out";
    // Writes late, so the file holds everything only when the opener was waited for.
    opener("sleep 0.1; { printf '%s\\n' \"$1\"; wc -c; } > '" + out.string() + "'");
    ASSERT_TRUE(open_now("/some folder/with space").has_value());
    // The space survives as part of one argument, and 0 shows the input was empty.
    EXPECT_EQ(read_file(out), "/some folder/with space\n0\n");
}

TEST_F(Opener, AMissingOpenerIsNamed) {
    // PATH names only the test folder, which holds no xdg-open here, so the spawn fails with no
    // such file.
    ScopedEnv empty_path("PATH", dir_.path().string());
    EXPECT_EQ(open_now("https://example.test"), std::unexpected(std::string(OPENER_MISSING)));
}

TEST_F(Opener, OneStillRunningAtTheLimitHasOpenedAndIsReapedWhenItEnds) {
    slow_opener();
    // open stops waiting after OPENER_WAIT and reports success while the script still blocks at
    // the gate.
    EXPECT_EQ(open_now("https://example.test"), Opened());
    const pid_t pid = slow_pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_ended(pid)) << "the opener was ended";
    ASSERT_TRUE(release());
    // Gone, not a zombie: its wait went on after the answer.
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

// The runtime is destroyed while open is still waiting on a gated opener. The test checks that
// this neither hangs nor kills the opener, then reaps the opener itself.
TEST(OpenerAbandoned, TheAppsEndNeitherWaitsForTheOpenerNorEndsIt) {
    TempDir dir;
    const auto gate = dir.path() / "gate";
    const auto pid_file = dir.path() / "pid";
    ::mkfifo(gate.c_str(), 0600);
    write_script(dir.path(), "xdg-open",
                 "echo $$ > '" + pid_file.string() + "'\nread line < '" + gate.string() + "'");
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    // Held on the heap so it can be destroyed at a chosen moment.
    auto runtime = std::make_unique<Runtime>(2);
    runtime->spawn([]() -> asio::awaitable<void> { co_await open("https://example.test"); });
    ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);

    // Destroyed on another thread, so a hang shows up as a missed 30-second wait rather than a
    // stuck test.
    auto ended = std::async(std::launch::async, [&] { runtime.reset(); });
    const bool prompt = ended.wait_for(30s) == std::future_status::ready;
    const bool running = !process_ended(pid);
    // The gate is opened whether or not the end came promptly, so the opener can finish and
    // ended.wait cannot block for good.
    const int gate_fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (gate_fd >= 0) {
        EXPECT_EQ(::write(gate_fd, "go\n", 3), 3);
        ::close(gate_fd);
    }
    ended.wait();
    EXPECT_TRUE(prompt) << "the run time's end waited for the opener";
    EXPECT_TRUE(running) << "the opener was ended with the run time";
    // The opener, released, ends by itself with 0; nothing is left to reap it but this test.
    int status = -1;
    // The test process is the opener's parent and the runtime is gone, so waitpid here collects
    // the exit.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace platform::system
