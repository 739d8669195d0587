/*
 * Tests the folder lookups and host_name against environments built with ScopedEnv and temporary
 * homes. Each test sets HOME, and where relevant XDG_DATA_HOME or XDG_CONFIG_HOME, before calling
 * the function under test. The downloads cases write a user-dirs.dirs file whose parsing rules the
 * expectations pin down.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "fixture.hpp"
#include "platform/system.hpp"

namespace platform::system {
namespace {

using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::TempDir;
using platform::runtime::testing::write_file;

// The home folder the user database records for this user, which is what home_folder must fall
// back to.
std::filesystem::path database_home() {
    return ::getpwuid(::getuid())->pw_dir;
}

TEST(HomeFolder, IsHomeWhenSetAndNotEmpty) {
    ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(home_folder(), std::filesystem::path("/some/home"));
}

TEST(HomeFolder, FallsBackToTheUserDatabaseWhenHomeIsUnsetOrEmpty) {
    // An empty optional leaves HOME unset, and the second value sets it to empty text; both must
    // reach the fallback.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(home_folder(), database_home());
    }
}

// One XDG_DATA_HOME setting, where no value means unset, and the folder expected while HOME is /h.
struct DataCase {
    std::optional<std::string> xdg_data_home;
    std::filesystem::path expected;
};

class ApplicationDataFolder : public ::testing::TestWithParam<DataCase> {};

TEST_P(ApplicationDataFolder, TakesAnAbsoluteXdgDataHomeElseLocalShare) {
    ScopedEnv home("HOME", "/h");
    ScopedEnv data("XDG_DATA_HOME", GetParam().xdg_data_home);
    EXPECT_EQ(application_data_folder(), GetParam().expected);
}

// Only an absolute, non-empty XDG_DATA_HOME is taken. Unset, empty and relative values all fall
// back to HOME plus .local/share.
INSTANTIATE_TEST_SUITE_P(Environments, ApplicationDataFolder,
                         ::testing::Values(DataCase{"/data", "/data"},
                                           DataCase{std::nullopt, "/h/.local/share"},
                                           DataCase{"", "/h/.local/share"},
                                           DataCase{"relative/data", "/h/.local/share"}));

// A user-dirs file, or none at all, and the downloads folder expected from it.
struct DownloadsCase {
    std::optional<std::string> user_dirs; // the file's text; none: no file
    std::optional<std::string> expected;  // "~" stands for the temporary home
};

class DownloadsFolder : public ::testing::TestWithParam<DownloadsCase> {};

TEST_P(DownloadsFolder, ReadsTheUserDirsEntry) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    // Unset, so the user-dirs file is looked for under HOME/.config, where the test writes it.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    if (GetParam().user_dirs) {
        std::filesystem::create_directories(dir.path() / ".config");
        write_file(dir.path() / ".config" / "user-dirs.dirs", *GetParam().user_dirs);
    }
    std::optional<std::filesystem::path> expected;
    if (const auto& e = GetParam().expected) {
        // A leading "~" in the expectation becomes the temporary home: "~/Downloads" turns into
        // <home>/Downloads, and "~" alone into the home itself.
        expected = e->starts_with("~") ? dir.path().string() + e->substr(1) : *e;
    }
    EXPECT_EQ(downloads_folder(), expected);
}

// Only a double-quoted value counts, and it must be absolute or start with "$HOME/". Leading
// spaces and \" escapes are accepted, and the last of repeated entries wins. "$HOMEWORK",
// unquoted, unterminated and relative values give nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, DownloadsFolder,
    ::testing::Values(
        DownloadsCase{std::nullopt, std::nullopt}, DownloadsCase{"", std::nullopt},
        DownloadsCase{"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        DownloadsCase{"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "~/Downloads"},
        DownloadsCase{"  XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
        DownloadsCase{"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "~"},
        DownloadsCase{"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", "~/My \"Files\""},
        DownloadsCase{"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
        DownloadsCase{"XDG_DOWNLOAD_DIR=\"$HOMEWORK\"\n", std::nullopt},
        DownloadsCase{"XDG_DOWNLOAD_DIR=$HOME/Unquoted\n", std::nullopt},
        DownloadsCase{"XDG_DOWNLOAD_DIR=\"$HOME/Unterminated\n", std::nullopt},
        DownloadsCase{"XDG_DOWNLOAD_DIR=\"$HOME/A\"\nXDG_DOWNLOAD_DIR=\"$HOME/B\"\n", "~/B"}));

// With XDG_CONFIG_HOME set, the file is read from there, while $HOME in it still expands to HOME
// and not to the config folder.
TEST(DownloadsFolder, ReadsTheFileUnderXdgConfigHome) {
    TempDir dir;
    ScopedEnv home("HOME", (dir.path() / "home").string());
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    std::filesystem::create_directories(dir.path() / "config");
    write_file(dir.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
    EXPECT_EQ(downloads_folder(), dir.path() / "home" / "Dl");
}

TEST(HostName, IsTheKernelsNodeName) {
    std::array<char, 256> name{};
    // The expectation comes from a gethostname call made the same way as in host_name.
    ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
    EXPECT_EQ(host_name(), std::string(name.data()));
    EXPECT_FALSE(host_name().empty());
}

} // namespace
} // namespace platform::system
