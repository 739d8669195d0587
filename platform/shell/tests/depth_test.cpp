/*
 * Tests within_depth, which reports whether the nesting of arrays and objects in a parsed JSON
 * value stays within a limit. A scalar counts as depth 0, and each array or object around it adds
 * one.
 */
#include "depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::shell::detail::within_depth;

TEST(Depth, CountsTheDeepestBranchOfArraysAndObjects) {
    struct Case {
        const char* json;
        std::size_t depth; // the smallest limit it passes
    };
    const Case cases[] = {
        {"1", 0},
        {"[]", 1},
        {"{}", 1},
        {"[1, 2, \"three\"]", 1},
        {"[[]]", 2},
        {R"({"a": {"b": [1]}})", 3},
        // The deepest branch comes after a shallow one, and before another.
        {"[[1], [[[2]]], {}]", 4},
        {R"([{"a": [[]], "b": 1}, [[[[{}]]]]])", 6},
    };
    // Each case must pass at its listed depth and fail one below it, which pins the count exactly.
    // In "[[1], [[[2]]], {}]" the second element gives 4 levels.
    for (const Case& c : cases) {
        const auto value = nlohmann::json::parse(c.json);
        EXPECT_TRUE(within_depth(value, c.depth)) << c.json;
        if (c.depth > 0) {
            EXPECT_FALSE(within_depth(value, c.depth - 1)) << c.json;
        }
    }
}

TEST(Depth, AMillionLevelsAreRefusedWithoutOverflowingTheStack) {
    const std::size_t levels = 1'000'000;
    const auto value = nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
    // The default limit refuses a million levels, while a limit equal to the level count accepts
    // them.
    EXPECT_FALSE(within_depth(value));
    EXPECT_TRUE(within_depth(value, levels));
}

} // namespace
