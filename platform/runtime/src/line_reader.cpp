#include "platform/runtime/line_reader.hpp"

#include <algorithm>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/utf8.hpp"

namespace platform::runtime {

namespace {

std::expected<std::optional<std::string>, std::error_code> checked(std::string line) {
    if (!valid_utf8(line)) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return line;
}

} // namespace

LineReader::LineReader(asio::posix::stream_descriptor stream)
    : stream_(std::move(stream)), buffer_(buffer_size) {}

asio::awaitable<std::expected<std::optional<std::string>, std::error_code>>
LineReader::next_line() {
    std::string line;
    for (;;) {
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
        const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto newline = std::find(first, last, '\n');
        line.append(first, newline);
        if (newline != last) {
            begin_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            co_return checked(std::move(line));
        }
        begin_ = end_ = 0;
        if (ended_) {
            if (line.empty()) {
                co_return std::nullopt;
            }
            co_return checked(std::move(line));
        }
        auto [ec, n] = co_await stream_.async_read_some(
            asio::buffer(buffer_), asio::experimental::as_tuple(asio::use_awaitable));
        end_ = n;
        if (ec == asio::error::eof) {
            ended_ = true;
        } else if (ec) {
            co_return std::unexpected(ec);
        }
    }
}

} // namespace platform::runtime
