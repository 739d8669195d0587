#pragma once
// The backtracking engine behind the patterns: the fastest on everyday text, but one search may
// read the rest of the text again from every place a match could start, so `Pattern` hands it
// the text a window at a time.
#include <cstddef>
#include <string_view>

#include "client_log/patterns.hpp"

struct pcre2_real_code_8;

namespace client_log::record::detail {

class Backtracking {
  public:
    enum class Outcome {
        match,
        none,
        // An attempt read up to the window's end: the text after it could change the answer.
        undecided,
    };

    // Compiles `text`; a text the engine refuses raises a panic "client log patterns are valid:
    // <error>".
    explicit Backtracking(std::string_view text);
    Backtracking(const Backtracking&) = delete;
    Backtracking& operator=(const Backtracking&) = delete;
    ~Backtracking();

    // The leftmost match at or after `start`, looking at the whole `subject`. Any thread.
    bool search(std::string_view subject, std::size_t start, Match& match) const;
    // The match that begins exactly at `start`, if there is one. Any thread.
    bool match_at(std::string_view subject, std::size_t start, Match& match) const;
    // `search` that reads nothing at or after `end`. `undecided` sets `match.groups[0].begin` to
    // where the attempt that reached `end` began; every earlier start has no match. Any thread.
    //   "(?:/Users|/home)/x" in "ab/Users/x", start 0, end 3 => undecided, begin 2
    //   the same, end 2                                      => none
    Outcome search_before(std::string_view subject, std::size_t start, std::size_t end,
                          Match& match) const;

  private:
    pcre2_real_code_8* code_;
    bool jit_;
};

} // namespace client_log::record::detail
