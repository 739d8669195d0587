#pragma once
// What the command tests share: a client installed as a script or as the stand-in, a recording
// system opener, a recording application, the log's records of the running test, and a run time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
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

// Emits into a list and remembers exit requests; an emit can be told to fail. Any thread.
class RecordingApp {
  public:
    App app();
    // Events so far, in order: (name, payload).
    std::vector<std::pair<std::string, json>> events() const;
    std::optional<int> exit_code() const;
    // Later emits fail with `error`.
    void fail_emits(std::string error);
    // Blocks until `count` events arrived; false after `limit`.
    bool wait_for_events(std::size_t count,
                         std::chrono::seconds limit = std::chrono::seconds(30)) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::string, json>> events_;
    std::optional<int> exit_code_;
    std::optional<std::string> emit_error_;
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
    // The home that the log writes under; fixed for the process, since the log starts once.
    static const fs::path& log_home();

  protected:
    AppTest();
    ~AppTest() override;

    // Installs a client of `version` whose body is `script` (after "#!/bin/sh"), linked as the
    // current release; gives its path.
    fs::path install_script_client(const std::string& version, const std::string& script);
    // Installs the stand-in client as release `version`; gives its path.
    fs::path install_stand_in(const std::string& version);
    // The opener's arguments so far, one line per run. The opener runs `opener_body` afterwards.
    std::vector<std::string> opened() const;
    void set_opener(const std::string& body);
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

    platform::runtime::testing::TempDir dir_;
    fs::path data_ = dir_.path() / "data";
    fs::path tools_ = dir_.path() / "tools";
    platform::runtime::testing::ScopedEnv home_env_;
    platform::runtime::testing::ScopedEnv data_env_;
    platform::runtime::testing::ScopedEnv path_env_;
    std::uintmax_t log_offset_ = 0;
    RecordingApp app_;
    platform::runtime::Runtime runtime_{lanternfield_gui::RUNTIME_THREADS};
};

} // namespace lanternfield_gui::testing
