#pragma once
// Connect against the stand-in client and a loopback release server, with the real /bin/sh, curl
// and unzip, in a temporary home; a recording `xdg-open` and a recording emitter.
//
//   <root>/home/.local/share/lanternfield/state.json    the stand-in's scripted outcomes
//   <root>/home/.curlrc                                 sends the release host to the server
//   <root>/bin/xdg-open                                 appends each target to <root>/opened
//   <root>/tmp                                          TMPDIR: work folders go here
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "release_server.hpp"

namespace lanternfield_gui::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::TempDir;

// One emitted event, and how many times the browser had been opened when it was emitted.
struct Event {
    std::string name;
    json payload;
    std::size_t opened_before;
};

// A process as /proc shows it.
struct Process {
    pid_t pid;
    pid_t parent;
    pid_t group;
    std::vector<std::string> args;
};

// Every process that descends from this one.
std::vector<Process> descendants();

// Waits until no process of `group` runs (zombies left to their parent count as ended); false
// after ten seconds.
bool group_ends(pid_t group);

// The descriptors this process has open.
std::size_t open_descriptors();

// Polls `condition` until it holds; false after sixty seconds.
bool eventually(const std::function<bool()>& condition);

// Steps of a scripted outcome of the stand-in client.
json steps(std::vector<json> list);
json out(const std::string& text);
json line(const json& value); // the value as one line on standard output
json err(const std::string& text);
// The bytes of `text` as numbers, which may be no valid UTF-8, for "out" or "err".
json bytes(const std::string& key, std::string_view text);
json exit_with(int code);
inline const json forever = {{"sleep", 1000}};

class ConnectTest : public ::testing::Test {
  public:
    ConnectTest();

    // An application whose emit records each event, or fails with `emit_error_` at the
    // `fail_emit_at_`-th one (1-based).
    App app();
    // Runs connect on the test's run time to its answer.
    std::expected<void, std::string> connect();

    // Scripts the stand-in's outcome for `command` ("up", "install").
    void script(const std::string& command, const json& outcome);
    // Writes the executable `name` first on PATH with `body` after "#!/bin/sh".
    void fake_tool(const std::string& name, const std::string& body);
    // Serves `catalog` (or the release's own) for version 1.0.0 of the stand-in.
    void publish(const std::optional<std::string>& asset_url = std::nullopt);

    std::vector<Event> events() const;
    // Blocks until at least `count` events have come; false after sixty seconds.
    bool wait_for_events(std::size_t count) const;
    // The targets the system opener was given, in order.
    std::vector<std::string> opened() const;
    // The "Install failed." and "Setup failed." records written since the test began.
    std::vector<json> failure_records() const;
    // True when TMPDIR holds nothing: no work folder was left behind.
    bool temporary_folder_empty() const { return fs::is_empty(tmp_); }

    std::string handoff_url_prefix() const;

    // First: the log starts, once, before this test changes the environment.
    std::size_t log_offset_;
    TempDir root_;
    fs::path home_;
    fs::path bin_;
    fs::path tmp_;
    fs::path data_;
    ScopedEnv home_env_;
    ScopedEnv data_env_;
    ScopedEnv path_env_;
    ScopedEnv tmp_env_;
    platform::client::ReleaseServer server_;
    ScopedEnv ca_env_;
    std::optional<std::size_t> fail_emit_at_;
    std::string emit_error_ = "The window is gone.";

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Event> events_;
};

} // namespace lanternfield_gui::testing
