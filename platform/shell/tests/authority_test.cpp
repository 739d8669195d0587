/*
 * Tests permission resolution. resolve turns granted permission identifiers and a window pattern
 * into lists of allowed and denied command rules, and allows checks one command against those
 * rules by window and by whether the caller is local. The tests cover the exact rules for the two
 * event permissions, expansion of default sets, a window glob and a deny that overrides, the
 * agreement of the catalogue with the built-in commands, and the rejection of malformed
 * identifiers.
 */
#include "platform/shell/authority.hpp"

#include <gtest/gtest.h>

namespace {

using platform::shell::allows;
using platform::shell::resolve;

TEST(Authority, TheTwoEventPermissionsAllowOnlyListenAndUnlistenOnTheMainWindow) {
    const std::vector<std::string> granted{"core:event:allow-listen", "core:event:allow-unlisten"};
    const auto rules = resolve(granted, "main");
    ASSERT_TRUE(rules) << rules.error();
    ASSERT_EQ(rules->allowed.size(), 2u);
    EXPECT_EQ(rules->allowed[0].command, "plugin:event|listen");
    EXPECT_EQ(rules->allowed[1].command, "plugin:event|unlisten");
    EXPECT_TRUE(rules->denied.empty());

    struct Row {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    };
    // Past the first two rows, each row changes one thing from an allowed call: another command,
    // another window, a remote caller, or a letter in a different case.
    const Row rows[] = {
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:event|emit", "main", true, false},
        {"plugin:app|version", "main", true, false},
        {"plugin:event|listen", "other", true, false},
        {"plugin:event|listen", "main", false, false},
        {"plugin:event|Listen", "main", true, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(allows(*rules, r.command, r.window, r.local), r.allowed)
            << r.command << " on " << r.window << (r.local ? " (local)" : " (remote)");
}

// The pattern "ma*" matches both "main" and "mail". Emit is refused even though core:default is
// also granted, because a deny takes precedence.
TEST(Authority, DefaultSetsExpandAndADenyWins) {
    const std::vector<std::string> granted{"core:default", "core:event:deny-emit"};
    const auto rules = resolve(granted, "ma*");
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_TRUE(allows(*rules, "plugin:app|version", "main", true));
    EXPECT_TRUE(allows(*rules, "plugin:event|listen", "mail", true));
    EXPECT_FALSE(allows(*rules, "plugin:event|emit", "main", true));
}

TEST(Authority, EveryBuiltInCommandHasAnAllowAndADenyPermission) {
    for (const auto& group : platform::shell::catalogue()) {
        for (const auto& p : group.permissions) {
            for (const auto& command : p.allow) {
                EXPECT_TRUE(platform::shell::is_builtin_command(command));
                // substr(6) drops the six characters of "allow-", so a permission "allow-listen"
                // in group "core:event" maps to "core:event:deny-listen", which must deny exactly
                // that one command.
                const std::string deny = group.name + ":deny-" + p.name.substr(6);
                const std::vector<std::string> ids{deny};
                const auto rules = resolve(ids, "main");
                ASSERT_TRUE(rules) << deny;
                ASSERT_EQ(rules->denied.size(), 1u) << deny;
                EXPECT_EQ(rules->denied[0].command, command);
            }
        }
        EXPECT_FALSE(group.default_set.empty()) << group.name;
    }
}

TEST(Authority, BadIdentifiersAreErrors) {
    // Each identifier breaks the form in a different way: empty, an uppercase letter, an empty
    // middle segment, a space, an empty name, an unknown permission, an unknown group, and a long
    // run of letters.
    for (const std::string& id :
         std::vector<std::string>{"", "core:event:Allow-listen", "core::allow-listen",
                                  "core:event:allow listen", "core:event:", "core:event:allow-fly",
                                  "nothing:allow-listen", std::string(117, 'a')}) {
        const std::vector<std::string> ids{id};
        EXPECT_FALSE(resolve(ids, "main")) << '"' << id << '"';
    }
    // Checks that a well-formed identifier passes, so the failures above do not come from
    // rejecting everything.
    EXPECT_TRUE(platform::shell::is_valid_permission_identifier("core:event:allow-listen"));
}

} // namespace
