#include "client_log/record.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "stamp.hpp"

namespace {

using client_log::record::record;
using client_log::record::Record;
using nlohmann::json;
using std::chrono::system_clock;

constexpr std::string_view stamp_placeholder = "<t>";

Record make(std::uint8_t level, std::string_view scope, std::string_view msg, json fields = {},
            const std::optional<std::vector<std::string>>& flags = std::nullopt) {
    return record(level, scope, msg, "main src/app.cpp:7", std::move(fields), "1.2.3+abc",
                  "0123456789abcdef0123456789abcdef", flags);
}

// The line with its time stamp replaced, so that the rest compares exactly.
std::string without_time(std::string line) {
    const std::string head = R"({"t":")";
    if (line.rfind(head, 0) != 0 || line.size() < head.size() + 24) {
        return line;
    }
    return line.replace(head.size(), 24, stamp_placeholder);
}

TEST(Record, WritesFixedMembersInOrderThenFieldsAscending) {
    const Record r =
        make(3, "setup", "Install failed.", json{{"status", 2}, {"b", "x"}, {"a", 1.5}});
    EXPECT_EQ(without_time(r.line),
              R"({"t":"<t>","level":3,"msg":"Install failed.","scope":"setup",)"
              R"("source":"main src/app.cpp:7","version":"1.2.3+abc",)"
              R"("session":"0123456789abcdef0123456789abcdef","a":1.5,"b":"x","status":2})"
              "\n");
    EXPECT_EQ(r.report_key, std::nullopt);
}

TEST(Record, StampsTheCurrentUtcTimeWithMilliseconds) {
    const Record r = make(3, "app", "m");
    EXPECT_TRUE(std::regex_search(
        r.line, std::regex(R"(^\{"t":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":3,)")))
        << r.line;
}

TEST(Record, WritesFlagsOnlyWhenTheLoggerHasAList) {
    EXPECT_EQ(make(2, "app", "m").line.find("flags"), std::string::npos);
    const Record empty = make(2, "app", "m", {}, std::vector<std::string>{});
    EXPECT_NE(empty.line.find(R"("session":"0123456789abcdef0123456789abcdef","flags":[]})"),
              std::string::npos)
        << empty.line;
    const Record two =
        make(2, "app", "m", json{{"z", 1}}, std::vector<std::string>{"b", "a@b.example"});
    EXPECT_NE(two.line.find(R"("flags":["b","a@b.example"],"z":1})"), std::string::npos)
        << two.line;
}

TEST(Record, FieldsThatAreNoObjectGiveOnlyTheFixedMembers) {
    for (const json& fields : {json(nullptr), json(1), json("x"), json::array({1}), json(true)}) {
        const std::string line = make(3, "app", "m", fields).line;
        EXPECT_TRUE(line.ends_with(R"(,"session":"0123456789abcdef0123456789abcdef"})"
                                   "\n"))
            << line;
    }
}

TEST(Record, EscapesStringsTheJsonWay) {
    const Record r = make(3, "app", "q\" b\\ n\n t\t c\x01 d\x7F \u00E9 /");
    EXPECT_NE(r.line.find(R"("msg":"q\" b\\ n\n t\t c\u0001 d)"
                          "\x7F \u00E9 /\""),
              std::string::npos)
        << r.line;
    EXPECT_EQ(r.line.find('\n'), r.line.size() - 1);
}

TEST(Record, RedactsMessageToTwoHundredAndSourceToFourHundred) {
    const Record r = record(0, "app", std::string(300, 'm'), "main /Users/alice/src/a.cpp:3", {},
                            "v", "s", std::nullopt);
    const std::string cut = std::string(187, 'm') + " [+100 chars]";
    EXPECT_NE(r.line.find(R"("msg":")" + cut + "\""), std::string::npos);
    EXPECT_NE(r.line.find(R"("source":"main ~/src/a.cpp:3")"), std::string::npos);
    EXPECT_EQ(r.report_key, "app\n" + cut + "\n\n");
}

TEST(Record, WritesVersionSessionAndFieldNamesUnredacted) {
    const Record r = record(3, "app", "m", "main", json{{"user@host.example", 1}},
                            "bob@mail.example", "s", std::nullopt);
    EXPECT_NE(r.line.find(R"("version":"bob@mail.example")"), std::string::npos) << r.line;
    EXPECT_NE(r.line.find(R"("user@host.example":1)"), std::string::npos) << r.line;
}

struct ScopeCase {
    std::string scope;
    std::string written;
};

void PrintTo(const ScopeCase& c, std::ostream* os) {
    *os << '"' << c.scope << '"';
}

class Scopes : public testing::TestWithParam<ScopeCase> {};

TEST_P(Scopes, AreWrittenOnlyWhenShortAsciiWords) {
    const std::string line = make(3, GetParam().scope, "m").line;
    EXPECT_NE(line.find(R"("scope":")" + GetParam().written + "\""), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Record, Scopes,
    testing::Values(ScopeCase{std::string(48, 's'), std::string(48, 's')},
                    ScopeCase{std::string(49, 's'), "app"}, ScopeCase{"", "app"},
                    ScopeCase{"-x", "app"}, ScopeCase{".x", "app"}, ScopeCase{"_x", "app"},
                    ScopeCase{"a b", "app"}, ScopeCase{"a/b", "app"}, ScopeCase{"a\n", "app"},
                    ScopeCase{"caf\u00E9", "app"}, ScopeCase{"\u212A", "app"},
                    ScopeCase{"a-b.c_D9", "a-b.c_D9"}, ScopeCase{"9lives", "9lives"},
                    ScopeCase{"update", "update"}));

TEST(Record, LevelZeroKeyJoinsScopeMessageErrorNameAndFingerprint) {
    const Record r =
        make(0, "app", "Panic.",
             json{{"error", {{"name", "Panic"}, {"message", "item 10 of 3 is missing"}}}});
    EXPECT_EQ(r.report_key, "app\nPanic.\nPanic\nitem # of # is missing");
    EXPECT_EQ(make(1, "app", "Panic.", json{{"error", "x"}}).report_key, std::nullopt);
    EXPECT_EQ(make(0, "bad scope", "m").report_key, "app\nm\n\n");
}

struct FingerprintCase {
    std::string message;
    std::string fingerprint;
};

void PrintTo(const FingerprintCase& c, std::ostream* os) {
    *os << '"' << c.message << '"';
}

class Fingerprints : public testing::TestWithParam<FingerprintCase> {};

TEST_P(Fingerprints, ReplaceRunsWithDigitsByOneHash) {
    const Record r = make(0, "s", "m", json{{"error", GetParam().message}});
    EXPECT_EQ(r.report_key, "s\nm\nError\n" + GetParam().fingerprint);
}

INSTANTIATE_TEST_SUITE_P(
    Record, Fingerprints,
    testing::Values(FingerprintCase{"a-b_c stays", "a-b_c stays"},
                    FingerprintCase{"v2 0xdeadbeef build-42", "# # #"},
                    FingerprintCase{"at 12:30.", "at #:#."},
                    FingerprintCase{"caf\u00E9 7\u00E9 x9y!", "caf\u00E9 #\u00E9 #!"},
                    FingerprintCase{"", ""},
                    FingerprintCase{"password=12 x", "password=[redacted] x"}));

TEST(TimeStamp, ClampsBefore1970AndTruncatesMilliseconds) {
    using namespace std::chrono;
    using client_log::record::detail::time_stamp;
    EXPECT_EQ(time_stamp(system_clock::time_point{} - seconds(5)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(time_stamp(system_clock::time_point{} - nanoseconds(1)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(time_stamp(system_clock::time_point{} + seconds(1) + nanoseconds(999'999'900)),
              "1970-01-01T00:00:01.999Z");
    const auto leap = sys_days{year{2024} / February / 29} + hours(23) + minutes(59) + seconds(58) +
                      milliseconds(7);
    EXPECT_EQ(time_stamp(leap), "2024-02-29T23:59:58.007Z");
    EXPECT_EQ(time_stamp(sys_days{year{2100} / March / 1}), "2100-03-01T00:00:00.000Z");
}

TEST(FileStamp, WritesUtcWithDashesAndClampsBefore1970) {
    using namespace std::chrono;
    using client_log::record::file_stamp;
    EXPECT_EQ(file_stamp(sys_days{year{2025} / December / 31} + hours(9) + minutes(5) + seconds(3) +
                         milliseconds(999)),
              "2025-12-31T09-05-03Z");
    EXPECT_EQ(file_stamp(system_clock::time_point{} - hours(1)), "1970-01-01T00-00-00Z");
    EXPECT_EQ(file_stamp(sys_days{year{2000} / January / 1}), "2000-01-01T00-00-00Z");
}

TEST(Id, IsThirtyTwoLowerHexDigitsAndNewEveryCall) {
    const std::uint64_t before = client_log::record::ID_COUNT.load();
    const std::string a = client_log::record::id();
    const std::string b = client_log::record::id();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{32}"))) << b;
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(0, 16), a.substr(16));
    EXPECT_EQ(client_log::record::ID_COUNT.load(), before + 2);
}

} // namespace
