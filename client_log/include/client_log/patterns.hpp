#pragma once
// The compiled patterns of redaction and the private-name check, built once on first use.
#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace client_log::record::detail {

class MatchState;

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
class Pattern {
  public:
    // A cheap test that is true for every text in which the pattern can match; a text it turns
    // down is passed over without running the engine.
    using Screen = bool (*)(std::string_view text);

    // Compiles `text`; a text the engine refuses raises a panic "client log patterns are valid:
    // <error>".
    // Without `screen` the engine always runs.
    explicit Pattern(std::string_view text, Screen screen = nullptr);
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
    int run(std::string_view subject, std::size_t start, const MatchState& state) const;
    pcre2_real_code_8* code_;
    bool jit_;
    Screen screen_;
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
