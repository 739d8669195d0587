#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.hpp"
#include "platform/system.hpp"

namespace platform::system {
namespace {

using platform::runtime::testing::read_file;
using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::TempDir;
using platform::runtime::testing::write_script;

struct OpenerCase {
    const char* script; // the fake xdg-open; $OUT is where it may write
    std::expected<void, std::string> expected;
};

class SystemOpener : public ::testing::TestWithParam<OpenerCase> {};

TEST_P(SystemOpener, WaitsForXdgOpenAndTellsHowItFailed) {
    TempDir dir;
    write_script(dir.path(), "xdg-open", GetParam().script);
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    ScopedEnv out("OUT", (dir.path() / "out").string());
    EXPECT_EQ(open("https://example.test/screens"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SystemOpener,
    ::testing::Values(
        OpenerCase{"exit 0", {}},
        OpenerCase{"exit 4", std::unexpected("The system opener xdg-open exited with status 4.")},
        OpenerCase{"kill -KILL $$",
                   std::unexpected("The system opener xdg-open was ended by signal 9.")}));

TEST(SystemOpener, PassesTheTargetWithNoInputAndWaitsForTheEnd) {
    TempDir dir;
    const auto out = dir.path() / "out";
    // Writes late, so the file holds everything only when the opener was waited for.
    write_script(dir.path(), "xdg-open",
                 "sleep 0.1; { printf '%s\\n' \"$1\"; wc -c; } > '" + out.string() + "'");
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    ASSERT_TRUE(open("/some folder/with space").has_value());
    EXPECT_EQ(read_file(out), "/some folder/with space\n0\n");
}

TEST(SystemOpener, MissingOpenerGivesTheSystemDescription) {
    TempDir dir;
    ScopedEnv path("PATH", dir.path().string());
    EXPECT_EQ(open("https://example.test"),
              std::unexpected(std::string("No such file or directory")));
}

} // namespace
} // namespace platform::system
