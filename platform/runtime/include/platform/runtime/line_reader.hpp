#pragma once
// Reads a stream line by line through a fixed buffer.
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace platform::runtime {

// What a reader does with a line longer than its limit.
enum class LongLine {
    skip, // gives std::errc::message_size
    cut,  // gives the line's first `limit` bytes, cut back to a whole UTF-8 character
};

class LineReader {
  public:
    static constexpr std::size_t buffer_size = 8192;

    // Takes the stream; it is closed with the reader. A line may hold `max_line` bytes; what a
    // longer one holds past that is read and dropped, never kept. Any thread.
    explicit LineReader(asio::posix::stream_descriptor stream,
                        std::size_t max_line = std::numeric_limits<std::size_t>::max(),
                        LongLine long_line = LongLine::skip);

    // The next line: it ends at "\n", which is removed with one "\r" right before it; a last
    // piece without "\n" at the end of the stream is a line too, any "\r" kept. A line longer
    // than the buffer is still read whole, up to the reader's limit. None at the end of the
    // stream. A line that is not valid UTF-8 gives std::errc::illegal_byte_sequence, and one past
    // the limit std::errc::message_size when skipped; either is consumed, so reading may go on.
    // Other errors are the stream's. One task at a time.
    asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> next_line();

    // From now on the stream ends after what it holds at this moment: the reader takes that, and
    // what it has read already, and stops, never waiting, and a read that waits for more is cut
    // short. For a child that has exited, whose pipe a process it left behind may keep open and
    // write to. Later calls change nothing. On the reading task's strand.
    void end_at_empty();

  private:
    asio::posix::stream_descriptor stream_;
    std::size_t max_line_;
    LongLine long_line_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0; // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    bool ended_ = false;
    std::optional<std::size_t> left_; // after end_at_empty: the bytes still to read
};

} // namespace platform::runtime
