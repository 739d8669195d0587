#include "platform/runtime/line_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <asio/this_coro.hpp>

#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::runtime {
namespace {

constexpr const char* invalid = "<invalid UTF-8>";

struct LinesCase {
    std::string input;
    std::vector<std::string> lines;
};

// Feeds `input` through a pipe from another thread and collects every line read.
std::vector<std::string> read_lines(const std::string& input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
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
    auto lines =
        testing::run(runtime, [fd = fds[0]]() -> asio::awaitable<std::vector<std::string>> {
            LineReader reader(
                asio::posix::stream_descriptor(co_await asio::this_coro::executor, fd));
            std::vector<std::string> seen;
            for (;;) {
                auto line = co_await reader.next_line();
                if (!line) {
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
    EXPECT_EQ(read_lines(GetParam().input), GetParam().lines);
}

const std::string long_line(20000, 'x');
const std::string buffer_minus_one(LineReader::buffer_size - 1, 'y');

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
                      LinesCase{"caf\xC3\xA9\n", {"caf\xC3\xA9"}}));

} // namespace
} // namespace platform::runtime
