/*
 * Checks UTF-8 one sequence at a time with sequence_at, which tests the lead byte and then the
 * allowed range of each following byte. valid_utf8 stops at the first bad sequence, lossy_utf8
 * writes U+FFFD for each bad subpart and skips it, and cut_utf8 steps back from the limit past
 * continuation bytes.
 */
#include "platform/runtime/utf8.hpp"

#include <cstddef>

namespace platform::runtime {

namespace {

// Length of the valid sequence starting at `i`, or 0 when none starts there; `bad` then holds
// the length of the maximal subpart to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    // Stray continuation bytes and leads 0x80 to 0xC1 or 0xF5 to 0xFF are one bad byte each.
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80; // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0; // no overlongs
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // The lead and the k - 1 bytes that passed form one bad subpart: "\xe2\x82" stops at k = 2
        // and gives a single U+FFFD.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char c = byte(i + k);
        // Only the second byte has a narrowed range, so "\xed\xa0\x80" fails at k = 1 with bad =
        // 1, and 0xA0 and 0x80 then fail alone: three U+FFFD.
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            bad = k;
            return 0;
        }
    }
    return length;
}

} // namespace

bool valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            // U+FFFD in UTF-8.
            text += "\xEF\xBF\xBD";
            i += bad;
        } else {
            text.append(bytes.substr(i, n));
            i += n;
        }
    }
    return text;
}

std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // text[end] is the first byte dropped, and end < size since size > limit. Example
    // ("ab\xC3\xA9", 3): 0xA9 continues, 0xC3 does not, so "ab".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

} // namespace platform::runtime
