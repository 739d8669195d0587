#include "client_log/patterns.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtracking.hpp"
#include "linear.hpp"
#include "pattern_texts.hpp"
#include "test_support.hpp"

namespace {

using client_log::record::detail::Backtracking;
using client_log::record::detail::Linear;
using client_log::record::detail::linear_syntax;
using client_log::record::detail::Match;
using client_log::record::detail::Pattern;
using client_log::test::repeat;

// Texts that each pattern has something to find in, or nearly: the everyday kind, the kind that
// makes a backtracking engine read the rest of the text from every start, and random mixes of
// the pieces the patterns look for.
std::vector<std::string> corpus() {
    std::vector<std::string> texts = {
        "",
        "Request failed with Bearer abcDEF123.ghi-456 for https://api.example.com/v1/x?code=9f8e7d",
        "[CONVEX Q(messages:send)] [Request ID: 4f2a] Server Error\nfree\n    at handler (x.js:1)",
        "err\n\t  Object: {a:1}\nValue: 2\n[CONVEX M(a)] boom",
        "jwt eyJhbGciOi.eyJzdWIiOi.SflKxw-_RJ and sk-abcdefghijkl and xoxb-123456789012-abc",
        R"({"api_key": "abc123", "password":x, token' \t: abc, cookie=a=b c})",
        "/cb?code=abc&STATE=xyz#top wss://u:p@h.example/s?x=1 https://admin:pw@host/p",
        "mail bob.smith+tag@mail.example.co.uk a@b.c x@y.zz.1 /Users/alice/x /home/bob "
        "C:\\Users\\Al",
        "Bearer\vabc basic\x0b x\xC3\xA9sk-abcdefghijklmn to\xE2\x84\xAA"
        "en=1",
        repeat("http://", 300),
        repeat("http://a@", 200),
        repeat("https://x/", 200),
        repeat("wss://a:", 200),
        repeat("eyJ-", 400) + ".",
        repeat("http://", 300) + " http://h.example/p?q=1",
        repeat("token=", 300),
        repeat("[CONVEX A(", 200) + ")]",
        repeat("a-", 500) + "@b.cc",
        repeat(repeat("http://a@", 20) + " ", 10),
    };
    // Pieces that start, continue or end a match of some pattern, and the bytes that stop one.
    const std::vector<std::string_view> pieces = {
        "http",   "s",     "ws",     "://",    "@",       "?",       "#",   " ",   "\v",
        "\t",     "\n",    "\"",     "'",      ")",       "/",       "\\",  ":",   "=",
        "&",      ",",     ".",      "-",      "_",       "a",       "Z9",  "eyJ", "abcdefg",
        "Bearer", "basic", "token",  "passwd", "api_key", "code",    "sig", "sk",  "ghp",
        "xoxb",   "/home", "/Users", "C:",     "Users",   "[",       "]",   "(",   "CONVEX",
        "Value:", "Obj",   "ect:",   "Q",      "cc",      "\xC3\xA9"};
    std::mt19937 random(20240611); // fixed, so a failure repeats
    for (int i = 0; i < 400; ++i) {
        std::string text;
        const std::size_t count = random() % 60;
        for (std::size_t k = 0; k < count; ++k) {
            text.append(pieces[random() % pieces.size()]);
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// The matches one after another, as a replacement step takes them, with every group's span.
//   "1 0-9 [0-4 - 4-9]" => one match over bytes 0 to 9; group 2 took no part
template <class Search>
std::string matches(std::string_view text, Search search) {
    std::string out;
    Match match;
    for (std::size_t start = 0; start <= text.size() && search(text, start, match);) {
        for (std::size_t i = 0; i < Match::max_groups; ++i) {
            const Match::Span& span = match.groups[i];
            out += span.set ? std::to_string(span.begin) + "-" + std::to_string(span.end) : "-";
            out += i + 1 < Match::max_groups ? " " : "\n";
        }
        start = std::max(match.groups[0].end, start + 1);
    }
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 160)) {
        out += c == '\n' ? std::string("\\n") : c == '\v' ? std::string("\\v") : std::string(1, c);
    }
    return out + (text.size() > 160 ? "..." : "");
}

struct Named {
    const char* name;
    std::size_t index; // into pattern_texts()
};

// The reference is the backtracking engine searching the whole text at once, as every search did
// before the windows; a small window makes nearly every search fall back to the linear engine.
class EveryPattern : public testing::TestWithParam<Named> {
  protected:
    std::string_view text() const {
        return client_log::record::detail::pattern_texts().at(GetParam().index);
    }
};

TEST_P(EveryPattern, FindsTheSameMatchesInWindowsAsInTheWholeText) {
    const Backtracking whole(text());
    const std::vector<std::string> subjects = corpus();
    std::vector<std::string> expected;
    for (const std::string& subject : subjects) {
        expected.push_back(matches(subject, [&](std::string_view s, std::size_t start, Match& m) {
            return whole.search(s, start, m);
        }));
    }
    for (const std::size_t window :
         {std::size_t{1}, std::size_t{3}, std::size_t{16}, Pattern::default_window}) {
        const Pattern pattern(text(), nullptr, window);
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            EXPECT_EQ(matches(subjects[i], [&](std::string_view s, std::size_t start,
                                               Match& m) { return pattern.search(s, start, m); }),
                      expected[i])
                << "window " << window << ", text \"" << printable(subjects[i]) << "\"";
        }
    }
}

// Every start of a short text; in a long one, where a replacement step searches from.
TEST_P(EveryPattern, LinearEngineFindsWhereEachMatchBegins) {
    const Backtracking whole(text());
    const Linear linear(text());
    for (const std::string& subject : corpus()) {
        std::size_t searched = 0;
        for (std::size_t start = 0; start <= subject.size(); ++start) {
            if (subject.size() > 256 && start != searched) {
                continue;
            }
            Match match;
            const bool found = whole.search(subject, start, match);
            ASSERT_EQ(linear.locate(subject, start),
                      found ? std::optional(match.groups[0].begin) : std::nullopt)
                << "from " << start << " in \"" << printable(subject) << "\"";
            if (start == searched) {
                searched = found ? std::max(match.groups[0].end, start + 1) : subject.size() + 1;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, EveryPattern,
                         testing::Values(Named{"dump", 0}, Named{"bearer", 1}, Named{"jwt", 2},
                                         Named{"api_key", 3}, Named{"setting", 4},
                                         Named{"query", 5}, Named{"url_query", 6},
                                         Named{"url_user", 7}, Named{"email", 8}, Named{"home", 9},
                                         Named{"windows_home", 10}, Named{"private_name", 11}),
                         [](const testing::TestParamInfo<Named>& p) { return p.param.name; });

// The linear engine's "\s" leaves out the vertical tab, so it is spelled out for it.
TEST(LinearSyntax, SpellsOutWhiteSpaceInsideAndOutsideClasses) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {R"(a\s+b)", R"(a[\t\n\v\f\r ]+b)"},
        {R"([^\s"'])", R"([^\t\n\v\f\r "'])"},
        {R"(\\s)", R"(\\s)"},
        {R"(\\\s)", R"(\\[\t\n\v\f\r ])"},
        {R"([^\\\s"']+)", R"([^\\\t\n\v\f\r "']+)"},
        {R"(\[x\]\s)", R"(\[x\][\t\n\v\f\r ])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linear_syntax(c.in), c.out) << c.in;
    }
}

} // namespace
