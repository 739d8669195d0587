/*
 * Tests the text that panic::capture_stack renders: a frame line numbered from 0 for each frame,
 * with indented "at" location lines between them. The second case captures the stack from inside a
 * hook and checks two things: every name in panic::FRAME_MARKERS appears, and the frame just below
 * the last marked one is the function that called raise. The helpers are kept out of inlining so
 * their own frames show up.
 */
#include "platform/panic.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace panic = platform::panic;

namespace {

// getline drops each "\n", so text ending in "\n" gives no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// True for optional spaces, at least one digit, then ": ". "  12: f" gives start 2 and colon 4,
// and the first non-digit from 2 is at 4. An "at" line fails because its first non-space is a
// letter.
bool is_frame_line(const std::string& line) {
    const auto start = line.find_first_not_of(' ');
    const auto colon = line.find(": ", start);
    return start != std::string::npos && colon != std::string::npos && colon > start &&
           line.find_first_not_of("0123456789", start) == colon;
}

// noinline keeps stack_probe a frame of its own, so its name appears in the capture.
[[gnu::noinline]] std::string stack_probe() {
    std::string stack = panic::capture_stack();
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
    return stack;
}

TEST(CaptureStack, RendersNumberedFrameLinesWithLocationLines) {
    const std::vector<std::string> lines = lines_of(stack_probe());
    // At least the capture_stack frame, the probe frame and location lines are expected.
    ASSERT_GE(lines.size(), 4u);
    std::size_t frames = 0;
    bool saw_probe = false;
    bool saw_location = false;
    for (const std::string& line : lines) {
        if (is_frame_line(line)) {
            // The index text must begin right after the leading spaces, at the first place the
            // expected number appears.
            EXPECT_EQ(line.substr(0, line.find(": ")).find_first_not_of(' '),
                      line.find(std::to_string(frames)))
                << line;
            // stoul skips the spaces and stops at ':', so the frames must be numbered 0, 1, 2 and
            // so on with no gaps.
            EXPECT_EQ(std::stoul(line), frames) << line;
            ++frames;
            saw_probe = saw_probe || line.find("stack_probe") != std::string::npos;
        } else {
            // rfind with position 0 is a starts-with test: every other line is a location line
            // indented by exactly 13 spaces.
            EXPECT_EQ(line.rfind("             at ", 0), 0u) << line;
            saw_location = saw_location || line.find("stack_test.cpp:") != std::string::npos;
        }
    }
    // The first frame is capture_stack itself, which the capture does not skip.
    EXPECT_NE(lines[0].find("platform::panic::capture_stack"), std::string::npos) << lines[0];
    EXPECT_TRUE(saw_probe);
    EXPECT_TRUE(saw_location);
}

// noinline keeps this a frame of its own, directly below the panic machinery's frames.
[[gnu::noinline]] void raise_from_here() {
    panic::raise("boom");
}

TEST(CaptureStack, FrameMarkersNameTheFramesBetweenRaiseAndTheHook) {
    std::string stack;
    // The capture runs inside raise, while the panic frames are still on the stack.
    panic::set_hook([&](const panic::Info&) { stack = panic::capture_stack(); });
    EXPECT_THROW(raise_from_here(), panic::Unwind);
    (void)panic::take_hook();

    std::vector<std::string> frames;
    for (const std::string& line : lines_of(stack)) {
        if (is_frame_line(line)) {
            frames.push_back(line);
        }
    }
    // frames.size() marks "none found yet"; afterwards this holds the highest index of any marked
    // frame. With markers at 2, 3 and 4 it ends at 4, and frame 5 must be raise_from_here.
    std::size_t last_marked = frames.size();
    for (std::string_view marker : panic::FRAME_MARKERS) {
        bool found = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].find(marker) != std::string::npos) {
                found = true;
                // A plain max against the starting value would always keep frames.size(), hence
                // the check for "none found yet".
                last_marked = last_marked == frames.size() ? i : std::max(last_marked, i);
            }
        }
        EXPECT_TRUE(found) << marker << " not in\n" << stack;
    }
    // There must be a frame after the last marked one for the next check to read.
    ASSERT_LT(last_marked + 1, frames.size());
    EXPECT_NE(frames[last_marked + 1].find("raise_from_here"), std::string::npos) << stack;
}

} // namespace
