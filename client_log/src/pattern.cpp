// A pattern's searches: the backtracking engine a window at a time, the linear-time engine where
// a window cannot decide.
#include "client_log/patterns.hpp"

#include "backtracking.hpp"
#include "linear.hpp"

#include <algorithm>
#include <string>

namespace client_log::record::detail {

Pattern::Pattern(std::string_view text, Screen screen, std::size_t window)
    : backtracking_(std::make_unique<const Backtracking>(text)),
      linear_(std::make_unique<const Linear>(text)), screen_(screen),
      window_(std::max<std::size_t>(window, 1)) {}

Pattern::Pattern(Pattern&& other) noexcept = default;

Pattern::~Pattern() = default;

// An attempt of the backtracking engine reads at most two windows, and no start is attempted more
// than twice in all the searches of one text, so that engine's share is linear in the text; the
// linear-time engine is called at most once per search and reads up to where its match ends.
bool Pattern::search(std::string_view subject, std::size_t start, Match& match) const {
    if (start > subject.size()) {
        return false;
    }
    // The screen looks at a whole text once; later searches of it go straight to the engine.
    if (start == 0 && screen_ != nullptr && !screen_(subject)) {
        return false;
    }
    std::size_t from = start;
    // A rest of up to two windows is searched whole: one call for most texts.
    while (subject.size() - from > 2 * window_) {
        const std::size_t end = from + window_;
        switch (backtracking_->search_before(subject, from, end, match)) {
        case Backtracking::Outcome::match:
            return true;
        case Backtracking::Outcome::none:
            from = end;
            continue;
        case Backtracking::Outcome::undecided:
            break;
        }
        // No start before `attempt` has a match. (An attempt from `end` itself has read nothing but
        // the byte before it, for a "\b".)
        const std::size_t attempt = match.groups[0].begin;
        if (attempt > from) {
            from = attempt;
            continue;
        }
        // The attempt from `from` needs more than a window.
        const std::optional<std::size_t> next = linear_->locate(subject, from);
        if (!next) {
            return false;
        }
        if (backtracking_->match_at(subject, *next, match)) {
            return true;
        }
        from = *next + 1; // the engines disagree, which tests rule out; keep moving
    }
    return backtracking_->search(subject, from, match);
}

bool Pattern::found_in(std::string_view subject) const {
    Match match;
    return search(subject, 0, match);
}

Replacement::Replacement(std::string_view text) {
    std::string literal;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 2) == "${") {
            const std::size_t close = text.find('}', i);
            if (!literal.empty()) {
                pieces_.push_back({std::move(literal), 0});
                literal.clear();
            }
            pieces_.push_back({"", std::stoul(std::string(text.substr(i + 2, close - i - 2)))});
            i = close + 1;
        } else {
            literal.push_back(text[i++]);
        }
    }
    if (!literal.empty()) {
        pieces_.push_back({std::move(literal), 0});
    }
}

void Replacement::append(std::string& out, std::string_view subject, const Match& match) const {
    for (const Piece& piece : pieces_) {
        if (piece.literal.empty()) {
            out.append(match.group(subject, piece.group));
        } else {
            out.append(piece.literal);
        }
    }
}

} // namespace client_log::record::detail
