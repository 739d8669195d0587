/*
 * Checks the install script's compiled-in text against its source file and the build's values. It
 * also runs the script through the fixture to check installing, relinking, the PATH hint, the
 * hand-off to the client's up command and the macOS signature check. The text tests compare
 * strings directly. The run tests publish a release, adjust the environment or tools, run the
 * script, and inspect its output, the installed files, the client link and the server's request
 * log.
 */
#include "install_script_harness.hpp"

#include "releases.hpp"

#include <lanternfield/build_config.hpp>

#include <gmock/gmock.h>

namespace install_test {
namespace {

using platform::client::read_file;
using testing::HasSubstr;
using testing::Not;

// The line each successful run without arguments ends with; cloud is the value the fixture passes
// to script_text.
const std::string closing_line =
    "lanternfield 0.5.0 is installed. To add this computer: lanternfield up --cloud " +
    std::string(cloud) + " --code <code>\n";
const std::string path_hint =
    "Add ~/.local/bin to your PATH to run lanternfield and r52 by name.\n";

// Every error from the script starts with "lanternfield install: " and ends with one newline.
std::string failure(const std::string& message) {
    return "lanternfield install: " + message + "\n";
}

// Replaces only the first occurrence. When from is absent, it records a test failure and returns
// the text unchanged.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Advancing by one counts overlapping matches: count("aaa", "aa") is 2.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The compiled-in text

TEST(InstallScriptText, IsTheSourceFileWithThisBuildsServerAndTeam) {
    std::string source = read_file(INSTALL_SCRIPT_SOURCE);
    // An empty source would make each replacement below fail, so stopping here reports the cause
    // directly.
    ASSERT_FALSE(source.empty());
    source = replace(source, "@LANTERNFIELD_DOWNLOADS_ORIGIN@",
                     std::string(lanternfield::build_config::downloads_origin));
    source = replace(source, "@LANTERNFIELD_TEAM@", std::string(lanternfield::build_config::team));
    // Each placeholder is replaced once, so a second occurrence in the source would remain and
    // this comparison would fail.
    EXPECT_EQ(lanternfield_gui::INSTALL_SCRIPT, source);
}

TEST(InstallScriptText, SetsItsValuesRightAfterSetEu) {
    // The block that must follow set -eu exactly: cloud with its placeholder, then downloads and
    // team as the build set them. run_script looks for the downloads line right after a newline.
    std::string expected = "\nset -eu\ncloud='__CLOUD__'\ndownloads='" +
                           std::string(lanternfield::build_config::downloads_origin) +
                           "/lanternfield'\n# This team signs the releases for macOS.\nteam='" +
                           std::string(lanternfield::build_config::team) + "'\n";
    EXPECT_TRUE(lanternfield_gui::INSTALL_SCRIPT.starts_with("#!/bin/sh\n"));
    EXPECT_THAT(std::string(lanternfield_gui::INSTALL_SCRIPT), HasSubstr(expected));
    // Exactly two placeholders: the cloud value and the usage comment checked next.
    EXPECT_EQ(count(std::string(lanternfield_gui::INSTALL_SCRIPT), "__CLOUD__"), 2u);
    EXPECT_THAT(std::string(lanternfield_gui::INSTALL_SCRIPT),
                HasSubstr("\n#   curl -fsSL __CLOUD__/install.sh | sh -s -- --code "));
}

TEST(InstallScriptText, ScriptTextReplacesEveryCloudPlaceholder) {
    std::string text = lanternfield_gui::script_text("https://c.example:8443");
    EXPECT_EQ(count(text, "__CLOUD__"), 0u);
    EXPECT_THAT(text, HasSubstr("curl -fsSL https://c.example:8443/install.sh | sh -s -- --code"));
    EXPECT_THAT(text, HasSubstr("\ncloud='https://c.example:8443'\n"));
    EXPECT_EQ(text.size(), lanternfield_gui::INSTALL_SCRIPT.size() + 2 * (22 - 9));
}

// Installing and relinking

TEST_F(InstallScriptTest, InstallsTheCatalogsReleaseAndLinksIt) {
    publish("0.5.0");
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "Installing lanternfield 0.5.0...\n" + closing_line);
    // canonical follows the link, so this checks where the link points, not just that it exists.
    EXPECT_EQ(fs::canonical(client_link()), version_folder("0.5.0") / "lanternfield");
    EXPECT_TRUE(fs::is_symlink(home_ / ".local/bin/r52"));
    // Exactly two requests, catalog then archive, in that order.
    EXPECT_EQ(server_.requests(),
              (std::vector<std::string>{"/lanternfield/channels/stable.json",
                                        "/lanternfield/releases/0.5.0/" + std::string(linux_zip)}));
    // TMPDIR is empty again, so the work folder was removed after a successful run.
    EXPECT_FALSE(work_folders_left());
}

TEST_F(InstallScriptTest, FollowsRedirectsThatStayOnHttps) {
    const std::string archive = "/releases/0.5.0/" + std::string(linux_zip);
    // Moves the catalog's archive URL under /moved. Both /moved paths then redirect back to the
    // real files on the same HTTPS origin.
    publish("0.5.0", [&](std::string c) {
        return replace(c, server_.origin() + "/lanternfield" + archive,
                       server_.origin() + "/moved" + archive);
    });
    server_.redirect("/moved" + archive, archive_url("0.5.0"));
    server_.redirect("/moved/channels/stable.json", downloads() + "/channels/stable.json");
    downloads_ = server_.origin() + "/moved";
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(fs::canonical(client_link()), version_folder("0.5.0") / "lanternfield");
    // Four requests: the catalog and the archive are each requested once at /moved and once at the
    // redirect target.
    EXPECT_EQ(server_.requests().size(), 4u);
}

// The app finds the client under ~/.local/share when XDG_DATA_HOME is not an absolute path, so
// the script and the client must install it there too.
TEST_F(InstallScriptTest, ARelativeDataHomeCountsAsUnset) {
    // Changes the working folder for this scope and restores it in the destructor, so later tests
    // start in their usual folder.
    struct InFolder {
        fs::path before = fs::current_path();
        explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
        ~InFolder() { fs::current_path(before); }
    } in_scratch(scratch_.path());
    // Seen from the scratch folder, this names the fixture's data_. A script that honoured it
    // would install under root(), and the last check shows it did not.
    data_home_ = "data"; // the fixture's data folder, seen from here
    publish("0.5.0");
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const fs::path client = home_ / ".local/share/lanternfield/versions/0.5.0/lanternfield";
    EXPECT_TRUE(fs::is_regular_file(client));
    EXPECT_EQ(fs::canonical(client_link()), client);
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(InstallScriptTest, SecondRunDownloadsNothingAndOnlyRelinks) {
    publish("0.5.0");
    ASSERT_EQ(run_script().exit_code, 0);
    // Only the link is removed; the version folder stays, so the second run finds the client
    // installed.
    fs::remove(client_link());
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // No Installing line: the installed version is reused and only the link is made again.
    EXPECT_EQ(run.out, closing_line);
    EXPECT_EQ(fs::canonical(client_link()), version_folder("0.5.0") / "lanternfield");
    // Three requests: catalog and archive from the first run, then only the catalog.
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_EQ(server_.requests().back(), "/lanternfield/channels/stable.json");
    EXPECT_FALSE(work_folders_left());
}

TEST_F(InstallScriptTest, ClientFileThatIsNotExecutableIsDownloadedAgain) {
    publish("0.5.0");
    platform::client::write_file(version_folder("0.5.0") / "lanternfield", "not a program\n");
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Installing lanternfield 0.5.0...\n"));
    EXPECT_EQ(read_file(version_folder("0.5.0") / "lanternfield"), read_file(STAND_IN_CLIENT));
    // Two requests, the catalog and the archive, both from this single run.
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(InstallScriptTest, InstallsTheCatalogsVersionEvenWhenItIsOlder) {
    publish("0.6.0");
    ASSERT_EQ(run_script().exit_code, 0);
    // The catalog now names an older version, and the link must move to it: the catalog's version
    // wins over the newer one already installed.
    publish("0.5.0");
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(fs::canonical(client_link()), version_folder("0.5.0") / "lanternfield");
}

TEST_F(InstallScriptTest, FallsBackToShasumWithoutSha256sum) {
    publish("0.5.0");
    // With sha256sum removed, only shasum is left to compute the digest, and the checksum must
    // still pass.
    use_tools(tools_except({"sha256sum"}));
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::exists(version_folder("0.5.0") / "lanternfield"));
}

TEST_F(InstallScriptTest, SkipsTheSignatureTestOnLinux) {
    publish("0.5.0");
    // uname is real here, so the script sees Linux. A codesign that always fails would have
    // stopped the install if the script had called it.
    use_tools(tools_except({}), {{"codesign", "exit 1\n"}});
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

// The PATH hint

struct PathCase {
    const char* name;
    // Builds the PATH value from the fixture's home folder, whose location changes from run to
    // run.
    std::string (*path)(const fs::path& home);
    // Whether the PATH hint is expected on standard output.
    bool hint;
};

void PrintTo(const PathCase& c, std::ostream* out) {
    *out << c.name;
}

class PathHint : public InstallScriptTest, public testing::WithParamInterface<PathCase> {};

TEST_P(PathHint, IsPrintedUnlessPathHoldsTheBinFolderExactly) {
    publish("0.5.0");
    // The row's PATH still includes /usr/bin and /bin, so the real tools stay reachable.
    path_ = GetParam().path(home_);
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (GetParam().hint) {
        EXPECT_THAT(run.out, HasSubstr(path_hint));
    } else {
        // Not even the word PATH may appear when no hint is due.
        EXPECT_THAT(run.out, Not(HasSubstr("PATH")));
    }
}

// TrailingSlash expects the hint, because ~/.local/bin/ is not counted as the same entry as
// ~/.local/bin.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathHint,
    testing::Values(
        PathCase{"Present",
                 [](const fs::path& h) { return "/usr/bin:" + h.string() + "/.local/bin:/bin"; },
                 false},
        PathCase{"Last",
                 [](const fs::path& h) { return "/usr/bin:/bin:" + h.string() + "/.local/bin"; },
                 false},
        PathCase{"Absent", [](const fs::path&) { return std::string("/usr/bin:/bin"); }, true},
        PathCase{"TrailingSlash",
                 [](const fs::path& h) { return h.string() + "/.local/bin/:/usr/bin:/bin"; },
                 true}),
    [](const testing::TestParamInfo<PathCase>& param) { return std::string(param.param.name); });

// With arguments: the client's up

TEST_F(InstallScriptTest, WithArgumentsReplacesItselfWithUpAfterRemovingTheWorkFolder) {
    publish("0.5.0");
    // With arguments, the script runs from standard input, as when piped from curl, and passes the
    // arguments on to the client's up.
    RunResult run = run_script({"--code", "ABCDE-FGHIJ"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Signing in to " + std::string(cloud) + "…\n"));
    EXPECT_THAT(run.out, HasSubstr("Signed in with the code ABCDE-FGHIJ.\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("is installed. To add this computer")));
    EXPECT_THAT(read_file(root() / "state.json"),
                HasSubstr("\"cloud\": \"" + std::string(cloud) + "\""));
    // Once up replaces the shell no exit trap runs, so only the script's own rm removed it.
    EXPECT_FALSE(work_folders_left());
}

TEST_F(InstallScriptTest, WithArgumentsEndsWithTheStatusOfUp) {
    publish("0.5.0");
    write_state(R"({"outcomes": {"up": {"exit": 7, "stderr": "the code has expired"}}})");
    RunResult run = run_script({"--code", "ABCDE-FGHIJ"});
    // The run's status is up's own, and the script adds nothing of its own to standard error.
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_EQ(run.err, "the code has expired\n");
}

TEST_F(InstallScriptTest, UpGetsTheCloudAndTheArgumentsAndFindsNoWorkFolder) {
    // A release whose client, once installed, reports what `up` was given and what is left in
    // the temporary folder at that moment.
    const std::string client = "#!/bin/sh\n"
                               "case \"$1\" in\n"
                               "install)\n"
                               "    folder=\"$XDG_DATA_HOME/lanternfield/versions/0.5.0\"\n"
                               "    mkdir -p \"$folder\" && cp \"$0\" \"$folder/lanternfield\"\n"
                               "    echo \"$folder/lanternfield\" ;;\n"
                               "up)\n"
                               "    printf '%s\\n' \"$@\"\n"
                               "    ls -A \"$TMPDIR\"\n"
                               "    exit 5 ;;\n"
                               "esac\n";
    // publish_archive makes the catalog match this hand-made zip, whose only member is the client
    // script above.
    publish_archive("0.5.0", platform::client::zip_archive({{"lanternfield", client}}));
    RunResult run = run_script({"--code", "ABCDE-FGHIJ", "two words"});
    // Status 5 comes from the fake up and is passed straight through.
    EXPECT_EQ(run.exit_code, 5) << run.err;
    // up receives --cloud and the cloud first, then the script's arguments unchanged, with "two
    // words" kept as one. Nothing follows them, so ls -A found TMPDIR empty.
    EXPECT_EQ(run.out, "Installing lanternfield 0.5.0...\nup\n--cloud\n" + std::string(cloud) +
                           "\n--code\nABCDE-FGHIJ\ntwo words\n");
}

// The macOS path, with fake uname and codesign

TEST_F(InstallScriptTest, OnMacChecksTheSignatureAgainstTheTeam) {
    // Only the Apple asset is published; on Linux this catalog would have no build for the target.
    publish("0.5.0", nullptr, {mac_zip});
    fs::path log = scratch_.path() / "codesign.log";
    // The fake uname reports Darwin arm64. The fake codesign writes its arguments one per line to
    // log and exits 0.
    use_tools(tools_except({"uname"}),
              {{"uname", "case \"$1\" in -s) echo Darwin ;; -m) echo arm64 ;; esac\n"},
               {"codesign", "printf '%s\\n' \"$@\" >'" + log.string() + "'\n"}});
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string args = read_file(log);
    // The requirement passed to codesign: Apple's anchor and a leaf certificate whose OU is the
    // build's team.
    std::string requirement = "-R=anchor apple generic and certificate leaf[subject.OU] = \"" +
                              std::string(lanternfield::build_config::team) + "\"\n";
    // The client is verified inside the work folder under TMPDIR, before it is installed.
    EXPECT_TRUE(args.starts_with("--verify\n--strict\n" + requirement + tmp_.string() + "/"))
        << args;
    EXPECT_TRUE(args.ends_with("/lanternfield\n")) << args;
}

TEST_F(InstallScriptTest, OnMacRefusesAClientOfAnotherTeam) {
    publish("0.5.0", nullptr, {mac_zip});
    // codesign fails with its own message and status 3. The script prints that message, then its
    // own line, and exits 1.
    use_tools(tools_except({"uname"}),
              {{"uname", "case \"$1\" in -s) echo Darwin ;; -m) echo arm64 ;; esac\n"},
               {"codesign", "echo 'test-requirement: failed' >&2; exit 3\n"}});
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "test-requirement: failed\n" +
                           failure("lanternfield is not signed by lanternfield's developer"));
    // Nothing is written under the data folder, not even data_ itself.
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_FALSE(work_folders_left());
}

} // namespace
} // namespace install_test
