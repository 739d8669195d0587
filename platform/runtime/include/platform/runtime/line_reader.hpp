#pragma once
// Reads a stream line by line through a fixed buffer.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace platform::runtime {

class LineReader {
  public:
    static constexpr std::size_t buffer_size = 8192;

    // Takes the stream; it is closed with the reader. Any thread.
    explicit LineReader(asio::posix::stream_descriptor stream);

    // The next line: it ends at "\n", which is removed with one "\r" right before it; a last
    // piece without "\n" at the end of the stream is a line too, any "\r" kept. A line longer
    // than the buffer is still read whole. None at the end of the stream. A line that is not
    // valid UTF-8 gives std::errc::illegal_byte_sequence and is consumed, so reading may go on;
    // other errors are the stream's. One task at a time.
    asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> next_line();

  private:
    asio::posix::stream_descriptor stream_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0; // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    bool ended_ = false;
};

} // namespace platform::runtime
