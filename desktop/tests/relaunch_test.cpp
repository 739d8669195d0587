#include "installed.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <lanternfield/build_config.hpp>

#include "client_log/client_log.hpp"
#include "fixture.hpp"
#include "layout.hpp"

// The logger starts once per process, so each case runs relaunch in a forked child of its own
// that starts the logger under the case's temporary home; this process never starts it.

namespace lanternfield_gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::runtime::testing::read_file;
using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::write_script;
using testing::Layout;

// Starts the logger under HOME, runs relaunch and exits with 1 when it started the newer app. With
// `handed_over_for`, the child is an app that a hand-over started for that folder; it exits with 2
// when the variable is still in its environment after it took it.
int relaunch_in_child(const std::optional<fs::path>& handed_over_for = std::nullopt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (handed_over_for) {
            ::setenv(HANDED_OVER_FOR, handed_over_for->c_str(), 1);
        }
        take_hand_over();
        if (std::getenv(HANDED_OVER_FOR) != nullptr) {
            ::_exit(2);
        }
        client_log::init(client_log::Options{
            .directory = client_log::file::directory("lanternfield"),
            .product = "lanternfield",
            .version = std::string(lanternfield::build_config::full_version),
            .process = "main",
            .own_file = "gui.jsonl",
            .export_files = {"gui.jsonl"},
            .start_fields = json::object(),
        });
        ::_exit(relaunch() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* STARTED = "Started the newer setup app.";
constexpr const char* STAYED =
    "Stayed in this app: it was started for the installed version already.";

// The records with message `message` that the child wrote.
std::vector<json> records(const Layout& layout, const char* message = STARTED) {
    std::vector<json> found;
    std::ifstream log(layout.home / "Library" / "Logs" / "lanternfield" / "gui.jsonl");
    for (std::string line; std::getline(log, line);) {
        json record = json::parse(line);
        if (record.value("msg", "") == message) {
            found.push_back(std::move(record));
        }
    }
    return found;
}

// The text of `path` once it is there and not empty; the started app is not waited for.
std::string wait_for(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::string text = read_file(path); !text.empty()) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

struct RelaunchCase {
    const char* name;
    const char* installed_version; // nullptr: no client link
    const char* app;               // the bundle's executable after its marker line; nullptr: none
    bool started;
    bool recorded;
    // The version folder that a hand-over started this app for; nullptr: none did.
    const char* handed_over_for = nullptr;
};

class Relaunch : public ::testing::TestWithParam<RelaunchCase> {};

TEST_P(Relaunch, StartsTheNewerAppAndRecordsTheAttempt) {
    const RelaunchCase& c = GetParam();
    Layout layout;
    fs::path folder;
    if (c.installed_version != nullptr) {
        folder = layout.versions / c.installed_version;
        layout.link(layout.file(folder / "lanternfield"));
    }
    const fs::path ran = layout.root.path() / "ran";
    if (c.app != nullptr) {
        fs::create_directories(folder / "Lanternfield.app");
        write_script(folder / "Lanternfield.app", "lanternfield-gui",
                     "printf 'ran with %s arguments for %s' $# \"$" + std::string(HANDED_OVER_FOR) +
                         "\" > '" + ran.string() + "'\n" + c.app);
    }
    std::optional<fs::path> handed_over_for;
    if (c.handed_over_for != nullptr) {
        handed_over_for = layout.versions / c.handed_over_for;
        fs::create_directories(*handed_over_for);
        handed_over_for = fs::canonical(*handed_over_for);
    }

    EXPECT_EQ(relaunch_in_child(handed_over_for), c.started ? 1 : 0);

    // An app started for the installed folder stays, and says why.
    const bool stays = c.handed_over_for != nullptr && c.installed_version != nullptr &&
                       std::string_view(c.handed_over_for) == c.installed_version;
    const std::vector<json> stayed = records(layout, STAYED);
    ASSERT_EQ(stayed.size(), stays ? 1u : 0u);
    if (stays) {
        EXPECT_EQ(stayed[0]["scope"], "update");
        EXPECT_EQ(stayed[0]["level"], 3);
        EXPECT_FALSE(stayed[0].contains("started"));
    }
    const std::vector<json> written = records(layout);
    if (!c.recorded) {
        EXPECT_TRUE(written.empty());
        EXPECT_FALSE(fs::exists(ran));
        return;
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["scope"], "update");
    EXPECT_EQ(written[0]["level"], 3);
    EXPECT_EQ(written[0]["started"], c.started);
    // The caller's `version` gives way to the record's own key: the app's version.
    EXPECT_EQ(written[0]["version"], std::string(lanternfield::build_config::full_version));
    if (c.started) {
        EXPECT_EQ(wait_for(ran), "ran with 0 arguments for " + fs::canonical(folder).string());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Relaunch,
    ::testing::Values(
        RelaunchCase{"AppStarts", "0.4.9", "exit 0", true, true},
        // Started is started: how the new copy ends later is its own affair.
        RelaunchCase{"AppStartsThenFails", "0.5.0", "exit 1", true, true},
        RelaunchCase{"AppMissing", "0.4.9", nullptr, false, true},
        RelaunchCase{"SameVersion", "0.4.8", "exit 0", false, false},
        RelaunchCase{"OlderVersion", "0.4", "exit 0", false, false},
        RelaunchCase{"NothingInstalled", nullptr, "exit 0", false, false},
        // A bundle whose app is not newer than the one it started would hand over
        // to a copy of itself again and again.
        RelaunchCase{"StartedForThisVersion", "0.4.9", "exit 0", false, false, "0.4.9"},
        RelaunchCase{"StartedForAnOlderVersion", "0.4.10", "exit 0", true, true, "0.4.9"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(Relaunch, AnAppThatCannotBeExecutedIsNotStarted) {
    Layout layout;
    const fs::path folder = layout.versions / "0.4.10";
    layout.link(layout.file(folder / "lanternfield"));
    fs::create_directories(folder / "Lanternfield.app");
    layout.file(folder / "Lanternfield.app" / "lanternfield-gui");
    fs::permissions(folder / "Lanternfield.app" / "lanternfield-gui", fs::perms::owner_read);

    EXPECT_EQ(relaunch_in_child(), 0);
    ASSERT_EQ(records(layout).size(), 1u);
    EXPECT_EQ(records(layout)[0]["started"], false);
}

TEST(Relaunch, StartsTheAppEvenWhenTheClientFileIsMissing) {
    Layout layout;
    const fs::path folder = layout.versions / "0.4.10";
    fs::create_directories(folder / "Lanternfield.app");
    layout.link(folder / "Lanternfield.app");
    const fs::path ran = layout.root.path() / "ran";
    write_script(folder / "Lanternfield.app", "lanternfield-gui",
                 "printf ran > '" + ran.string() + "'");

    EXPECT_EQ(executable(), std::nullopt);
    EXPECT_EQ(relaunch_in_child(), 1);
    EXPECT_EQ(wait_for(ran), "ran");
}

} // namespace
} // namespace lanternfield_gui
