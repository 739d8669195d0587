#define PCRE2_CODE_UNIT_WIDTH 8
#include "client_log/patterns.hpp"

#include "platform/panic.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <pcre2.h>

namespace client_log::record::detail {

// Match state: the match data and a match context with generous limits, so that a long text
// never ends a search early.
class MatchState {
  public:
    MatchState()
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
    MatchState(const MatchState&) = delete;
    MatchState& operator=(const MatchState&) = delete;
    ~MatchState() {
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

namespace {

// Set when this thread's own state has been destroyed. A plain flag has no destructor, so it can
// still be read by a log call from a destructor that runs later while the thread or process ends.
thread_local bool thread_state_gone = false;

struct ThreadState {
    MatchState state;
    ~ThreadState() { thread_state_gone = true; }
};

// The state for one search: the thread's own, built on first use and kept, or a fresh one of the
// search's own once the thread's has been destroyed.
class SearchState {
  public:
    SearchState() : state_(thread_state_gone ? &spare_.emplace() : &own()) {}
    const MatchState& get() const { return *state_; }

  private:
    static const MatchState& own() {
        thread_local ThreadState thread_state;
        return thread_state.state;
    }
    std::optional<MatchState> spare_;
    const MatchState* state_;
};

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

Pattern::Pattern(std::string_view text, Screen screen)
    : code_(nullptr), jit_(false), screen_(screen) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (code_ == nullptr) {
        platform::panic::raise("client log patterns are valid: " + error_text(error));
    }
    // Without JIT (an unsupported platform) the interpreter serves with the same results.
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Pattern::Pattern(Pattern&& other) noexcept
    : code_(other.code_), jit_(other.jit_), screen_(other.screen_) {
    other.code_ = nullptr;
}

Pattern::~Pattern() {
    pcre2_code_free(code_);
}

int Pattern::run(std::string_view subject, std::size_t start, const MatchState& state) const {
    // The screen looks at a whole text once; later searches of it go straight to the engine.
    if (start == 0 && screen_ != nullptr && !screen_(subject)) {
        return PCRE2_ERROR_NOMATCH;
    }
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
    const SearchState state;
    const int rc = run(subject, start, state.get());
    if (rc < 0) {
        return false;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.get().data());
    for (std::size_t i = 0; i < Match::max_groups; ++i) {
        Match::Span& span = match.groups[i];
        span.set = i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
        span.begin = span.set ? ovector[2 * i] : 0;
        span.end = span.set ? ovector[2 * i + 1] : 0;
    }
    return true;
}

bool Pattern::found_in(std::string_view subject) const {
    return run(subject, 0, SearchState().get()) >= 0;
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

// Screens: each holds for every text in which its pattern can match (so a text it turns down
// has no match). Only patterns that cost the engine more than a plain search of their literals
// get one; the engine's own start-of-match scan is as fast as any screen for the others.

bool holds_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const std::string_view needle : needles) {
        if (text.find(needle) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` from `at` starts with `word` (lower case), ASCII letters compared without case.
bool starts_folded(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) {
        return false;
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (lower(text[at + k]) != word[k]) {
            return false;
        }
    }
    return true;
}

// Whether any of `words` (lower case, each beginning with a letter) occurs in `text`, ASCII
// letters compared without case; one pass that stops only at the words' first letters.
bool holds_folded(std::string_view text, std::initializer_list<std::string_view> words) {
    std::uint32_t firsts = 0;
    for (const std::string_view word : words) {
        firsts |= std::uint32_t{1} << (word.front() - 'a');
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = lower(text[at]);
        if (c < 'a' || c > 'z' || ((firsts >> (c - 'a')) & 1U) == 0) {
            continue;
        }
        for (const std::string_view word : words) {
            if (word.front() == c && starts_folded(text, at, word)) {
                return true;
            }
        }
    }
    return false;
}

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool may_be_dump(std::string_view text) {
    return holds_any(text, {"[CONVEX ", "Object:", "Value:"});
}

bool may_be_jwt(std::string_view text) {
    return text.find("eyJ") != std::string_view::npos;
}

bool may_be_api_key(std::string_view text) {
    return holds_any(text, {"-", "_"});
}

// A setting is a name, an optional quote, white space and "=" or ":". So before some "=" or ":",
// past the white space and at most one quote, a name must end: "passwd" and "password",
// "secret" (also of client secrets), "key" (api and access keys), token, signature or cookie.
bool may_be_setting(std::string_view text) {
    for (const char separator : {'=', ':'}) {
        for (std::size_t at = text.find(separator); at != std::string_view::npos;
             at = text.find(separator, at + 1)) {
            std::size_t end = at;
            while (end > 0 && ascii_space(text[end - 1])) {
                --end;
            }
            const bool quoted = end > 0 && (text[end - 1] == '"' || text[end - 1] == '\'');
            for (const std::size_t name_end : {end, quoted ? end - 1 : end}) {
                // Every name ends in one of these letters; most separators stop here.
                const char last = name_end > 0 ? lower(text[name_end - 1]) : '\0';
                if (last != 'n' && last != 't' && last != 'd' && last != 'y' && last != 'e') {
                    continue;
                }
                for (const std::string_view name :
                     {"token", "secret", "passwd", "password", "key", "signature", "cookie"}) {
                    if (name_end >= name.size() &&
                        starts_folded(text, name_end - name.size(), name)) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

bool may_be_query_secret(std::string_view text) {
    return text.find('=') != std::string_view::npos;
}

bool may_be_url(std::string_view text) {
    return text.find("://") != std::string_view::npos;
}

bool may_be_email(std::string_view text) {
    return text.find('@') != std::string_view::npos;
}

bool may_be_home(std::string_view text) {
    return holds_any(text, {"/Users/", "/home/"});
}

bool may_be_windows_home(std::string_view text) {
    for (std::size_t at = text.find(":\\"); at != std::string_view::npos;
         at = text.find(":\\", at + 1)) {
        if (starts_folded(text, at, ":\\users\\")) {
            return true;
        }
    }
    return false;
}

// The names that the private-name pattern takes only whole, as it lists them (4 to 10 bytes).
constexpr std::array<std::string_view, 32> whole_private_names = {
    "auth",   "header",    "headers", "content",  "contents",   "text",      "body",    "bodies",
    "prompt", "prompts",   "message", "messages", "completion", "response",  "request", "payload",
    "data",   "document",  "html",    "markdown", "latex",      "input",     "output",  "value",
    "values", "selection", "diff",    "patch",    "stdout",     "clipboard", "email",   "query"};

// "key" stands for the api and private keys.
bool may_be_private(std::string_view name) {
    if (holds_folded(
            name, {"token", "secret", "passw", "cookie", "authorization", "credential", "key"})) {
        return true;
    }
    for (const std::string_view whole : whole_private_names) {
        if (name.size() == whole.size() && starts_folded(name, 0, whole)) {
            return true;
        }
    }
    return false;
}

struct RedactionText {
    std::string_view pattern;
    std::string_view replacement;
    std::size_t length;
    Pattern::Screen screen;
};

constexpr std::array<RedactionText, 10> redaction_texts = {{
    {R"((?i)\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)", "${1} [redacted]", 42, nullptr},
    {R"(\beyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})", "[jwt]", 60, may_be_jwt},
    // API-key prefixes: generic secret/public/restricted keys, code-host tokens, chat tokens.
    {R"(\b(?:sk|pk|rk|ghp|gho|ghu|ghs|github_pat|xox[abpr])[-_][A-Za-z0-9_-]{12,})", "[key]", 73,
     may_be_api_key},
    {R"((?i)((?:token|secret|passw(?:or)?d|api[-_]?key|access[-_]?key|client[-_]?secret|signature|cookie)["']?\s*[=:]\s*["']?)[^\s"'&,;}]+)",
     "${1}[redacted]", 130, may_be_setting},
    {R"((?i)([?&](?:code|state|sig|session)=)[^\s"'&#]+)", "${1}[redacted]", 47,
     may_be_query_secret},
    {R"((?i)\b(https?|wss?)://([^\s/?#"'@]+@)?([^\s?#"']+)[?#][^\s"')]*)", "${1}://${3}?[redacted]",
     63, may_be_url},
    {R"((?i)\b(https?|wss?)://[^\s/?#"'@]+@)", "${1}://[redacted]@", 35, may_be_url},
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})", "[email]", 65,
     may_be_email},
    {R"((?:/Users|/home)/[^/\s"']+)", "~", 26, may_be_home},
    {R"((?i)[A-Za-z]:\\Users\\[^\\\s"']+)", "~", 32, may_be_windows_home},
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
    return Pattern(convex_text, may_be_dump);
}

std::vector<Redaction> build_redactions() {
    std::vector<Redaction> redactions;
    redactions.reserve(redaction_texts.size());
    for (const RedactionText& text : redaction_texts) {
        redactions.push_back({Pattern(text.pattern, text.screen), Replacement(text.replacement)});
    }
    return redactions;
}

Pattern build_private_key() {
    return Pattern(private_key_text, may_be_private);
}

} // namespace

const detail::Lazy<Pattern> CONVEX{build_convex};
const detail::Lazy<std::vector<Redaction>> REDACTIONS{build_redactions};
const detail::Lazy<Pattern> PRIVATE_KEY{build_private_key};

} // namespace client_log::record
