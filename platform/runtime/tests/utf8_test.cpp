/*
 * A parameterised test checks valid_utf8 and lossy_utf8 together. Each case gives raw bytes,
 * whether they are valid UTF-8, and the lossy text in which each maximal invalid subpart becomes
 * one U+FFFD.
 */
#include "platform/runtime/utf8.hpp"

#include <gtest/gtest.h>

namespace platform::runtime {
namespace {

struct Utf8Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ChecksAndReplacesMaximalInvalidSubparts) {
    EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().valid);
    EXPECT_EQ(lossy_utf8(GetParam().bytes), GetParam().lossy);
}

// This is the UTF-8 encoding of U+FFFD, the replacement character.
const std::string fffd = "\xEF\xBF\xBD";

// Literals are split where a letter follows an escape, because "\xFFb" would read b as another hex
// digit. Worked cases: E2 82 is one truncated subpart and gives one replacement, but E0 80 AF
// gives three, since E0 cannot take 80. F4 90 80 80 lies above U+10FFFF and gives four, while F4
// 8F BF BF, the highest code point, is valid.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8,
    ::testing::Values(Utf8Case{"", true, ""}, Utf8Case{"plain", true, "plain"},
                      Utf8Case{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      Utf8Case{"a\xFF"
                               "b",
                               false, "a" + fffd + "b"},
                      Utf8Case{"\xE2\x82", false, fffd}, // truncated at the end
                      Utf8Case{"\xE2\x82"
                               "a",
                               false, fffd + "a"},              // truncated mid-text
                      Utf8Case{"\xC0\xAF", false, fffd + fffd}, // overlong lead
                      Utf8Case{"\xE0\x80\xAF", false, fffd + fffd + fffd},
                      Utf8Case{"\xED\xA0\x80", false, fffd + fffd + fffd}, // surrogate
                      Utf8Case{"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
                      Utf8Case{"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
                      Utf8Case{"\xF0\x9F\x98", false, fffd},
                      Utf8Case{"\x80\x80", false, fffd + fffd}));

} // namespace
} // namespace platform::runtime
