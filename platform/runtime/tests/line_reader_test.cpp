/*
 * Tests LineReader on pipes: how it splits bytes into lines across reads, strips "\r\n", reports
 * invalid UTF-8 and over-long lines, and cuts or skips long lines. It also checks that
 * end_at_empty makes the reader end at what the pipe holds. read_lines writes the input from
 * another thread while a one-worker runtime reads, and records errors as entries so one list can
 * be compared per case.
 */
#include "platform/runtime/line_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::runtime {
namespace {

// Entries recorded where next_line fails with illegal_byte_sequence or message_size, so expected
// lists mix lines and errors.
constexpr const char* invalid = "<invalid UTF-8>";
constexpr const char* too_long = "<too long>";
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

struct LinesCase {
    std::string input;
    std::vector<std::string> lines;
    // By default lines have no length limit and long lines are skipped.
    std::size_t max_line = unlimited;
    LongLine long_line = LongLine::skip;
};

// Feeds `input` through a pipe from another thread and collects every line read.
std::vector<std::string> read_lines(const std::string& input, std::size_t max_line,
                                    LongLine long_line) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // A separate writer lets inputs larger than a pipe holds flow while the reader drains them;
    // closing the write end gives the reader end of file.
    std::thread writer([fd = fds[1], &input] {
        for (std::size_t done = 0; done < input.size();) {
            const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    Runtime runtime(1);
    auto lines = testing::run(
        runtime, [fd = fds[0], max_line, long_line]() -> asio::awaitable<std::vector<std::string>> {
            LineReader reader(
                asio::posix::stream_descriptor(co_await asio::this_coro::executor, fd), max_line,
                long_line);
            std::vector<std::string> seen;
            for (;;) {
                auto line = co_await reader.next_line();
                // A too-long line is reported and reading goes on with the next line.
                if (!line && line.error() == std::errc::message_size) {
                    seen.emplace_back(too_long);
                } else if (!line) {
                    // Any other error aborts the read through run's future.
                    if (line.error() != std::errc::illegal_byte_sequence) {
                        throw std::system_error(line.error());
                    }
                    seen.emplace_back(invalid);
                } else if (!*line) {
                    co_return seen;
                } else {
                    seen.push_back(**line);
                }
            }
        });
    writer.join();
    return lines;
}

class LineReaderLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(LineReaderLines, SplitsTheStreamIntoLines) {
    EXPECT_EQ(read_lines(GetParam().input, GetParam().max_line, GetParam().long_line),
              GetParam().lines);
}

const std::string long_line(20000, 'x');
const std::string buffer_minus_one(LineReader::buffer_size - 1, 'y');

// An unterminated last line is still returned; only "\r\n" is stripped, so a lone "\r" stays, and
// "one\r\r\n" gives "one\r". In "abcd\r\nabcd\r", the final line is 5 bytes at end of file and is
// too long for 4. With cut, "abcdef" becomes "abcd", and "abc\xC3\xA9z" stops at 3 bytes rather
// than split the multibyte sequence.
INSTANTIATE_TEST_SUITE_P(
    Streams, LineReaderLines,
    ::testing::Values(LinesCase{"", {}}, LinesCase{"\n", {""}}, LinesCase{"one\n", {"one"}},
                      LinesCase{"one", {"one"}}, LinesCase{"one\ntwo\n", {"one", "two"}},
                      LinesCase{"one\n\n", {"one", ""}}, LinesCase{"one\r\n", {"one"}},
                      LinesCase{"one\r", {"one\r"}}, LinesCase{"one\r\r\n", {"one\r"}},
                      LinesCase{"\r\n\r", {"", "\r"}},
                      LinesCase{long_line + "\nafter", {long_line, "after"}},
                      // "\r" is the buffer's last byte and its "\n" comes in the next read.
                      LinesCase{buffer_minus_one + "\r\nz", {buffer_minus_one, "z"}},
                      LinesCase{"one\n\xFF\xFE\nthree\n", {"one", invalid, "three"}},
                      LinesCase{"caf\xC3\xA9\n", {"caf\xC3\xA9"}},
                      // Limits: a line may hold max_line bytes, its "\r\n" aside.
                      LinesCase{"abcd\nabcde\nab", {"abcd", too_long, "ab"}, 4},
                      LinesCase{"abcd\r\nabcd\r", {"abcd", too_long}, 4},
                      LinesCase{long_line + long_line + "\nok\n", {too_long, "ok"}, 100},
                      LinesCase{"abcdef\nab\n", {"abcd", "ab"}, 4, LongLine::cut},
                      LinesCase{"abc\xC3\xA9z\n", {"abc"}, 4, LongLine::cut},
                      LinesCase{long_line + "\n", {std::string(100, 'x')}, 100, LongLine::cut}));

// A stream that a process left behind keeps open: the reader takes what it holds and ends.
TEST(LineReader, EndsAtWhatTheStreamHoldsOnceToldItWillNotEnd) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // "first" is in the pipe before reading starts.
    ASSERT_EQ(::write(fds[1], "first\n", 6), 6);
    Runtime runtime(1);
    const auto lines = testing::run(runtime, [&]() -> asio::awaitable<std::vector<std::string>> {
        const auto executor = co_await asio::this_coro::executor;
        LineReader reader(asio::posix::stream_descriptor(executor, fds[0]));
        std::vector<std::string> seen;
        seen.push_back((co_await reader.next_line()).value().value());
        // The next read waits; meanwhile more comes, and the reader is told to stop waiting.
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                co_await sleep_for(std::chrono::milliseconds(50));
                (void)!::write(fds[1], "last\nrest", 9);
                // end_at_empty comes after "last\nrest" was written, so the reader returns both,
                // the unterminated "rest" included, then ends instead of waiting on the open pipe.
                reader.end_at_empty();
            },
            asio::detached);
        for (;;) {
            auto line = co_await reader.next_line();
            if (!line.value()) {
                co_return seen;
            }
            seen.push_back(**line);
        }
    });
    ::close(fds[1]);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "last", "rest"}));
}

// A process left behind writes on after the child's exit: the reader takes what the pipe held
// when told to end, however much more comes, and ends.
TEST(LineReader, TakesWhatThePipeHeldWhenToldToEndAndNothingLater) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> held;
    std::string text;
    for (int i = 0; i < 3000; ++i) { // about 40 KB: several reads' worth, less than a pipe holds
        held.push_back("held line " + std::to_string(i));
        text += held.back() + "\n";
    }
    // The held lines fit in the pipe, so this single write finishes before the reader starts.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::atomic<bool> stop = false;
    std::atomic<bool> writing = false; // more is in the pipe by the time the reader reads
    std::thread writer;
    Runtime runtime(1);
    const auto lines = testing::run(runtime, [&]() -> asio::awaitable<std::vector<std::string>> {
        LineReader reader(
            asio::posix::stream_descriptor(co_await asio::this_coro::executor, fds[0]));
        // The reader is told to end before its first read, so it must stop at the held text.
        reader.end_at_empty();
        // Bounded, so that a reader that reads on still ends, and fails below.
        writer = std::thread([&] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            const std::string later(4096, 'z');
            for (int i = 0; i < 16384 && !stop; ++i) {
                if (::write(fds[1], later.data(), later.size()) < 0) {
                    break;
                }
                writing = true;
            }
            writing = true;
        });
        // Reading starts only after later data is behind the held text, so a reader that read on
        // would see 'z' bytes.
        while (!writing) {
            std::this_thread::yield();
        }
        std::vector<std::string> seen;
        for (;;) {
            auto line = co_await reader.next_line();
            if (!line || !*line) {
                // stop ends the writer's loop once reading is done.
                stop = true;
                co_return seen;
            }
            seen.push_back(**line);
        }
    });
    stop = true;
    writer.join();
    ::close(fds[1]);
    // Every held line comes back and nothing written later does.
    EXPECT_EQ(lines, held);
}

} // namespace
} // namespace platform::runtime
