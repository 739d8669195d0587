// The page's behaviour: what it shows for each status answer and event, what its buttons invoke,
// and how it polls. The page runs in the real shell; the test answers its calls.
#include "page_fixture.hpp"
#include "x11_window.hpp"

#include "lanternfield/build_config.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>

namespace {

using namespace page_test;

// The app's cloud origin from the build settings. A status whose "cloud" is this origin, or this
// origin with one trailing slash, counts as this app's cloud (rows Ready and ReadyWithOneSlash).
// With two slashes it does not (row CloudWithTwoSlashes).
const std::string origin(lanternfield::build_config::cloud_origin);

// The text of a failed status answer, reused across tests. The Failed row expects the page to show
// it as the error under "Setup needs attention."
const std::string not_reported = "The installed client could not report its state. Choose Connect "
                                 "to update it and continue setup.";

// A client status document signed in to the app's cloud; `extra` keys replace or add to it.
json signed_in(const json& extra = json::object()) {
    // The baseline is signed in to this cloud but neither connected nor starting, which the
    // SignedInNotConnected row expects to render as "This computer is not connected." with a
    // "Connect" button.
    json status{{"name", "studio-7"},
                {"signed_in", true},
                {"cloud", origin},
                {"connected", false},
                {"starting", false}};
    // update() overwrites or adds top-level keys only. For example, signed_in({{"connected",
    // true}}) keeps the name and cloud and flips only "connected".
    status.update(extra);
    return status;
}

// The one change from the baseline that makes the page show the green mark and "Open screens".
// Many tests start from it.
const json ready = signed_in({{"connected", true}});

// The local status object the app answers while no client is installed.
const json local{
    {"connected", false}, {"name", "host-\xef\xbf\xbd"}, {"running", false}, {"signed_in", false}};

// Members are built in declaration order, so script_ exists before window_ is handed a reference
// to it. Swapping the two would give the window a reference to an unbuilt object.
class Page : public ::testing::Test {
  protected:
    void TearDown() override {
        // Checked after every test: any error the page met fails the test even if all its
        // expectations held.
        EXPECT_EQ(window_.problems(), std::vector<std::string>{}) << "the page met errors";
    }

    // Answers the held status poll.
    void poll_answer(const Result& answer) { ASSERT_TRUE(window_.answer("status", answer)); }
    // Lets the next poll come and answers it.
    void next_poll(const Result& answer) {
        // 3000 is the period of the page's one timer, as the first test reads it back.
        window_.advance(3000);
        // An ASSERT inside this helper returns only from the helper, so a test that calls it goes
        // on after a failure.
        poll_answer(answer);
    }

    Script script_;
    Window window_{script_};
};

// Before any answer arrives, the page shows only its checking state: the button is disabled, no
// name is shown, no block is visible, and exactly one status call is out.
TEST_F(Page, StartsCheckingWithOnePollAndItsButtonDisabled) {
    const View v = window_.read();
    EXPECT_EQ(v.state, "Checking this computer…");
    EXPECT_EQ(v.primary, "Connect this computer");
    EXPECT_FALSE(v.primary_enabled);
    EXPECT_EQ(v.name, "");
    EXPECT_FALSE(v.permissions_shown || v.code_shown || v.error_shown || v.update_shown);
    EXPECT_EQ(v.logs, "Export logs");
    // Exactly one call is expected: loading the page asks for status once and nothing else.
    EXPECT_EQ(script_.calls(), std::vector<std::string>{"status"});
    // The page's test hook lists its timers as due time and period; a single entry means one
    // repeating poll timer and no other.
    EXPECT_EQ(window_.js("return __page_test.timers();"),
              json::parse(R"([{"due":3000,"every":3000}])"));
}

// One status answer and what the page shows after it.
struct StatusCase {
    const char* name;
    Result answer;
    std::string state;
    std::string primary;
    std::string name_line;
    bool connected = false;
    // Permission name to "Allowed" or "Needed". std::map orders its keys, so the comparison does
    // not depend on the order of the "needed" list in the answer.
    std::map<std::string, std::string> rows = {}; // empty: the permission block is hidden
};

// Each row runs on a fresh fixture, so every answer is the first one the page sees.
class PageStatus : public Page, public ::testing::WithParamInterface<StatusCase> {};

// Answers the page's first poll with the row's answer and compares every line of the view.
TEST_P(PageStatus, RendersItsRow) {
    const StatusCase& c = GetParam();
    poll_answer(c.answer);
    const View v = window_.read();
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.primary, c.primary);
    // After any answer, failed or not, the button is enabled, unlike before the first answer.
    EXPECT_TRUE(v.primary_enabled);
    EXPECT_EQ(v.name, c.name_line);
    EXPECT_EQ(v.connected, c.connected);
    EXPECT_EQ(v.permissions_shown, !c.rows.empty());
    if (!c.rows.empty()) {
        EXPECT_EQ(v.rows, c.rows);
    }
    // The error line shows only for a failed answer or a JSON null. Other shapes that are not
    // objects render quietly as not signed in.
    EXPECT_EQ(v.error_shown, !c.answer || c.answer->is_null());
    if (!c.answer) {
        // A failed answer's text is shown exactly as the script returned it.
        EXPECT_EQ(v.error, c.answer.error());
    } else if (c.answer->is_null()) { // the page script's own error
        // A null answer makes the page's own code throw, and the page shows that exception's
        // message as its error.
        EXPECT_TRUE(v.error.starts_with("TypeError: ")) << v.error;
    }
}

// Used by the rows in which the page treats the computer as not signed in to this cloud.
const std::string see = "See this computer from any browser.";
const std::string connect_this = "Connect this computer";

// Rows that are not signed in, signed in elsewhere, signed in with no cloud, or signed in to the
// origin with two slashes all fall back to the first-run lines, even when connected. "missing"
// drives the state sentence, and "needed" picks which rows appear, each "Allowed" unless it is
// also missing. A name such as camera has no row but still appears in the sentence as it stands.
// An empty "needed" hides the block. The test-name lambda turns each row's name into its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Rows, PageStatus,
    ::testing::Values(
        StatusCase{"NoClientInstalled", local, see, connect_this, "host-\xef\xbf\xbd"},
        StatusCase{"NotSignedIn", json{{"name", "a"}, {"signed_in", false}}, see, connect_this,
                   "a"},
        StatusCase{"SignedInElsewhere", signed_in({{"cloud", "https://other.example"}}), see,
                   connect_this, "studio-7"},
        StatusCase{"SignedInWithoutCloud", signed_in({{"cloud", nullptr}}), see, connect_this,
                   "studio-7"},
        StatusCase{"CloudWithTwoSlashes",
                   signed_in({{"cloud", origin + "//"}, {"connected", true}}), see, connect_this,
                   "studio-7"},
        StatusCase{"SignedInNotConnected", signed_in(), "This computer is not connected.",
                   "Connect", "studio-7"},
        StatusCase{"ConnectedButStarting", signed_in({{"connected", true}, {"starting", true}}),
                   "This computer is not connected.", "Connect", "studio-7"},
        StatusCase{"Ready", ready, "Connected. Your screen is ready.", "Open screens", "studio-7",
                   true},
        StatusCase{"ReadyWithOneSlash", signed_in({{"cloud", origin + "/"}, {"connected", true}}),
                   "Connected. Your screen is ready.", "Open screens", "studio-7", true},
        StatusCase{"OneMissing",
                   signed_in({{"connected", true},
                              {"missing", {"accessibility"}},
                              {"needed", {"screen_recording", "accessibility"}}}),
                   "Allow Accessibility to finish connecting.",
                   "Finish setup",
                   "studio-7",
                   false,
                   {{"screen_recording", "Allowed"}, {"accessibility", "Needed"}}},
        StatusCase{"AllThreeMissing",
                   signed_in({{"missing", {"screen_recording", "accessibility", "administrator"}},
                              {"needed", {"administrator", "screen_recording", "accessibility"}}}),
                   "Allow Screen Recording and Accessibility and control of apps run as "
                   "administrator to finish connecting.",
                   "Finish setup",
                   "studio-7",
                   false,
                   {{"screen_recording", "Needed"},
                    {"accessibility", "Needed"},
                    {"administrator", "Needed"}}},
        StatusCase{"ANameOutsideTheTable",
                   signed_in({{"missing", {"camera", "administrator"}},
                              {"needed", {"camera", "administrator", "accessibility"}}}),
                   "Allow camera and control of apps run as administrator to finish connecting.",
                   "Finish setup",
                   "studio-7",
                   false,
                   {{"administrator", "Needed"}, {"accessibility", "Allowed"}}},
        StatusCase{"MissingButNothingNeeded",
                   signed_in({{"missing", {"screen_recording"}}, {"needed", json::array()}}),
                   "Allow Screen Recording to finish connecting.", "Finish setup", "studio-7"},
        StatusCase{
            "MissingButNotSignedIn",
            json{{"name", "b"}, {"missing", {"accessibility"}}, {"needed", {"accessibility"}}}, see,
            connect_this, "b"},
        StatusCase{"AnArray", json{1, 2}, see, connect_this, ""},
        StatusCase{"AString", json("signed_in"), see, connect_this, ""},
        StatusCase{"ANumber", json(7), see, connect_this, ""},
        StatusCase{"Failed", std::unexpected(not_reported), "Setup needs attention.", connect_this,
                   ""},
        StatusCase{"JsonNull", json(nullptr), "Setup needs attention.", connect_this, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// What a click on the primary button invokes after a status answer, and what it disables.
struct ClickCase {
    const char* name;
    // The first answer goes to the poll already held from loading; each later one needs the clock
    // advanced to bring its poll.
    std::vector<Result> answers; // the polls before the click, in order
    std::string command;
};

class PagePrimaryClick : public Page, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(PagePrimaryClick, InvokesTheCommandOfTheState) {
    const ClickCase& c = GetParam();
    poll_answer(c.answers.front());
    for (std::size_t i = 1; i < c.answers.size(); ++i)
        next_poll(c.answers[i]);
    window_.click("primary");
    // Only the last call is checked, because the status polls come before it.
    ASSERT_EQ(script_.calls().back(), c.command);
    const View v = window_.read();
    // Connect runs with its buttons disabled; opening the screens disables nothing.
    EXPECT_EQ(v.primary_enabled, c.command == "open_screens");
    EXPECT_EQ(v.update_enabled, c.command == "open_screens");
}

// FailedAfterReady shows that a failure after ready puts the button back to connect rather than
// opening the screens.
INSTANTIATE_TEST_SUITE_P(
    Rows, PagePrimaryClick,
    ::testing::Values(
        ClickCase{"NotSignedIn", {local}, "connect"},
        ClickCase{"PermissionMissing",
                  {signed_in({{"missing", {"accessibility"}}, {"needed", {"accessibility"}}})},
                  "connect"},
        ClickCase{"NotConnected", {signed_in()}, "connect"},
        ClickCase{"Ready", {ready}, "open_screens"},
        ClickCase{"FailedAfterReady", {ready, std::unexpected(not_reported)}, "connect"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Page, AFailedPollKeepsWhatElseItShowedAndTheNextPollRendersAgain) {
    // "needed" lists administrator without its being missing, so the permission block shows a row
    // that is allowed beside one that is needed.
    const json missing =
        signed_in({{"missing", {"accessibility"}}, {"needed", {"accessibility", "administrator"}}});
    poll_answer(missing);
    const View before = window_.read();
    next_poll(std::unexpected(not_reported));
    // A failed poll changes only the state, button label and error. The name and permission rows
    // stay as the earlier answer left them.
    View expected = before;
    expected.state = "Setup needs attention.";
    expected.primary = connect_this;
    expected.error = not_reported;
    expected.error_shown = true;
    EXPECT_EQ(window_.read(), expected);

    // Not ready: the error stays through a good poll, and goes with a ready one.
    next_poll(missing);
    // A good but not ready answer restores the state and button from before, yet keeps the old
    // error.
    expected = before;
    expected.error = not_reported;
    expected.error_shown = true;
    EXPECT_EQ(window_.read(), expected);
    next_poll(ready);
    // Only a ready answer clears the error left by the failed poll.
    EXPECT_FALSE(window_.read().error_shown);
}

TEST_F(Page, AFailedPollAfterReadyTakesTheGreenMarkAway) {
    poll_answer(ready);
    next_poll(std::unexpected(std::string("spawn failed")));
    const View v = window_.read();
    EXPECT_EQ(v.state, "Setup needs attention.");
    // The green mark does not survive a failure, even though the name stays.
    EXPECT_FALSE(v.connected);
    EXPECT_EQ(v.error, "spawn failed");
}

// A `setup` event's payload and what the state and code lines show after it.
struct SetupCase {
    const char* name;
    json payload;
    std::string state;
    // An empty code here means the test expects the code line hidden and its text empty.
    std::string code; // empty: the code line is hidden
};

class PageSetupEvent : public Page, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(PageSetupEvent, WritesTheStateLineAndTheCodeLine) {
    // Start from a shown code and the green mark, so that the event must clear both.
    window_.emit("setup", {{"handoff", {{"code", "OLD-CODE"}}}});
    // Ready sets the green mark and "Open screens". The code comes from the handoff emitted just
    // before.
    poll_answer(ready);
    ASSERT_TRUE(window_.read().code_shown);
    ASSERT_TRUE(window_.read().connected);

    const SetupCase& c = GetParam();
    // Each payload is emitted over the same starting view, so the expected lines depend only on
    // this payload.
    window_.emit("setup", c.payload);
    const View v = window_.read();
    EXPECT_EQ(v.state, c.state);
    // Every payload, even one that is not an object, takes the green mark away.
    EXPECT_FALSE(v.connected);
    EXPECT_EQ(v.code_shown, !c.code.empty());
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.primary, "Open screens"); // events leave the rest alone
}

// The state line for a handoff whose "url" is text, whatever instructions come with it.
const std::string browser = "Finish signing in in your browser.";

// As the rows show, a handoff with a text url gives the browser line. Otherwise text instructions
// win over "message", even when empty. A url that is not text falls through to "message". A null
// value, an empty object, or a payload that is not an object gives "Connecting…". A code appears
// only when it is non-empty text.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PageSetupEvent,
    ::testing::Values(
        SetupCase{"HandoffUrl", {{"handoff", {{"url", "https://sign.example/a"}}}}, browser, ""},
        SetupCase{"HandoffUrlAndCode",
                  {{"handoff",
                    {{"url", "https://sign.example/a"},
                     {"code", "KXQRT-MWPLD"},
                     {"instructions", "Type the code."}}}},
                  browser,
                  "KXQRT-MWPLD"},
        SetupCase{
            "Instructions",
            {{"handoff", {{"instructions", "Open the link on your phone."}, {"code", "AB-12"}}},
             {"message", "Working"}},
            "Open the link on your phone.",
            "AB-12"},
        SetupCase{"EmptyInstructions", {{"handoff", {{"instructions", ""}, {"url", ""}}}}, "", ""},
        SetupCase{
            "UrlNotText", {{"handoff", {{"url", 5}, {"code", ""}}}, {"message", "m"}}, "m", ""},
        SetupCase{
            "NullInstructions", {{"handoff", {{"instructions", nullptr}}}}, "Connecting…", ""},
        SetupCase{
            "Preparing", {{"message", "Preparing this computer…"}}, "Preparing this computer…", ""},
        SetupCase{"Updating", {{"message", "Updating…"}}, "Updating…", ""},
        SetupCase{"EmptyObject", json::object(), "Connecting…", ""},
        SetupCase{"ANumber", 42, "Connecting…", ""},
        SetupCase{"AString", "Preparing", "Connecting…", ""},
        SetupCase{"AnArray", json::array({"message"}), "Connecting…", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// null is the one payload that leaves the view alone; the other payloads that are not objects
// still write "Connecting…" and hide the code.
TEST_F(Page, ASetupPayloadOfNullChangesNothing) {
    window_.emit("setup", {{"handoff", {{"code", "AB-12"}}}, {"message", "Working"}});
    poll_answer(ready);
    const View before = window_.read();
    window_.emit("setup", nullptr);
    EXPECT_EQ(window_.read(), before);
}

TEST_F(Page, APermissionsEventUpdatesOnlyTheRowsAndShowsThemEvenBeforeSignIn) {
    poll_answer(local);
    // Sets a message and a code so the test can show that a permissions payload leaves them alone.
    window_.emit("setup", {{"handoff", {{"code", "AB-12"}}}, {"message", "Waiting for you"}});
    // The "message" that rides with "permissions" is not written, as the state line check below
    // shows.
    window_.emit("setup", {{"permissions",
                            {{"needed", {"accessibility", "screen_recording"}},
                             {"missing", {"screen_recording"}}}},
                           {"message", "ignored"}});
    View v = window_.read();
    EXPECT_TRUE(v.permissions_shown);
    // Rows come from the event alone, shown even though the last status answer was not signed in.
    EXPECT_EQ(v.rows, (std::map<std::string, std::string>{{"screen_recording", "Needed"},
                                                          {"accessibility", "Allowed"}}));
    EXPECT_EQ(v.state, "Waiting for you");
    EXPECT_EQ(v.code, "AB-12");
    EXPECT_TRUE(v.code_shown);

    // Nothing needed hides the block; the next poll decides again from the status.
    window_.emit("setup",
                 {{"permissions", {{"needed", json::array()}, {"missing", json::array()}}}});
    EXPECT_FALSE(window_.read().permissions_shown);
    // Values that are not arrays hide the block just as empty lists do.
    window_.emit("setup", {{"permissions", {{"needed", "accessibility"}, {"missing", 3}}}});
    EXPECT_FALSE(window_.read().permissions_shown);
    // The next poll recomputes the block from the status, replacing what the events left.
    next_poll(signed_in({{"missing", {"administrator"}}, {"needed", {"administrator"}}}));
    v = window_.read();
    EXPECT_TRUE(v.permissions_shown);
    EXPECT_EQ(v.rows, (std::map<std::string, std::string>{{"administrator", "Needed"}}));
}

TEST_F(Page, AnUpdateEventOffersTheVersion) {
    window_.emit("update", {{"version", "0.5.1"}});
    const View v = window_.read();
    EXPECT_TRUE(v.update_shown);
    EXPECT_TRUE(v.update_enabled);
    // The version text is placed after "Update to " as given.
    EXPECT_EQ(v.update, "Update to 0.5.1");
}

// An `update` event whose payload has no version as text offers nothing, and leaves an offer
// already shown as it was.
struct NoVersionCase {
    const char* name;
    json payload;
};

class PageUpdateWithoutVersion : public Page,
                                 public ::testing::WithParamInterface<NoVersionCase> {};

// The payload is sent both with no offer shown and after a valid offer, which must survive it.
TEST_P(PageUpdateWithoutVersion, IsIgnored) {
    window_.emit("update", GetParam().payload);
    EXPECT_FALSE(window_.read().update_shown);
    window_.emit("update", {{"version", "0.5.1"}});
    window_.emit("update", GetParam().payload);
    const View v = window_.read();
    EXPECT_TRUE(v.update_shown);
    EXPECT_EQ(v.update, "Update to 0.5.1");
}

// The key is matched case-sensitively ("Version" does not count), and an empty string counts as no
// version.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PageUpdateWithoutVersion,
    ::testing::Values(NoVersionCase{"NoVersion", json::object()},
                      NoVersionCase{"OtherKeys", {{"Version", "0.5.1"}, {"notes", "x"}}},
                      NoVersionCase{"VersionNull", {{"version", nullptr}}},
                      NoVersionCase{"VersionNumber", {{"version", 51}}},
                      NoVersionCase{"VersionEmpty", {{"version", ""}}},
                      NoVersionCase{"AString", "0.5.1"}, NoVersionCase{"Null", nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

// The state and error lines are live regions: polls that find nothing new must not write them,
// or a screen reader may say the same line again every 3 s.
struct SameAnswerCase {
    const char* name;
    Result answer;
};

class PageSameAnswer : public Page, public ::testing::WithParamInterface<SameAnswerCase> {};

// The watch is installed only after the first answer has rendered, so it sees only what the later
// polls write.
TEST_P(PageSameAnswer, LeavesTheLiveLinesUntouched) {
    poll_answer(GetParam().answer);
    const View before = window_.read();
    // liveWrites joins the records already delivered with those still queued (takeRecords) and
    // names each one by its target's id, its parent's id, or its type.
    window_.js(R"js(
        const records = [];
        const watch = new MutationObserver((r) => records.push(...r));
        for (const id of ["state", "error"])
          watch.observe(document.getElementById(id),
                        {childList: true, characterData: true, subtree: true});
        window.liveWrites = () => records.concat(watch.takeRecords()).map(
            (r) => r.target.id || r.target.parentNode?.id || r.type);
        return null;
    )js");
    // Three more polls with the same answer, three periods of the clock.
    for (int i = 0; i < 3; ++i)
        next_poll(GetParam().answer);
    EXPECT_EQ(window_.js("return liveWrites();"), json::array());
    EXPECT_EQ(window_.read(), before);
    // The watch sees a change.
    window_.emit("setup", {{"message", "Updating…"}});
    // Without this check, a watch that saw nothing at all would also pass the test above.
    EXPECT_NE(window_.js("return liveWrites();"), json::array());
}

// The Failed row covers the error line too: repeating the same failure must not write it again.
INSTANTIATE_TEST_SUITE_P(
    Answers, PageSameAnswer,
    ::testing::Values(SameAnswerCase{"NoClientInstalled", local}, SameAnswerCase{"Ready", ready},
                      SameAnswerCase{"PermissionMissing",
                                     signed_in({{"missing", {"accessibility"}},
                                                {"needed", {"accessibility"}}})},
                      SameAnswerCase{"Failed", std::unexpected(not_reported)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Page, ConnectRunsWithPollsHeldBackAndEventsShownThenPollsOnce) {
    poll_answer(local);
    window_.emit("update", {{"version", "0.5.1"}});
    window_.click("primary");
    // held() counts calls still waiting for an answer; one held connect means the command is
    // running.
    ASSERT_EQ(script_.held("connect"), 1u);
    View v = window_.read();
    EXPECT_FALSE(v.primary_enabled);
    EXPECT_FALSE(v.update_enabled);

    // While it runs the clock fires but no poll goes out; a second click does nothing; export
    // runs alongside.
    window_.advance(9000);
    // The update button is disabled while connect runs, so this click sends nothing.
    window_.click("update");
    window_.click("logs");
    EXPECT_EQ(script_.calls(), (std::vector<std::string>{"status", "connect", "export_logs"}));

    window_.emit("setup", {{"message", "Preparing this computer…"}});
    window_.emit("setup", {{"handoff", {{"url", "https://sign.example/x"}, {"code", "KX-42"}}}});
    window_.emit(
        "setup",
        {{"permissions", {{"needed", {"screen_recording"}}, {"missing", {"screen_recording"}}}}});
    v = window_.read();
    // The handoff url's line replaces the earlier "Preparing" message.
    EXPECT_EQ(v.state, "Finish signing in in your browser.");
    EXPECT_EQ(v.code, "KX-42");
    EXPECT_TRUE(v.code_shown);
    EXPECT_EQ(v.rows, (std::map<std::string, std::string>{{"screen_recording", "Needed"}}));

    // A null result is a success for connect.
    ASSERT_TRUE(window_.answer("connect", nullptr));
    v = window_.read();
    EXPECT_FALSE(v.code_shown);
    EXPECT_TRUE(v.update_enabled);
    // Connect ending sends a poll at once, without waiting for the clock.
    EXPECT_EQ(script_.count("status"), 2u);
    poll_answer(ready);
    v = window_.read();
    EXPECT_EQ(v.state, "Connected. Your screen is ready.");
    EXPECT_TRUE(v.primary_enabled);
    EXPECT_FALSE(v.error_shown);
}

TEST_F(Page, AFailedConnectShowsItsErrorAndEnablesTheButtonAgain) {
    poll_answer(signed_in());
    window_.click("primary");
    ASSERT_TRUE(window_.answer("connect", std::unexpected(std::string("Sign-in must use HTTPS"))));
    View v = window_.read();
    EXPECT_TRUE(v.error_shown);
    EXPECT_EQ(v.error, "Sign-in must use HTTPS");
    EXPECT_TRUE(v.primary_enabled);
    EXPECT_EQ(script_.count("connect"), 1u); // never retried on its own
    poll_answer(signed_in());
    EXPECT_TRUE(window_.read().error_shown); // stays until the next command starts
    window_.click("primary");
    // Starting the command again is what clears the earlier error.
    EXPECT_FALSE(window_.read().error_shown);
    EXPECT_EQ(script_.count("connect"), 2u);
}

TEST_F(Page, AnUpdateHidesItsButtonOnSuccessAndLeavesItUsableOnFailure) {
    poll_answer(ready);
    window_.emit("update", {{"version", "0.5.1"}});
    window_.click("update");
    // Running the update disables both buttons, as connect does.
    ASSERT_EQ(script_.held("update"), 1u);
    EXPECT_FALSE(window_.read().update_enabled);
    EXPECT_FALSE(window_.read().primary_enabled);
    window_.emit("setup", {{"message", "Updating…"}});
    EXPECT_EQ(window_.read().state, "Updating…");

    ASSERT_TRUE(
        window_.answer("update", std::unexpected(std::string("The update did not finish."))));
    View v = window_.read();
    EXPECT_EQ(v.error, "The update did not finish.");
    EXPECT_TRUE(v.error_shown);
    // After a failure the offer stays and can be pressed again.
    EXPECT_TRUE(v.update_shown);
    EXPECT_TRUE(v.update_enabled);
    poll_answer(ready);

    window_.click("update");
    ASSERT_EQ(script_.count("update"), 2u);
    ASSERT_TRUE(window_.answer("update", nullptr));
    v = window_.read();
    EXPECT_FALSE(v.update_shown);
    EXPECT_FALSE(v.error_shown);
    // The update's end asks for status at once, as connect's does.
    EXPECT_EQ(script_.held("status"), 1u);
}

TEST_F(Page, OpenScreensLeavesEverythingEnabledAndPollsGoOn) {
    poll_answer(ready);
    window_.click("primary");
    ASSERT_EQ(script_.held("open_screens"), 1u);
    // A full period while opening the screens brings a poll: this command does not hold polls
    // back.
    window_.advance(3000);
    EXPECT_EQ(script_.count("status"), 2u);
    EXPECT_TRUE(window_.read().primary_enabled);
    ASSERT_TRUE(
        window_.answer("open_screens", std::unexpected(std::string("xdg-open exited with 4"))));
    const View v = window_.read();
    EXPECT_EQ(v.error, "xdg-open exited with 4");
    EXPECT_TRUE(v.error_shown);
    // The command's error is shown without changing the state line from the ready answer.
    EXPECT_EQ(v.state, "Connected. Your screen is ready.");
}

TEST_F(Page, ExportSaysSavedForThreeSecondsFromTheFirstSuccess) {
    poll_answer(local);
    // Two results planned in order, one for each click below.
    script_.plan("export_logs", "/home/u/Downloads/lanternfield-logs-20250101T000000Z.zip");
    script_.plan("export_logs", "/home/u/Downloads/lanternfield-logs-20250101T000001Z.zip");
    window_.click("logs");
    EXPECT_EQ(window_.read().logs, "Saved to Downloads");
    // The second success comes 1000 ms after the first and does not restart the label's timer.
    window_.advance(1000);
    window_.click("logs");
    EXPECT_EQ(script_.count("export_logs"), 2u);
    // 1000 + 1999 = 2999 ms after the first success, the label still says saved.
    window_.advance(1999);
    EXPECT_EQ(window_.read().logs, "Saved to Downloads");
    // At 3000 ms from the first success, the label reverts.
    window_.advance(1);
    EXPECT_EQ(window_.read().logs, "Export logs");
}

TEST_F(Page, AFailedExportShowsTheErrorAndKeepsItsLabel) {
    script_.plan("export_logs", std::unexpected(std::string("The log is not open.")));
    window_.click("logs");
    const View v = window_.read();
    // A failed export keeps the label and reports through the shared error line, leaving the
    // primary button usable.
    EXPECT_EQ(v.logs, "Export logs");
    EXPECT_EQ(v.error, "The log is not open.");
    EXPECT_TRUE(v.error_shown);
    EXPECT_TRUE(v.primary_enabled);
}

TEST_F(Page, NeverTwoPollsOutstanding) {
    // Three periods pass with the first poll unanswered, yet no second poll is sent.
    window_.advance(9000);
    EXPECT_EQ(script_.count("status"), 1u);
    poll_answer(local);
    // Answering does not send the next poll; only the clock does.
    EXPECT_EQ(script_.count("status"), 1u);
    window_.advance(3000);
    EXPECT_EQ(script_.count("status"), 2u);
    // A failed answer still lets the clock bring the next poll.
    poll_answer(std::unexpected(not_reported));
    window_.advance(3000);
    EXPECT_EQ(script_.count("status"), 3u);
}

TEST_F(Page, APollAnsweredWhileACommandRunsIsDropped) {
    poll_answer(local);
    window_.advance(3000); // poll 2, held
    window_.click("primary");
    ASSERT_EQ(script_.held("connect"), 1u);
    const View before = window_.read();
    // Answered while connect runs, this poll changes nothing on the page.
    poll_answer(std::unexpected(not_reported));
    EXPECT_EQ(window_.read(), before);

    ASSERT_TRUE(window_.answer("connect", nullptr));
    window_.advance(3000); // poll 3 comes from the end of connect, not from the clock
    EXPECT_EQ(script_.count("status"), 3u);
    poll_answer(ready);
    // The ready answer makes the primary button open the screens, so connect is not held.
    window_.click("primary");
    ASSERT_EQ(script_.held("connect"), 0u);
    ASSERT_TRUE(window_.answer("open_screens", nullptr));
    // Opening the screens does not hold polls back, so the clock brings this poll.
    window_.advance(3000); // poll 4
    window_.emit("update", {{"version", "1.0.0"}});
    // The update command holds polls back like connect, so the answer below is dropped.
    window_.click("update");
    const View running = window_.read();
    poll_answer(local); // a good answer is dropped as well
    EXPECT_EQ(window_.read(), running);
}

TEST_F(Page, APollAskedBeforeACommandAndAnsweredAfterItIsRendered) {
    poll_answer(local);
    window_.advance(3000); // poll 2, held across the whole command
    window_.click("primary");
    ASSERT_TRUE(window_.answer("connect", nullptr));
    // No third poll is sent, because one is already out.
    EXPECT_EQ(script_.count("status"), 2u); // the end of connect found a poll outstanding
    poll_answer(ready);
    EXPECT_EQ(window_.read().state, "Connected. Your screen is ready.");
    // After the held poll is answered, the clock brings the next one as usual.
    window_.advance(3000);
    EXPECT_EQ(script_.count("status"), 3u);
}

// Key presses go to whichever window has the focus, on a shared display maybe another test's.
// Before the toolkit has opened a display, the process moves to an X server of its own, kept
// until the process ends: the toolkit keeps its connection open to the last.
struct OwnDisplay {
    OwnDisplay() {
        // Once the toolkit is running it keeps its display, so changing DISPLAY would have no
        // effect.
        if (gtk_is_initialized())
            return;
        // A function-local static: started on the first construction in the process, never again,
        // and destroyed only at exit.
        static const lanternfield_gui::testing::VirtualDisplay server;
        // An empty name means no server was started; the tests stay on the current display.
        if (server.name().empty())
            return;
        ::setenv("DISPLAY", server.name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
};

// A command started from a button by the keyboard, and where the focus is once it has ended.
struct KeyCase {
    const char* name;
    const char* button;
    const char* command;
    Result outcome;
    // In the test, a poll is held before the key press and answered after the command ends.
    bool poll_out = false;      // a poll asked before the command is answered after it
    bool tab_meanwhile = false; // the user presses Tab while the command runs
    const char* focus = "";     // the focused element's id at the end
};

// OwnDisplay comes first among the bases, so its constructor runs before Page builds the window
// and the window opens on the private display.
class PageKeys : OwnDisplay, public Page, public ::testing::WithParamInterface<KeyCase> {
  protected:
    // Presses and releases `key` on the display's keyboard.
    static void press(const char* key) {
        // g_spawn_sync needs argv to end with a null pointer.
        const char* argv[] = {"xdotool", "key", key, nullptr};
        gint status = 0;
        GError* error = nullptr;
        // The call runs synchronously: search the PATH, capture no output, and write the wait
        // status into status.
        const bool ran =
            g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                         nullptr, nullptr, nullptr, &status, &error);
        // The message is copied before g_clear_error frees the error.
        const std::string message = error != nullptr ? error->message : "";
        g_clear_error(&error);
        ASSERT_TRUE(ran) << message;
        // The run fails the test if xdotool exits with a nonzero status.
        ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "xdotool key " << key;
    }
    // The focused element's id, once the engine has drawn twice: it moves the focus off a
    // button that became disabled when it next draws.
    std::string focused() {
        // Two nested animation frames let the engine draw twice before the focus is read. A null
        // activeElement gives "none"; an element with no id gives its tag name.
        return window_
            .js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                "const e = document.activeElement; return e === null ? 'none' : e.id || "
                "e.localName;")
            .get<std::string>();
    }
};

TEST_P(PageKeys, TheFocusGoesBackToTheButtonPressedOnceItsCommandEnds) {
    const KeyCase& c = GetParam();
    poll_answer(local);
    // The offer makes the update button visible, so the UpdateFails row has a button to press.
    window_.emit("update", {{"version", "0.5.1"}});
    const std::string focus_button =
        "document.getElementById('" + std::string(c.button) +
        "').focus(); return [document.hasFocus(), document.activeElement.id];";
    json got;
    // Presents the window and focuses the button again until the document reports focus and the
    // button is the active element, since the window may gain focus late.
    ASSERT_TRUE(window_.driver().wait_until([&] {
        gtk_window_present(window_.driver().shell().window());
        got = window_.js(focus_button);
        return got == json{true, c.button};
    })) << got;

    if (c.poll_out) {
        window_.advance(3000);
        ASSERT_EQ(script_.held("status"), 1u);
    }
    press("Return");
    ASSERT_TRUE(window_.driver().wait_until([&] { return script_.held(c.command) == 1; }))
        << "the key press did not start " << c.command;
    // The result is discarded; the call only waits for the engine to draw twice.
    focused(); // the engine has taken the focus off the disabled button
    if (c.tab_meanwhile) {
        press("Tab");
        ASSERT_TRUE(window_.driver().wait_until([&] { return focused() == "logs"; }));
    }
    // The command ends with the row's outcome, success or failure.
    ASSERT_TRUE(window_.answer(c.command, c.outcome));
    // Exactly one poll is out now, either the one asked earlier or the one the command's end sent.
    ASSERT_EQ(script_.held("status"), 1u);
    poll_answer(local);
    // Read only after that poll has rendered, so its re-render cannot move the focus afterwards.
    EXPECT_EQ(focused(), c.focus);
}

// The focus returns to the pressed button whether its command succeeds or fails, even with a poll
// still out across it. If the user moved the focus away, it stays where they put it.
INSTANTIATE_TEST_SUITE_P(
    Commands, PageKeys,
    ::testing::Values(
        KeyCase{"ConnectEnds", "primary", "connect", nullptr, false, false, "primary"},
        KeyCase{"ConnectFails", "primary", "connect", std::unexpected(std::string("No network")),
                false, false, "primary"},
        KeyCase{"ConnectEndsBeforeAPollAskedEarlier", "primary", "connect", nullptr, true, false,
                "primary"},
        KeyCase{"UpdateFails", "update", "update", std::unexpected(std::string("No network")),
                false, false, "update"},
        KeyCase{"TabbedAwayMeanwhile", "primary", "connect", nullptr, false, true, "logs"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
