/*
 * Implements the connect test fixture and the process checks used by the connect tests. Processes
 * are read from /proc, and the helpers find this test's descendants, wait for a process group to
 * end and count open descriptors. The step builders produce the JSON outcome lists that state.json
 * hands to the scripted client. ConnectTest starts a loopback TLS server that holds a certificate
 * for the compiled-in release host, and writes a .curlrc that sends that host's requests to the
 * server. It then publishes release 1.0.0, so every test starts with a catalog that installs.
 * script and failure_records read and write the same data folder that the client and the app use.
 */
#include "connect_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <lanternfield/build_config.hpp>

#include "connect.hpp"
#include "release.hpp"
#include "releases.hpp"

namespace lanternfield_gui::testing {

namespace {

using namespace std::chrono_literals;
using platform::runtime::testing::read_file;
using platform::runtime::testing::write_file;

constexpr const char* version = "1.0.0";
constexpr const char* zip_name = "lanternfield-x86_64-unknown-linux-gnu.zip";

// The release host and port that the compiled-in script downloads from:
//   "https://downloads.example" => "downloads.example", "443"
std::pair<std::string, std::string> release_host() {
    std::string_view origin = lanternfield::build_config::downloads_origin;
    origin.remove_prefix(origin.find("://") + 3);
    const std::size_t colon = origin.find(':');
    if (colon == std::string_view::npos) {
        return {std::string(origin), "443"};
    }
    return {std::string(origin.substr(0, colon)), std::string(origin.substr(colon + 1))};
}

std::optional<Process> process_of(const fs::path& folder) {
    const std::string stat = platform::runtime::testing::read_proc_file(folder / "stat");
    // The command name sits in parentheses and may contain spaces or ')', so the fields are found
    // after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // After the name: state, parent, group.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    Process process{};
    rest >> state >> process.parent >> process.group;
    // Zombies are left out, so a finished child that was not yet reaped counts as ended.
    if (!rest || state == 'Z') {
        return std::nullopt;
    }
    process.pid = std::stoi(folder.filename().string());
    // The arguments are NUL-separated with a trailing NUL. For example, "sh\0-c\0x\0" gives {"sh",
    // "-c", "x"}, and the trailing NUL ends the loop without adding an empty argument. An empty
    // cmdline gives no arguments.
    std::string args = platform::runtime::testing::read_proc_file(folder / "cmdline");
    for (std::size_t begin = 0; begin < args.size();) {
        const std::size_t end = args.find('\0', begin);
        process.args.push_back(args.substr(begin, end - begin));
        begin = end == std::string::npos ? args.size() : end + 1;
    }
    return process;
}

// Every process that runs, zombies left out.
std::vector<Process> running() {
    std::vector<Process> found;
    std::error_code ec;
    // The error_code overload keeps a failure to open /proc from throwing; it gives an empty list
    // instead.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (auto process = process_of(entry.path())) {
            found.push_back(std::move(*process));
        }
    }
    return found;
}

} // namespace

std::vector<Process> descendants() {
    const std::vector<Process> all = running();
    std::vector<pid_t> family = {::getpid()};
    std::vector<Process> found;
    // Parents come before children in no fixed order: go round until nothing new is found.
    for (bool grew = true; grew;) {
        grew = false;
        for (const Process& process : all) {
            const bool known = std::find(family.begin(), family.end(), process.pid) != family.end();
            if (!known && std::find(family.begin(), family.end(), process.parent) != family.end()) {
                family.push_back(process.pid);
                found.push_back(process);
                grew = true;
            }
        }
    }
    return found;
}

bool group_ends(pid_t group) {
    // Polls every millisecond until no live process has this group id, or ten seconds pass.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const auto all = running();
        if (std::none_of(all.begin(), all.end(),
                         [group](const Process& process) { return process.group == group; })) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

std::size_t open_descriptors() {
    const auto entries = fs::directory_iterator("/proc/self/fd");
    // Less the one the iterator itself holds open.
    return static_cast<std::size_t>(std::distance(fs::begin(entries), fs::end(entries))) - 1;
}

json steps(std::vector<json> list) {
    return {{"steps", std::move(list)}};
}
json out(const std::string& text) {
    return {{"out", text}};
}
json line(const json& value) {
    return out(value.dump() + "\n");
}
json err(const std::string& text) {
    return {{"err", text}};
}
// Each char is widened through unsigned char, so 0xFF becomes 255 rather than -1, and bytes that
// are not UTF-8 survive as JSON.
json bytes(const std::string& key, std::string_view text) {
    json numbers = json::array();
    for (const char c : text) {
        numbers.push_back(static_cast<unsigned char>(c));
    }
    return {{key, numbers}};
}
json exit_with(int code) {
    return {{"exit", code}};
}

// ca_env_ reads server_'s CA file, so server_ must stay declared before ca_env_ to be built first.
ConnectTest::ConnectTest()
    : server_(dir_.path(), {release_host().first}),
      ca_env_("CURL_CA_BUNDLE", server_.ca_file().string()) {
    fs::create_directories(data_);
    // The script's curl asks for the compiled-in release host; this curl reaches the loopback
    // server in its place, over TLS that the server's certificate for that host satisfies.
    const auto [host, port] = release_host();
    // The server's port is whatever follows the last ':' of its origin.
    const std::string server_port = server_.origin().substr(server_.origin().rfind(':') + 1);
    write_file(home_ / ".curlrc",
               "connect-to = \"" + host + ":" + port + ":127.0.0.1:" + server_port + "\"\n");
    publish();
}

void ConnectTest::publish(const std::optional<std::string>& asset_url) {
    // The archive is rebuilt and re-served on each call. An `asset_url` override changes only what
    // the catalog names, while the archive stays at its own path.
    const std::string archive = platform::client::release_archive(STAND_IN_CLIENT, version);
    const std::string path = "/lanternfield/releases/" + std::string(version) + "/" + zip_name;
    server_.put(path, archive);
    server_.put("/lanternfield/channels/stable.json",
                platform::client::catalog_text(
                    version, {{zip_name, archive.size(), platform::client::sha256_hex(archive),
                               asset_url.value_or(server_.origin() + path)}}));
}

std::expected<void, std::string> ConnectTest::connect() {
    return run([this] { return lanternfield_gui::connect(app_.app()); });
}

void ConnectTest::script(const std::string& command, const json& outcome) {
    const fs::path state_file = data_ / "state.json";
    // state.json is read, changed and written back, so outcomes for different commands accumulate.
    // A missing file starts from an empty object.
    json state = fs::exists(state_file) ? json::parse(read_file(state_file)) : json::object();
    state["outcomes"][command] = outcome;
    write_file(state_file, state.dump());
}

std::vector<json> ConnectTest::failure_records() const {
    std::vector<json> found;
    for (json& record : records()) {
        const std::string message = record.value("msg", "");
        // Only these two messages count, so other records written during a run are ignored.
        if (message == "Install failed." || message == "Setup failed.") {
            found.push_back(std::move(record));
        }
    }
    return found;
}

std::string ConnectTest::handoff_url_prefix() const {
    return std::string(lanternfield::build_config::cloud_origin) + "/connect?code=";
}

} // namespace lanternfield_gui::testing
