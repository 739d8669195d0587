/*
 * Gives each test a temporary home with a data folder, a client link, fake tools first on PATH and
 * an xdg-open that records its arguments, while the log is started once per process under a
 * separate home that is never freed. AppTest notes the log's size on construction, so records()
 * parses only what was appended since. RecordingApp's emit and exit callbacks share one mutex, and
 * a condition variable lets a test thread wait for events emitted from runtime threads. Fifos let
 * a script client block until the test releases it.
 */
#include "app_fixture.hpp"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "client_log/client_log.hpp"
#include "main.hpp"

namespace lanternfield_gui::testing {

using platform::runtime::testing::read_file;
using platform::runtime::testing::write_script;

namespace {

// The log starts once per process, under a home of its own that outlives every test; gives the
// log's file.
const fs::path& log_file() {
    // A function-local static: the lambda runs once, even with concurrent first calls, and HOME
    // points at the temporary home only while log_options reads it.
    static const fs::path file = [] {
        // Leaks on purpose: the log writes under it until the process ends.
        static TempDir* const home = new TempDir();
        const ScopedEnv home_env("HOME", home->path().string());
        client_log::Options options = log_options();
        // value() throws std::bad_optional_access when log_options found no directory; `own` is
        // taken before `options` is moved into init.
        const fs::path own = options.directory.value() / options.own_file;
        client_log::init(std::move(options));
        return own;
    }();
    return file;
}

std::uintmax_t log_size() {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(log_file(), error);
    // A log file that does not exist yet reads as size 0, so the test's offset starts at the
    // beginning.
    return error ? 0 : size;
}

// getline drops each newline and keeps a last line that lacks one; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

void PrintTo(const Event& event, std::ostream* os) {
    *os << event.name << ' ' << event.payload.dump() << " after " << event.opened_before
        << " opened";
}

void expect_failure_record(const std::vector<json>& records, const FailureRecord& expected) {
    // A fatal assertion returns only from this helper, so the indexing below never runs on a wrong
    // count.
    ASSERT_EQ(records.size(), 1u);
    const json& record = records[0];
    EXPECT_EQ(record["level"], expected.level);
    EXPECT_EQ(record["scope"], expected.scope);
    EXPECT_EQ(record["msg"], expected.msg);
    // A null expected status requires the record to have no "status" field at all, not a null one.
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

RecordingApp::RecordingApp(std::function<std::size_t()> opened) : opened_(std::move(opened)) {}

App RecordingApp::app() {
    return App(
        [this](std::string_view name, const json& payload) -> std::expected<void, std::string> {
            // Called before the lock, so the opener's log is read without holding the mutex; e.g.
            // an emit that follows one opened URL records 1.
            const std::size_t opened_before = opened_();
            std::lock_guard lock(mutex_);
            // 1-based: with two events recorded and fail_from_ 3, this third emit fails; failed
            // emits are not recorded, so every later emit fails too.
            if (emit_error_ && events_.size() + 1 >= fail_from_) {
                return std::unexpected(*emit_error_);
            }
            events_.push_back({std::string(name), payload, opened_before});
            changed_.notify_all();
            return {};
        },
        [this](int code) {
            std::lock_guard lock(mutex_);
            exit_code_ = code;
        });
}

std::vector<Event> RecordingApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<int> RecordingApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void RecordingApp::fail_emits(std::string error, std::optional<std::size_t> from) {
    std::lock_guard lock(mutex_);
    emit_error_ = std::move(error);
    // The default fails from the next emit: with two recorded, fail_from_ is 3.
    fail_from_ = from.value_or(events_.size() + 1);
}

bool RecordingApp::wait_for_events(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested under the lock before waiting, so events that already arrived count
    // and spurious wakeups are ignored.
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

// log_offset_ is declared first, so log_size starts the log before the ScopedEnv members change
// HOME, PATH or TMPDIR.
AppTest::AppTest() : log_offset_(log_size()) {
    for (const fs::path& folder : {home_ / ".local/bin", tools_, tmp_}) {
        fs::create_directories(folder);
    }
    // By default the opener records its arguments and succeeds.
    set_opener("exit 0");
}

fs::path AppTest::install_script_client(const std::string& version, const std::string& script) {
    const fs::path folder = data_ / "versions" / version;
    fs::create_directories(folder);
    const fs::path client = write_script(folder, "lanternfield", script);
    // create_symlink fails on an existing path, so the old link goes first; the last installed
    // version becomes the linked one.
    fs::remove(home_ / ".local/bin/lanternfield");
    fs::create_symlink(client, home_ / ".local/bin/lanternfield");
    return client;
}

fs::path AppTest::install_stand_in(const std::string& version) {
    const fs::path folder = data_ / "versions" / version;
    fs::create_directories(folder);
    const fs::path client = folder / "lanternfield";
    fs::copy_file(STAND_IN_CLIENT, client, fs::copy_options::overwrite_existing);
    fs::remove(home_ / ".local/bin/lanternfield");
    fs::create_symlink(client, home_ / ".local/bin/lanternfield");
    return client;
}

void AppTest::fake_tool(const std::string& name, const std::string& body) {
    write_script(tools_, name, body);
}

void AppTest::set_opener(const std::string& body) {
    const fs::path log = dir_.path() / "opened";
    // "$*" joins all arguments with spaces, one appended line per run; the log path is quoted in
    // single quotes within the script.
    fake_tool("xdg-open", "printf '%s\\n' \"$*\" >> '" + log.string() + "'\n" + body);
}

std::vector<std::string> AppTest::opened() const {
    return lines_of(read_file(dir_.path() / "opened"));
}

std::vector<json> AppTest::records() const {
    std::vector<json> found;
    // Only bytes past the offset taken at construction are read; each of those lines must parse as
    // JSON, or json::parse throws.
    for (const std::string& line : lines_of(read_file(log_file()).substr(log_offset_))) {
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
    // Opening the fifo for writing blocks until a client has it open for reading, so this also
    // waits for the client to reach its read.
    std::ofstream(fifo) << "go\n";
}

} // namespace lanternfield_gui::testing
