#pragma once
// The compiled patterns of redaction and the private-name check, built once on first use.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace client_log::record::detail {

class Backtracking;
class Linear;

// The spans of one match: group 0 is the whole match; an unset group has `set` false.
struct Match {
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool set = false;
    };
    static constexpr std::size_t max_groups = 4;
    std::array<Span, max_groups> groups;

    std::string_view group(std::string_view subject, std::size_t index) const {
        const Span& span = groups[index];
        return span.set ? subject.substr(span.begin, span.end - span.begin) : std::string_view{};
    }
};

// One compiled pattern: byte-wise, ASCII semantics, "$" only at the very end. Shared read only.
//
// A search takes time linear in the length of the text. The backtracking engine sees a long text
// one window at a time, so no attempt reads more than a window; when an attempt needs more, the
// linear-time engine finds where the next match begins and the backtracking engine matches there.
class Pattern {
  public:
    // A cheap test that is true for every text in which the pattern can match; a text it turns
    // down is passed over without running the engine.
    using Screen = bool (*)(std::string_view text);
    // The rest of a text is searched whole once it is at most two windows: most texts in one call.
    // The window is short enough that attempts reading a whole window from every start stay cheap.
    static constexpr std::size_t default_window = 128;

    // Compiles `text` for both engines; a text either refuses raises a panic "client log patterns
    // are valid: <error>". Without `screen` the engine always runs. A `window` of 0 counts as 1.
    explicit Pattern(std::string_view text, Screen screen = nullptr,
                     std::size_t window = default_window);
    Pattern(Pattern&& other) noexcept;
    Pattern& operator=(Pattern&&) = delete;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern();

    // The leftmost match at or after `start`, looking at the whole `subject`. Any thread.
    bool search(std::string_view subject, std::size_t start, Match& match) const;
    // Whether the pattern matches anywhere in `subject`. Any thread.
    bool found_in(std::string_view subject) const;

  private:
    std::unique_ptr<const Backtracking> backtracking_;
    std::unique_ptr<const Linear> linear_;
    Screen screen_;
    std::size_t window_;
};

// A replacement text such as "${1}://${3}?[redacted]": literal pieces and group references.
class Replacement {
  public:
    explicit Replacement(std::string_view text);
    // Appends the replacement for `match` of `subject` to `out`. Any thread.
    void append(std::string& out, std::string_view subject, const Match& match) const;

  private:
    struct Piece {
        std::string literal;
        std::size_t group; // used when `literal` is empty
    };
    std::vector<Piece> pieces_;
};

struct Redaction {
    Pattern pattern;
    Replacement replacement;
};

// A value built by its first use under a once-only guard and never freed.
template <class T>
class Lazy {
  public:
    using Build = T (*)();
    constexpr explicit Lazy(Build build) noexcept : build_(build) {}
    const T& operator*() const {
        std::call_once(once_, [this] { value_ = new T(build_()); });
        return *value_;
    }
    const T* operator->() const { return &**this; }

  private:
    Build build_;
    mutable std::once_flag once_;
    mutable const T* value_ = nullptr;
};

} // namespace client_log::record::detail

namespace client_log::record {

// Error tags of the backend service and dump lines (redaction, phase 1).
extern const detail::Lazy<detail::Pattern> CONVEX;
// Secrets and personal data with their markers, applied in order (redaction, phase 2).
extern const detail::Lazy<std::vector<detail::Redaction>> REDACTIONS;
// Field names whose values are never written.
extern const detail::Lazy<detail::Pattern> PRIVATE_KEY;

} // namespace client_log::record
