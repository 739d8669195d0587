/*
 * Checks preferred_locale over combinations of LC_ALL, LC_MESSAGES and LANG. Each variable is set
 * or removed before every case, so no case depends on what the previous one left.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Each variable's value, where null means unset, and the tag expected from them.
struct LocaleCase {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> expected;
};

class PreferredLocale : public testing::TestWithParam<LocaleCase> {};

// setenv with an overwrite flag of 1 replaces any earlier value, and unsetenv clears a value set
// by an earlier case.
void set_or_unset(const char* name, const char* value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

TEST_P(PreferredLocale, TakesTheFirstNonEmptyVariableAsATag) {
    const LocaleCase& c = GetParam();
    set_or_unset("LC_ALL", c.lc_all);
    set_or_unset("LC_MESSAGES", c.lc_messages);
    set_or_unset("LANG", c.lang);
    EXPECT_EQ(platform::system::preferred_locale(), c.expected);
}

// Empty variables are skipped like unset ones, and an earlier variable wins over later ones. C,
// C.UTF-8 and POSIX give no tag even when a later variable holds one.
INSTANTIATE_TEST_SUITE_P(Environments, PreferredLocale,
                         testing::Values(LocaleCase{nullptr, nullptr, nullptr, std::nullopt},
                                         LocaleCase{nullptr, nullptr, "en_US.UTF-8", "en-US"},
                                         LocaleCase{"", "", "de_DE@euro", "de-DE"},
                                         LocaleCase{"fr_CA.UTF-8", "de_DE", "en_US", "fr-CA"},
                                         LocaleCase{nullptr, "pt_BR", "en_US", "pt-BR"},
                                         LocaleCase{nullptr, nullptr, "fr", "fr"},
                                         LocaleCase{"C", nullptr, "en_US", std::nullopt},
                                         LocaleCase{nullptr, nullptr, "C.UTF-8", std::nullopt},
                                         LocaleCase{nullptr, nullptr, "POSIX", std::nullopt}));

} // namespace
