#include "relay.hpp"

#include <utility>

#include "client_json.hpp"
#include "platform/system.hpp"

namespace lanternfield_gui {

namespace {

using nlohmann::json;

const json::json_pointer HANDOFF_URL("/handoff/url");

} // namespace

std::expected<std::optional<std::string>, std::string> sign_in_url(const json& line) {
    // A pointer through a value that is not an object, or through an array, yields nothing.
    if (!line.contains(HANDOFF_URL)) {
        return std::nullopt;
    }
    const json& url = line.at(HANDOFF_URL);
    if (!url.is_string()) {
        return std::nullopt;
    }
    const auto& text = url.get_ref<const std::string&>();
    if (!text.starts_with("https://")) {
        return std::unexpected(std::string(HTTPS_REQUIRED));
    }
    return text;
}

asio::awaitable<std::expected<void, std::string>> relay_progress(platform::runtime::LineReader& out,
                                                                 const App& app) {
    for (;;) {
        auto line = co_await out.next_line();
        if (!line && line.error() == std::errc::message_size) {
            continue; // past PROGRESS_LINE_LIMIT: skipped like any line that is not JSON
        }
        if (!line) {
            co_return std::unexpected(line.error().message());
        }
        if (!*line) {
            co_return std::expected<void, std::string>();
        }
        // Not JSON, an empty line, a value with more text after it or nested too deep: skipped,
        // not logged.
        const auto read = try_client_json(**line);
        if (!read) {
            continue;
        }
        const json& value = *read;
        const auto url = sign_in_url(value);
        if (!url) {
            co_return std::unexpected(url.error());
        }
        if (*url) {
            // The client's next lines wait in the pipe while the opener is waited for.
            if (auto opened = co_await platform::system::open(**url); !opened) {
                co_return std::unexpected(std::move(opened.error()));
            }
        }
        if (auto sent = app.emit("setup", value); !sent) {
            co_return std::unexpected(std::move(sent.error()));
        }
    }
}

} // namespace lanternfield_gui
