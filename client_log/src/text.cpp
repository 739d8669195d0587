#include "text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace client_log::record::detail {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 when it is not one; `bad` gets the length of
// its maximal subpart (at least 1), which one U+FFFD replaces.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80; // range of the second byte
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            return 0;
        }
        const std::uint8_t b = byte(i + k);
        const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!fits) {
            return 0;
        }
        bad = k + 1;
    }
    return length;
}

// Whether the 8 bytes at `at` are all ASCII.
bool ascii_word(std::string_view s, std::size_t at) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + at, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// Whether any byte of `word` is zero (exact as a whole; which byte is not told).
constexpr bool has_zero_byte(std::uint64_t word) {
    return ((word - ones) & ~word & high_bits) != 0;
}

// Whether any byte of `word` is a control character, '"' or '\\', which a JSON string escapes.
constexpr bool has_escape(std::uint64_t word) {
    const bool control = ((word - ones * 0x20) & ~word & high_bits) != 0;
    return control || has_zero_byte(word ^ (ones * '"')) || has_zero_byte(word ^ (ones * '\\'));
}

// Position of the first invalid sequence at or after `from`, or the size.
std::size_t first_invalid(std::string_view s, std::size_t from) {
    std::size_t bad = 0;
    while (from < s.size()) {
        if (from + 8 <= s.size() && ascii_word(s, from)) {
            from += 8;
            continue;
        }
        if (static_cast<std::uint8_t>(s[from]) < 0x80) {
            ++from;
            continue;
        }
        const std::size_t length = sequence_length(s, from, bad);
        if (length == 0) {
            return from;
        }
        from += length;
    }
    return from;
}

// Decimal, as the JSON library prints integers.
template <class Integer>
void append_integer(std::string& out, Integer value) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.begin(), digits.end(), value).ptr;
    out.append(digits.data(), end);
}

// Whether `text` is ASCII without anything a JSON string escapes: written as it stands.
bool plain_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & high_bits) != 0 || has_escape(word)) {
            return false;
        }
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

} // namespace

std::string_view valid_utf8(std::string_view text, std::string& scratch) {
    std::size_t i = first_invalid(text, 0);
    if (i == text.size()) {
        return text;
    }
    scratch.assign(text.substr(0, i));
    while (i < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequence_length(text, i, bad);
        if (length == 0) {
            scratch.append(replacement);
            i += bad;
        } else {
            scratch.append(text.substr(i, length));
            i += length;
        }
    }
    return scratch;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    std::size_t i = 0;
    // Eight bytes at a time: every byte but a continuation byte (10xxxxxx) starts a character.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        // One bit per continuation byte, at the bottom of its byte; the multiply sums them into
        // the top byte (at most 8, so no carry crosses a byte).
        const std::uint64_t continuation = (word & ~(word << 1) & high_bits) >> 7;
        count += 8 - static_cast<std::size_t>((continuation * ones) >> 56);
    }
    for (const char c : text.substr(i)) {
        count += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
            if (count == 0) {
                break;
            }
            --count;
        }
    }
    return text.substr(0, i);
}

void append_json_string(std::string& out, std::string_view text) {
    if (plain_ascii(text)) {
        out.reserve(out.size() + text.size() + 2);
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    std::string scratch;
    text = valid_utf8(text, scratch);
    static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    // Runs of bytes that need no escape go in whole; most texts are one run.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (i + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, sizeof word);
            if (has_escape(word)) {
                break;
            }
            i += 8;
        }
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_json(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        append_json_string(out, value.get_ref<const std::string&>());
        break;
    case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_json(out, item);
        }
        out.push_back(']');
        break;
    }
    case nlohmann::json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_json_string(out, key);
            out.push_back(':');
            append_json(out, item);
        }
        out.push_back('}');
        break;
    }
    case nlohmann::json::value_t::number_integer:
        append_integer(out, value.get<std::int64_t>());
        break;
    case nlohmann::json::value_t::number_unsigned:
        append_integer(out, value.get<std::uint64_t>());
        break;
    case nlohmann::json::value_t::boolean:
        out.append(value.get<bool>() ? "true" : "false");
        break;
    default:
        // Floating-point numbers and null exactly as the JSON library prints them.
        out.append(value.dump());
        break;
    }
}

} // namespace client_log::record::detail
