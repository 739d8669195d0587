#pragma once
// The linear-time engine behind the patterns: the same leftmost-first matches as the backtracking
// engine, found in one pass over the text, at a higher cost per search.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace client_log::record::detail {

class Linear {
  public:
    // Compiles `text`, written for the backtracking engine; a text this engine refuses raises a
    // panic "client log patterns are valid: <error>".
    explicit Linear(std::string_view text);
    Linear(const Linear&) = delete;
    Linear& operator=(const Linear&) = delete;
    ~Linear();

    // Where the leftmost match at or after `start` begins, looking at the whole `subject`; none
    // when there is no match. Any thread.
    std::optional<std::size_t> locate(std::string_view subject, std::size_t start) const;

  private:
    std::unique_ptr<const re2::RE2> engine_;
};

// `text` in this engine's syntax, whose "\s" leaves out the vertical tab: "\s" is spelled out,
// inside a class and outside one.
//   R"(a\s+b)"   => R"(a[\t\n\v\f\r ]+b)"
//   R"([^\s"])"  => R"([^\t\n\v\f\r "])"
//   R"(\\s)"     => R"(\\s)"
std::string linear_syntax(std::string_view text);

} // namespace client_log::record::detail
