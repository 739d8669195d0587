#pragma once
// A guard for the recursive parts of the JSON library: copying and serialising a value recurse once
// a level, so a value nested deep enough overflows the stack of whichever thread touches it.
#include <nlohmann/json.hpp>

#include <cstddef>

namespace platform::shell::detail {

// The deepest nesting of arrays and objects the shell copies or serialises. Real documents nest a
// handful of levels. A copy or a dump takes under 200 bytes of stack a level in an optimised build
// and about 2 KiB under AddressSanitizer, so 512 levels stay within 1 MiB even there: a fraction
// of the 8 MiB that the app's threads get, while tens of thousands of levels would overflow them.
inline constexpr std::size_t max_json_depth = 512;

// Whether `value` nests arrays and objects at most `limit` levels deep (a scalar is level 0, "[]"
// level 1). Walks the value without recursion and stops at the first level past the limit. Any
// thread.
bool within_depth(const nlohmann::json& value, std::size_t limit = max_json_depth);

} // namespace platform::shell::detail
