#pragma once
// The JSON that the client prints: read as one value, and refused where it could not be written
// again safely.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lanternfield_gui {

// Client documents are a few levels deep; the JSON writer and copies of a value recurse once a
// level, so a value far deeper would end the app on a thread's stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Exactly one JSON value with white space around it; the reader's own text for anything else.
// Also refused: a value nested deeper than MAX_JSON_DEPTH, and a NUL byte anywhere (the reader
// would stop there and take what came before it):
//   " {\"a\": 1}\n" => {"a": 1}     "1e400" => the reader's out-of-range text
//   "{\"a\":1}\0{}" => a NUL error  "[[[…129 levels…]]]" => a depth error
// Any thread.
std::expected<nlohmann::json, std::string> read_client_json(std::string_view text);

// read_client_json without the reasons: none for whatever that refuses. For a reader that skips
// what it refuses, where a client may print many lines that are no JSON. Any thread.
std::optional<nlohmann::json> try_client_json(std::string_view text);

} // namespace lanternfield_gui
