#pragma once
// UTF-8 checks for bytes that the system hands over (child output, host name, paths).
#include <string>
#include <string_view>

namespace platform::runtime {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
// Any thread.
bool valid_utf8(std::string_view bytes);

// `bytes` as text, each maximal invalid subpart replaced by U+FFFD:
//   "a\xffb" => "a\uFFFDb"    "\xe2\x82" => "\uFFFD"    "\xed\xa0\x80" => "\uFFFD\uFFFD\uFFFD"
// Any thread.
std::string lossy_utf8(std::string_view bytes);

// The longest start of `text` of at most `limit` bytes that does not end inside a character:
//   ("ab\xC3\xA9", 3) => "ab"    ("abc", 2) => "ab"    ("abc", 5) => "abc"
// Any thread.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

} // namespace platform::runtime
