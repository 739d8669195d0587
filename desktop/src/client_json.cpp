#include "client_json.hpp"

#include <optional>
#include <utility>

namespace lanternfield_gui {

namespace {

// Why `text` cannot be read safely before it is parsed, or nothing. Counts brackets outside
// strings, which bounds the depth of any value the reader would build.
std::optional<std::string> unsafe(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') {
            return "The document holds a NUL byte at byte " + std::to_string(i + 1) + ".";
        }
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) {
                return "The document is nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                       " levels.";
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

} // namespace

std::expected<nlohmann::json, std::string> read_client_json(std::string_view text) {
    if (auto reason = unsafe(text)) {
        return std::unexpected(std::move(*reason));
    }
    // Every failure of the reader, a number out of its range included.
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::optional<nlohmann::json> try_client_json(std::string_view text) {
    if (unsafe(text)) {
        return std::nullopt;
    }
    // Without exceptions, which cost far more than the parse of a short line.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

} // namespace lanternfield_gui
