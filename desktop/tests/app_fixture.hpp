#pragma once
// What the command and connect tests share: the log of the process, a temporary home, a client
// installed as a script or as the stand-in, fake tools first on PATH with a recording system
// opener, a recording application, the log's records of the running test, and a run time.
//
//   <dir>/home                         HOME; the data folder at its default place
//   <dir>/tools/xdg-open               appends its arguments to <dir>/opened, one line per run
//   <dir>/tmp                          TMPDIR: work folders go here
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"

namespace lanternfield_gui::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::TempDir;

// One emitted event, and how many times the system opener had run when it was emitted.
struct Event {
    std::string name;
    json payload;
    std::size_t opened_before = 0;
    bool operator==(const Event&) const = default;
};
void PrintTo(const Event& event, std::ostream* os);

// Emits into a list and remembers exit requests; emits can be told to fail. Any thread.
class RecordingApp {
  public:
    // `opened` counts the opener's runs so far, for each event's `opened_before`.
    explicit RecordingApp(std::function<std::size_t()> opened);
    App app();
    std::vector<Event> events() const;
    std::optional<int> exit_code() const;
    // Emits fail with `error` from the `from`-th (1-based; by default the next) on.
    void fail_emits(std::string error, std::optional<std::size_t> from = std::nullopt);
    // Blocks until `count` events arrived; false after `limit`.
    bool wait_for_events(std::size_t count,
                         std::chrono::seconds limit = std::chrono::seconds(60)) const;

  private:
    std::function<std::size_t()> opened_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::optional<int> exit_code_;
    std::optional<std::string> emit_error_;
    std::size_t fail_from_ = 0;
};

// What a failure record of a child holds.
struct FailureRecord {
    int level;
    std::string scope;
    std::string msg;
    json status;                           // null: the record has none
    std::optional<std::string> error_name; // with the error's message below
    std::string error_message;
};

// Checks that `records` is exactly the one failure record `expected`.
void expect_failure_record(const std::vector<json>& records, const FailureRecord& expected);

class AppTest : public ::testing::Test {
  public:
    AppTest();

    // Installs a client of `version` whose body is `script` (after "#!/bin/sh"), linked as the
    // current release; gives its path.
    fs::path install_script_client(const std::string& version, const std::string& script);
    // Installs the stand-in client as release `version`; gives its path.
    fs::path install_stand_in(const std::string& version);
    // Writes the executable `name` first on PATH with `body` after "#!/bin/sh".
    void fake_tool(const std::string& name, const std::string& body);
    // The opener records its arguments and then runs `body`.
    void set_opener(const std::string& body);
    // The opener's arguments so far, one line per run.
    std::vector<std::string> opened() const;
    // The records that this test's code wrote to the log, oldest first.
    std::vector<json> records() const;
    // A fifo under the test's folder; a client that reads it waits until the test writes.
    fs::path fifo(const std::string& name) const;
    // Writes a line into `fifo`, releasing one client blocked on it.
    static void release(const fs::path& fifo);

    template <typename Task>
    auto run(Task&& task) {
        return platform::runtime::testing::run(runtime_, std::forward<Task>(task));
    }

    // First: the log starts, once, before this test changes the environment.
    std::uintmax_t log_offset_;
    TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path data_ = home_ / ".local/share/lanternfield";
    fs::path tools_ = dir_.path() / "tools";
    fs::path tmp_ = dir_.path() / "tmp";
    ScopedEnv home_env_{"HOME", home_.string()};
    ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv path_env_{"PATH", tools_.string() + ":/usr/bin:/bin"};
    ScopedEnv tmp_env_{"TMPDIR", tmp_.string()};
    RecordingApp app_{[this] { return opened().size(); }};
    platform::runtime::Runtime runtime_{lanternfield_gui::RUNTIME_THREADS};
};

} // namespace lanternfield_gui::testing
