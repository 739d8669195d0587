#include "panic_stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/panic.hpp"

namespace {

struct TrimCase {
    const char* name;
    std::size_t frames;
    std::vector<std::size_t> marked; // frame lines, counted from 1, that name the machinery
    std::size_t starts_at;           // the frame line the trimmed stack begins with
    friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

// A stack in the captured form: a frame line and a location line per frame.
struct Synthetic {
    std::string text;
    std::vector<std::size_t> frame_offsets;
};

Synthetic synthetic(const TrimCase& c) {
    Synthetic s;
    const auto& markers = platform::panic::FRAME_MARKERS;
    for (std::size_t i = 1; i <= c.frames; ++i) {
        const bool marked = std::find(c.marked.begin(), c.marked.end(), i) != c.marked.end();
        char number[16];
        std::snprintf(number, sizeof number, "%4zu: ", i - 1);
        s.frame_offsets.push_back(s.text.size());
        s.text += number;
        s.text += marked ? std::string(markers[i % markers.size()]) + "std::any)"
                         : "app::frame_" + std::to_string(i) + "()";
        s.text += "\n             at /src/app/frame.cpp:" + std::to_string(i) + "\n";
    }
    return s;
}

class TrimStack : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimStack, StartsAfterTheLastMarkedFrameAmongTheFirstThirty) {
    const Synthetic s = synthetic(GetParam());
    const std::string_view trimmed = client_log::detail::trim_stack(s.text);
    EXPECT_EQ(trimmed, std::string_view(s.text).substr(s.frame_offsets[GetParam().starts_at - 1]));
}

INSTANTIATE_TEST_SUITE_P(Stacks, TrimStack,
                         testing::Values(TrimCase{"MarkedThreeAndFiveToSeven", 12, {3, 5, 6, 7}, 8},
                                         TrimCase{"MarkedOnlyInTheThirtieth", 40, {30}, 1},
                                         TrimCase{"MarkedInTheTwentyNinth", 40, {29}, 30},
                                         TrimCase{"MarkedAfterTheThirtieth", 40, {31, 35}, 1},
                                         TrimCase{"NoMarker", 10, {}, 1},
                                         TrimCase{"MarkedInTheLastFrame", 4, {4}, 1},
                                         TrimCase{"MarkedInTheFirstFrame", 4, {1}, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TrimStackLines, CountsOnlyLinesOfDigitsBeforeTheFirstColonBlank) {
    const std::string marker(platform::panic::FRAME_MARKERS[0]);
    // A marker outside frame lines moves nothing; a final line without "\n" still counts.
    const std::string text = "  x1: " + marker + "\n" + // not a frame line: a letter
                             "  : " + marker + "\n" +   // not a frame line: no digits
                             "   at " + marker + "\n" + // a location line
                             "   0: " + marker + "\n" + // frame line 1, marked
                             "\t1: app::caller()";      // frame line 2, no final line feed
    EXPECT_EQ(client_log::detail::trim_stack(text), "\t1: app::caller()");
    EXPECT_EQ(client_log::detail::trim_stack(""), "");
}

} // namespace
