/*
 * Reads lines from a stream descriptor one at a time, keeping read bytes between calls in buffer_,
 * where begin_ to end_ is the unread span. next_line scans that span for '\n', appends at most
 * max_line_ + 1 bytes of the line while counting its full length, and at the line's end drops a
 * trailing '\r', applies the long-line rule and rejects invalid UTF-8. end_at_empty makes the
 * reader take only what the pipe held at that moment, without waiting, and then end. Once ended_
 * is set and no bytes remain, next_line returns an empty optional.
 */
#include "platform/runtime/line_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pipe_bytes.hpp"
#include "platform/runtime/utf8.hpp"

namespace platform::runtime {

namespace {

using Line = std::expected<std::optional<std::string>, std::error_code>;

// The bad line is already consumed, so the next call starts on the line after it.
Line checked(std::string line) {
    if (!valid_utf8(line)) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return line;
}

} // namespace

LineReader::LineReader(asio::posix::stream_descriptor stream, std::size_t max_line,
                       LongLine long_line)
    : stream_(std::move(stream)), max_line_(max_line), long_line_(long_line), buffer_(buffer_size) {
}

asio::awaitable<std::expected<std::optional<std::string>, std::error_code>>
LineReader::next_line() {
    // Past the limit the line keeps one byte more than it may hold; `length` counts every byte.
    std::string line;
    std::size_t length = 0;
    const auto finish = [&](bool newline) -> Line {
        // The '\r' is not counted against the limit. Example: max_line_ 3 and "abc\r\n": length 4,
        // line "abc\r", 4 - 1 = 3 fits, so "abc" is returned.
        if (newline && !line.empty() && line.back() == '\r' && length - 1 <= max_line_) {
            line.pop_back();
            return checked(std::move(line));
        }
        // skip drops the line with message_size; otherwise it is cut at a character boundary, e.g.
        // max_line_ 3 and "ab\xC3\xA9" give "ab".
        if (length > max_line_) {
            if (long_line_ == LongLine::skip) {
                return std::unexpected(std::make_error_code(std::errc::message_size));
            }
            line.resize(cut_utf8(line, max_line_).size());
        }
        return checked(std::move(line));
    };
    for (;;) {
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
        const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto newline = std::find(first, last, '\n');
        const auto size = static_cast<std::size_t>(newline - first);
        // One byte past the limit is kept so finish can tell the line passed it; at SIZE_MAX the
        // +1 would wrap to 0.
        const std::size_t keep = max_line_ < SIZE_MAX ? max_line_ + 1 : max_line_;
        const std::size_t room = keep - std::min(keep, line.size());
        line.append(first, first + static_cast<std::ptrdiff_t>(std::min(size, room)));
        length += size;
        if (newline != last) {
            begin_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
            co_return finish(true);
        }
        // No newline in the span: all of it went into `line`, so the buffer restarts empty.
        begin_ = end_ = 0;
        if (ended_) {
            if (length == 0) {
                co_return std::nullopt;
            }
            co_return finish(false);
        }
        if (left_) {
            // Only what the stream held when told to end: a process left behind may write on
            // for ever, and none of that is the child's.
            std::error_code ec;
            stream_.non_blocking(true, ec);
            // Reads at most what is still counted in *left_, and counts it down; would_block means
            // the pipe held less than reported, which also ends the reader.
            end_ = ec || *left_ == 0
                       ? 0
                       : stream_.read_some(
                             asio::buffer(buffer_.data(), std::min(buffer_.size(), *left_)), ec);
            *left_ -= end_;
            if (*left_ == 0 || ec == asio::error::eof || ec == asio::error::would_block ||
                ec == asio::error::try_again) {
                ended_ = true;
            } else if (ec) {
                co_return std::unexpected(ec);
            }
            // Whoever else waits on the run time goes first between chunks.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            continue;
        }
        auto [ec, n] = co_await stream_.async_read_some(
            asio::buffer(buffer_), asio::experimental::as_tuple(asio::use_awaitable));
        end_ = n;
        // The n bytes read with the end are still scanned on the next turn before ended_ is acted
        // on.
        if (ec == asio::error::eof) {
            ended_ = true;
        } else if (ec == asio::error::operation_aborted && left_) {
            // cut short by end_at_empty: what is left is taken without waiting
        } else if (ec) {
            co_return std::unexpected(ec);
        }
    }
}

// A second call keeps the first count. Cancelling makes a pending async_read_some end with
// operation_aborted, which sends next_line into the left_ branch.
void LineReader::end_at_empty() {
    if (left_) {
        return;
    }
    left_ = bytes_held(stream_.native_handle());
    std::error_code ignored;
    stream_.cancel(ignored);
}

} // namespace platform::runtime
