/*
 * Tests the update check, the update and the periodic check task against a client that the fixture
 * installs as a shell script. Each check case prefixes a guard so the script answers only `update
 * --check --json`, then prints a document or fails. The check should yield a version only when
 * "update" is true and "latest" is text. A document that is not a single object, an "update" that
 * is not a boolean, missing output or a failing exit should write one failure record. The later
 * tests serve a real catalog from a loopback release server, and time update_check's first delay
 * and period from the moment a client appears.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "child.hpp"
#include "release.hpp"
#include "release_server.hpp"
#include "releases.hpp"
#include "update.hpp"

namespace lanternfield_gui {
namespace {

using Success = std::expected<void, std::string>;

using testing::AppTest;
using testing::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using CheckTest = AppTest;

// One scripted client output and what the check should make of it: `record` false expects no
// record at all, true expects exactly one failure record carrying `message` and `status`.
struct CheckCase {
    const char* name;
    const char* script;  // the client's `update --check --json`
    const char* version; // what the check yields; nullptr: none
    bool record;
    const char* message = ""; // the record's error message
    // Defaults to 0 because most failing scripts exit normally, for example after printing a
    // document that does not parse.
    json status = 0;          // the record's status; null: none
};

class Checks : public CheckTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Checks, YieldTheLatestVersionOrRecordTheFailure) {
    const CheckCase& c = GetParam();
    // Any other command line makes the script exit 9, which would show up as an unexpected record
    // or status and fail the case.
    install_script_client("0.4.8", std::string("[ \"$*\" = 'update --check --json' ] || exit 9\n") +
                                       c.script);
    const auto version = run(check);
    EXPECT_EQ(version, c.version ? std::optional<std::string>(c.version) : std::nullopt);
    const auto written = records();
    if (!c.record) {
        EXPECT_TRUE(written.empty());
        return;
    }
    // The status is compared as JSON, so a null from a signal differs from any exit code.
    testing::expect_failure_record(
        written, {2, "update", "Update check failed.", c.status, "UpdateCheckError", c.message});
}

// NoUpdate, NoLatest and LatestNotText are well-formed answers that name nothing to install, so
// they yield nothing without a record. UpdateAsText, NotAnObject, NoOutput and TwoDocuments are
// malformed and are recorded with status 0. A non-zero exit wins over a valid document, and the CR
// of "offline\r\n" is not kept in the message. A SIGKILL leaves the status null.
INSTANTIATE_TEST_SUITE_P(
    Documents, Checks,
    ::testing::Values(
        CheckCase{"Newer", R"(echo '{"current": "0.4.8", "latest": "0.5.0", "update": true}')",
                  "0.5.0", false},
        // Whatever the client names is passed on, the app's own version too.
        CheckCase{"OwnVersion", R"(echo '{"latest": "0.4.8", "update": true}')", "0.4.8", false},
        CheckCase{"NoUpdate", R"(echo '{"latest": "0.4.8", "update": false}')", nullptr, false},
        CheckCase{"NoLatest", R"(echo '{"update": true}')", nullptr, false},
        CheckCase{"LatestNotText", R"(echo '{"latest": 5, "update": true}')", nullptr, false},
        CheckCase{"UpdateAsText", R"(echo '{"latest": "0.5.0", "update": "true"}')", nullptr, true},
        CheckCase{"NotAnObject", R"(echo '[true]')", nullptr, true},
        CheckCase{"NoOutput", "echo 'catalog unreachable' >&2", nullptr, true,
                  "catalog unreachable"},
        CheckCase{"TwoDocuments", R"(echo '{"update": false}'; echo '{"update": false}')", nullptr,
                  true},
        CheckCase{"FailureWithAValidDocument",
                  R"(echo '{"latest": "0.5.0", "update": true}'; printf 'offline\r\n' >&2; exit 1)",
                  nullptr, true, "offline", 1},
        CheckCase{"KilledBySignal", "echo 'bye' >&2; kill -KILL $$", nullptr, true, "bye",
                  nullptr}),
    [](const auto& c) { return std::string(c.param.name); });

// With no client installed the check is skipped entirely, so it is neither a failure nor a record.
TEST_F(CheckTest, WithNoClientYieldsNothingSilently) {
    EXPECT_EQ(run(check), std::nullopt);
    EXPECT_TRUE(records().empty());
}

// Serves `archive` as release `version` with a catalog that names it.
void publish(platform::client::ReleaseServer& server, const std::string& version,
             const std::string& archive) {
    const std::string name = "lanternfield-x86_64-unknown-linux-gnu.zip";
    const std::string path = "/lanternfield/releases/" + version + "/" + name;
    server.put(path, archive);
    // The size and SHA-256 are taken from the bytes actually served, so the client's download
    // verification passes; the URL points back at this server's origin.
    const platform::client::Asset asset{name, archive.size(), platform::client::sha256_hex(archive),
                                        server.origin() + path};
    // Writing the stable channel again replaces the previous catalog, so a second publish of the
    // same version swaps the archive that the update will fetch.
    server.put("/lanternfield/channels/stable.json",
               platform::client::catalog_text(version, {asset}));
}

TEST_F(CheckTest, TheStandInClientReportsTheCatalogsNewerReleaseAndInstallsIt) {
    platform::client::ReleaseServer server(dir_.path());
    publish(server, "0.6.0", platform::client::release_archive(STAND_IN_CLIENT, "0.6.0"));
    // curl inside the client must trust the loopback server's certificate; the scoped variable is
    // reset when the test ends.
    platform::runtime::testing::ScopedEnv ca("CURL_CA_BUNDLE", server.ca_file().string());
    install_stand_in("0.5.0");
    // The client reads its download origin from state.json, which points it at this server instead
    // of the built-in one.
    platform::runtime::testing::write_file(
        data_ / "state.json", json({{"downloads", server.origin() + "/lanternfield"}}).dump());

    EXPECT_EQ(run(check), "0.6.0");

    // The update installs it with the release's app, which it then starts.
    const fs::path ran = dir_.path() / "ran";
    // Republishes 0.6.0 with an app script that touches `ran`, so the test can see that the update
    // started the new release's app.
    publish(server, "0.6.0",
            platform::client::release_archive(STAND_IN_CLIENT, "0.6.0",
                                              "#!/bin/sh\ntouch '" + ran.string() + "'\n"));
    EXPECT_EQ(run([this] { return update(app_.app()); }), Success());
    EXPECT_EQ(app_.exit_code(), 0);
    EXPECT_TRUE(fs::exists(data_ / "versions/0.6.0/lanternfield"));
    // There is no deadline here: if the app never starts, the test hangs rather than failing.
    while (!fs::exists(ran)) { // started, not waited for
        std::this_thread::sleep_for(10ms);
    }
}

// With a first delay of 50ms and a period of 1000ms, checks fall at about 50ms, 1050ms and 2050ms.
// The client is installed at 500ms, so the 50ms check finds none, and the first event cannot come
// before the 1050ms check.
TEST_F(CheckTest, TheTaskChecksAfterTheFirstDelayThenAfterEachPeriod) {
    // No client at the first check: nothing runs, and the task goes on.
    const fs::path checks = dir_.path() / "checks";
    // Every time the client is asked, it appends one line to `checks`, so the line count equals
    // the number of checks that reached it.
    const std::string client =
        "echo x >> '" + checks.string() + "'\necho '{\"latest\": \"0.5.0\", \"update\": true}'";
    const auto started = std::chrono::steady_clock::now();
    runtime_.spawn([this] { return update_check(app_.app(), 50ms, 1000ms); });
    std::this_thread::sleep_for(500ms); // past the first check
    install_script_client("0.4.8", client);
    ASSERT_TRUE(app_.wait_for_events(1));
    const auto first = std::chrono::steady_clock::now() - started;
    EXPECT_GE(first, 1050ms) << "the installed client is first asked at the second check";
    EXPECT_EQ(app_.events()[0], (testing::Event{"update", {{"version", "0.5.0"}}}));

    // Emits that fail change nothing: the checks go on.
    app_.fail_emits("gone");
    const auto lines = [&] {
        std::ifstream file(checks);
        return std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(),
                          '\n');
    };
    // The third line is the third check that reached the client, about two periods after the first
    // event.
    while (lines() < 3) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, first + 2000ms);
    EXPECT_EQ(app_.events().size(), 1u);
}

} // namespace
} // namespace lanternfield_gui
