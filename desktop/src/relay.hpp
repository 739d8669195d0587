#pragma once
// The client's `up` progress, relayed line by line to the page as `setup` events, with the
// sign-in page opened in the browser on the way.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app.hpp"
#include "platform/runtime/line_reader.hpp"

namespace lanternfield_gui {

// The answer of a run whose client hands over a sign-in URL other than https.
inline constexpr std::string_view HTTPS_REQUIRED = "Sign-in must use HTTPS";

// The sign-in URL that a progress line holds at /handoff/url; none when that is not a string.
// A string that does not begin with exactly "https://" gives HTTPS_REQUIRED:
//   {"handoff": {"url": "https://a/b"}} => "https://a/b"     {"handoff": {"url": 7}} => none
//   {"handoff": {"url": "HTTPS://a"}} => HTTPS_REQUIRED      {"handoff": [1]} => none
// Any thread.
std::expected<std::optional<std::string>, std::string> sign_in_url(const nlohmann::json& line);

// Reads `out` to its end; each line that read_client_json takes opens its sign-in URL with the
// system opener, waiting for its report, and is then emitted unchanged as `setup`; other lines, and
// lines the reader skips for their length, are skipped. The first failure ends the relay: the read
// error's text (a line that is not valid UTF-8 included), HTTPS_REQUIRED, the opener's or the
// emit's error. Inside a task.
asio::awaitable<std::expected<void, std::string>> relay_progress(platform::runtime::LineReader& out,
                                                                 const App& app);

} // namespace lanternfield_gui
