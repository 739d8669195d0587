#include "client_log/record.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client_log/patterns.hpp"
#include "platform/panic.hpp"
#include "test_support.hpp"

namespace {

using client_log::record::redact;
using client_log::test::repeat;

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Each table row: a text and what redaction makes of it under a limit it does not reach.
class Scrubbing : public testing::TestWithParam<Case> {};

TEST_P(Scrubbing, GivesTheExpectedText) {
    EXPECT_EQ(redact(GetParam().input, 4000), GetParam().expected);
}

std::string case_name(const testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

// ---- phase 2: the ten replacements -------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Replacements, Scrubbing,
    testing::Values(
        Case{"bearer_spaces",
             "Authorization: Bearer   abc.DEF-123_~+/=", "Authorization: Bearer [redacted]"},
        Case{"bearer_capitals", "BEARER\tabc", "BEARER [redacted]"},
        Case{"basic", "basic dXNlcjpwYXNz", "basic [redacted]"},
        Case{"bearer_inside_word", "xBearer abc", "xBearer abc"},
        Case{"jwt", "jwt eyJhbGciOi.eyJzdWIiOi.SflKxw-_RJ end", "jwt [jwt] end"},
        Case{"jwt_short_segment", "eyJhbGci.abcde.abcdef", "eyJhbGci.abcde.abcdef"},
        Case{"jwt_lower_case", "EYJhbGciOi.eyJzdWIiOi.SflKxwRJSM",
             "EYJhbGciOi.eyJzdWIiOi.SflKxwRJSM"},
        Case{"key_generic", "use sk-abcdefghijkl now", "use [key] now"},
        Case{"key_eleven_chars", "sk-abcdefghijk", "sk-abcdefghijk"},
        Case{"key_code_host", "ghp_0123456789abcdefABCDEF", "[key]"},
        Case{"key_code_host_oauth", "(gho_0123456789ab)", "([key])"},
        Case{"key_fine_grained", "github_pat_11ABCDEFG0123456789_xyz", "[key]"},
        Case{"key_chat", "xoxb-123456789012-abc xoxp-123456789012 xoxc-123456789012",
             "[key] [key] xoxc-123456789012"},
        Case{"key_inside_word", "task-abcdefghijklmnop", "task-abcdefghijklmnop"},
        Case{"key_upper_case", "SK-abcdefghijklmnop", "SK-abcdefghijklmnop"},
        Case{"setting_in_query", "password=hunter2&user=bob", "password=[redacted]&user=bob"},
        Case{"setting_quoted", R"({"api_key": "abc123", "x": 1})",
             R"({"api_key": "[redacted]", "x": 1})"},
        Case{"setting_spaced", "Client-Secret = x1;next", "Client-Secret = [redacted];next"},
        Case{"setting_passwd", "PASSWD:abc}", "PASSWD:[redacted]}"},
        Case{"setting_cookie", "cookie=a=b c", "cookie=[redacted] c"},
        Case{"setting_quote_then_spaces", "token' \t: abc", "token' \t: [redacted]"},
        Case{"setting_after_other_separator", "time: 5 ACCESS-KEY=abc",
             "time: 5 ACCESS-KEY=[redacted]"},
        Case{"setting_without_separator", "token abc: x", "token abc: x"},
        Case{"query_values", "/cb?code=abc123&state=xyz#top",
             "/cb?code=[redacted]&state=[redacted]#top"},
        Case{"query_session", "&SESSION=42 next", "&SESSION=[redacted] next"},
        Case{"url_user_and_query", "at https://user:pw@example.com/a/b?q=1 end",
             "at https://example.com/a/b?[redacted] end"},
        Case{"url_fragment_only", "(see http://example.com/page#section)",
             "(see http://example.com/page?[redacted])"},
        Case{"url_query_after_query_marker", "wss://h.example/s?code=abc&x=1",
             "wss://h.example/s?[redacted]"},
        Case{"url_scheme_case_kept", "WS://h.example/x?y", "WS://h.example/x?[redacted]"},
        Case{"url_user_no_query", "https://admin:pw@host.example/path",
             "https://[redacted]@host.example/path"},
        Case{"url_plain_unchanged", "https://host.example/path", "https://host.example/path"},
        Case{"email", "mail bob.smith+tag@mail.example.co.uk now", "mail [email] now"},
        Case{"email_short_tld", "a@b.c", "a@b.c"},
        Case{"home_macos", "/Users/alice/Library/Logs/lanternfield", "~/Library/Logs/lanternfield"},
        Case{"home_linux", "open /home/bob/x.txt failed", "open ~/x.txt failed"},
        Case{"home_case_sensitive", "/USERS/alice/x", "/USERS/alice/x"},
        Case{"home_windows", R"(C:\Users\Alice\AppData)", R"(~\AppData)"},
        Case{"home_windows_any_case", R"(d:\USERS\bob)", "~"}),
    case_name);

// ---- phase 1: error dumps ----------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    ErrorDumps, Scrubbing,
    testing::Values(
        Case{
            "tag_then_stack",
            "[CONVEX Q(messages:send)] [Request ID: 4f2a] Server Error\n"
            "Uncaught Error: boom\n  extra\n    at handler (x.js:1:2)\n    at next",
            "[CONVEX Q(messages:send)] [Request ID: 4f2a]\n    at handler (x.js:1:2)\n    at next"},
        Case{"tag_without_stack", "before [CONVEX M(a)] boom\nmore\n", "before [CONVEX M(a)]"},
        Case{"tag_unindented_or_tab_at", "[CONVEX M(a)] x\nat y\n\tat z\n \tat w", "[CONVEX M(a)]"},
        Case{"tag_stack_on_next_line", "[CONVEX A(f)]\n at g", "[CONVEX A(f)]\n at g"},
        Case{"tag_at_needs_space", "[CONVEX A(f)] x\n  atom\n  at g", "[CONVEX A(f)]\n  at g"},
        Case{"two_tags", "[CONVEX A(x)] one\n  at f\n[CONVEX B(y)] two\nlost\n  at g",
             "[CONVEX A(x)]\n  at f\n[CONVEX B(y)]\n  at g"},
        Case{"tag_lower_case", "[convex Q(a)] keep\nall", "[convex Q(a)] keep\nall"},
        Case{"tag_without_call", "[CONVEX boom\nkeep", "[CONVEX boom\nkeep"},
        Case{"tag_without_bracket", "[CONVEX Q(a) x\nkeep", "[CONVEX Q(a) x\nkeep"},
        Case{"dump_at_start", "Value: {\"k\": 1}\nnext", "Value:\nnext"},
        Case{"dump_indented", "err\n\t  Object: {a:1}\nnext", "err\n\t  Object:\nnext"},
        Case{"dump_lines_in_a_row", "x\nValue: 1\nValue: 2", "x\nValue:\nValue:"},
        Case{"dump_label_mid_line", "got Value: 5 and Object: 6", "got Value: 5 and Object: 6"},
        Case{"dump_label_case", "value: 5\nOBJECT: 6", "value: 5\nOBJECT: 6"}),
    case_name);

// ---- character semantics -----------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    AsciiOnly, Scrubbing,
    testing::Values(
        Case{"kelvin_sign_is_no_k", "to\u212Aen=abc", "to\u212Aen=abc"},
        Case{"long_s_is_no_s", "ba\u017Fic abc \u017Fecret=x", "ba\u017Fic abc \u017Fecret=x"},
        Case{"nbsp_is_no_space", "Bearer\u00A0abc", "Bearer\u00A0abc"},
        Case{"nbsp_belongs_to_value", "password=ab\u00A0cd ef", "password=[redacted] ef"},
        Case{"non_ascii_is_a_word_edge", "\u00E9sk-abcdefghijklmn", "\u00E9[key]"},
        Case{"vertical_tab_is_space", "Bearer\vabc", "Bearer [redacted]"},
        Case{"invalid_byte",
             "a\xFF"
             "b",
             "a\uFFFD"
             "b"},
        Case{"cut_sequence", "\xE2\x82 x", "\uFFFD x"},
        Case{"bad_second_byte", "\xF0\x80", "\uFFFD\uFFFD"},
        Case{"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}),
    case_name);

// ---- hostile texts -----------------------------------------------------------------------
// Texts on which a backtracking search reads the rest of the text again from every start; each
// must come out as it always has.

class HostileText : public testing::TestWithParam<Case> {};

TEST_P(HostileText, GivesTheExpectedText) {
    EXPECT_EQ(redact(GetParam().input, 1 << 20), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Families, HostileText,
    testing::Values(
        Case{"scheme_repeated", repeat("http://", 2400), repeat("http://", 2400)},
        Case{"user_part_repeated", repeat("http://a@", 1800), repeat("http://[redacted]@", 1800)},
        Case{"path_repeated", repeat("https://x/", 1600), repeat("https://x/", 1600)},
        Case{"port_repeated", repeat("wss://a:", 2000), repeat("wss://a:", 2000)},
        Case{"jwt_start_repeated", repeat("eyJ-", 4000) + ".", repeat("eyJ-", 4000) + "."},
        Case{"blocks_of_schemes", repeat(repeat("http://", 30) + " ", 80),
             repeat(repeat("http://", 30) + " ", 80)},
        Case{"schemes_then_a_query", repeat("http://", 2400) + " http://h.example/p?q=1",
             repeat("http://", 2400) + " http://h.example/p?[redacted]"},
        Case{"jwt_starts_then_a_token", repeat("eyJ-", 4000) + ". eyJhbGciOi.eyJzdWIiOi.SflKxw",
             repeat("eyJ-", 4000) + ". [jwt]"},
        Case{"setting_value_to_the_end", repeat("token=", 2700), "token=[redacted]"},
        Case{"user_part_and_query_far_apart", "https://u:p@" + repeat("a", 5000) + "/x?y#z",
             "https://" + repeat("a", 5000) + "/x?[redacted]"}),
    case_name);

// ---- phase 3: truncation -----------------------------------------------------------------

TEST(Redact, EmptyTextStaysEmptyForEveryLimit) {
    for (const std::size_t limit : {0, 1, 11, 400}) {
        EXPECT_EQ(redact("", limit), "") << limit;
    }
}

TEST(Redact, CutsOnlyPastTheLimitAndCountsTheExcess) {
    const std::string exact(200, 'a');
    EXPECT_EQ(redact(exact, 200), exact);
    EXPECT_EQ(redact(exact + "b", 200), std::string(189, 'a') + " [+1 chars]");
    EXPECT_EQ(redact(std::string(250, 'a'), 200), std::string(188, 'a') + " [+50 chars]");
}

TEST(Redact, CountsMultibyteCharactersOnceAndNeverSplitsThem) {
    EXPECT_EQ(redact(repeat("\u20AC", 300), 200), repeat("\u20AC", 187) + " [+100 chars]");
    EXPECT_EQ(redact(repeat("\u20AC", 200), 200), repeat("\u20AC", 200));
    EXPECT_EQ(redact("\xFF\xFF\xFF", 2), " [+1 chars]");
    EXPECT_EQ(redact("\xFF\xFF\xFF", 3), "\uFFFD\uFFFD\uFFFD");
}

TEST(Redact, LimitSmallerThanTheSuffixGivesTheSuffixAlone) {
    EXPECT_EQ(redact("abcdef", 3), " [+3 chars]");
    EXPECT_EQ(redact("abcdef", 0), " [+6 chars]");
    EXPECT_EQ(redact(std::string(22, 'x'), 11), std::string(" [+11 chars]"));
}

TEST(Redact, CutsAfterTheReplacements) {
    EXPECT_EQ(redact("sk-" + std::string(300, 'a'), 200), "[key]");
    EXPECT_EQ(redact("Value: " + std::string(300, 'a'), 10), "Value:");
}

// A log call from a destructor that runs after the thread's own match state is gone, as one
// does while a thread or the process ends.
TEST(Redact, StillWorksFromADestructorRunAfterTheThreadsMatchState) {
    struct LateCall {
        std::string* result = nullptr;
        ~LateCall() {
            if (result != nullptr) {
                *result = redact("Authorization: Bearer abc then sk-abcdefghijkl", 4000);
            }
        }
    };
    std::string result;
    std::thread([&result] {
        // Built before the match state, so destroyed after it.
        thread_local LateCall late;
        late.result = &result;
        EXPECT_EQ(redact("Bearer xyz", 4000), "Bearer [redacted]");
    }).join();
    EXPECT_EQ(result, "Authorization: Bearer [redacted] then [key]");
}

// Each engine compiles the text; the first to refuse it names the error.
TEST(Pattern, RefusedPatternTextPanicsWithTheEngineError) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"(unclosed", "client log patterns are valid: missing closing parenthesis"},
        {R"((a)\1)", R"(client log patterns are valid: invalid escape sequence: \1)"},
    };
    for (const auto& c : cases) {
        const auto previous = platform::panic::take_hook();
        std::optional<std::string> seen;
        platform::panic::set_hook([&](const platform::panic::Info& info) {
            seen = std::string(platform::panic::message(info.payload));
        });
        EXPECT_THROW(client_log::record::detail::Pattern(c.text), platform::panic::Unwind)
            << c.text;
        platform::panic::set_hook(previous);
        EXPECT_EQ(seen, c.message);
    }
}

} // namespace
