// The pattern texts of redaction and of the private-name check, their screens, and the statics
// built from them.
#include "client_log/patterns.hpp"

#include "pattern_texts.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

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
// has no match). Every pattern has one: the engine is called once per window of a long text, and
// a screen that finds nothing spares all those calls.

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

// "Bearer" or "Basic" in any case; both begin with "b" or "B".
bool may_be_auth_scheme(std::string_view text) {
    for (const char b : {'b', 'B'}) {
        for (std::size_t at = text.find(b); at != std::string_view::npos;
             at = text.find(b, at + 1)) {
            if (starts_folded(text, at, "bearer") || starts_folded(text, at, "basic")) {
                return true;
            }
        }
    }
    return false;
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
    {R"((?i)\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)", "${1} [redacted]", 42, may_be_auth_scheme},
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

std::vector<std::string_view> detail::pattern_texts() {
    std::vector<std::string_view> texts{convex_text};
    for (const RedactionText& text : redaction_texts) {
        texts.push_back(text.pattern);
    }
    texts.push_back(private_key_text);
    return texts;
}

} // namespace client_log::record
