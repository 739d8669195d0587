#include "connect.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <lanternfield/build_config.hpp>

#include "child.hpp"
#include "connect_fixture.hpp"
#include "install_run.hpp"
#include "relay.hpp"

namespace lanternfield_gui::testing {
namespace {

using namespace std::chrono_literals;
using platform::runtime::testing::write_file;
using platform::runtime::testing::write_script;

const json preparing = {{"message", "Preparing this computer…"}};

// Also checks that every event is named "setup", so a stray event name fails the test.
std::vector<json> payloads(const std::vector<Event>& events) {
    std::vector<json> found;
    for (const Event& event : events) {
        EXPECT_EQ(event.name, "setup");
        found.push_back(event.payload);
    }
    return found;
}

// A case's own name, for the test's name and for failure messages.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& case_info) {
    return case_info.param.name;
}
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
// Found by gtest through argument-dependent lookup, so failures print the case's name instead of
// its raw bytes. The constraint limits it to case types that have a `name`.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::unexpected<std::string> error(std::string_view text) {
    return std::unexpected(std::string(text));
}

struct Record {
    std::string msg;
    std::string error_name;
    std::string error_message;
    std::optional<int> status; // none: the field is left out, as after a signal
};

// One failure record, written at level error with the scope "setup".
void expect_one_record(const std::vector<json>& records, const Record& expected) {
    ASSERT_EQ(records.size(), 1u);
    const json& record = records[0];
    EXPECT_EQ(record["msg"], expected.msg);
    EXPECT_EQ(record["level"], 1);
    EXPECT_EQ(record["scope"], "setup");
    EXPECT_EQ(record["error"]["name"], expected.error_name);
    EXPECT_EQ(record["error"]["message"], expected.error_message);
    EXPECT_EQ(record.contains("status"), expected.status.has_value());
    if (expected.status) {
        EXPECT_EQ(record["status"], *expected.status);
    }
}

TEST(InstallErrorText, TrimsUnicodeWhiteSpaceAndReplacesInvalidBytes) {
    // White space is trimmed at both ends, including blank lines, while inner line breaks are
    // kept.
    EXPECT_EQ(install_error_text(" \t curl: (22) 404\nlanternfield install: cannot read x\n\n"),
              "curl: (22) 404\nlanternfield install: cannot read x");
    // U+00A0, U+3000, U+2028 and CRLF are all trimmed as white space, while the double space
    // inside is kept.
    EXPECT_EQ(install_error_text("\u00A0\u3000inner  space\u2028\r\n"), "inner  space");
    EXPECT_EQ(install_error_text("bad \xFF\n"), "bad \uFFFD");
    // A string that holds only white space, U+0085 included, trims to empty.
    EXPECT_EQ(install_error_text(" \n\u0085 "), "");
}

TEST_F(ConnectTest, InstallsTheClientRelaysItsProgressAndOpensTheSignInPage) {
    const auto answer = connect();
    ASSERT_TRUE(answer.has_value()) << answer.error();

    const std::vector<Event> seen = app_.events();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(payloads(seen)[0], preparing);
    const std::string cloud(lanternfield::build_config::cloud_origin);
    EXPECT_EQ(seen[1].payload, json({{"message", "Signing in to " + cloud + "…"}}));
    const std::string url = seen[2].payload["handoff"]["url"];
    EXPECT_TRUE(url.starts_with(handoff_url_prefix())) << url;
    EXPECT_TRUE(seen[3].payload.contains("permissions"));
    EXPECT_EQ(seen[4].payload, json({{"message", "This computer is connected."}}));
    // The browser opens before the hand-off line's event, and only for it.
    EXPECT_EQ(opened(), std::vector<std::string>{url});
    // opened_before is the number of opens done before the event was emitted. The sign-in message
    // saw none, while the hand-off event saw one, so the browser opens first.
    EXPECT_EQ(seen[1].opened_before, 0u);
    EXPECT_EQ(seen[2].opened_before, 1u);

    EXPECT_TRUE(fs::exists(home_ / ".local/bin/lanternfield"));
    EXPECT_TRUE(failure_records().empty());
    EXPECT_FALSE(BUSY);
    EXPECT_TRUE(temporary_folder_empty());
}

struct RelayCase {
    std::string name;
    std::vector<json> steps; // then exit 0
    std::vector<json> relayed;
    std::vector<std::string> opened;
};

class ConnectRelay : public ConnectTest, public ::testing::WithParamInterface<RelayCase> {};

// Whatever the steps print, the run ends with exit 0 so that only relaying is under test.
TEST_P(ConnectRelay, RelaysEachJsonLineUnchangedAfterThePreparingEvent) {
    std::vector<json> scripted = GetParam().steps;
    scripted.push_back(exit_with(0));
    script("up", steps(scripted));

    const auto answer = connect();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    std::vector<json> expected = {preparing};
    expected.insert(expected.end(), GetParam().relayed.begin(), GetParam().relayed.end());
    EXPECT_EQ(payloads(app_.events()), expected);
    EXPECT_EQ(opened(), GetParam().opened);
    EXPECT_TRUE(failure_records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConnectRelay,
    ::testing::Values(
        RelayCase{"SkipsWhatIsNotOneJsonValue",
                  {out("plain text\n"), out("\n"), out("{\"a\":1} {\"b\":2}\n"),
                   out("{\"a\":1}x\n"), line({{"message", "kept"}})},
                  {{{"message", "kept"}}},
                  {}},
        RelayCase{"RelaysValuesOfEveryType",
                  {out("null\n"), out("7\n"), out("\"text\"\n"),
                   out("[{\"handoff\":{\"url\":\"http://x\"}}]\n"),
                   out("{\"z\":1,\"a\":[true]}\n")},
                  {nullptr,
                   7,
                   "text",
                   json::parse("[{\"handoff\":{\"url\":\"http://x\"}}]"),
                   {{"a", {true}}, {"z", 1}}},
                  {}},
        RelayCase{"OpensNothingForAUrlThatIsNoString",
                  {line({{"handoff", {{"url", 7}}}}), line({{"handoff", {{"url", nullptr}}}}),
                   line({{"handoff", "https://x"}}), line({{"handoff", {{"instructions", "x"}}}})},
                  {{{"handoff", {{"url", 7}}}},
                   {{"handoff", {{"url", nullptr}}}},
                   {{"handoff", "https://x"}},
                   {{"handoff", {{"instructions", "x"}}}}},
                  {}},
        RelayCase{"OpensAUrlOfTheSchemeAlone",
                  {line({{"handoff", {{"url", "https://"}}}})},
                  {{{"handoff", {{"url", "https://"}}}}},
                  {"https://"}},
        RelayCase{"ReadsCarriageReturnsAndALastLineWithoutItsEnd",
                  {out("{\"n\":1}\r\n"), out("{\"n\":2}")},
                  {{{"n", 1}}, {{"n", 2}}},
                  {}},
        RelayCase{"SkipsLinesTooDeepTooLongOrWithMoreAfterANul",
                  {out(std::string(100000, '[') + std::string(100000, ']') + "\n"),
                   out(std::string(1000000, '[') + std::string(1000000, ']') + "\n"),
                   out("{\"n\": 1e400}\n"), bytes("out", std::string("{\"a\":1}\0{\"b\":2}\n", 16)),
                   out("\"" + std::string(PROGRESS_LINE_LIMIT, 'x') + "\"\n"),
                   line({{"message", "kept"}})},
                  {{{"message", "kept"}}},
                  {}},
        RelayCase{"AnswersNullAfterPrintingNothing", {}, {}, {}},
        RelayCase{"AnswersNullWhateverStandardErrorSays",
                  {err("warning: slow\n"), line({{"n", 1}}), err("done\n")},
                  {{{"n", 1}}},
                  {}}),
    case_name<RelayCase>);

class ConnectRefusesSignIn : public ConnectTest,
                             public ::testing::WithParamInterface<std::string> {};

// The prefix is matched exactly: "http", uppercase, a single slash, an empty string and a leading
// space are all refused. The answer is HTTPS_REQUIRED, so "after" is never relayed.
TEST_P(ConnectRefusesSignIn, WhenTheUrlDoesNotBeginWithExactlyHttps) {
    script("up", steps({line({{"message", "before"}}), line({{"handoff", {{"url", GetParam()}}}}),
                        line({{"message", "after"}}), forever}));

    EXPECT_EQ(connect(), error(HTTPS_REQUIRED));
    EXPECT_EQ(payloads(app_.events()), (std::vector<json>{preparing, {{"message", "before"}}}));
    EXPECT_TRUE(opened().empty());
    // The client, still running, was killed with the answer.
    EXPECT_TRUE(descendants().empty());
    EXPECT_TRUE(failure_records().empty());
    EXPECT_FALSE(BUSY);
}

INSTANTIATE_TEST_SUITE_P(Urls, ConnectRefusesSignIn,
                         ::testing::Values("http://cloud.example/connect", "HTTPS://cloud.example/",
                                           "https:/cloud.example", "", " https://cloud.example"));

struct FailureCase {
    std::string name;
    std::vector<json> steps;
    std::string answer;
    std::string recorded;      // the record's error message
    std::optional<int> status; // none: ended by a signal
};

class ConnectSetupFails : public ConnectTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectSetupFails, AnswersTheLastErrorLineAndRecordsIt) {
    const FailureCase& c = GetParam();
    script("up", steps(c.steps));

    EXPECT_EQ(connect(), error(c.answer));
    // One record carries the same text as the answer, except that an empty last line answers
    // SETUP_INCOMPLETE while recording "".
    expect_one_record(failure_records(), {"Setup failed.", "SetupError", c.recorded, c.status});
    EXPECT_EQ(payloads(app_.events()), std::vector<json>{preparing});
    EXPECT_FALSE(BUSY);
}

const std::string incomplete(SETUP_INCOMPLETE);

// The answer is the last line of standard error with its CRLF ending removed. An empty last line
// or no output gives SETUP_INCOMPLETE, and a signal leaves the status out of the record.
INSTANTIATE_TEST_SUITE_P(
    Endings, ConnectSetupFails,
    ::testing::Values(
        FailureCase{
            "TheLastOfSeveralLines", {err("first\nsecond\n"), exit_with(1)}, "second", "second", 1},
        FailureCase{
            "ALastLineWithoutItsEnd", {err("first\nno end"), exit_with(2)}, "no end", "no end", 2},
        FailureCase{"ALineEndedByCarriageReturn",
                    {err("with cr\r\n"), exit_with(1)},
                    "with cr",
                    "with cr",
                    1},
        FailureCase{"AnEmptyLastLine", {err("first\n\n"), exit_with(1)}, incomplete, "", 1},
        FailureCase{"NothingOnStandardError", {exit_with(3)}, incomplete, "", 3},
        FailureCase{"EndedByASignal",
                    {err("last words\n"), json{{"signal", 15}}},
                    "last words",
                    "last words",
                    std::nullopt}),
    case_name<FailureCase>);

TEST_F(ConnectTest, AnInvalidUtf8ErrorLineIsNotRememberedAndTheClientWritesOn) {
    // Had the tail stopped at the Latin-1 line, the next write would have ended the client with
    // SIGPIPE, and the answer would have been "before".
    script("up", steps({err("before\n"), bytes("err", "bad \xFF line\n"), err("later\n"),
                        line({{"message", "still running"}}), exit_with(1)}));

    // The invalid line is skipped, not remembered, so "later" becomes the last error line.
    EXPECT_EQ(connect(), error("later"));
    EXPECT_EQ(payloads(app_.events()),
              (std::vector<json>{preparing, {{"message", "still running"}}}));
    const std::vector<json> records = failure_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["error"]["message"], "later");
    EXPECT_EQ(records[0]["status"], 1);
}

TEST_F(ConnectTest, AClientThatLeavesAProcessHoldingItsOutputIsJudgedAtItsExit) {
    // Both an exit 0 and an exit 1 are checked, one after the other, in the same fixture, which is
    // why the events below repeat.
    for (const int code : {0, 1}) {
        script("up", steps({line({{"message", "working"}}), err("boom\n"),
                            json{{"leave_behind", 600}}, exit_with(code)}));
        // Waiting for the ends of the outputs would never answer.
        const auto answer = connect();
        // The left process lives for 600 seconds, so it is killed before the next iteration and
        // before teardown.
        for (const Process& left : descendants()) {
            ::kill(left.pid, SIGKILL);
        }
        if (code == 0) {
            EXPECT_TRUE(answer.has_value()) << answer.error();
        } else {
            EXPECT_EQ(answer, error("boom"));
        }
    }
    EXPECT_EQ(payloads(app_.events()),
              (std::vector<json>{
                  preparing, {{"message", "working"}}, preparing, {{"message", "working"}}}));
}

struct LeftWriter {
    const char* name;
    int fd;   // where the left process writes without pause
    int code; // the client's exit
    std::optional<std::string> answer;
};

class ConnectLeftWriter : public ConnectTest, public ::testing::WithParamInterface<LeftWriter> {};

// What the left process writes after the client's exit is neither read nor waited for.
TEST_P(ConnectLeftWriter, IsJudgedByTheClientsExitAndWhatItWrote) {
    const LeftWriter& c = GetParam();
    // The left process writes on `fd` without pause. The 0.2s sleep lets it start before the
    // client exits 0 or 1.
    script("up", steps({line({{"message", "working"}}), err("boom\n"),
                        json{{"leave_writing", c.fd}}, json{{"sleep", 0.2}}, exit_with(c.code)}));
    const auto answer = connect();
    for (const Process& left : descendants()) {
        ::kill(left.pid, SIGKILL);
    }
    // A failure still answers "boom", the last line written before exit, not anything the left
    // process writes later.
    if (c.answer) {
        EXPECT_EQ(answer, error(*c.answer));
    } else {
        EXPECT_TRUE(answer.has_value()) << answer.error();
    }
    EXPECT_EQ(payloads(app_.events()), (std::vector<json>{preparing, {{"message", "working"}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ConnectLeftWriter,
    ::testing::Values(LeftWriter{"OnStandardOutputAfterSuccess", 1, 0, std::nullopt},
                      LeftWriter{"OnStandardOutputAfterFailure", 1, 1, "boom"},
                      LeftWriter{"OnStandardErrorAfterSuccess", 2, 0, std::nullopt}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(ConnectTest, AnInvalidUtf8ProgressLineEndsTheRunWithTheReadError) {
    script("up", steps({line({{"message", "before"}}), bytes("out", "{\"bad\": \"\xC3\x28\"}\n"),
                        line({{"message", "after"}}), forever}));

    // A progress line that is not UTF-8 is a read error, not a skipped line. It ends the run with
    // the system's message for illegal byte sequence, kills the client and writes no record.
    EXPECT_EQ(connect(), error(std::make_error_code(std::errc::illegal_byte_sequence).message()));
    EXPECT_EQ(payloads(app_.events()), (std::vector<json>{preparing, {{"message", "before"}}}));
    EXPECT_TRUE(descendants().empty());
    EXPECT_TRUE(failure_records().empty());
}

TEST_F(ConnectTest, AFailingOpenerEndsTheRunBeforeTheHandOffEvent) {
    // The opener exits 4, so the open fails and the hand-off event is never emitted.
    set_opener("exit 4");

    EXPECT_EQ(connect(), error("The system opener xdg-open exited with status 4."));
    EXPECT_EQ(opened().size(), 1u);
    const std::vector<Event> seen = app_.events();
    ASSERT_EQ(seen.size(), 2u);
    // The two events are the preparing and sign-in messages, and neither holds a hand-off.
    EXPECT_FALSE(seen[1].payload.contains("handoff"));
    EXPECT_TRUE(descendants().empty());
}

const std::string window_gone = "The window is gone.";

class ConnectEmitFails : public ConnectTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ConnectEmitFails, AnswersTheShellsErrorAndGoesNoFurther) {
    // The emit numbered GetParam() fails, so GetParam() - 1 events are stored before the run
    // answers the shell's error.
    app_.fail_emits(window_gone, GetParam());

    EXPECT_EQ(connect(), error(window_gone));
    EXPECT_EQ(app_.events().size(), GetParam() - 1);
    // The first event comes before the script; a relayed one after it, with the client running.
    EXPECT_EQ(server_.requests().empty(), GetParam() == 1);
    EXPECT_EQ(fs::exists(home_ / ".local/bin/lanternfield"), GetParam() > 1);
    EXPECT_TRUE(descendants().empty());
    EXPECT_TRUE(failure_records().empty());
    EXPECT_FALSE(BUSY);
}

INSTANTIATE_TEST_SUITE_P(Events, ConnectEmitFails, ::testing::Values(1u, 2u, 3u));

struct InstallCase {
    std::string name;
    std::function<void(ConnectTest&)> arrange;
    std::string answer;
    std::optional<int> status;
};

class ConnectInstallFails : public ConnectTest,
                            public ::testing::WithParamInterface<InstallCase> {};

// The answer is the install script's whole standard error, trimmed, lines included, and it is
// recorded once under "Install failed.".
TEST_P(ConnectInstallFails, AnswersTheScriptsWholeStandardErrorTrimmedAndRecordsIt) {
    GetParam().arrange(*this);

    EXPECT_EQ(connect(), error(GetParam().answer));
    expect_one_record(failure_records(),
                      {"Install failed.", "InstallError", GetParam().answer, GetParam().status});
    EXPECT_EQ(payloads(app_.events()), std::vector<json>{preparing});
    EXPECT_TRUE(temporary_folder_empty());
    EXPECT_FALSE(BUSY);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ConnectInstallFails,
    ::testing::Values(
        InstallCase{"TwoLines",
                    [](ConnectTest& fixture) {
                        // The client writes "disk full" and exits 1, and the install script adds
                        // its own line after it.
                        fixture.script("install", {{"exit", 1}, {"stderr", "disk full"}});
                    },
                    "disk full\nlanternfield install: cannot install the release", 1},
        // A tool that fails without a word ends the script through `set -e`.
        InstallCase{"NothingOnStandardError",
                    [](ConnectTest& fixture) { fixture.fake_tool("sed", "exit 3"); }, "", 3},
        // sed runs in the command substitution's subshell, whose parent is the script.
        InstallCase{"EndedByASignal",
                    [](ConnectTest& fixture) {
                        // The fourth field of /proc/$PPID/stat is the parent of sed's subshell,
                        // which is the install script. Sending it TERM ends the script by a
                        // signal, so the record has no status.
                        fixture.fake_tool("sed", "read -r _ _ _ script _ < /proc/$PPID/stat\n"
                                                 "kill -TERM \"$script\"");
                    },
                    "", std::nullopt}),
    case_name<InstallCase>);

TEST_F(ConnectTest, AnInstallThatLeavesNoClientAnswersSoWithoutARecord) {
    // The new client's `install` exits 0 having installed and linked nothing.
    script("install", steps({exit_with(0)}));

    // NO_CLIENT is an answer with no failure record, because nothing exited with an error.
    EXPECT_EQ(connect(), error(NO_CLIENT));
    EXPECT_EQ(payloads(app_.events()), std::vector<json>{preparing});
    EXPECT_TRUE(failure_records().empty());
    EXPECT_FALSE(BUSY);
}

TEST_F(ConnectTest, AClientThatCannotStartAnswersTheSystemsError) {
    // The installed release's client links itself and then loses its execute permission.
    const fs::path folder = data_ / "versions" / "1.0.0";
    fs::create_directories(folder);
    write_script(folder, "lanternfield",
                 "mkdir -p \"$HOME/.local/bin\"\nln -sf \"$0\" \"$HOME/.local/bin/lanternfield\"\n"
                 "chmod a-x \"$0\"");

    // The error is the system's permission-denied message, taken from the failure to start the
    // client, and no record is written.
    EXPECT_EQ(connect(), error(std::make_error_code(std::errc::permission_denied).message()));
    EXPECT_EQ(payloads(app_.events()), std::vector<json>{preparing});
    EXPECT_TRUE(failure_records().empty());
}

TEST_F(ConnectTest, ASecondConnectOrAnUpdateDuringARunIsRefusedAndTheRunGoesOn) {
    const fs::path go_on = dir_.path() / "go-on";
    // The client prints "waiting" and then blocks until `go_on` exists, holding the run and the
    // flag while the second callers try.
    script("up", steps({line({{"message", "waiting"}}), json{{"wait_for", go_on.string()}},
                        line({{"message", "done"}}), exit_with(0)}));
    platform::runtime::Runtime runtime(lanternfield_gui::RUNTIME_THREADS);
    auto first = asio::co_spawn(
        runtime.executor(), [this] { return lanternfield_gui::connect(app_.app()); },
        asio::use_future);
    // Two events, preparing and "waiting", show the first run holds the flag with its client
    // blocked.
    ASSERT_TRUE(app_.wait_for_events(2));

    const auto second = platform::runtime::testing::run(
        runtime, [this] { return lanternfield_gui::connect(app_.app()); });
    EXPECT_EQ(second, error(ALREADY_RUNNING));
    // take_busy being refused here is what an update meets during a run.
    const auto update = take_busy();
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error(), ALREADY_RUNNING);
    EXPECT_EQ(app_.events().size(), 2u);

    // Creating the file lets the client go on, print "done" and exit 0.
    write_file(go_on, "");
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    const auto answer = first.get();
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(payloads(app_.events()),
              (std::vector<json>{preparing, {{"message", "waiting"}}, {{"message", "done"}}}));
    EXPECT_FALSE(BUSY);
    // The finished run released the flag, so a new take succeeds.
    EXPECT_TRUE(take_busy().has_value());
}

} // namespace
} // namespace lanternfield_gui::testing
