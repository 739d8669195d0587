/*
 * Tests that a Command spawned on a Runtime reports exit codes and signals, captures both pipes,
 * and inherits or sets the environment and working folder. It also covers start failures, PATH
 * lookup, killing and reaping on destruction, captures that outlive processes left behind, output
 * and time limits, repeated waits, separately taken pipes, and children abandoned when the runtime
 * ends. Most tests build a script with write_script and a Command with piped, then block on the
 * result through run or capture. Children are spawned on the coroutine's own executor, so their
 * pipes and exit waits are served by the runtime's worker threads.
 */
#include "platform/runtime/child.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include "fixture.hpp"
#include "platform/runtime/line_reader.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::runtime {
namespace {

using testing::piped;
using testing::process_gone;
using testing::run;
using testing::TempDir;
using testing::write_script;

// Runs `command` with whole capture on `runtime`.
std::expected<CapturedOutput, std::error_code> capture(Runtime& runtime, Command command,
                                                       CaptureLimits limits = {}) {
    // Spawning and waiting run in one coroutine, so a start error and a capture error come back
    // through the same expected; run blocks the test thread until the task ends, or throws after
    // its time limit.
    return run(runtime,
               [command = std::move(command),
                limits]() -> asio::awaitable<std::expected<CapturedOutput, std::error_code>> {
                   // The child gets the coroutine's executor, so its pipes and exit wait are
                   // driven by the runtime's workers.
                   auto child = command.spawn(co_await asio::this_coro::executor);
                   if (!child) {
                       co_return std::unexpected(child.error());
                   }
                   co_return co_await child->wait_with_output(limits);
               });
}

// One script body and the status it should end with: either a code or a signal is set, never both.
struct StatusCase {
    const char* script;
    ExitStatus expected;
    bool success;
};

class ChildExit : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ChildExit, ReportsExitCodeOrSignal) {
    TempDir dir;
    Runtime runtime(2);
    // Each case writes its own script into a fresh folder, so the cases do not share files.
    const auto captured = capture(runtime, piped(write_script(dir.path(), "s", GetParam().script)));
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_EQ(captured->status, GetParam().expected);
    EXPECT_EQ(captured->status.success(), GetParam().success);
}

// "exit 255" checks that the top of the exit code range comes back unchanged; "kill $$" has the
// shell signal itself, so the status holds the signal with no code and does not count as success.
INSTANTIATE_TEST_SUITE_P(
    Endings, ChildExit,
    ::testing::Values(StatusCase{"exit 0", {0, std::nullopt}, true},
                      StatusCase{"exit 3", {3, std::nullopt}, false},
                      StatusCase{"exit 255", {255, std::nullopt}, false},
                      StatusCase{"kill -TERM $$", {std::nullopt, SIGTERM}, false},
                      StatusCase{"kill -KILL $$", {std::nullopt, SIGKILL}, false}));

TEST(Child, CapturesTenMegabytesOnEachPipeWithoutDeadlock) {
    TempDir dir;
    Runtime runtime(2);
    // Standard error first: a reader that drained standard output first would stall here.
    const auto script = write_script(dir.path(), "big",
                                     "head -c 10485760 /dev/zero | tr '\\0' e >&2\n"
                                     "head -c 10485760 /dev/zero | tr '\\0' o\n"
                                     "exit 4");
    // Each stream is far larger than a pipe holds, so the child blocks on standard error until it
    // is drained; the capture has to read both pipes at once to finish.
    const auto captured = capture(runtime, piped(script));
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    // Exit code 4 shows the status is still collected once both large outputs have been drained.
    EXPECT_EQ(captured->status.code, 4);
    EXPECT_EQ(captured->out, std::string(10485760, 'o'));
    EXPECT_EQ(captured->err, std::string(10485760, 'e'));
}

TEST(Child, InheritsEnvironmentAndWorkingFolderWithStandardInputOnTheNullDevice) {
    TempDir dir;
    testing::ScopedEnv variable("LANTERNFIELD_CHILD_TEST", "inherited value");
    // The script prints the inherited variable, its physical working folder, and the byte count of
    // its standard input; "0" there shows that standard input is the null device set by piped.
    const auto script = write_script(dir.path(), "env",
                                     "printf '%s\\n' \"$LANTERNFIELD_CHILD_TEST\"\n"
                                     "pwd -P\n"
                                     "wc -c");
    Runtime runtime(2);
    const auto captured = capture(runtime, piped(script));
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    // The path is made canonical because "pwd -P" resolves symbolic links in the working folder.
    const std::string cwd = std::filesystem::canonical(std::filesystem::current_path()).string();
    EXPECT_EQ(captured->out, "inherited value\n" + cwd + "\n0\n");
}

TEST(Child, StartFailureGivesTheSystemError) {
    TempDir dir;
    Runtime runtime(1);
    // A program path that does not exist fails at spawn with the system's error rather than
    // starting a child.
    const auto missing = capture(runtime, piped(dir.path() / "missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // A folder cannot be executed, so spawn gives EACCES.
    const auto folder = capture(runtime, piped(dir.path()));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), std::errc::permission_denied);
}

TEST(Child, LooksUpABareNameThroughPath) {
    TempDir dir;
    write_script(dir.path(), "lanternfield-fixture", "echo found");
    // PATH holds only the temporary folder, so the bare name can only resolve there; ScopedEnv
    // restores PATH when the test ends.
    testing::ScopedEnv path("PATH", dir.path().string());
    Runtime runtime(1);
    const auto captured = capture(runtime, piped("lanternfield-fixture"));
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_EQ(captured->out, "found\n");

    // A bare name found in no PATH folder gives the same ENOENT as a missing path.
    const auto missing = capture(runtime, piped("lanternfield-absent"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Child, KillsAndReapsARunningChildOnDestroy) {
    TempDir dir;
    Runtime runtime(1);
    pid_t pid = -1;
    {
        auto child =
            piped(write_script(dir.path(), "sleep", "exec sleep 1000")).spawn(runtime.executor());
        ASSERT_TRUE(child.has_value());
        pid = child->id();
        ASSERT_FALSE(process_gone(pid));
    }
    // process_gone holds only after the pid is reaped, so this shows the destructor both killed
    // and waited for the child, leaving no zombie.
    EXPECT_TRUE(process_gone(pid));
}

TEST(Child, SetsTheGivenVariablesAndInheritsTheRest) {
    TempDir dir;
    testing::ScopedEnv kept("LANTERNFIELD_KEPT", "inherited");
    testing::ScopedEnv replaced("LANTERNFIELD_REPLACED", "inherited");
    auto command = piped(write_script(dir.path(), "env",
                                      "printf '%s|%s|%s\\n' \"$LANTERNFIELD_KEPT\" "
                                      "\"$LANTERNFIELD_REPLACED\" \"$LANTERNFIELD_ADDED\""));
    // LANTERNFIELD_REPLACED overrides an inherited value, LANTERNFIELD_ADDED is new, and
    // LANTERNFIELD_KEPT is left untouched to show inheritance goes on.
    command.env("LANTERNFIELD_REPLACED", "set").env("LANTERNFIELD_ADDED", "added");
    Runtime runtime(1);
    const auto captured = capture(runtime, command);
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_EQ(captured->out, "inherited|set|added\n");
}

// A child that starts `sleep` in the background, prints its pid and then waits for it.
const char* const with_grandchild = "sleep 1000 &\necho $!\nwait";

// Reads the grandchild's pid that `with_grandchild` prints first.
asio::awaitable<pid_t> grandchild_of(Child& child) {
    // The reader takes ownership of standard output; the script's first line is the pid in "$!".
    LineReader out(*child.take_stdout());
    const auto line = co_await out.next_line();
    // The outer value() throws on a read error and the inner one at end of stream; either throw
    // fails the test through run.
    co_return static_cast<pid_t>(std::stoi(line.value().value()));
}

TEST(Child, DestroyingARunningChildEndsItsWholeGroup) {
    TempDir dir;
    Runtime runtime(1);
    const auto script = write_script(dir.path(), "s", with_grandchild);
    pid_t pid = -1;
    pid_t grandchild = -1;
    {
        auto child = piped(script).spawn(runtime.executor());
        ASSERT_TRUE(child.has_value());
        pid = child->id();
        // A pid that is its own group id shows the child, with kill_on_destroy set by piped, leads
        // a process group of its own.
        EXPECT_EQ(::getpgid(pid), pid);
        grandchild = run(runtime, [&]() { return grandchild_of(*child); });
        // The background sleep inherited that group, so a signal sent to the group reaches it.
        ASSERT_EQ(::getpgid(grandchild), pid);
    }
    EXPECT_TRUE(process_gone(pid));
    // The grandchild's parent shell was killed, so it is re-parented and may linger as a zombie;
    // the test therefore waits for it to end rather than to be reaped.
    EXPECT_TRUE(testing::wait_for_end(grandchild));
}

TEST(Child, WithoutKillOnDestroyStaysInTheAppsGroup) {
    TempDir dir;
    Runtime runtime(1);
    auto command = piped(write_script(dir.path(), "s", "exit 0"));
    // This turns off what piped turned on; the child then stays in the test process's group.
    command.kill_on_destroy(false);
    auto child = command.spawn(runtime.executor());
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(::getpgid(child->id()), ::getpgrp());
    // Waiting reaps the child before the test returns.
    EXPECT_TRUE(run(runtime, [&]() { return child->wait(); }).has_value());
}

TEST(Child, WhatAChildLeftInTheBackgroundOutlivesItsNormalExit) {
    TempDir dir;
    Runtime runtime(1);
    // The background process lets go of the pipes, so the capture ends with the child.
    const auto script = write_script(dir.path(), "s", "sleep 1000 >/dev/null 2>&1 &\necho $!");
    pid_t background = -1;
    {
        auto child = piped(script).spawn(runtime.executor());
        ASSERT_TRUE(child.has_value());
        const auto captured = run(runtime, [&]() { return child->wait_with_output(); });
        ASSERT_TRUE(captured.has_value());
        EXPECT_TRUE(captured->status.success());
        // The only output is the background pid and a newline, which stoi stops at.
        background = std::stoi(captured->out);
    }
    // The child had exited and been reaped before it was destroyed, so destroying it left its
    // background process running.
    EXPECT_FALSE(testing::process_ended(background));
    ::kill(background, SIGKILL);
}

TEST(Child, ACaptureEndsAtTheExitWhenALeftProcessHoldsThePipes) {
    TempDir dir;
    Runtime runtime(2);
    // The background sleep keeps the shell's pipes open, so they never reach end of file; the
    // capture must end at the child's exit, or run would throw after its time limit.
    const auto script = write_script(dir.path(), "s", "sleep 1000 &\necho $!\necho err >&2");
    const auto captured = capture(runtime, piped(script));
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_TRUE(captured->status.success());
    // A line written to standard error before the exit is still captured whole.
    EXPECT_EQ(captured->err, "err\n");
    const pid_t background = std::stoi(captured->out);
    EXPECT_FALSE(testing::process_ended(background));
    ::kill(background, SIGKILL);
}

// A process that the child left writes on without pause after the child's exit: the capture
// ends at the exit with what the child wrote on its other output, and what comes later passes no
// limit.
struct LeftWriter {
    const char* name;
    const char* script; // leaves `yes` on one output, its own line on the other
    // True when `yes` holds standard output; the child's own line then goes to standard error, and
    // the reverse when false.
    bool on_stdout;
};

class CaptureLeftWriter : public ::testing::TestWithParam<LeftWriter> {};

TEST_P(CaptureLeftWriter, EndsAtTheExitWithWhatTheChildWrote) {
    TempDir dir;
    Runtime runtime(1);
    const std::filesystem::path pid_file = dir.path() / "writer";
    const auto script =
        write_script(dir.path(), "s",
                     std::string(GetParam().script) + "\necho $! > '" + pid_file.string() +
                         "'\necho doc >&" + (GetParam().on_stdout ? "2" : "1"));
    // `yes` writes far more than 1 MiB after the exit, so a capture that counted bytes after the
    // exit would fail with output_limit instead of succeeding.
    const auto captured = capture(runtime, piped(script), {1 << 20, {}});
    ::kill(std::stoi(testing::read_file(pid_file)), SIGKILL);
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_TRUE(captured->status.success());
    // Only the output that the child alone wrote is checked; the flooded one holds an unknown
    // amount.
    EXPECT_EQ(GetParam().on_stdout ? captured->err : captured->out, "doc\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, CaptureLeftWriter,
                         ::testing::Values(LeftWriter{"OnStandardOutput", "yes &", true},
                                           LeftWriter{"OnStandardError", "yes >&2 &", false}),
                         [](const auto& c) { return std::string(c.param.name); });

// What the pipes held at the exit is read whole, past one read's worth.
TEST(Child, ACaptureStartedAfterTheExitTakesWhatThePipesHeld) {
    TempDir dir;
    Runtime runtime(1);
    const auto script =
        write_script(dir.path(), "s", "head -c 60000 /dev/zero | tr '\\0' a\nprintf err >&2");
    auto child = piped(script).spawn(runtime.executor());
    ASSERT_TRUE(child.has_value());
    siginfo_t info{};
    // WNOWAIT blocks until the child has exited but leaves it unreaped, so the capture starts
    // after the exit with data still in the pipes, and its own wait can still collect the status.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->id()), &info, WEXITED | WNOWAIT), 0);
    const auto captured = run(runtime, [&]() { return child->wait_with_output(); });
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    // All 60000 bytes must come back, not only what a single read returns.
    EXPECT_EQ(captured->out, std::string(60000, 'a'));
    EXPECT_EQ(captured->err, "err");
}

// A child that has ended by itself was not stopped, though it printed past the limit.
TEST(Child, OutputPastTheLimitAtTheExitIsToldApart) {
    TempDir dir;
    Runtime runtime(1);
    auto child = piped(write_script(dir.path(), "s", "printf 12345")).spawn(runtime.executor());
    ASSERT_TRUE(child.has_value());
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->id()), &info, WEXITED | WNOWAIT), 0);
    // The child wrote 5 bytes against a limit of 4 and then ended by itself, so the error is
    // output_limit_at_exit rather than the output_limit given while a child still runs.
    const auto captured = run(runtime, [&]() { return child->wait_with_output({4, {}}); });
    EXPECT_EQ(captured, std::unexpected(make_error_code(CaptureError::output_limit_at_exit)));
}

struct LimitCase {
    const char* name;
    const char* script;
    CaptureLimits limits;
    CaptureError error;
};

class CaptureLimited : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CaptureLimited, FailsWithTheLimitPassed) {
    TempDir dir;
    Runtime runtime(2);
    const auto script = write_script(dir.path(), "s", GetParam().script);
    // The expected error code stands in for both the captured output and the status; a success
    // would not equal it.
    const auto captured = capture(runtime, piped(script), GetParam().limits);
    EXPECT_EQ(captured, std::unexpected(make_error_code(GetParam().error)));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CaptureLimited,
    ::testing::Values(
        LimitCase{"EndlessOutput", "exec yes", {1 << 20, {}}, CaptureError::output_limit},
        LimitCase{"EndlessErrorOutput", "exec yes >&2", {1 << 20, {}}, CaptureError::output_limit},
        LimitCase{
            "OneByteTooMany", "printf 12345; exec sleep 1000", {4, {}}, CaptureError::output_limit},
        LimitCase{"RunsTooLong",
                  "exec sleep 1000",
                  {1 << 20, std::chrono::milliseconds(200)},
                  CaptureError::time_limit}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(Child, ACaptureWithinItsLimitsIsWhole) {
    TempDir dir;
    Runtime runtime(2);
    const auto script = write_script(dir.path(), "s", "printf 1234; printf abcd >&2");
    // Each output holds exactly 4 bytes against a limit of 4, so the limit applies to each pipe on
    // its own, and reaching it is allowed; only going past it fails.
    const auto captured = capture(runtime, piped(script), {4, std::chrono::seconds(30)});
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_EQ(captured->out, "1234");
    EXPECT_EQ(captured->err, "abcd");
}

TEST(Child, WaitingTwiceGivesTheSameStatus) {
    TempDir dir;
    Runtime runtime(1);
    const auto script = write_script(dir.path(), "s", "exit 7");
    const auto statuses = run(runtime, [&]() -> asio::awaitable<std::vector<ExitStatus>> {
        auto child = piped(script).spawn(co_await asio::this_coro::executor);
        std::vector<ExitStatus> seen;
        // The second wait on the already reaped child gives the stored status again instead of an
        // error.
        for (int i = 0; i < 2; ++i) {
            const auto status = co_await child->wait();
            seen.push_back(status.value());
        }
        co_return seen;
    });
    EXPECT_EQ(statuses, (std::vector<ExitStatus>{{7, std::nullopt}, {7, std::nullopt}}));
}

TEST(Child, GivesItsPipesToReadSeparately) {
    TempDir dir;
    Runtime runtime(2);
    const auto script = write_script(dir.path(), "s", "echo out; echo err >&2; exit 2");
    struct Seen {
        std::optional<std::string> out;
        std::optional<std::string> err;
        bool taken_twice;
        ExitStatus status;
    };
    const Seen seen = run(runtime, [&]() -> asio::awaitable<Seen> {
        auto child = piped(script).spawn(co_await asio::this_coro::executor);
        // Dereferencing asserts that the first take gives a pipe.
        LineReader out(*child->take_stdout());
        LineReader err(*child->take_stderr());
        Seen result;
        // A pipe can be taken only once; each second take gives an empty optional.
        result.taken_twice = child->take_stdout().has_value() || child->take_stderr().has_value();
        const auto out_line = co_await out.next_line();
        result.out = out_line.value();
        const auto err_line = co_await err.next_line();
        result.err = err_line.value();
        // Waiting after both pipes were taken still gives the exit code, 2.
        const auto status = co_await child->wait();
        result.status = status.value();
        co_return result;
    });
    EXPECT_EQ(seen.out, "out");
    EXPECT_EQ(seen.err, "err");
    EXPECT_FALSE(seen.taken_twice);
    EXPECT_EQ(seen.status.code, 2);
}

TEST(Child, WaitsWithoutHoldingTheOnlyWorker) {
    TempDir dir;
    const auto marker = dir.path() / "marker";
    // The script loops until the marker file exists, and only the task spawned below creates it.
    const auto script = write_script(
        dir.path(), "s", "while [ ! -e '" + marker.string() + "' ]; do sleep 0.01; done");
    // With one worker, a wait that held the thread would keep the marker task from running, so the
    // child would never exit and the future would time out.
    Runtime runtime(1);
    auto exited = asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<ExitStatus> {
            auto child = piped(script).spawn(co_await asio::this_coro::executor);
            const auto status = co_await child->wait_with_output();
            co_return status.value().status;
        },
        asio::use_future);
    // The child ends only once a second task on the same single worker has run.
    runtime.spawn([&]() -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(50));
        testing::write_file(marker, "");
    });
    // The 60-second bound turns a hang into a failure instead of a stuck test.
    ASSERT_EQ(exited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(exited.get().success());
}

TEST(Child, HundredConcurrentChildrenAllComplete) {
    TempDir dir;
    const auto script =
        write_script(dir.path(), "s", "echo \"out $1\"; echo \"err $1\" >&2; exit $1");
    // Four workers serve 100 children; each child's number is its exit code and appears in both
    // outputs, so any mix-up between children shows in the checks.
    Runtime runtime(4);
    constexpr int count = 100;
    std::vector<std::future<std::expected<CapturedOutput, std::error_code>>> results;
    for (int i = 0; i < count; ++i) {
        results.push_back(asio::co_spawn(
            runtime.executor(),
            [&script, i]() -> asio::awaitable<std::expected<CapturedOutput, std::error_code>> {
                auto command = piped(script);
                // The number becomes the script's "$1".
                command.arg(std::to_string(i));
                auto child = command.spawn(co_await asio::this_coro::executor);
                if (!child) {
                    co_return std::unexpected(child.error());
                }
                co_return co_await child->wait_with_output();
            },
            asio::use_future));
    }
    // The futures are checked in order; each has its own timeout, so one hang cannot block the
    // others' checks indefinitely.
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(results[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto captured = results[i].get();
        ASSERT_TRUE(captured.has_value()) << captured.error().message();
        EXPECT_EQ(captured->status.code, i);
        EXPECT_EQ(captured->out, "out " + std::to_string(i) + "\n");
        EXPECT_EQ(captured->err, "err " + std::to_string(i) + "\n");
    }
}

TEST(Child, BlockingStatusRunsToTheEnd) {
    TempDir dir;
    // status() blocks the calling thread and needs no Runtime.
    const auto status = Command(write_script(dir.path(), "s", "exit 9")).status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 9);
    // A missing program gives ENOENT here too, as it does for spawn.
    EXPECT_EQ(Command(dir.path() / "missing").status().error(),
              std::errc::no_such_file_or_directory);
}

// What a task blocked on a child is doing when the run time goes away.
enum class Blocked { whole_capture, line_reader, exit_wait };

class ChildAbandoned : public ::testing::TestWithParam<Blocked> {};

TEST_P(ChildAbandoned, KillsAndReapsTheChildWhenTheRuntimeGoes) {
    TempDir dir;
    const auto script = write_script(dir.path(), "s", "exec sleep 1000");
    std::promise<pid_t> started;
    std::atomic<bool> finished = false;
    pid_t pid = -1;
    {
        // The runtime lives only in this block, so it ends while the task is still suspended on
        // the child.
        Runtime runtime(2);
        runtime.spawn([&, how = GetParam()]() -> asio::awaitable<void> {
            auto child = piped(script).spawn(co_await asio::this_coro::executor);
            // The pid is handed to the test thread before the task blocks in one of the three
            // waits.
            started.set_value(child->id());
            if (how == Blocked::whole_capture) {
                co_await child->wait_with_output();
            } else if (how == Blocked::line_reader) {
                LineReader reader(*child->take_stdout());
                co_await reader.next_line();
            } else {
                co_await child->wait();
            }
            finished = true;
        });
        // The test thread blocks until the child has started.
        pid = started.get_future().get();
        ASSERT_FALSE(process_gone(pid));
    }
    // The runtime's end never resumed the task, yet the child was killed and reaped.
    EXPECT_FALSE(finished);
    EXPECT_TRUE(process_gone(pid));
}

TEST(ChildAbandoned, TheEndOfTheRuntimeEndsTheGroupOfAChildStillRunning) {
    TempDir dir;
    const auto script = write_script(dir.path(), "s", with_grandchild);
    std::promise<std::pair<pid_t, pid_t>> started;
    pid_t pid = -1;
    pid_t grandchild = -1;
    {
        Runtime runtime(2);
        runtime.spawn([&]() -> asio::awaitable<void> {
            auto child = piped(script).spawn(co_await asio::this_coro::executor);
            // The pids are sent only after the grandchild is known, so the test thread sees both.
            const pid_t started_grandchild = co_await grandchild_of(*child);
            started.set_value({child->id(), started_grandchild});
            co_await child->wait();
        });
        // The test thread blocks until the task has read the grandchild's pid.
        std::tie(pid, grandchild) = started.get_future().get();
        ASSERT_FALSE(testing::process_ended(grandchild));
        // The runtime ends here, as the app's does when its window shell returns.
    }
    EXPECT_TRUE(process_gone(pid));
    // The grandchild was not the runtime's child, so the test waits for it to end rather than to
    // be reaped.
    EXPECT_TRUE(testing::wait_for_end(grandchild));
}

// Each kind of wait gets one case.
INSTANTIATE_TEST_SUITE_P(Waits, ChildAbandoned,
                         ::testing::Values(Blocked::whole_capture, Blocked::line_reader,
                                           Blocked::exit_wait));

} // namespace
} // namespace platform::runtime
