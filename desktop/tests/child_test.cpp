/*
 * Tests the child-process helpers. last_error_line is checked on a whole captured standard error
 * and on the same bytes read as a stream, and start_error_tail is shown to keep reading past lines
 * that are not UTF-8. A command is shown to get empty input and to be killed when its handle is
 * destroyed, and status_field is checked for exit codes and signals. The BUSY flag is taken
 * through take_busy guards. The tests show that the flag is cleared by the time a body's answer
 * reaches its awaiter, whether it ended in a value, an error or an exception, and also when a run
 * time is destroyed under a body that holds the guard. A task that never got the guard must not
 * clear the holder's flag.
 */
#include "child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <asio/this_coro.hpp>

#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"

namespace lanternfield_gui {
namespace {

using namespace std::chrono_literals;
using platform::runtime::ExitStatus;
using platform::runtime::LineReader;
using platform::runtime::Output;
using platform::runtime::Runtime;
using platform::runtime::testing::process_gone;
using platform::runtime::testing::run;
using platform::runtime::testing::TempDir;
using platform::runtime::testing::write_script;

// A child that writes `bytes` to its standard error and exits.
platform::runtime::Command printing_to_stderr(const std::string& bytes) {
    auto child = command("/bin/sh");
    // The bytes are passed as $1 and printed with '%s', so backslashes and percent signs in them
    // reach standard error unchanged. "sh" fills $0.
    child.arg("-c").arg("printf '%s' \"$1\" >&2").arg("sh").arg(bytes);
    child.standard_output(Output::pipe).standard_error(Output::pipe);
    return child;
}

// `whole` is what last_error_line makes of the fully captured text. `streamed` is what the
// awaitable form makes of the same bytes read line by line from the pipe.
struct LastLineCase {
    std::string stderr_bytes;
    std::string whole;
    std::string streamed;
};

class LastErrorLine : public ::testing::TestWithParam<LastLineCase> {};

TEST_P(LastErrorLine, ReducesTheChildsStandardErrorInBothForms) {
    Runtime runtime(2);
    const std::string bytes = GetParam().stderr_bytes;
    const auto [whole, streamed] =
        run(runtime, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
            const auto executor = co_await asio::this_coro::executor;
            // Two children print the same bytes, one captured whole and one streamed, so both
            // forms see identical input.
            auto captured_child = printing_to_stderr(bytes).spawn(executor);
            const auto captured = co_await captured_child->wait_with_output();
            auto streamed_child = printing_to_stderr(bytes).spawn(executor);
            auto reader = error_line_reader(*streamed_child->take_stderr());
            std::string tail = co_await last_error_line(reader);
            co_return std::make_pair(last_error_line(captured.value().err), std::move(tail));
        });
    EXPECT_EQ(whole, GetParam().whole);
    EXPECT_EQ(streamed, GetParam().streamed);
}

// The replacement character's UTF-8 bytes, which the whole form puts in place of each invalid
// byte.
const std::string fffd = "\xEF\xBF\xBD";

// An empty last line wins: "line\n\n" gives "", not "line". Only one CR before the LF is stripped,
// so "two cr\r\r\n" keeps one, and a lone trailing CR is kept. For "bad \xFF\xFE end" the whole
// form substitutes two replacement characters, while the streamed form passes over the invalid
// line and keeps "first". A 20000-byte line is cut to ERROR_TEXT_LIMIT bytes.
INSTANTIATE_TEST_SUITE_P(
    Outputs, LastErrorLine,
    ::testing::Values(
        LastLineCase{"", "", ""}, LastLineCase{"\n", "", ""},
        LastLineCase{"only line\n", "only line", "only line"},
        LastLineCase{"no newline", "no newline", "no newline"},
        LastLineCase{"first\nsecond\n", "second", "second"}, LastLineCase{"line\n\n", "", ""},
        LastLineCase{"crlf line\r\n", "crlf line", "crlf line"},
        LastLineCase{"cr line\r", "cr line\r", "cr line\r"},
        LastLineCase{"two cr\r\r\n", "two cr\r", "two cr\r"},
        LastLineCase{"first\nbad \xFF\xFE end\n", "bad " + fffd + fffd + " end", "first"},
        LastLineCase{"\xFF\nafter\n", "after", "after"},
        LastLineCase{"first\n\xFF\nlast", "last", "last"},
        LastLineCase{std::string(20000, 'x') + "\n", std::string(ERROR_TEXT_LIMIT, 'x'),
                     std::string(ERROR_TEXT_LIMIT, 'x')},
        // é straddles the limit: the cut falls before it
        LastLineCase{std::string(ERROR_TEXT_LIMIT - 1, 'x') + "\xC3\xA9\n",
                     std::string(ERROR_TEXT_LIMIT - 1, 'x'),
                     std::string(ERROR_TEXT_LIMIT - 1, 'x')}));

TEST(ErrorTail, ReadsOnPastALineThatIsNotUtf8SoTheChildsLaterWritesSucceed) {
    Runtime runtime(2);
    auto writer = command("/bin/sh");
    // \351 in octal is a single byte that is not valid UTF-8 on its own. The 0.3s sleep makes
    // "done" a separate, later write.
    writer.arg("-c").arg("printf 'caf\\351\\n' >&2; sleep 0.3; echo done >&2; exit 0");
    const auto [status, tail] =
        run(runtime, [&]() -> asio::awaitable<std::pair<ExitStatus, std::string>> {
            const auto executor = co_await asio::this_coro::executor;
            auto child = writer.spawn_piped(executor);
            // The tail task receives its own shared pointer; dropping ours leaves the reader owned
            // by the tail alone, so it lives as long as the tail keeps reading.
            auto errors = std::make_shared<LineReader>(error_line_reader(std::move(child->err)));
            auto handle = start_error_tail(executor, errors);
            errors.reset();
            // The child must exit before the tail is joined; the tail ends when the pipe reaches
            // end of file.
            const auto exited = co_await child->child.wait();
            auto last = co_await handle.join();
            co_return std::make_pair(exited.value(), last.value());
        });
    // Had the tail stopped at the Latin-1 line, the second write would have met SIGPIPE.
    EXPECT_EQ(status, (ExitStatus{0, std::nullopt}));
    EXPECT_EQ(tail, "done");
}

TEST(Command, RunsWithNullInputAndIsKilledOnDestroy) {
    TempDir dir;
    Runtime runtime(2);
    auto counted = command("/bin/sh");
    // wc -c counts what arrives on standard input, so "0" shows the child got empty input rather
    // than the test's stdin.
    counted.arg("-c").arg("wc -c").standard_output(Output::pipe);
    const auto captured = run(runtime, [&]() -> asio::awaitable<std::string> {
        auto child = counted.spawn(co_await asio::this_coro::executor);
        const auto output = co_await child->wait_with_output();
        co_return output.value().out;
    });
    EXPECT_EQ(captured, "0\n");

    pid_t pid = -1;
    {
        auto child =
            command(write_script(dir.path(), "s", "exec sleep 1000")).spawn(runtime.executor());
        ASSERT_TRUE(child.has_value());
        pid = child->id();
    }
    // The handle went out of scope above, and destroying it must have killed the process.
    EXPECT_TRUE(process_gone(pid));
}

TEST(StatusField, IsTheExitCodeOrNullAfterASignal) {
    EXPECT_EQ(status_field(ExitStatus{3, std::nullopt}), nlohmann::json(3));
    EXPECT_EQ(status_field(ExitStatus{0, std::nullopt}), nlohmann::json(0));
    // A signal-ended child has no exit code, and the field becomes JSON null rather than a number.
    EXPECT_EQ(status_field(ExitStatus{std::nullopt, 9}), nlohmann::json(nullptr));
}

TEST(Busy, ASecondTakeFailsUntilTheGuardIsGone) {
    {
        auto first = take_busy();
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(BUSY);
        // While the first guard lives, a second take fails and leaves the flag set.
        const auto second = take_busy();
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), "Setup is already running");
        EXPECT_TRUE(BUSY);
    }
    EXPECT_FALSE(BUSY);
    // The guard returned here is a temporary, so it is destroyed at the end of the statement and
    // the flag is clear again on the next line.
    EXPECT_TRUE(take_busy().has_value());
    EXPECT_FALSE(BUSY);
}

enum class Way { value, error, exception };

// A command body as connect and update shape it: take the flag first, then work.
asio::awaitable<std::expected<int, std::string>> body(Way way) {
    auto guard = take_busy();
    if (!guard) {
        co_return std::unexpected(guard.error());
    }
    // Suspends while holding the guard, so the flag is seen set across a real suspension and not
    // only inside one synchronous call.
    co_await platform::runtime::sleep_for(1ms);
    if (way == Way::exception) {
        throw std::runtime_error("body failure");
    }
    if (way == Way::error) {
        co_return std::unexpected(std::string("failed"));
    }
    co_return 1;
}

class BusyGuardWays : public ::testing::TestWithParam<Way> {};

// BUSY is read in the awaiting coroutine right after body's answer, value, error or caught
// exception, so the guard must already be gone by then.
TEST_P(BusyGuardWays, ClearsTheFlagBeforeTheAnswerIsHandedOn) {
    Runtime runtime(2);
    const bool busy_at_answer = run(runtime, [way = GetParam()]() -> asio::awaitable<bool> {
        try {
            co_await body(way);
        } catch (const std::runtime_error&) {
        }
        co_return BUSY.load();
    });
    EXPECT_FALSE(busy_at_answer);
    EXPECT_FALSE(BUSY);
}

INSTANTIATE_TEST_SUITE_P(Endings, BusyGuardWays,
                         ::testing::Values(Way::value, Way::error, Way::exception));

// The promise lets the test thread wait until the child is running before it destroys the run
// time, which abandons the task mid-await.
TEST(Busy, AnAbandonedBodyClearsTheFlagAndItsChildIsKilled) {
    TempDir dir;
    const auto script = write_script(dir.path(), "s", "exec sleep 1000");
    std::promise<pid_t> started;
    pid_t pid = -1;
    {
        Runtime runtime(2);
        runtime.spawn([&]() -> asio::awaitable<void> {
            auto guard = take_busy();
            auto child = command(script).spawn(co_await asio::this_coro::executor);
            started.set_value(child->id());
            // Destroying the abandoned frame destroys both the child handle, killing the process,
            // and the guard, clearing the flag.
            co_await child->wait_with_output();
        });
        pid = started.get_future().get();
        EXPECT_TRUE(BUSY);
    }
    EXPECT_FALSE(BUSY);
    EXPECT_TRUE(process_gone(pid));
}

TEST(Busy, AnAbandonedTaskThatHeldNoGuardLeavesTheHoldersFlag) {
    // The test thread holds the flag, so any body started below is refused.
    auto holder = take_busy();
    ASSERT_TRUE(holder.has_value());
    std::promise<std::string> refused;
    {
        Runtime runtime(2);
        // Not started yet when the run time goes.
        runtime.spawn([]() -> asio::awaitable<void> {
            // This task sleeps for an hour and never reaches body before the run time is
            // destroyed.
            co_await platform::runtime::sleep_for(1h);
            co_await body(Way::value);
        });
        // Refused, and still running when the run time goes.
        runtime.spawn([&]() -> asio::awaitable<void> {
            // This task is refused, so it owns no guard; it then sleeps on, keeping its frame
            // alive until the run time goes.
            const auto answer = co_await body(Way::value);
            refused.set_value(answer.error());
            co_await platform::runtime::sleep_for(1h);
        });
        EXPECT_EQ(refused.get_future().get(), "Setup is already running");
    }
    // Neither abandoned task held a guard, so destroying them must not clear the flag that
    // `holder` still owns.
    EXPECT_TRUE(BUSY);
}

} // namespace
} // namespace lanternfield_gui
