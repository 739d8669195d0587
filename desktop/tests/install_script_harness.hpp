#pragma once
// Runs the compiled-in install script with /bin/sh against a loopback release server that serves
// the stand-in client, in a temporary HOME with its own XDG_DATA_HOME and TMPDIR.
#include "install_script.hpp"
#include "process.hpp"
#include "release_server.hpp"
#include "releases.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace install_test {

namespace fs = std::filesystem;
using platform::client::RunResult;

inline constexpr const char* cloud = "https://cloud.test.example";
inline constexpr const char* linux_zip = "lanternfield-x86_64-unknown-linux-gnu.zip";
inline constexpr const char* mac_zip = "lanternfield-aarch64-apple-darwin.zip";

class InstallScriptTest : public testing::Test {
  public:
    InstallScriptTest();

    // Serves version's archive (for the given asset names) and a catalog naming it, after edit.
    void publish(const std::string& version,
                 const std::function<std::string(std::string)>& edit = nullptr,
                 const std::vector<std::string>& names = {linux_zip});
    // Publishes version as `publish` does on a plain-HTTP loopback server, started on first use.
    platform::client::ReleaseServer& publish_over_http(const std::string& version);
    // Serves archive bytes in place of the published archive, with a catalog that matches them.
    void publish_archive(const std::string& version, const std::string& archive);

    // Runs the script with /bin/sh -c, or from standard input as `sh -s --` when it has args.
    RunResult run_script(const std::vector<std::string>& args = {});

    // A folder of links to these tools only, plus the given fake scripts; becomes PATH's first
    // entry.
    void use_tools(const std::vector<std::string>& tools,
                   const std::vector<std::pair<std::string, std::string>>& fakes = {});
    // The tools the script needs, less the ones named.
    static std::vector<std::string> tools_except(const std::vector<std::string>& left_out);

    // Writes the stand-in's state file, e.g. to script an outcome.
    void write_state(const std::string& json);

    fs::path root() const { return data_ / "lanternfield"; }
    fs::path version_folder(const std::string& version) const {
        return root() / "versions" / version;
    }
    fs::path client_link() const { return home_ / ".local/bin/lanternfield"; }
    std::string archive_url(const std::string& version) const;
    std::string downloads() const { return server_.origin() + "/lanternfield"; }
    bool work_folders_left() const { return !fs::is_empty(tmp_); }

    platform::client::Scratch scratch_;
    fs::path home_;
    fs::path data_;
    std::string data_home_; // the script's XDG_DATA_HOME; data_ unless a test says otherwise
    std::optional<std::string> home_var_; // the script's HOME, unset when none; home_ by default
    fs::path tmp_;
    fs::path tools_;
    std::string path_;      // PATH for the script
    std::string downloads_; // the script's downloads value
    platform::client::ReleaseServer server_;
    std::unique_ptr<platform::client::ReleaseServer> http_server_; // made by publish_over_http
};

} // namespace install_test
