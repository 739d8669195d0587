#include "connect_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <lanternfield/build_config.hpp>

#include "client_log/client_log.hpp"
#include "connect.hpp"
#include "release.hpp"
#include "releases.hpp"

namespace lanternfield_gui::testing {

namespace {

using namespace std::chrono_literals;
using platform::runtime::testing::read_file;
using platform::runtime::testing::write_file;
using platform::runtime::testing::write_script;

constexpr const char* version = "1.0.0";
constexpr const char* zip_name = "lanternfield-x86_64-unknown-linux-gnu.zip";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The logger starts once per process: into a folder of its own that outlives every test.
const fs::path& log_file() {
    static const TempDir folder;
    static std::once_flag started;
    std::call_once(started, [] {
        client_log::init(client_log::Options{
            .directory = folder.path(),
            .product = "lanternfield",
            .version = std::string(lanternfield::build_config::full_version),
            .process = "main",
            .own_file = "gui.jsonl",
            .export_files = {"gui.jsonl"},
            .start_fields = json::object(),
        });
    });
    static const fs::path file = folder.path() / "gui.jsonl";
    return file;
}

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
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // After the name: state, parent, group.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    Process process{};
    rest >> state >> process.parent >> process.group;
    if (!rest || state == 'Z') {
        return std::nullopt;
    }
    process.pid = std::stoi(folder.filename().string());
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
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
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

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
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

ConnectTest::ConnectTest()
    : log_offset_(read_file(log_file()).size()), home_(root_.path() / "home"),
      bin_(root_.path() / "bin"), tmp_(root_.path() / "tmp"),
      data_(home_ / ".local" / "share" / "lanternfield"), home_env_("HOME", home_.string()),
      data_env_("XDG_DATA_HOME", std::nullopt), path_env_("PATH", bin_.string() + ":/usr/bin:/bin"),
      tmp_env_("TMPDIR", tmp_.string()), server_(root_.path(), {release_host().first}),
      ca_env_("CURL_CA_BUNDLE", server_.ca_file().string()) {
    for (const fs::path& folder : {home_, bin_, tmp_, data_}) {
        fs::create_directories(folder);
    }
    // The script's curl asks for the compiled-in release host; this curl reaches the loopback
    // server in its place, over TLS that the server's certificate for that host satisfies.
    const auto [host, port] = release_host();
    const std::string server_port = server_.origin().substr(server_.origin().rfind(':') + 1);
    write_file(home_ / ".curlrc",
               "connect-to = \"" + host + ":" + port + ":127.0.0.1:" + server_port + "\"\n");
    fake_tool("xdg-open", "printf '%s\\n' \"$1\" >> '" + (root_.path() / "opened").string() + "'");
    publish();
}

void ConnectTest::publish(const std::optional<std::string>& asset_url) {
    const std::string archive = platform::client::release_archive(STAND_IN_CLIENT, version);
    const std::string path = "/lanternfield/releases/" + std::string(version) + "/" + zip_name;
    server_.put(path, archive);
    server_.put("/lanternfield/channels/stable.json",
                platform::client::catalog_text(
                    version, {{zip_name, archive.size(), platform::client::sha256_hex(archive),
                               asset_url.value_or(server_.origin() + path)}}));
}

App ConnectTest::app() {
    return App(
        [this](std::string_view event, const json& payload) -> std::expected<void, std::string> {
            const std::size_t opened_before = opened().size();
            std::lock_guard lock(mutex_);
            if (fail_emit_at_ && *fail_emit_at_ == events_.size() + 1) {
                return std::unexpected(emit_error_);
            }
            events_.push_back({std::string(event), payload, opened_before});
            arrived_.notify_all();
            return {};
        },
        [](int) {});
}

std::expected<void, std::string> ConnectTest::connect() {
    platform::runtime::Runtime runtime(lanternfield_gui::RUNTIME_THREADS);
    return platform::runtime::testing::run(runtime,
                                           [this] { return lanternfield_gui::connect(app()); });
}

void ConnectTest::script(const std::string& command, const json& outcome) {
    const fs::path state_file = data_ / "state.json";
    json state = fs::exists(state_file) ? json::parse(read_file(state_file)) : json::object();
    state["outcomes"][command] = outcome;
    write_file(state_file, state.dump());
}

void ConnectTest::fake_tool(const std::string& name, const std::string& body) {
    write_script(bin_, name, body);
}

std::vector<Event> ConnectTest::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool ConnectTest::wait_for_events(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 60s, [&] { return events_.size() >= count; });
}

std::vector<std::string> ConnectTest::opened() const {
    return lines_of(read_file(root_.path() / "opened"));
}

std::vector<json> ConnectTest::failure_records() const {
    std::vector<json> found;
    for (const std::string& line : lines_of(read_file(log_file()).substr(log_offset_))) {
        json record = json::parse(line);
        const std::string message = record.value("msg", "");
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
