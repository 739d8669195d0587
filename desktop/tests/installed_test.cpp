/*
 * Tests the lookup of the installed client: `installed()` and `executable()` are expected to
 * report a version only when the client link in the temporary home's bin folder resolves to a file
 * lying directly inside one folder of the versions folder. A parameterized suite builds one layout
 * per case through `Layout` and compares both results against canonical paths. Separate tests
 * check that `XDG_DATA_HOME` moves the data folder and that each call reads the link anew. `parse`
 * and `newer` are checked for splitting a version text into numbers and comparing it with the
 * app's version.
 */
#include "installed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fixture.hpp"
#include "layout.hpp"

namespace lanternfield_gui {
namespace {

namespace fs = std::filesystem;
using platform::runtime::testing::ScopedEnv;
using testing::Layout;

// One layout and its expected outcome; `arrange` makes files and links under a fresh `Layout`
// before any lookup runs.
struct InstalledCase {
    const char* name;
    std::function<void(Layout&)> arrange;
    std::optional<std::string> version; // the installed version; none: nothing installed
    std::optional<std::string> client;  // executable(), relative to the versions folder
};

class InstalledClient : public ::testing::TestWithParam<InstalledCase> {};

// Each case gets its own `Layout`, which points HOME at a temporary folder and unsets
// `XDG_DATA_HOME`, so the lookup sees only what `arrange` made.
TEST_P(InstalledClient, IsFoundOnlyDirectlyInsideAVersionFolder) {
    Layout layout;
    GetParam().arrange(layout);
    const auto found = installed();
    const auto client = executable();
    if (!GetParam().version) {
        EXPECT_EQ(found, std::nullopt);
        EXPECT_EQ(client, std::nullopt);
        return;
    }
    // Expected paths are canonical because the results are resolved paths: with
    // VersionsFolderIsALinkTarget the folder expected is `<root>/real-versions/0.5.0`, not the
    // path through the link.
    const fs::path versions = fs::canonical(layout.versions);
    const Installed expected{versions / *GetParam().version, *GetParam().version};
    EXPECT_EQ(found, expected);
    // A version found does not imply a client: ClientIsAFolder and ClientMissing expect a version
    // but no executable.
    if (GetParam().client) {
        EXPECT_EQ(client, versions / *GetParam().client);
    } else {
        EXPECT_EQ(client, std::nullopt);
    }
}

const std::vector<InstalledCase> installed_cases = {
    {"NoLink", [](Layout& l) { l.file(l.versions / "0.5.0" / "lanternfield"); }, {}, {}},
    {"DanglingLink", [](Layout& l) { l.link(l.versions / "0.5.0" / "lanternfield"); }, {}, {}},
    {"RegularFileAtTheLink", [](Layout& l) { l.file(l.bin / "lanternfield"); }, {}, {}},
    {"DirectLink", [](Layout& l) { l.link(l.file(l.versions / "0.5.0" / "lanternfield")); },
     "0.5.0", "0.5.0/lanternfield"},
    {"RelativeLink",
     [](Layout& l) {
         l.file(l.versions / "0.5.0" / "lanternfield");
         // The target is relative to the bin folder: `<home>/.local/bin/..` is `<home>/.local`,
         // then `share/lanternfield/versions/./0.5.0/lanternfield`; the `.` segment must not count
         // as a folder level.
         l.link("../share/lanternfield/versions/./0.5.0/lanternfield");
     },
     "0.5.0", "0.5.0/lanternfield"},
    {"ChainOfLinks",
     [](Layout& l) {
         const fs::path client = l.file(l.versions / "0.5.0" / "lanternfield");
         // The chain is link → first → second → client, so the lookup has to follow every link to
         // its end, not one step.
         fs::create_symlink(client, l.root.path() / "second");
         fs::create_symlink(l.root.path() / "second", l.root.path() / "first");
         l.link(l.root.path() / "first");
     },
     "0.5.0", "0.5.0/lanternfield"},
    {"OneLevelTooHigh", [](Layout& l) { l.link(l.file(l.versions / "lanternfield")); }, {}, {}},
    {"OneLevelTooDeep",
     [](Layout& l) {
         l.file(l.versions / "0.5.0" / "lanternfield");
         // The link reaches `0.5.0/bin/lanternfield`, two levels down; a client beside it at
         // `0.5.0/lanternfield` does not make it count.
         l.link(l.file(l.versions / "0.5.0" / "bin" / "lanternfield"));
     },
     {},
     {}},
    {"VersionsFolderMissing",
     [](Layout& l) {
         // The file sits under `lanternfield/other` rather than `lanternfield/versions`.
         l.link(l.file(l.data / "lanternfield" / "other" / "0.5.0" / "lanternfield"));
     },
     {},
     {}},
    {"VersionsFolderIsALinkTarget",
     [](Layout& l) {
         // The link leads to the real folder, the versions path goes through a link.
         const fs::path real = l.root.path() / "real-versions";
         l.link(l.file(real / "0.5.0" / "lanternfield"));
         // The versions path becomes a directory link to `real`, so the link's target and the
         // versions folder match only once both are resolved.
         fs::create_directories(l.versions.parent_path());
         fs::create_directory_symlink(real, l.versions);
     },
     "0.5.0", "0.5.0/lanternfield"},
    {"ProductFolderReachedThroughALink",
     [](Layout& l) {
         const fs::path real = l.root.path() / "real-product";
         l.file(real / "versions" / "0.5.0" / "lanternfield");
         fs::create_directories(l.data);
         // Here the product folder is the link, and the client link's target passes through it
         // textually.
         fs::create_directory_symlink(real, l.data / "lanternfield");
         l.link(l.versions / "0.5.0" / "lanternfield");
     },
     "0.5.0", "0.5.0/lanternfield"},
    {"AnotherFileOfTheVersionFolder",
     [](Layout& l) {
         l.file(l.versions / "0.5.0" / "lanternfield");
         // The link names another file of the version folder; the version is still taken from the
         // folder, and the client is still `lanternfield` beside it.
         l.link(l.file(l.versions / "0.5.0" / "other"));
     },
     "0.5.0", "0.5.0/lanternfield"},
    {"ClientIsAFolder",
     [](Layout& l) {
         // `lanternfield` is a folder here, so the version is found but `executable()` gives none.
         fs::create_directories(l.versions / "0.5.0" / "lanternfield");
         l.link(l.file(l.versions / "0.5.0" / "other"));
     },
     "0.5.0",
     {}},
    {"ClientMissing",
     [](Layout& l) {
         // The link points at a folder with no `lanternfield` inside it.
         fs::create_directories(l.versions / "0.5.0" / "Lanternfield.app");
         l.link(l.versions / "0.5.0" / "Lanternfield.app");
     },
     "0.5.0",
     {}},
    {"ClientIsALinkToAFile",
     [](Layout& l) {
         const fs::path other = l.file(l.versions / "0.5.0" / "other");
         // `lanternfield` is itself a link to `other`; the expected client is the link's own path,
         // not `other`.
         fs::create_symlink(other, l.versions / "0.5.0" / "lanternfield");
         l.link(other);
     },
     "0.5.0", "0.5.0/lanternfield"},
    {"FolderNameNotUtf8",
     [](Layout& l) { l.link(l.file(l.versions / "0.5\xFF" / "lanternfield")); },
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, InstalledClient, ::testing::ValuesIn(installed_cases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(InstalledClient, TakesTheApplicationDataFolderFromXdgDataHome) {
    Layout layout;
    const fs::path data = layout.root.path() / "data";
    // Overrides the unset variable from `Layout` for this test only; HOME still names the layout's
    // home, whose default data folder stays empty.
    ScopedEnv data_env("XDG_DATA_HOME", data.string());
    layout.link(layout.file(data / "lanternfield" / "versions" / "1.2.3" / "lanternfield"));
    const auto found = installed();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, "1.2.3");
    EXPECT_EQ(found->folder, fs::canonical(data / "lanternfield" / "versions" / "1.2.3"));
}

TEST(InstalledClient, SeesAReplacedLinkAtTheNextCall) {
    Layout layout;
    layout.link(layout.file(layout.versions / "0.5.0" / "lanternfield"));
    ASSERT_EQ(installed()->version, "0.5.0");
    // The old link is removed first because `create_symlink` fails when the name already exists.
    fs::remove(layout.bin / "lanternfield");
    layout.link(layout.file(layout.versions / "0.6.0" / "lanternfield"));
    // The second call must see 0.6.0, so nothing from the first lookup may be kept.
    EXPECT_EQ(installed()->version, "0.6.0");
}

struct ParseCase {
    std::string text;
    std::vector<std::uint64_t> numbers;
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

// Each dot-separated piece becomes one number, and a piece that is not entirely a plain decimal
// number becomes 0.
TEST_P(Parse, ReadsEachPieceAsANumberOrZero) {
    EXPECT_EQ(parse(GetParam().text), GetParam().numbers);
}

constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

// "" gives {0} (one empty piece), "1..2" gives {1, 0, 2}, "-1", " 1" and "0x1" give {0}, "007"
// gives {7}, and the maximum of 18446744073709551615 still reads while one more overflows to 0.
INSTANTIATE_TEST_SUITE_P(Texts, Parse,
                         ::testing::Values(ParseCase{"0.4.8", {0, 4, 8}}, ParseCase{"", {0}},
                                           ParseCase{"1..2", {1, 0, 2}},
                                           ParseCase{"1.2.", {1, 2, 0}}, ParseCase{".", {0, 0}},
                                           ParseCase{"+0.4.9", {0, 4, 9}}, ParseCase{"+", {0}},
                                           ParseCase{"-", {0}}, ParseCase{"-1", {0}},
                                           ParseCase{"++1", {0}}, ParseCase{" 1", {0}},
                                           ParseCase{"1 ", {0}}, ParseCase{"0x1", {0}},
                                           ParseCase{"007", {7}}, ParseCase{"\xD9\xA3", {0}},
                                           ParseCase{"18446744073709551615", {max}},
                                           ParseCase{"18446744073709551616", {0}},
                                           ParseCase{"12345678901234567890123", {0}},
                                           ParseCase{"1.0.0-beta", {1, 0, 0}}));

struct NewerCase {
    std::string installed;
    bool newer;
};

class NewerThanTheApp : public ::testing::TestWithParam<NewerCase> {};

// Every case compares against the app's version "0.4.8".
TEST_P(NewerThanTheApp, ComparesNumbersThenLength) {
    EXPECT_EQ(newer(GetParam().installed, "0.4.8"), GetParam().newer);
}

INSTANTIATE_TEST_SUITE_P(Versions, NewerThanTheApp,
                         ::testing::Values(NewerCase{"0.4.9", true}, NewerCase{"0.4.10", true},
                                           NewerCase{"0.5", true}, NewerCase{"0.4.8.1", true},
                                           NewerCase{"0.4.8.0", true}, NewerCase{"+0.4.9", true},
                                           NewerCase{"1.0.0-beta", true}, NewerCase{"0.4.8", false},
                                           NewerCase{"0.4", false}, NewerCase{"0.4.9-rc1", false},
                                           NewerCase{"x1.0.0", false}, NewerCase{"", false},
                                           NewerCase{"0.4.18446744073709551616", false}));

// Equal numbers leave the longer list newer, so "1.2.0" beats "1.2" but never the other way round.
TEST(Newer, IsNeverTrueBothWays) {
    EXPECT_FALSE(newer("1.2", "1.2"));
    EXPECT_TRUE(newer("1.2.0", "1.2"));
    EXPECT_FALSE(newer("1.2", "1.2.0"));
    EXPECT_TRUE(newer("0.4.8", "0.4"));
}

} // namespace
} // namespace lanternfield_gui
