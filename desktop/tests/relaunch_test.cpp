#include "installed.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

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
using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::write_script;
using testing::Layout;

// Starts the logger under HOME, runs relaunch and exits with 1 when it started the newer app.
int relaunch_in_child() {
    const pid_t pid = ::fork();
    if (pid == 0) {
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

std::string read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The records that the child wrote after its start record.
std::vector<json> records(const Layout& layout) {
    std::vector<json> found;
    std::ifstream log(layout.home / "Library" / "Logs" / "lanternfield" / "gui.jsonl");
    for (std::string line; std::getline(log, line);) {
        json record = json::parse(line);
        if (record.value("msg", "") == "Started the newer setup app.") {
            found.push_back(std::move(record));
        }
    }
    return found;
}

struct RelaunchCase {
    const char* name;
    const char* installed_version; // nullptr: no client link
    const char* fake_open;         // the `open` on PATH; nullptr: none
    bool started;
    bool recorded;
};

class Relaunch : public ::testing::TestWithParam<RelaunchCase> {};

TEST_P(Relaunch, OpensTheNewerAppBundleAndRecordsTheAttempt) {
    const RelaunchCase& c = GetParam();
    Layout layout;
    fs::path folder;
    if (c.installed_version != nullptr) {
        folder = layout.versions / c.installed_version;
        layout.link(layout.file(folder / "lanternfield"));
    }
    const fs::path fake_bin = layout.root.path() / "fake-bin";
    fs::create_directories(fake_bin);
    const fs::path arguments = layout.root.path() / "open-arguments";
    if (c.fake_open != nullptr) {
        write_script(fake_bin, "open",
                     "printf '%s|' \"$@\" > '" + arguments.string() + "'\n" + c.fake_open);
    }
    ScopedEnv path("PATH", fake_bin.string());

    EXPECT_EQ(relaunch_in_child(), c.started ? 1 : 0);

    const std::vector<json> written = records(layout);
    if (!c.recorded) {
        EXPECT_TRUE(written.empty());
        EXPECT_FALSE(fs::exists(arguments));
        return;
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["scope"], "update");
    EXPECT_EQ(written[0]["level"], 3);
    EXPECT_EQ(written[0]["started"], c.started);
    // The caller's `version` gives way to the record's own key: the app's version.
    EXPECT_EQ(written[0]["version"], std::string(lanternfield::build_config::full_version));
    if (c.fake_open != nullptr) {
        const std::string bundle = (fs::canonical(folder) / "Lanternfield.app").string();
        EXPECT_EQ(read(arguments), "-n|" + bundle + "|");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Relaunch,
    ::testing::Values(RelaunchCase{"OpenSucceeds", "0.4.9", "exit 0", true, true},
                      RelaunchCase{"OpenFails", "0.4.9", "exit 1", false, true},
                      RelaunchCase{"OpenKilled", "0.5.0", "kill -KILL $$", false, true},
                      RelaunchCase{"OpenMissing", "0.4.9", nullptr, false, true},
                      RelaunchCase{"SameVersion", "0.4.8", "exit 0", false, false},
                      RelaunchCase{"OlderVersion", "0.4", "exit 0", false, false},
                      RelaunchCase{"NothingInstalled", nullptr, "exit 0", false, false}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(Relaunch, OpensTheBundleEvenWhenTheClientFileIsMissing) {
    Layout layout;
    const fs::path folder = layout.versions / "0.4.10";
    fs::create_directories(folder / "Lanternfield.app");
    layout.link(folder / "Lanternfield.app");
    const fs::path fake_bin = layout.root.path() / "fake-bin";
    fs::create_directories(fake_bin);
    const fs::path arguments = layout.root.path() / "open-arguments";
    write_script(fake_bin, "open", "printf '%s|' \"$@\" > '" + arguments.string() + "'");
    ScopedEnv path("PATH", fake_bin.string());

    EXPECT_EQ(executable(), std::nullopt);
    EXPECT_EQ(relaunch_in_child(), 1);
    EXPECT_EQ(read(arguments), "-n|" + (fs::canonical(folder) / "Lanternfield.app").string() + "|");
}

} // namespace
} // namespace lanternfield_gui
