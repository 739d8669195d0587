// The stand-in client's command lines, run as a program in a temporary HOME.
#include "process.hpp"
#include "release.hpp"
#include "release_server.hpp"
#include "releases.hpp"
#include "scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::client::read_file;
using platform::client::RunResult;
using platform::client::write_file;
using testing::HasSubstr;
using testing::MatchesRegex;

// The archive file name that publish stores under each release folder and lists in the catalog, so
// it is also the last part of every download URL.
const char* const zip_name = "lanternfield-x86_64-unknown-linux-gnu.zip";

// Each test gets a fresh scratch folder holding a home folder, an XDG data folder with the
// client's root under it, a tmp folder and a release server; the members are public so tests read
// the paths directly.
class StandInClient : public testing::Test {
  public:
    // Members are built in declaration order, and scratch_ is declared first, so its path exists
    // when home_, root_ and server_ are made from it; moving that field down would break this.
    StandInClient()
        : home_(scratch_.path() / "home"), root_(scratch_.path() / "data/lanternfield"),
          server_(scratch_.path()) {
        // Made before any run because HOME and TMPDIR point at them; the data root is not made
        // here, so a test can see whether the client created it.
        fs::create_directories(home_);
        fs::create_directories(scratch_.path() / "tmp");
    }

    // Runs program (the built client unless told) with args.
    RunResult run(std::vector<std::string> args, const std::string& program = STAND_IN_CLIENT) {
        platform::client::RunOptions options;
        options.argv = {program};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        // A complete environment instead of the parent's: HOME and XDG_DATA_HOME keep the link and
        // data inside the scratch folder, TMPDIR lets tests check that nothing is left in tmp, and
        // CURL_CA_BUNDLE makes HTTPS to the release server verify against its CA file.
        options.env = std::vector<std::string>{
            "HOME=" + home_.string(),
            "XDG_DATA_HOME=" + (scratch_.path() / "data").string(),
            "PATH=/usr/bin:/bin",
            "TMPDIR=" + (scratch_.path() / "tmp").string(),
            "CURL_CA_BUNDLE=" + server_.ca_file().string(),
        };
        auto result = platform::client::run(options);
        // A program that cannot be started fails the test, but a default RunResult is still
        // returned so the caller's own checks go on and fail on it.
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(RunResult{});
    }

    // Writes a release archive of version into the scratch folder and gives its path.
    fs::path archive(const std::string& version) {
        // The version is in the name, so two archives in one test do not overwrite each other.
        fs::path path = scratch_.path() / ("release-" + version + ".zip");
        write_file(path, platform::client::release_archive(STAND_IN_CLIENT, version));
        return path;
    }

    // Installs version and gives the installed client's path.
    fs::path install(const std::string& version) {
        // A failed install is recorded, but the expected path is still returned so that later
        // steps fail on it too.
        RunResult result = run({"install", archive(version).string()});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The path is built here instead of read from the output; the test of install itself
        // checks that the output names it.
        return root_ / "versions" / version / "lanternfield";
    }

    // Publishes version as the catalog's release; checksum overrides the archive's digest.
    void publish(const std::string& version, std::string checksum = "") {
        // The same bytes are uploaded and hashed, so the default checksum matches what the client
        // downloads.
        std::string bytes = platform::client::release_archive(STAND_IN_CLIENT, version);
        std::string path = "/lanternfield/releases/" + version + "/" + zip_name;
        server_.put(path, bytes);
        // An empty checksum means the real digest; a digest of other bytes makes the catalog
        // disagree with the download.
        if (checksum.empty()) {
            checksum = platform::client::sha256_hex(bytes);
        }
        // Each call replaces the stable catalog, so the version published last is the latest. Its
        // one entry gives the archive name, size, checksum and full URL on the server's origin.
        server_.put("/lanternfield/channels/stable.json",
                    platform::client::catalog_text(
                        version, {{zip_name, bytes.size(), checksum, server_.origin() + path}}));
    }

    // Unless the test gives its own, downloads is set to the release server's base, so update
    // reaches it; the whole file is replaced each time.
    void write_state(json state) {
        if (!state.contains("downloads")) {
            state["downloads"] = server_.origin() + "/lanternfield";
        }
        write_file(root_ / "state.json", state.dump());
    }

    // json::parse throws when the file's text is not JSON.
    json state() const { return json::parse(read_file(root_ / "state.json")); }
    fs::path link() const { return home_ / ".local/bin/lanternfield"; }

    platform::client::Scratch scratch_;
    fs::path home_;
    fs::path root_;
    platform::client::ReleaseServer server_;
};

TEST_F(StandInClient, InstallsAnArchiveIntoItsVersionFolderAndLinksIt) {
    RunResult result = run({"install", archive("0.5.0").string()});
    fs::path folder = root_ / "versions/0.5.0";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, (folder / "lanternfield").string() + "\n");
    EXPECT_EQ(read_file(folder / "lanternfield"), read_file(STAND_IN_CLIENT));
    EXPECT_TRUE(fs::is_directory(folder / "Lanternfield.app"));
    EXPECT_EQ(fs::read_symlink(link()), folder / "lanternfield");
    // A second link, r52, points at the same installed client.
    EXPECT_EQ(fs::read_symlink(home_ / ".local/bin/r52"), folder / "lanternfield");
}

TEST_F(StandInClient, InstallsTheAppExecutableThatTheReleaseCarries) {
    const fs::path path = scratch_.path() / "release-with-app.zip";
    // The third argument supplies the app executable; install must keep its bytes and make it
    // executable by the owner.
    write_file(path, platform::client::release_archive(STAND_IN_CLIENT, "0.5.0",
                                                       std::string("#!/bin/sh\nexit 0\n")));
    RunResult result = run({"install", path.string()});
    const fs::path app = root_ / "versions/0.5.0/Lanternfield.app/lanternfield-gui";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(app), "#!/bin/sh\nexit 0\n");
    EXPECT_NE(fs::status(app).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(StandInClient, InstallAloneLinksTheRunningReleaseAgain) {
    fs::path older = install("0.5.0");
    install("0.6.0");
    // The older client, run with install alone, links itself again even though 0.6.0 was installed
    // after it, and prints nothing.
    RunResult result = run({"install"}, older.string());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(fs::read_symlink(link()), older);
}

TEST_F(StandInClient, RefusesToLinkAClientOutsideTheVersionsFolder) {
    // The client run from its build folder is not under versions, so install alone exits 1 and
    // makes no link.
    RunResult result = run({"install"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, HasSubstr("not an installed release"));
    EXPECT_FALSE(fs::exists(link()));
}

TEST_F(StandInClient, RefusesAnArchiveWithoutAUsableVersion) {
    // A version with a path separator, no version and text that is not JSON all give the same
    // error; bad.zip is rewritten on each pass, and no versions folder may appear.
    for (const char* manifest : {"{\"version\": \"../x\"}", "{}", "not json"}) {
        fs::path path = scratch_.path() / "bad.zip";
        write_file(path, platform::client::zip_archive(
                             {{"lanternfield", "x"}, {"release.json", manifest}}));
        RunResult result = run({"install", path.string()});
        EXPECT_EQ(result.exit_code, 1) << manifest;
        EXPECT_EQ(result.err, "lanternfield: the release archive names no version\n");
    }
    EXPECT_FALSE(fs::exists(root_ / "versions"));
}

TEST_F(StandInClient, StatusBeforeAndAfterUp) {
    fs::path client = install("0.5.0");
    RunResult before = run({"status", "--json"}, client.string());
    EXPECT_EQ(before.exit_code, 0);
    json document = json::parse(before.out);
    EXPECT_EQ(document["signed_in"], false);
    EXPECT_EQ(document["connected"], false);
    EXPECT_FALSE(document.contains("cloud"));
    // Even before up, status reports a name.
    EXPECT_TRUE(document["name"].is_string());

    ASSERT_EQ(
        run({"up", "--cloud", "https://cloud.test.example", "--json"}, client.string()).exit_code,
        0);
    json after = json::parse(run({"status", "--json"}, client.string()).out);
    EXPECT_EQ(after["signed_in"], true);
    EXPECT_EQ(after["connected"], true);
    EXPECT_EQ(after["starting"], false);
    EXPECT_EQ(after["cloud"], "https://cloud.test.example");
    // After up, status lists screen_recording and accessibility as needed, in that order.
    EXPECT_EQ(after["needed"], json({"screen_recording", "accessibility"}));
}

TEST_F(StandInClient, UpPrintsOneJsonValuePerLineWithAnHttpsHandOff) {
    RunResult result = run({"up", "--cloud", "https://cloud.test.example", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<json> lines;
    std::istringstream out(result.out);
    // Every line must parse on its own, so the output is one JSON value per line: a message, the
    // hand-off, the permissions and the final message.
    for (std::string line; std::getline(out, line);) {
        lines.push_back(json::parse(line));
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0]["message"].is_string());
    std::string code = lines[1]["handoff"]["code"];
    // Five capital letters, a dash and five more, e.g. ABCDE-FGHIJ, passed whole as the code query
    // parameter.
    EXPECT_THAT(code, MatchesRegex("[A-Z]{5}-[A-Z]{5}"));
    EXPECT_EQ(lines[1]["handoff"]["url"], "https://cloud.test.example/connect?code=" + code);
    EXPECT_EQ(lines[2]["permissions"]["missing"], json::array());
    EXPECT_EQ(lines[3]["message"], "This computer is connected.");
    EXPECT_EQ(state()["cloud"], "https://cloud.test.example");
}

TEST_F(StandInClient, UpWithACodeNeedsNoHandOff) {
    RunResult result =
        run({"up", "--cloud", "https://c.example", "--code", "ABCDE-FGHIJ", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The given code is echoed, and no hand-off value is printed.
    EXPECT_THAT(result.out, HasSubstr("ABCDE-FGHIJ"));
    EXPECT_THAT(result.out, testing::Not(HasSubstr("handoff")));
}

TEST_F(StandInClient, UpdateCheckComparesWithTheCatalog) {
    fs::path client = install("0.5.0");
    // An empty state only serves to set downloads to the server.
    write_state({});
    struct Case {
        const char* latest;
        bool update;
    };
    for (Case c : {Case{"0.6.0", true}, Case{"0.5.0", false}, Case{"0.4.10", false},
                   Case{"0.5.0.1", true}}) {
        publish(c.latest);
        RunResult result = run({"update", "--check", "--json"}, client.string());
        EXPECT_EQ(result.exit_code, 0) << result.err;
        json document = json::parse(result.out);
        EXPECT_EQ(document["update"], c.update) << c.latest;
        EXPECT_EQ(document["latest"], c.latest);
    }
}

TEST_F(StandInClient, UpdateInstallsTheNewerReleaseAndLinksIt) {
    fs::path client = install("0.5.0");
    write_state({});
    publish("0.6.0");
    RunResult result = run({"update", "--json"}, client.string());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(fs::read_symlink(link()), root_ / "versions/0.6.0/lanternfield");
    // The download goes through TMPDIR and must not stay there.
    EXPECT_TRUE(fs::is_empty(scratch_.path() / "tmp"));
}

TEST_F(StandInClient, UpdateRefusesADownloadWithAnotherChecksum) {
    fs::path client = install("0.5.0");
    write_state({});
    // The catalog names the digest of other bytes, so the download cannot match it.
    publish("0.6.0", platform::client::sha256_hex("something else"));
    RunResult result = run({"update", "--json"}, client.string());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "lanternfield: the download does not match the catalog's checksum\n");
    EXPECT_FALSE(fs::exists(root_ / "versions/0.6.0"));
    EXPECT_EQ(fs::read_symlink(link()), client);
    EXPECT_TRUE(fs::is_empty(scratch_.path() / "tmp"));
}

TEST_F(StandInClient, UpdateWithoutACatalogFailsWithALastLineThatSaysWhy) {
    fs::path client = install("0.5.0");
    write_state({});
    RunResult result = run({"update", "--check", "--json"}, client.string());
    EXPECT_EQ(result.exit_code, 1);
    // Only the last line is checked, so the client may print more before it.
    EXPECT_THAT(result.err, testing::EndsWith("lanternfield: cannot read " + server_.origin() +
                                              "/lanternfield/channels/stable.json\n"));
}

// Scripted outcomes: each command ends with the scripted status and line, doing nothing else.
TEST_F(StandInClient, PlaysTheScriptedOutcomeOfEachCommand) {
    fs::path client = install("0.5.0");
    struct Case {
        const char* outcome;
        std::vector<std::string> args;
    };
    // Each scripted outcome key maps to the command line that plays it; check is update --check.
    const Case cases[] = {
        {"status", {"status", "--json"}},
        {"up", {"up", "--cloud", "https://c.example", "--json"}},
        {"check", {"update", "--check", "--json"}},
        {"update", {"update", "--json"}},
        {"install", {"install"}},
    };
    for (const Case& c : cases) {
        // The state file is rewritten on each pass with only that outcome and downloads.
        write_state(
            {{"outcomes",
              {{c.outcome, {{"exit", 3}, {"stderr", "scripted " + std::string(c.outcome)}}}}}});
        RunResult result = run(c.args, client.string());
        EXPECT_EQ(result.exit_code, 3) << c.outcome;
        EXPECT_EQ(result.err, "scripted " + std::string(c.outcome) + "\n");
        EXPECT_EQ(result.out, "") << c.outcome;
    }
    // Since each command stopped at its outcome, up never recorded a sign-in.
    EXPECT_FALSE(state().contains("signed_in"));
}

TEST_F(StandInClient, ScriptedDelayHoldsTheCommandBackAndAnErrorLineAloneStillSucceeds) {
    write_state({{"outcomes", {{"status", {{"delay", 0.3}, {"stderr", "slow disk"}}}}}});
    auto start = std::chrono::steady_clock::now();
    RunResult result = run({"status", "--json"});
    // Only a lower bound: the run must take at least the 0.3 s delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // A stderr line with no exit lets the command go on and succeed, so standard output still
    // holds the status object.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "slow disk\n");
    EXPECT_TRUE(json::parse(result.out).is_object());
}

TEST_F(StandInClient, AnswersAnUnknownCommandLineWithUsage) {
    // No arguments, status or up alone, an unknown update flag and an unknown command each give
    // usage and exit 2.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"status"}, {"up"}, {"update", "--now"}, {"fly"}}) {
        RunResult result = run(args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_THAT(result.err, HasSubstr("usage: lanternfield"));
    }
}

} // namespace
