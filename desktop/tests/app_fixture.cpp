#include "app_fixture.hpp"

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_log/client_log.hpp"
#include "main.hpp"

namespace lanternfield_gui::testing {

using platform::runtime::testing::read_file;
using platform::runtime::testing::write_file;
using platform::runtime::testing::write_script;

namespace {

fs::path log_file() {
    return AppTest::log_home() / "Library/Logs/lanternfield/gui.jsonl";
}

} // namespace

void expect_failure_record(const std::vector<json>& records, const FailureRecord& expected) {
    ASSERT_EQ(records.size(), 1u);
    const json& record = records[0];
    EXPECT_EQ(record["level"], expected.level);
    EXPECT_EQ(record["scope"], expected.scope);
    EXPECT_EQ(record["msg"], expected.msg);
    EXPECT_EQ(record.contains("status"), !expected.status.is_null());
    if (!expected.status.is_null()) {
        EXPECT_EQ(record["status"], expected.status);
    }
    EXPECT_EQ(record.contains("error"), expected.error_name.has_value());
    if (expected.error_name) {
        EXPECT_EQ(record["error"]["name"], *expected.error_name);
        EXPECT_EQ(record["error"]["message"], expected.error_message);
    }
}

App RecordingApp::app() {
    return App(
        [this](std::string_view name, const json& payload) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            if (emit_error_) {
                return std::unexpected(*emit_error_);
            }
            events_.emplace_back(std::string(name), payload);
            changed_.notify_all();
            return {};
        },
        [this](int code) {
            std::lock_guard lock(mutex_);
            exit_code_ = code;
        });
}

std::vector<std::pair<std::string, json>> RecordingApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<int> RecordingApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void RecordingApp::fail_emits(std::string error) {
    std::lock_guard lock(mutex_);
    emit_error_ = std::move(error);
}

bool RecordingApp::wait_for_events(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

const fs::path& AppTest::log_home() {
    // Leaks on purpose: the log writes under it until the process ends.
    static const fs::path* home = [] {
        auto* dir = new platform::runtime::testing::TempDir();
        ::setenv("HOME", dir->path().c_str(), 1);
        client_log::init(log_options());
        return &dir->path();
    }();
    return *home;
}

AppTest::AppTest()
    : home_env_("HOME", log_home().string()), data_env_("XDG_DATA_HOME", data_.string()),
      path_env_("PATH", tools_.string() + ":/usr/bin:/bin") {
    fs::create_directories(tools_);
    fs::remove_all(log_home() / ".local");
    fs::create_directories(log_home() / ".local/bin");
    set_opener("exit 0");
    std::error_code error;
    log_offset_ = fs::file_size(log_file(), error);
    if (error) {
        log_offset_ = 0;
    }
}

AppTest::~AppTest() {
    fs::remove_all(log_home() / ".local");
}

fs::path AppTest::install_script_client(const std::string& version, const std::string& script) {
    const fs::path folder = data_ / "lanternfield/versions" / version;
    fs::create_directories(folder);
    const fs::path client = write_script(folder, "lanternfield", script);
    fs::remove(log_home() / ".local/bin/lanternfield");
    fs::create_symlink(client, log_home() / ".local/bin/lanternfield");
    return client;
}

fs::path AppTest::install_stand_in(const std::string& version) {
    const fs::path folder = data_ / "lanternfield/versions" / version;
    fs::create_directories(folder);
    const fs::path client = folder / "lanternfield";
    fs::copy_file(STAND_IN_CLIENT, client, fs::copy_options::overwrite_existing);
    fs::remove(log_home() / ".local/bin/lanternfield");
    fs::create_symlink(client, log_home() / ".local/bin/lanternfield");
    return client;
}

void AppTest::set_opener(const std::string& body) {
    const fs::path log = dir_.path() / "opened";
    write_script(tools_, "xdg-open", "printf '%s\\n' \"$*\" >> '" + log.string() + "'\n" + body);
}

std::vector<std::string> AppTest::opened() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(dir_.path() / "opened"));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<json> AppTest::records() const {
    std::vector<json> found;
    std::istringstream text(read_file(log_file()).substr(log_offset_));
    for (std::string line; std::getline(text, line);) {
        found.push_back(json::parse(line));
    }
    return found;
}

fs::path AppTest::fifo(const std::string& name) const {
    const fs::path path = dir_.path() / name;
    ::mkfifo(path.c_str(), 0600);
    return path;
}

void AppTest::release(const fs::path& fifo) {
    std::ofstream(fifo) << "go\n";
}

} // namespace lanternfield_gui::testing
