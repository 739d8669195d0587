/*
 * Checks what client_log::record::sanitize keeps of a record's fields: which names it drops, how
 * it orders, redacts and cuts strings and arrays, and how it turns an error field into an object
 * with message, name, stack and code. The written helper folds sanitize's list of name and value
 * pairs into one object, so most expectations compare as JSON regardless of order, while the
 * ordering test reads the list directly. sanitize_primitive is checked on its own for single
 * values.
 */
#include "client_log/record.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using client_log::record::sanitize;
using client_log::record::sanitize_primitive;
using nlohmann::json;

// The sanitized fields as one object, for comparison with an expected object.
json written(const json& fields) {
    // Folding into an object drops the order of sanitize's list, so tests that care about order
    // read the list itself.
    json out = json::object();
    for (const auto& [name, value] : sanitize(fields)) {
        out[name] = value;
    }
    return out;
}

TEST(Sanitize, DropsNullsAndReservedNamesButKeepsOtherCases) {
    // The names t, msg, level, scope, flags, source, version and session are dropped only in this
    // exact case, so "Msg" and "Session" survive; the null value is dropped and the empty name is
    // kept.
    const json fields = {{"gone", nullptr}, {"t", 1},     {"msg", 1},     {"level", 1},
                         {"scope", 1},      {"flags", 1}, {"source", 1},  {"version", 1},
                         {"session", 1},    {"Msg", "m"}, {"Session", 2}, {"", true},
                         {"count", 3.5},    {"ok", false}};
    EXPECT_EQ(written(fields),
              json({{"Msg", "m"}, {"Session", 2}, {"", true}, {"count", 3.5}, {"ok", false}}));
}

TEST(Sanitize, ReturnsFieldsInAscendingByteOrderOfName) {
    const auto fields = sanitize(json{{"b", 1}, {"a", 2}, {"B", 3}, {"\u00E9", 4}});
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].first, "B");
    EXPECT_EQ(fields[1].first, "a");
    EXPECT_EQ(fields[2].first, "b");
    EXPECT_EQ(fields[3].first, "\u00E9");
}

TEST(Sanitize, FieldsThatAreNoObjectGiveNone) {
    // Null, a number, a string and an array each yield an empty list; dump() names the failing
    // input.
    for (const json& fields : {json(nullptr), json(1), json("x"), json::array({1})}) {
        EXPECT_TRUE(sanitize(fields).empty()) << fields.dump();
    }
}

struct NameCase {
    const char* name;
    bool dropped;
};

// Lets gtest print a case by its quoted name.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class PrivateNames : public testing::TestWithParam<NameCase> {};

TEST_P(PrivateNames, DropSensitiveNamesWhole) {
    // Each case is a single string field, so an empty result means the name alone caused the drop.
    const json fields = {{GetParam().name, "v"}};
    EXPECT_EQ(sanitize(fields).empty(), GetParam().dropped) << GetParam().name;
}

// Dropped and kept names sit side by side: "auth" and "HEADERS" go while "auth_mode",
// "headers_sent" and "auth\n" stay, and "APIKEY" and "set_Cookie" go whatever their case, so any
// change to name matching should be checked against both lists.
INSTANTIATE_TEST_SUITE_P(
    Sanitize, PrivateNames,
    testing::Values(
        NameCase{"Authorization", true}, NameCase{"x-api-key", true},
        NameCase{"refresh_token", true}, NameCase{"APIKEY", true}, NameCase{"private-key", true},
        NameCase{"user_password", true}, NameCase{"set_Cookie", true},
        NameCase{"credentials", true}, NameCase{"clientSecret", true}, NameCase{"Message", true},
        NameCase{"auth", true}, NameCase{"HEADERS", true}, NameCase{"header", true},
        NameCase{"query", true}, NameCase{"stdout", true}, NameCase{"bodies", true},
        NameCase{"MarkDown", true}, NameCase{"Completion", true}, NameCase{"my_TOKEN_id", true},
        NameCase{"data1", false}, NameCase{"error_message", false}, NameCase{"author", false},
        NameCase{"headers_sent", false}, NameCase{"auth_mode", false}, NameCase{"auth\n", false},
        NameCase{"api key", false}, NameCase{"to\u212Aen", false}, NameCase{"status", false}));

TEST(Sanitize, ObjectFieldsOtherThanErrorDisappear) {
    // The empty object goes too, leaving only the number field.
    EXPECT_EQ(written(json{{"nested", {{"a", 1}}}, {"empty", json::object()}, {"n", 1}}),
              json({{"n", 1}}));
}

TEST(Sanitize, StringFieldsAreRedactedToFourHundredCharacters) {
    // The part after '?' becomes [redacted] while the rest of the URL stays.
    EXPECT_EQ(written(json{{"url", "https://h.example/p?x=1"}})["url"],
              "https://h.example/p?[redacted]");
    // The 400-character cap counts the marker: 401 characters exceed it by 1, so the head keeps
    // 400 - 11 (the length of " [+1 chars]") = 389.
    EXPECT_EQ(written(json{{"long", std::string(401, 'a')}})["long"],
              std::string(389, 'a') + " [+1 chars]");
}

TEST(Sanitize, ArraysKeepTwentyItemsAndCountTheRest) {
    json strings = json::array();
    for (int i = 0; i < 25; ++i) {
        strings.push_back(std::string(401, 'a'));
    }
    const json out = written(json{{"list", strings}})["list"];
    // Of 25 long strings, the first 20 are kept, each cut like a lone string, and one entry "+5
    // items" reports the rest, giving 21 entries.
    ASSERT_EQ(out.size(), 21u);
    EXPECT_EQ(out[0], std::string(389, 'a') + " [+1 chars]");
    EXPECT_EQ(out[20], "+5 items");

    // Exactly 20 items get no count entry, and an empty array stays empty.
    EXPECT_EQ(written(json{{"list", json(std::vector<int>(20, 7))}})["list"],
              json(std::vector<int>(20, 7)));
    EXPECT_EQ(written(json{{"list", json::array()}})["list"], json::array());
}

TEST(Sanitize, ArrayItemsThatAreContainersAreDroppedWithoutReplacement) {
    json items = json::array();
    for (int i = 0; i < 21; ++i) {
        // Items 2, 5 and 19 are objects and item 7 becomes an array below; item 20, the 21st,
        // falls past the limit.
        items.push_back(i == 2 || i == 5 || i == 19 ? json{{"o", i}} : json(i));
    }
    items[7] = json::array({1});
    json expected = json::array();
    for (int i = 0; i < 20; ++i) {
        if (i != 2 && i != 5 && i != 19 && i != 7) {
            expected.push_back(i);
        }
    }
    // The count still says one: the four containers are dropped from the first 20 without freeing
    // room for item 20, leaving 16 numbers plus "+1 items".
    expected.push_back("+1 items");
    EXPECT_EQ(written(json{{"list", items}})["list"], expected);
}

TEST(SanitizePrimitive, KeepsNullsBooleansAndNumbersAndRedactsStrings) {
    EXPECT_EQ(sanitize_primitive(nullptr), json(nullptr));
    EXPECT_EQ(sanitize_primitive(true), json(true));
    EXPECT_EQ(sanitize_primitive(-4), json(-4));
    EXPECT_EQ(sanitize_primitive(0.25), json(0.25));
    EXPECT_EQ(sanitize_primitive("token=abc"), json("token=[redacted]"));
    EXPECT_EQ(sanitize_primitive(json::array()), std::nullopt);
    EXPECT_EQ(sanitize_primitive(json::object()), std::nullopt);
    // Null stays null inside an array, unlike a null field, which sanitize drops.
    EXPECT_EQ(written(json{{"list", {nullptr, 1}}})["list"], json::array({nullptr, 1}));
}

// One error case: a test name, the value given as the error field, and the object sanitize should
// write.
struct ErrorCase {
    const char* name;
    json given;
    json expected;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ErrorField : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorField, IsWrittenAsTheNormalisedErrorObject) {
    EXPECT_EQ(written(json{{"error", GetParam().given}})["error"], GetParam().expected);
}

// Builds depth + 1 nested errors, "m0" outermost and each cause one deeper down to "m<depth>"
// without a cause; chain(6) has seven levels, of which the stack shows five.
json chain(int depth) {
    json level = {{"message", "m" + std::to_string(depth)}};
    for (int i = depth - 1; i >= 0; --i) {
        level = {{"message", "m" + std::to_string(i)}, {"cause", level}};
    }
    return level;
}

// A non-object error becomes its text (an array through dump, object keys sorted) under name
// "Error"; an empty or non-string name becomes "Error" though the stack keeps what was given; a
// stack is built from levels with a name or message, joined by "\nCaused by: ", unless one is
// given, even empty; name and code are cut at 80, message at 600, while the stack takes the uncut
// texts; code survives only as a number or string.
INSTANTIATE_TEST_SUITE_P(
    Sanitize, ErrorField,
    testing::Values(
        ErrorCase{"string", "boom", {{"message", "boom"}, {"name", "Error"}}},
        ErrorCase{"number", 42, {{"message", "42"}, {"name", "Error"}}},
        ErrorCase{"boolean", true, {{"message", "true"}, {"name", "Error"}}},
        ErrorCase{"array",
                  json::array({1, "a", {{"b", 2}, {"a", nullptr}}}),
                  {{"message", R"([1,"a",{"a":null,"b":2}])"}, {"name", "Error"}}},
        ErrorCase{"empty_object", json::object(), {{"message", ""}, {"name", "Error"}}},
        ErrorCase{"empty_name_keeps_it_in_stack",
                  {{"name", ""}, {"message", "m"}},
                  {{"message", "m"}, {"name", "Error"}, {"stack", ": m"}}},
        ErrorCase{"name_not_a_string",
                  {{"name", 5}, {"message", "m"}},
                  {{"message", "m"}, {"name", "Error"}, {"stack", "Error: m"}}},
        ErrorCase{
            "own_stack_wins",
            {{"name", "TypeError"}, {"message", "bad"}, {"stack", "TypeError: bad\n    at f"}},
            {{"message", "bad"}, {"name", "TypeError"}, {"stack", "TypeError: bad\n    at f"}}},
        ErrorCase{"empty_stack_counts",
                  {{"stack", ""}},
                  {{"message", ""}, {"name", "Error"}, {"stack", ""}}},
        ErrorCase{"five_levels_only",
                  chain(6),
                  {{"message", "m0"},
                   {"name", "Error"},
                   {"stack", "Error: m0\nCaused by: Error: m1\nCaused by: Error: m2\n"
                             "Caused by: Error: m3\nCaused by: Error: m4"}}},
        ErrorCase{"string_cause_is_prefixed",
                  {{"cause", "root"}},
                  {{"message", ""}, {"name", "Error"}, {"stack", "Caused by: root"}}},
        ErrorCase{
            "cause_without_part_is_skipped",
            {{"message", "top"}, {"cause", {{"cause", {{"name", "E"}, {"message", "deep"}}}}}},
            {{"message", "top"}, {"name", "Error"}, {"stack", "Error: top\nCaused by: E: deep"}}},
        ErrorCase{"numeric_code_unchanged",
                  {{"message", "m"}, {"code", -7}},
                  {{"code", -7}, {"message", "m"}, {"name", "Error"}, {"stack", "Error: m"}}},
        ErrorCase{
            "string_code_redacted",
            {{"code", std::string(81, 'c')}},
            {{"code", std::string(69, 'c') + " [+1 chars]"}, {"message", ""}, {"name", "Error"}}},
        ErrorCase{"other_codes_dropped",
                  {{"message", "m"}, {"code", true}, {"cause", {{"code", 1}}}},
                  {{"message", "m"}, {"name", "Error"}, {"stack", "Error: m"}}},
        ErrorCase{
            "object_code_dropped", {{"code", {{"a", 1}}}}, {{"message", ""}, {"name", "Error"}}},
        ErrorCase{"null_code_dropped", {{"code", nullptr}}, {{"message", ""}, {"name", "Error"}}},
        ErrorCase{"message_cut_at_six_hundred",
                  {{"message", std::string(601, 'm')}},
                  {{"message", std::string(589, 'm') + " [+1 chars]"},
                   {"name", "Error"},
                   {"stack", "Error: " + std::string(601, 'm')}}},
        ErrorCase{"texts_are_redacted_and_cut",
                  {{"name", std::string(90, 'N')}, {"message", "password=abc"}},
                  {{"message", "password=[redacted]"},
                   {"name", std::string(68, 'N') + " [+10 chars]"},
                   {"stack", std::string(90, 'N') + ": password=[redacted]"}}}),
    [](const testing::TestParamInfo<ErrorCase>& p) { return std::string(p.param.name); });

TEST(Sanitize, ErrorStackIsCutAtFourThousandCharacters) {
    const json out = written(json{{"error", {{"stack", std::string(4100, 's')}}}})["error"];
    // 4100 characters exceed the 4000 cap by 100, and the 13-character marker " [+100 chars]"
    // leaves room for 3987.
    EXPECT_EQ(out["stack"], std::string(3987, 's') + " [+100 chars]");
}

TEST(Sanitize, NullErrorIsDropped) {
    // Unlike every other error value, null yields no error field at all.
    EXPECT_TRUE(sanitize(json{{"error", nullptr}}).empty());
}

} // namespace
