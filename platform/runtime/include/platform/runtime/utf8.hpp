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

} // namespace platform::runtime
