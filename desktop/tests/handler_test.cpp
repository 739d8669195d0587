#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "child.hpp"
#include "handler.hpp"
#include "update.hpp"

namespace lanternfield_gui {
namespace {

using testing::AppTest;
using testing::json;
namespace fs = std::filesystem;
using Result = std::expected<json, std::string>;

// Collects answers in the order they arrive. Any thread.
class Answers {
  public:
    Answer answer(std::string tag) {
        // The callback holds this, so an Answers must outlive every task that may still answer.
        return [this, tag](Result result) {
            std::lock_guard lock(mutex_);
            got_.emplace_back(tag, std::move(result));
            changed_.notify_all();
        };
    }
    std::vector<std::pair<std::string, Result>> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // After 30 seconds it returns whatever has arrived, possibly fewer than count, so callers
        // assert the size.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= count; });
        // Returns a copy taken under the lock, so later arrivals do not change what the caller
        // holds.
        return got_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Result>> got_;
};

class Handler : public AppTest {
  protected:
    bool call(std::string_view name, std::string tag = "") {
        // dispatch reports whether the name was handled; the answer is tagged with the name unless
        // a tag is given.
        return dispatch(name, app_.app(), answers_.answer(tag.empty() ? std::string(name) : tag),
                        runtime_);
    }
    // The export files that export_logs left in the home folder.
    void remove_exports() {
        for (const auto& entry : fs::directory_iterator(home_)) {
            if (entry.path().extension() == ".zip") {
                fs::remove(entry.path());
            }
        }
    }
    Answers answers_;
};

TEST_F(Handler, NamesDifferingInCaseOrSpaceAreNotHandled) {
    // Only exact names match: case, spaces, hyphens and the empty name are all refused, and none
    // may answer.
    for (const char* name : {"Status", "status ", " status", "STATUS", "export-logs", "open", ""}) {
        EXPECT_FALSE(call(name)) << name;
    }
    EXPECT_EQ(answers_.size(), 0u);
}

TEST_F(Handler, OpenScreensAndExportLogsAnswerOnceTheOpenerReportsAndNeverHoldTheHandler) {
    // Openers that run on, as the generic xdg-open may until the browser exits.
    const fs::path pids = dir_.path() / "opener-pids";
    // The opener logs its shell PID and then execs sleep, so the logged PID stays the running
    // process.
    set_opener("echo $$ >> '" + pids.string() + "'\nexec sleep 30");
    ASSERT_TRUE(call("open_screens"));
    ASSERT_TRUE(call("export_logs"));
    std::vector<pid_t> openers;
    // The list is read again on every try; the loop polls for up to 3000 × 10 ms, 30 seconds.
    for (int tries = 0; tries < 3000 && openers.size() < 2; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        openers.clear();
        std::ifstream list(pids);
        for (pid_t pid = 0; list >> pid;) {
            openers.push_back(pid);
        }
    }
    ASSERT_EQ(openers.size(), 2u);
    // The handler returned while both openers still ran.
    for (const pid_t pid : openers) {
        EXPECT_FALSE(platform::runtime::testing::process_ended(pid));
    }
    auto got = answers_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // Sorting by tag puts "export_logs" before "open_screens", whatever the order of the answers.
    std::sort(got.begin(), got.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(got[1], (std::pair<std::string, Result>{"open_screens", json(nullptr)}));
    EXPECT_EQ(got[0].first, "export_logs");
    ASSERT_TRUE(got[0].second && got[0].second->is_string());
    EXPECT_TRUE(fs::is_regular_file(got[0].second->get<std::string>()));
    // Answered without their end, and left running.
    for (const pid_t pid : openers) {
        EXPECT_FALSE(platform::runtime::testing::process_ended(pid));
        ::kill(pid, SIGTERM);
    }
    remove_exports();
}

TEST_F(Handler, AFailingOpenerIsTheAnswerOfBoth) {
    set_opener("exit 1");
    ASSERT_TRUE(call("open_screens"));
    ASSERT_TRUE(call("export_logs"));
    const auto got = answers_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    const Result failed =
        std::unexpected(std::string("The system opener xdg-open exited with status 1."));
    // Both answers are the same, so their order does not matter.
    EXPECT_EQ(got[0].second, failed);
    EXPECT_EQ(got[1].second, failed);
    remove_exports();
}

TEST_F(Handler, TasksAnswerLaterInTheOrderTheyEnd) {
    // Each run of the client claims the next gate and waits until the test opens it.
    for (const char* gate : {"gate0", "gate1"}) {
        fifo(gate);
    }
    const std::string dir = dir_.path().string();
    // mkdir succeeds only for the first run to claim a number, so the runs get 0 and 1, and each
    // blocks reading its own gate until the test writes to it.
    install_script_client("0.4.8", "i=0\nwhile ! mkdir '" + dir +
                                       "/claim'$i 2>/dev/null; do "
                                       "i=$((i+1)); done\nread line < '" +
                                       dir + "/gate'$i\necho \"{\\\"run\\\": $i}\"");
    ASSERT_TRUE(call("status", "first"));
    // Waiting for claim0 before the second call makes sure the first call holds run 0.
    while (!fs::exists(dir_.path() / "claim0")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(call("status", "second"));
    while (!fs::exists(dir_.path() / "claim1")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(answers_.size(), 0u);
    release(dir_.path() / "gate1");
    // Waiting for the second answer before releasing gate0 fixes which answer lands first.
    answers_.wait_for(1);
    release(dir_.path() / "gate0");
    const auto got = answers_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::pair<std::string, Result>{"second", json({{"run", 1}})}));
    EXPECT_EQ(got[1], (std::pair<std::string, Result>{"first", json({{"run", 0}})}));
}

// On the app's run time, a task that waits for a slow client holds no worker from the others.
TEST_F(Handler, AStatusWaitingForItsClientHoldsUpNeitherTheCheckNorAnUpdate) {
    const fs::path gate = fifo("gate");
    const fs::path claimed = dir_.path() / "claimed";
    install_script_client("0.4.8", "case \"$*\" in\n"
                                   "'status --json') touch '" +
                                       claimed.string() + "'; read line < '" + gate.string() +
                                       "'; echo '{}' ;;\n"
                                       "'update --check --json') echo "
                                       "'{\"update\": true, \"latest\": \"9.9.9\"}' ;;\n"
                                       "esac");
    ASSERT_TRUE(call("status"));
    while (!fs::exists(claimed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // run(check) goes through a second client run, which must get a worker while status is blocked
    // on the gate.
    EXPECT_EQ(run(check), std::optional<std::string>("9.9.9"));
    ASSERT_TRUE(call("update"));
    const auto updated = answers_.wait_for(1);
    ASSERT_EQ(updated.size(), 1u);
    // The update answers while status is still blocked on its gate.
    EXPECT_EQ(updated[0], (std::pair<std::string, Result>{"update", json(nullptr)}));
    release(gate);
    const auto got = answers_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (std::pair<std::string, Result>{"status", json::object()}));
}

TEST_F(Handler, UpdateAndConnectAnswerThroughTheirTasks) {
    // With the flag held, both bodies answer at once and nothing runs.
    auto held = take_busy();
    ASSERT_TRUE(held);
    ASSERT_TRUE(call("update"));
    ASSERT_TRUE(call("connect"));
    auto got = answers_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    std::sort(got.begin(), got.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const Result busy = std::unexpected(std::string(ALREADY_RUNNING));
    EXPECT_EQ(got[0], (std::pair<std::string, Result>{"connect", busy}));
    EXPECT_EQ(got[1], (std::pair<std::string, Result>{"update", busy}));
}

} // namespace
} // namespace lanternfield_gui
