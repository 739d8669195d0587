/*
 * Tests read_client_json, which answers a value or a reason, and try_client_json, which answers
 * only whether a value was read, on the same texts. Both must accept exactly one JSON value with
 * surrounding white space and nesting up to 128 levels. Deeper nesting, at any depth, is refused
 * with one fixed message. A NUL byte is refused with its 1-based position, and other failures pass
 * the nlohmann parser's own exception text through. Brackets inside strings do not count toward
 * depth.
 */
#include "client_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lanternfield_gui {
namespace {

using nlohmann::json;

// Opens and closes `levels` containers, for example nested(2) is "[[]]".
std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

const std::string too_deep = "The document is nested deeper than 128 levels.";

struct ReadCase {
    const char* name;
    std::string text;
    std::string error; // empty: the text reads as json::parse reads it
};

class ReadClientJson : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadClientJson, ReadsOneValueOrTellsWhyNot) {
    const auto read = read_client_json(GetParam().text);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, json::parse(GetParam().text));
    } else {
        // The reason must match byte for byte, including the parser's position and wording.
        EXPECT_EQ(read, std::unexpected(GetParam().error));
    }
}

// The relay's reader, which gives no reasons, refuses exactly what read_client_json refuses.
TEST_P(ReadClientJson, WithoutReasonsReadsTheSameValues) {
    // Runs over the same cases, so the two readers can never differ on what they accept.
    const auto read = try_client_json(GetParam().text);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, json::parse(GetParam().text));
    } else {
        EXPECT_EQ(read, std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadClientJson,
    ::testing::Values(
        ReadCase{"AnObjectInWhiteSpace", " {\"b\": [1, {\"a\": null}]}\n", ""},
        ReadCase{"AtTheDepthLimit", nested(128), ""},
        ReadCase{"ObjectsAtTheDepthLimit", nested(127, '[', ']').insert(127, "{}"), ""},
        ReadCase{"OneLevelPastTheLimit", nested(129), too_deep},
        ReadCase{"ObjectsPastTheLimit", std::string(129, '[') + "{}" + std::string(129, ']'),
                 too_deep},
        ReadCase{"AHundredThousandLevels", nested(100000), too_deep},
        ReadCase{"AMillionLevels", nested(1000000), too_deep},
        // Brackets inside strings, escaped quotes included, are text.
        ReadCase{"BracketsInStrings", "[\"" + std::string(200, '[') + "\\\"" + "[\"]", ""},
        ReadCase{"ANulByteEndsNothing", std::string("{\"a\":1}\0{\"b\":2}", 15),
                 "The document holds a NUL byte at byte 8."},
        ReadCase{"ANulByteAlone", std::string("\0", 1), "The document holds a NUL byte at byte 1."},
        ReadCase{"ANumberOutOfRange", "1e400",
                 "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
        ReadCase{"NothingAtAll", "",
                 "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
                 "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        ReadCase{"TwoValues", "{} {}",
                 "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
                 "while parsing value - unexpected '{'; expected end of input"}),
    [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace lanternfield_gui
