#pragma once
// Connect against the stand-in client and a loopback release server, with the real /bin/sh, curl
// and unzip, on the command tests' fixture; and checks of the processes a run leaves.
//
//   <dir>/home/.local/share/lanternfield/state.json     the stand-in's scripted outcomes
//   <dir>/home/.curlrc                                  sends the release host to the server
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "app_fixture.hpp"
#include "release_server.hpp"

namespace lanternfield_gui::testing {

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

// Steps of a scripted outcome of the stand-in client.
json steps(std::vector<json> list);
json out(const std::string& text);
json line(const json& value); // the value as one line on standard output
json err(const std::string& text);
// The bytes of `text` as numbers, which may be no valid UTF-8, for "out" or "err".
json bytes(const std::string& key, std::string_view text);
json exit_with(int code);
inline const json forever = {{"sleep", 1000}};

class ConnectTest : public AppTest {
  public:
    ConnectTest();

    // Runs connect on the test's run time to its answer.
    std::expected<void, std::string> connect();

    // Scripts the stand-in's outcome for `command` ("up", "install").
    void script(const std::string& command, const json& outcome);
    // Serves a catalog naming `asset_url` (or the release's own) for version 1.0.0 of the
    // stand-in.
    void publish(const std::optional<std::string>& asset_url = std::nullopt);

    // The "Install failed." and "Setup failed." records written since the test began.
    std::vector<json> failure_records() const;
    // True when TMPDIR holds nothing: no work folder was left behind.
    bool temporary_folder_empty() const { return fs::is_empty(tmp_); }

    std::string handoff_url_prefix() const;

    platform::client::ReleaseServer server_;
    ScopedEnv ca_env_;
};

} // namespace lanternfield_gui::testing
