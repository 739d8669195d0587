#include "client_log/report.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child.hpp"
#include "http_server.hpp"
#include "pending.hpp"
#include "platform/panic.hpp"
#include "small_fs.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using client_log::record::Record;
using client_log::report::Reporter;
using namespace std::chrono_literals;

namespace {

constexpr char SESSION[] = "0123456789abcdef0123456789abcdef";

Record line(std::string text) {
    return {std::move(text) + "\n", std::nullopt};
}

Record crash(std::string text, std::string key) {
    return {std::move(text) + "\n", std::move(key)};
}

// A line of exactly `bytes` bytes, final line feed included, that starts with `tag`.
std::string sized(std::size_t bytes, const std::string& tag) {
    std::string text = tag;
    text.resize(bytes - 1, 'x');
    return text + "\n";
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string pending_name(std::size_t n) {
    return std::string(SESSION) + "-" + std::to_string(n) + ".jsonl";
}

class ReporterTest : public testing::Test {
  protected:
    void SetUp() override {
        // A proxy from the environment would take loopback posts elsewhere.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        std::string pattern = (fs::temp_directory_path() / "report-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        reports_ = dir_ / "reports";
    }
    void TearDown() override {
        server_.stop();
        EXPECT_TRUE(platform::panic::wait_detached(20s));
        fs::remove_all(dir_);
    }

    Reporter reporter(std::optional<fs::path> log_dir, std::string session = SESSION) {
        return Reporter(server_.url("/v1/reports"), "lanternfield", std::move(log_dir),
                        std::move(session));
    }
    std::vector<std::string> bodies() {
        std::vector<std::string> result;
        for (const test::Request& request : server_.requests()) {
            result.push_back(request.body);
        }
        return result;
    }

    test::HttpServer server_;
    fs::path dir_;
    fs::path reports_;
};

TEST_F(ReporterTest, PostsTheRecentLinesAsPlainTextWithoutALogDirectory) {
    Reporter r = reporter(std::nullopt);
    r.observe(line("a"));
    r.observe(crash("b", "key"));
    r.flush();
    ASSERT_TRUE(server_.wait_for(1, 10s));
    const test::Request request = server_.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/reports?product=lanternfield");
    EXPECT_EQ(request.headers.at("content-type"), "text/plain");
    EXPECT_EQ(request.headers.count("expect"), 0u);
    EXPECT_EQ(request.body, "a\nb\n");
    r.send_pending();
    EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(ReporterTest, NamesPendingFilesOneToTenAndTheEleventhKeyMakesNothing) {
    server_.answer(test::HttpServer::Answer::hang);
    Reporter r = reporter(dir_);
    for (std::size_t n = 1; n <= 11; ++n) {
        r.observe(crash("crash " + std::to_string(n), "key " + std::to_string(n)));
        if (n <= 10) {
            EXPECT_TRUE(fs::exists(reports_ / pending_name(n))) << n;
        }
    }
    ASSERT_TRUE(server_.wait_for(10, 10s));
    EXPECT_FALSE(fs::exists(reports_ / (std::string(SESSION) + "-11.jsonl")));
    EXPECT_FALSE(fs::exists(reports_ / (std::string(SESSION) + "-11.tmp")));
    EXPECT_EQ(names_in(reports_).size(), 10u);

    // While its post runs, the sender holds the file, complete and locked.
    const fs::path first = reports_ / pending_name(1);
    EXPECT_EQ(contents(first), "crash 1\n");
    EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(reports_).permissions(), fs::perms::owner_all);
    const int fd = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);

    server_.release();
    // Not flush: its 3 s may pass on a loaded machine before ten senders are done.
    ASSERT_TRUE(platform::panic::wait_detached(20s));
    EXPECT_TRUE(names_in(reports_).empty());
    EXPECT_EQ(server_.requests().size(), 10u);
    EXPECT_EQ(bodies().size(), 10u);
}

TEST_F(ReporterTest, ARepeatedKeyMakesNoReportButItsLineIsKept) {
    Reporter r = reporter(std::nullopt);
    r.observe(crash("first", "same"));
    r.observe(crash("again", "same"));
    r.observe(crash("other", "new"));
    r.flush();
    ASSERT_TRUE(server_.wait_for(2, 10s));
    auto posted = bodies();
    std::sort(posted.begin(), posted.end());
    EXPECT_EQ(posted, (std::vector<std::string>{"first\n", "first\nagain\nother\n"}));
}

TEST_F(ReporterTest, ALevelZeroRecordOnAReportThreadMakesNoReport) {
    Reporter r = reporter(dir_);
    std::thread([&] {
        client_log::report::SENDING = true;
        r.observe(crash("on report thread", "key"));
    }).join();
    EXPECT_FALSE(fs::exists(reports_));
    // The key was not taken, and the line was kept.
    r.observe(crash("later", "key"));
    r.flush();
    ASSERT_TRUE(server_.wait_for(1, 10s));
    EXPECT_EQ(bodies(), std::vector<std::string>{"on report thread\nlater\n"});
}

struct BodyCase {
    const char* name;
    std::size_t recent_bytes;
    std::size_t own_bytes;
    std::size_t kept_recent; // the newest lines of the 50 that stay
    friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class ReporterBody : public ReporterTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(ReporterBody, KeepsTheNewestLinesThatFitIn60000Bytes) {
    const BodyCase& c = GetParam();
    Reporter r = reporter(std::nullopt);
    std::vector<std::string> recent;
    for (int i = 0; i < 60; ++i) { // the first ten fall out of the 50 kept
        recent.push_back(sized(c.recent_bytes, "line " + std::to_string(i) + " "));
        r.observe({recent.back(), std::nullopt});
    }
    const std::string own = sized(c.own_bytes, "own ");
    r.observe({own, "key"});
    r.flush();
    ASSERT_TRUE(server_.wait_for(1, 10s));
    std::string expected;
    for (std::size_t i = recent.size() - c.kept_recent; i < recent.size(); ++i) {
        expected += recent[i];
    }
    expected += own;
    EXPECT_EQ(bodies().at(0).size(), expected.size());
    EXPECT_EQ(bodies().at(0), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReporterBody,
                         testing::Values(BodyCase{"AllFit", 1000, 1000, 50},
                                         BodyCase{"ExactlyTheLimit", 2000, 2000, 29},
                                         BodyCase{"OwnLineAlone", 1000, 70000, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

struct BlockedCase {
    const char* name;
    std::function<void(const fs::path& reports)> block;
    std::vector<std::string> left; // what stays in reports/, untouched
    friend void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }
};

class ReporterBlocked : public ReporterTest, public testing::WithParamInterface<BlockedCase> {};

TEST_P(ReporterBlocked, StillPostsWhenThePendingFileCannotBeMade) {
    GetParam().block(reports_);
    Reporter r = reporter(dir_);
    r.observe(crash("boom", "key"));
    r.flush();
    ASSERT_TRUE(server_.wait_for(1, 10s));
    EXPECT_EQ(bodies(), std::vector<std::string>{"boom\n"});
    if (fs::is_directory(reports_)) {
        EXPECT_EQ(names_in(reports_), GetParam().left);
        for (const std::string& name : GetParam().left) {
            EXPECT_EQ(contents(reports_ / name), "old");
        }
    } else {
        EXPECT_EQ(contents(reports_), "old");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, ReporterBlocked,
    testing::Values(
        BlockedCase{"PendingFileExists",
                    [](const fs::path& reports) {
                        fs::create_directories(reports);
                        put(reports / (std::string(SESSION) + "-1.tmp"), "old");
                    },
                    {std::string(SESSION) + "-1.tmp"}},
        BlockedCase{"ReportsIsAFile", [](const fs::path& reports) { put(reports, "old"); }, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ReporterTest, SweepRemovesThenPostsUnlockedReportsAndLeavesTheRest) {
    fs::create_directories(reports_);
    put(reports_ / "old-1.jsonl", "{\"msg\":\"left\"}\n");
    put(reports_ / "old-2.jsonl", "");
    put(reports_ / "busy-1.jsonl", "busy\n");
    put(reports_ / "cut-1.tmp", "half");
    put(reports_ / "shout-1.JSONL", "caps\n");
    put(reports_ / "notes.txt", "text\n");
    put(dir_ / "elsewhere.jsonl", "elsewhere\n");
    fs::create_symlink(dir_ / "elsewhere.jsonl", reports_ / "link-1.jsonl");
    ASSERT_EQ(::mkfifo((reports_ / "pipe-1.jsonl").c_str(), 0600), 0);
    client_log::test::FifoWatchdog watchdog(reports_ / "pipe-1.jsonl");
    test::Child holder({REPORT_CHILD, "lock", (reports_ / "busy-1.jsonl").string()});
    ASSERT_EQ(holder.read_line(), "locked");
    bool removed_before_post = false;
    server_.on_request(
        [&](const test::Request&) { removed_before_post = !fs::exists(reports_ / "old-1.jsonl"); });

    reporter(dir_).send_pending();
    ASSERT_TRUE(platform::panic::wait_detached(20s));
    EXPECT_FALSE(watchdog.stop()) << "the sweep waited for a writer";
    EXPECT_EQ(bodies(), std::vector<std::string>{"{\"msg\":\"left\"}\n"});
    EXPECT_TRUE(removed_before_post);
    EXPECT_EQ(names_in(reports_),
              (std::vector<std::string>{"busy-1.jsonl", "link-1.jsonl", "notes.txt", "pipe-1.jsonl",
                                        "shout-1.JSONL"}));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(reports_ / "pipe-1.jsonl")));
    EXPECT_EQ(contents(reports_ / "busy-1.jsonl"), "busy\n");
    EXPECT_EQ(contents(dir_ / "elsewhere.jsonl"), "elsewhere\n");
}

TEST_F(ReporterTest, AReportsLinkIsNeitherSweptNorWrittenThrough) {
    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    put(other / "old-1.jsonl", "other\n");
    fs::create_directory_symlink(other, reports_);
    std::vector<std::string> during_post;
    server_.on_request([&](const test::Request&) { during_post = names_in(other); });

    Reporter r = reporter(dir_);
    r.send_pending();
    r.observe(crash("boom", "key"));
    ASSERT_TRUE(platform::panic::wait_detached(20s));
    EXPECT_EQ(bodies(), std::vector<std::string>{"boom\n"});
    EXPECT_EQ(during_post, std::vector<std::string>{"old-1.jsonl"});
    EXPECT_EQ(names_in(other), std::vector<std::string>{"old-1.jsonl"});
    EXPECT_EQ(contents(other / "old-1.jsonl"), "other\n");
    EXPECT_TRUE(fs::is_symlink(reports_));
}

TEST(PendingFile, AReportThatCannotBeWrittenWholeLeavesNoFile) {
    const client_log::test::TempDir dir;
    const auto run = client_log::test::on_small_fs(dir.path(), 64 * 1024, [&dir](int) {
        const auto file = client_log::report::pending::write(dir / "reports", SESSION, 1,
                                                             std::string(200'000, 'x') + "\n");
        std::string text = file ? "written" : "none";
        for (const std::string& name : names_in(dir / "reports")) {
            text += " " + name;
        }
        return text;
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "none");
}

TEST_F(ReporterTest, RecordsWithoutAKeyMakeNoReportAndFlushReturnsAtOnce) {
    Reporter r = reporter(dir_);
    r.observe(line("no report"));
    const auto start = std::chrono::steady_clock::now();
    r.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(platform::panic::wait_detached(20s));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(reports_));
}

TEST_F(ReporterTest, FlushGivesUpAfterThreeSecondsWhileAPostHangs) {
    server_.answer(test::HttpServer::Answer::hang);
    Reporter r = reporter(dir_);
    r.observe(crash("boom", "key"));
    ASSERT_TRUE(server_.wait_for(1, 10s));
    const auto start = std::chrono::steady_clock::now();
    r.flush();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 9s);
    EXPECT_TRUE(fs::exists(reports_ / pending_name(1)));
}

// The answer's body is never read: a server that sends its head and then stalls must not hold the
// report (and so `flush`) until the post's time-out.
TEST_F(ReporterTest, APostEndsOnceTheAnswersHeadHasArrived) {
    server_.answer(test::HttpServer::Answer::head_only);
    Reporter r = reporter(dir_);
    r.observe(crash("boom", "key"));
    ASSERT_TRUE(server_.wait_for(1, 10s));
    r.flush();
    EXPECT_TRUE(names_in(reports_).empty()); // the sender has ended and removed its file
}

TEST_F(ReporterTest, AnErrorStatusRemovesTheFileAndIsNotRepeated) {
    server_.answer(test::HttpServer::Answer::error);
    reporter(dir_).observe(crash("boom", "key"));
    ASSERT_TRUE(server_.wait_for(1, 10s));
    ASSERT_TRUE(platform::panic::wait_detached(20s));
    EXPECT_TRUE(names_in(reports_).empty());
    reporter(dir_, "ffffffffffffffffffffffffffffffff").send_pending();
    ASSERT_TRUE(platform::panic::wait_detached(20s));
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ReporterTest, AReportCutShortByTheProcessEndIsSentByTheNextStart) {
    server_.answer(test::HttpServer::Answer::hang);
    test::Child earlier(
        {REPORT_CHILD, "report", server_.url("/v1/reports"), dir_.string(), SESSION});
    ASSERT_TRUE(server_.wait_for(1, 10s));
    earlier.kill();
    EXPECT_EQ(names_in(reports_), std::vector<std::string>{pending_name(1)});

    server_.answer(test::HttpServer::Answer::ok);
    reporter(dir_, "ffffffffffffffffffffffffffffffff").send_pending();
    ASSERT_TRUE(server_.wait_for(2, 10s));
    ASSERT_TRUE(platform::panic::wait_detached(20s));
    const auto posted = bodies();
    EXPECT_EQ(posted.at(1), posted.at(0));
    EXPECT_EQ(posted.at(1), "{\"msg\":\"before\"}\n{\"msg\":\"Panic.\"}\n");
    EXPECT_TRUE(names_in(reports_).empty());
}

} // namespace
