#pragma once
// UTF-8 helpers and the compact JSON writer behind the record line.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace client_log::record::detail {

// `text` when it is valid UTF-8; otherwise a copy in `scratch` with every invalid sequence (each
// maximal subpart) replaced by U+FFFD, as a view of `scratch`. Any thread.
std::string_view valid_utf8(std::string_view text, std::string& scratch);

// The number of characters (Unicode scalar values) of valid UTF-8 `text`. Any thread.
std::size_t count_chars(std::string_view text);

// The first `count` characters of valid UTF-8 `text`. Any thread.
std::string_view first_chars(std::string_view text, std::size_t count);

// Appends `text` as a JSON string: invalid UTF-8 replaced, controls escaped. Any thread.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` as compact JSON, object keys ascending. Any thread.
void append_json(std::string& out, const nlohmann::json& value);

} // namespace client_log::record::detail
