#define PCRE2_CODE_UNIT_WIDTH 8
#include "patterns.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <pcre2.h>

namespace client_log::record::detail {
namespace {

// Per-thread match state: the match data and a match context with generous limits, so that a
// long text never ends a search early.
class ThreadMatch {
  public:
    ThreadMatch()
        : data_(pcre2_match_data_create(Match::max_groups, nullptr)),
          context_(pcre2_match_context_create(nullptr)),
          stack_(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr)) {
        if (context_ != nullptr) {
            pcre2_set_match_limit(context_, std::numeric_limits<std::uint32_t>::max());
            pcre2_set_depth_limit(context_, std::numeric_limits<std::uint32_t>::max());
            pcre2_set_heap_limit(context_, 1024 * 1024); // KiB: 1 GiB
            if (stack_ != nullptr) {
                pcre2_jit_stack_assign(context_, nullptr, stack_);
            }
        }
    }
    ThreadMatch(const ThreadMatch&) = delete;
    ThreadMatch& operator=(const ThreadMatch&) = delete;
    ~ThreadMatch() {
        pcre2_jit_stack_free(stack_);
        pcre2_match_context_free(context_);
        pcre2_match_data_free(data_);
    }

    pcre2_match_data* data() const { return data_; }
    pcre2_match_context* context() const { return context_; }

  private:
    pcre2_match_data* data_;
    pcre2_match_context* context_;
    pcre2_jit_stack* stack_;
};

ThreadMatch& thread_match() {
    thread_local ThreadMatch state;
    return state;
}

std::string error_text(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
    return length < 0 ? "error " + std::to_string(code)
                      : std::string(reinterpret_cast<const char*>(buffer.data()),
                                    static_cast<std::size_t>(length));
}

PCRE2_SPTR subject_bytes(std::string_view subject) {
    // PCRE2 wants a pointer even for an empty subject.
    return reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : "");
}

} // namespace

Pattern::Pattern(std::string_view text, std::vector<std::string_view> needles)
    : code_(nullptr), jit_(false), needles_(std::move(needles)) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (code_ == nullptr) {
        throw std::logic_error("client log patterns are valid: " + error_text(error));
    }
    // Without JIT (an unsupported platform) the interpreter serves with the same results.
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Pattern::Pattern(Pattern&& other) noexcept
    : code_(other.code_), jit_(other.jit_), needles_(std::move(other.needles_)) {
    other.code_ = nullptr;
}

Pattern::~Pattern() {
    pcre2_code_free(code_);
}

bool Pattern::may_match(std::string_view rest) const {
    if (needles_.empty()) {
        return true;
    }
    for (const std::string_view needle : needles_) {
        if (rest.find(needle) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

int Pattern::run(std::string_view subject, std::size_t start) const {
    if (!may_match(subject.substr(start))) {
        return PCRE2_ERROR_NOMATCH;
    }
    const ThreadMatch& state = thread_match();
    int rc = PCRE2_ERROR_NOMATCH;
    if (jit_) {
        rc = pcre2_jit_match(code_, subject_bytes(subject), subject.size(), start, 0, state.data(),
                             state.context());
        if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) {
            return rc;
        }
    }
    // Also the fallback when the JIT stack ran out: the interpreter keeps its frames on the heap.
    return pcre2_match(code_, subject_bytes(subject), subject.size(), start, PCRE2_NO_JIT,
                       state.data(), state.context());
}

bool Pattern::search(std::string_view subject, std::size_t start, Match& match) const {
    const int rc = run(subject, start);
    if (rc < 0) {
        return false;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(thread_match().data());
    for (std::size_t i = 0; i < Match::max_groups; ++i) {
        Match::Span& span = match.groups[i];
        span.set = i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
        span.begin = span.set ? ovector[2 * i] : 0;
        span.end = span.set ? ovector[2 * i + 1] : 0;
    }
    return true;
}

bool Pattern::found_in(std::string_view subject) const {
    return run(subject, 0) >= 0;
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

namespace client_log::record {
namespace {

using detail::Pattern;
using detail::Redaction;
using detail::Replacement;

// A backend error tag, or the start of a dump line; the rest of a dump line is matched too.
constexpr std::string_view convex_text =
    R"((\[CONVEX [A-Z?]+\([^)\n]*\)\](?: \[Request ID: [^\]\n]+\])?)|((?:^|\n)[ \t]*(?:Object|Value):)[^\n]*)";
static_assert(convex_text.size() == 101);

struct RedactionText {
    std::string_view pattern;
    std::string_view replacement;
    std::size_t length;
    std::array<std::string_view, 2> needles; // every match holds one of them (empty: unused)
};

constexpr std::array<RedactionText, 10> redaction_texts = {{
    {R"((?i)\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)", "${1} [redacted]", 42, {}},
    {R"(\beyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})", "[jwt]", 60, {}},
    // API-key prefixes: generic secret/public/restricted keys, code-host tokens, chat tokens.
    {R"(\b(?:sk|pk|rk|ghp|gho|ghu|ghs|github_pat|xox[abpr])[-_][A-Za-z0-9_-]{12,})",
     "[key]",
     73,
     {"-", "_"}},
    {R"((?i)((?:token|secret|passw(?:or)?d|api[-_]?key|access[-_]?key|client[-_]?secret|signature|cookie)["']?\s*[=:]\s*["']?)[^\s"'&,;}]+)",
     "${1}[redacted]",
     130,
     {"=", ":"}},
    {R"((?i)([?&](?:code|state|sig|session)=)[^\s"'&#]+)", "${1}[redacted]", 47, {"="}},
    {R"((?i)\b(https?|wss?)://([^\s/?#"'@]+@)?([^\s?#"']+)[?#][^\s"')]*)",
     "${1}://${3}?[redacted]",
     63,
     {"://"}},
    {R"((?i)\b(https?|wss?)://[^\s/?#"'@]+@)", "${1}://[redacted]@", 35, {"://"}},
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})", "[email]", 65, {"@"}},
    {R"((?:/Users|/home)/[^/\s"']+)", "~", 26, {"/Users/", "/home/"}},
    {R"((?i)[A-Za-z]:\\Users\\[^\\\s"']+)", "~", 32, {"\\"}},
}};

constexpr std::string_view private_key_text =
    R"((?i)token|secret|passw|cookie|authorization|credential|api[-_]?key|private[-_]?key|^auth$|^headers?$|^(content|contents|text|body|bodies|prompt|prompts|message|messages|completion|response|request|payload|data|document|html|markdown|latex|input|output|value|values|selection|diff|patch|stdout|clipboard|email|query)$)";
static_assert(private_key_text.size() == 316);

constexpr bool lengths_match() {
    for (const RedactionText& text : redaction_texts) {
        if (text.pattern.size() != text.length) {
            return false;
        }
    }
    return true;
}
static_assert(lengths_match());

Pattern build_convex() {
    return Pattern(convex_text, {"[CONVEX ", "Object:", "Value:"});
}

std::vector<Redaction> build_redactions() {
    std::vector<Redaction> redactions;
    redactions.reserve(redaction_texts.size());
    for (const RedactionText& text : redaction_texts) {
        std::vector<std::string_view> needles;
        for (const std::string_view needle : text.needles) {
            if (!needle.empty()) {
                needles.push_back(needle);
            }
        }
        redactions.push_back(
            {Pattern(text.pattern, std::move(needles)), Replacement(text.replacement)});
    }
    return redactions;
}

Pattern build_private_key() {
    return Pattern(private_key_text);
}

} // namespace

const detail::Lazy<Pattern> CONVEX{build_convex};
const detail::Lazy<std::vector<Redaction>> REDACTIONS{build_redactions};
const detail::Lazy<Pattern> PRIVATE_KEY{build_private_key};

} // namespace client_log::record
