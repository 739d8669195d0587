/*
 * Exercises update(app): before the installed client's `update --json` runs, it emits one "setup"
 * event carrying UPDATING, and it holds the BUSY flag, which any connect's take_busy shares, for
 * the whole run. A failure answers the client's last standard-error line, or a fixed text when
 * that line is empty, and writes one "Update failed." record. A success either keeps the app
 * running or, once a newer bundled app has been started, ends it with exit code 0. Dropping the
 * runtime mid-update kills the client and frees the flag.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "child.hpp"
#include "update.hpp"

namespace lanternfield_gui {
namespace {

using Success = std::expected<void, std::string>;

using testing::AppTest;
using testing::json;
namespace fs = std::filesystem;
using platform::runtime::testing::write_script;

using UpdateTest = AppTest;

// The only event payload an update emits, and it comes before the client is started.
const json UPDATING = {{"message", "Updating\u2026"}};

// One failing client run, paired with the answer and the failure record that must follow from it.
struct UpdateFailure {
    const char* name;
    const char* script;  // the client's `update --json`
    const char* answer;  // the error text answered
    const char* message; // the record's error message
    // The client's exit status; null when a signal ended it, as in KilledBySignal.
    json status;         // the record's status; null: none
};

class UpdateFailures : public UpdateTest, public ::testing::WithParamInterface<UpdateFailure> {};

TEST_P(UpdateFailures, AnswerTheLastErrorLineAndRecordIt) {
    const UpdateFailure& c = GetParam();
    // The script exits 9 on any other command line, so a wrong argument list shows up as a
    // mismatched answer.
    install_script_client("0.5.0",
                          std::string("[ \"$*\" = 'update --json' ] || exit 9\n") + c.script);
    EXPECT_EQ(run([this] { return update(app_.app()); }), std::unexpected(std::string(c.answer)));
    EXPECT_FALSE(BUSY.load());
    // Exactly one event even on failure: no second event reports the error.
    EXPECT_EQ(app_.events(), (std::vector<testing::Event>{{"setup", UPDATING}}));
    testing::expect_failure_record(
        records(), {1, "update", "Update failed.", c.status, "UpdateError", c.message});
}

// "LastOfSeveral" prints "first\nsecond", so the answer is "second". "CarriageReturn" shows that a
// trailing \r is dropped. "EmptyLastLine" shows that a blank last line gives the fixed text and an
// empty record message, not the earlier "first".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateFailures,
    ::testing::Values(UpdateFailure{"OneLine", "echo 'no space left' >&2; exit 1", "no space left",
                                    "no space left", 1},
                      UpdateFailure{"LastOfSeveral", "printf 'first\\nsecond\\n' >&2; exit 2",
                                    "second", "second", 2},
                      UpdateFailure{"CarriageReturn", "printf 'disk full\\r\\n' >&2; exit 1",
                                    "disk full", "disk full", 1},
                      UpdateFailure{"NothingOnStandardError", "exit 1",
                                    "The update did not finish.", "", 1},
                      UpdateFailure{"EmptyLastLine", "printf 'first\\n\\n' >&2; exit 1",
                                    "The update did not finish.", "", 1},
                      UpdateFailure{"KilledBySignal", "echo dying >&2; kill -KILL $$", "dying",
                                    "dying", nullptr}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(UpdateTest, WithNoClientAnswersSoEmitsNothingAndFreesTheFlag) {
    // Running it twice shows that a refused attempt leaves the flag free for the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(run([this] { return update(app_.app()); }),
                  std::unexpected(std::string(NO_CLIENT_TO_UPDATE)));
    }
    EXPECT_FALSE(BUSY.load());
    EXPECT_TRUE(app_.events().empty());
    EXPECT_TRUE(records().empty());
}

TEST_F(UpdateTest, AFailedEmitIsTheAnswerAndTheClientDoesNotRun) {
    const fs::path ran = dir_.path() / "ran";
    install_script_client("0.5.0", "touch '" + ran.string() + "'");
    // Once the emit fails, the client is never started and its error text becomes the answer.
    app_.fail_emits("The application has ended.");
    EXPECT_EQ(run([this] { return update(app_.app()); }),
              std::unexpected(std::string("The application has ended.")));
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(BUSY.load());
}

TEST_F(UpdateTest, SaysUpdatingBeforeTheClientRuns) {
    const fs::path ran = dir_.path() / "ran";
    install_script_client("0.4.8", "touch '" + ran.string() + "'");
    bool ran_before_event = true;
    // The emit callback records whether the client had already run when UPDATING arrived; the exit
    // callback ignores its code.
    App app(
        [&](std::string_view, const json&) -> std::expected<void, std::string> {
            ran_before_event = fs::exists(ran);
            return {};
        },
        [](int) {});
    EXPECT_EQ(run([&] { return update(app); }), Success());
    EXPECT_FALSE(ran_before_event);
    EXPECT_TRUE(fs::exists(ran));
}

TEST_F(UpdateTest, ASuccessWithNoNewerAppKeepsTheAppRunning) {
    // Version 0.4.8 with no bundle beside it: nothing newer to start, so no exit and no record.
    install_script_client("0.4.8", "exit 0");
    EXPECT_EQ(run([this] { return update(app_.app()); }), Success());
    EXPECT_EQ(app_.exit_code(), std::nullopt);
    EXPECT_TRUE(records().empty());
}

// A 0.4.9 client with an executable bundle in its folder: the relaunch starts it, writes one
// record and sets this app's exit code to 0.
TEST_F(UpdateTest, ASuccessThatStartsTheNewerAppEndsThisOne) {
    const fs::path client = install_script_client("0.4.9", "exit 0");
    const fs::path ran = dir_.path() / "ran";
    fs::create_directories(client.parent_path() / "Lanternfield.app");
    write_script(client.parent_path() / "Lanternfield.app", "lanternfield-gui",
                 "touch '" + ran.string() + "'");
    EXPECT_EQ(run([this] { return update(app_.app()); }), Success());
    EXPECT_EQ(app_.exit_code(), 0);
    const auto written = records();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["msg"], "Started the newer setup app.");
    EXPECT_EQ(written[0]["started"], true);
}

TEST_F(UpdateTest, OnlyOneUpdateOrConnectHoldsTheFlag) {
    // The client blocks reading this FIFO until release(gate), which keeps the first update
    // holding the flag.
    const fs::path gate = fifo("gate");
    install_script_client("0.4.8", "read line < '" + gate.string() + "'");
    auto first = asio::co_spawn(runtime_.executor(), update(app_.app()), asio::use_future);
    // Waiting for its one event means the first update has taken the flag before the second tries.
    ASSERT_TRUE(app_.wait_for_events(1)); // the first holds the flag and runs its client
    EXPECT_EQ(run([this] { return update(app_.app()); }),
              std::unexpected(std::string(ALREADY_RUNNING)));
    EXPECT_TRUE(BUSY.load());
    release(gate);
    EXPECT_EQ(first.get(), Success());
    EXPECT_FALSE(BUSY.load());
    EXPECT_EQ(app_.events().size(), 1u);

    // A connect's flag keeps an update out the same way.
    auto held = take_busy();
    ASSERT_TRUE(held);
    EXPECT_EQ(run([this] { return update(app_.app()); }),
              std::unexpected(std::string(ALREADY_RUNNING)));
    EXPECT_TRUE(BUSY.load());
}

TEST_F(UpdateTest, AnAbandonedUpdateKillsItsClientAndFreesTheFlag) {
    const fs::path pid_file = dir_.path() / "pid";
    // Writing to .tmp and then renaming means the loop below never reads a half-written pid.
    install_script_client("0.4.8", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" +
                                       pid_file.string() + ".tmp' '" + pid_file.string() +
                                       "'; exec sleep 600");
    pid_t pid = 0;
    {
        platform::runtime::Runtime runtime(1);
        runtime.spawn([this] { return update(app_.app()); });
        ASSERT_TRUE(app_.wait_for_events(1));
        while (!fs::exists(pid_file)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::ifstream(pid_file) >> pid;
        EXPECT_TRUE(BUSY.load());
    }
    EXPECT_TRUE(platform::runtime::testing::process_gone(pid));
    EXPECT_FALSE(BUSY.load());
}

} // namespace
} // namespace lanternfield_gui
