/*
 * Builds the install-script fixture: a scratch HOME, XDG data folder, TMPDIR and tools folder,
 * plus a loopback HTTPS release server and, on request, a second plain-HTTP one. Tests first
 * publish an archive and a stable catalog, may change the public fields or the tool set, and then
 * call run_script. run_script reads those fields at that moment. The data folder is never created
 * here, so its absence after a run shows the script wrote nothing there.
 */
#include "install_script_harness.hpp"

#include "release.hpp"

namespace install_test {

using platform::client::write_file;

// Only home_ and tmp_ are created, and data_ is left absent. downloads_ is set in the body because
// server_ is constructed last, and its origin is known only after that.
InstallScriptTest::InstallScriptTest()
    : home_(scratch_.path() / "home"), data_(scratch_.path() / "data"),
      tmp_(scratch_.path() / "tmp"), tools_(scratch_.path() / "tools"),
      path_(home_.string() + "/.local/bin:/usr/bin:/bin"), server_(scratch_.path()) {
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    data_home_ = data_.string();
    home_var_ = home_.string();
    downloads_ = downloads();
}

namespace {

void publish_on(platform::client::ReleaseServer& server, const std::string& version,
                const std::function<std::string(std::string)>& edit,
                const std::vector<std::string>& names) {
    std::string archive = platform::client::release_archive(STAND_IN_CLIENT, version);
    std::vector<platform::client::Asset> assets;
    for (const std::string& name : names) {
        std::string path = "/lanternfield/releases/" + version + "/" + name;
        server.put(path, archive);
        assets.push_back(
            {name, archive.size(), platform::client::sha256_hex(archive), server.origin() + path});
    }
    std::string catalog = platform::client::catalog_text(version, assets);
    // edit changes only the catalog text, never the served archive, so an edited digest no longer
    // matches the bytes the script downloads.
    server.put("/lanternfield/channels/stable.json", edit ? edit(catalog) : catalog);
}

} // namespace

void InstallScriptTest::publish(const std::string& version,
                                const std::function<std::string(std::string)>& edit,
                                const std::vector<std::string>& names) {
    publish_on(server_, version, edit, names);
}

platform::client::ReleaseServer& InstallScriptTest::publish_over_http(const std::string& version) {
    // Created on first use and kept for the rest of the test, so later calls publish onto the same
    // server and origin.
    if (!http_server_) {
        http_server_ = std::make_unique<platform::client::ReleaseServer>(
            scratch_.path(), std::vector<std::string>{}, 0,
            platform::client::ReleaseServer::Scheme::http);
    }
    // Always publishes the Linux asset, with no edit.
    publish_on(*http_server_, version, nullptr, {linux_zip});
    return *http_server_;
}

void InstallScriptTest::publish_archive(const std::string& version, const std::string& archive) {
    std::string path = "/lanternfield/releases/" + version + "/" + linux_zip;
    server_.put(path, archive);
    // The catalog's size and sha256 are computed from the given bytes, so the download passes the
    // checksum and any failure comes from what the archive contains.
    server_.put("/lanternfield/channels/stable.json",
                platform::client::catalog_text(
                    version, {{linux_zip, archive.size(), platform::client::sha256_hex(archive),
                               server_.origin() + path}}));
}

std::string InstallScriptTest::archive_url(const std::string& version) const {
    return server_.origin() + "/lanternfield/releases/" + version + "/" + linux_zip;
}

RunResult InstallScriptTest::run_script(const std::vector<std::string>& args) {
    // script_text fills in the cloud placeholders. The downloads line is replaced separately, so a
    // test can change downloads_ before running.
    std::string text = lanternfield_gui::script_text(cloud);
    // Point the release server at the loopback one: the line `downloads='...'`.
    std::size_t line = text.find("\ndownloads='");
    // Uses EXPECT because gtest's ASSERT macros can be used only in functions that return void.
    EXPECT_NE(line, std::string::npos);
    std::size_t end = text.find('\n', line + 1);
    // Replaces everything from just after the newline up to the next newline, so the whole
    // downloads='...' line is swapped and the newlines around it stay.
    text.replace(line + 1, end - line - 1, "downloads='" + downloads_ + "'");

    platform::client::RunOptions options;
    // CURL_CA_BUNDLE makes curl use the loopback server's CA file, so that server's HTTPS
    // certificate verifies.
    options.env = std::vector<std::string>{
        "XDG_DATA_HOME=" + data_home_,
        "PATH=" + path_,
        "TMPDIR=" + tmp_.string(),
        "CURL_CA_BUNDLE=" + server_.ca_file().string(),
    };
    // When home_var_ holds no value, HOME is left out entirely; an empty string is still passed as
    // HOME=.
    if (home_var_) {
        options.env->push_back("HOME=" + *home_var_);
    }
    if (args.empty()) {
        options.argv = {"/bin/sh", "-c", text};
    } else {
        fs::path script = scratch_.path() / "install.sh";
        write_file(script, text);
        // sh -s reads the script from standard input, and -- hands args over as positional
        // parameters, the same shape as curl ... | sh -s -- --code.
        options.argv = {"/bin/sh", "-s", "--"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.stdin_path = script.string();
    }
    auto result = platform::client::run(options);
    EXPECT_TRUE(result.has_value()) << result.error();
    // If the process could not be run, the failed EXPECT is recorded and a default RunResult is
    // returned.
    return result.value_or(RunResult{});
}

std::vector<std::string> InstallScriptTest::tools_except(const std::vector<std::string>& left_out) {
    std::vector<std::string> tools;
    // The fixed list of external commands the script uses; tools_except({}) returns all ten.
    for (const char* tool :
         {"uname", "curl", "sed", "awk", "mktemp", "sha256sum", "shasum", "cut", "unzip", "rm"}) {
        if (std::find(left_out.begin(), left_out.end(), tool) == left_out.end()) {
            tools.push_back(tool);
        }
    }
    return tools;
}

void InstallScriptTest::use_tools(const std::vector<std::string>& tools,
                                  const std::vector<std::pair<std::string, std::string>>& fakes) {
    fs::create_directories(tools_);
    for (const std::string& tool : tools) {
        // /usr/bin is tried before /bin and the first match is linked. A tool found in neither
        // folder is left out without notice, and a second link with the same name would throw, as
        // fs::create_symlink does when the link already exists.
        for (const char* folder : {"/usr/bin/", "/bin/"}) {
            if (fs::exists(folder + tool)) {
                fs::create_symlink(folder + tool, tools_ / tool);
                break;
            }
        }
    }
    for (const auto& [name, text] : fakes) {
        // Fakes are written after the links, with a #!/bin/sh line and mode 0755, so they can be
        // run by name.
        write_file(tools_ / name, "#!/bin/sh\n" + text, fs::perms(0755));
    }
    // PATH becomes the tools folder alone, so any command not linked or faked here cannot be
    // found, and ~/.local/bin is no longer on PATH.
    path_ = tools_.string();
}

void InstallScriptTest::write_state(const std::string& json) {
    // state.json sits in the install root, beside the versions folder.
    write_file(root() / "state.json", json);
}

} // namespace install_test
