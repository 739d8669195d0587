/*
 * Tests panic::Thread, spawn_detached, wait_detached, thread_name and run_main against a hook that
 * records every panic. The fixture's hook runs on whichever thread panicked, so it stores the
 * message and thread name under a mutex, and the accessors copy them out under the same lock. The
 * cases cover these behaviours. join gives a panic's payload as its error. Other exceptions
 * reaching a thread's top become panics. Names are "main", the given one, or none. A thread gets
 * at least the stack it asked for, and a failed spawn returns an error. Detached threads are
 * counted until they end, and run_main gives 101 after a panic.
 */
#include "platform/panic.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace panic = platform::panic;
using namespace std::chrono_literals;

namespace {

// Records what the hook saw; restores the default hook and waits for detached threads at the end.
class PanicThread : public testing::Test {
  protected:
    void SetUp() override {
        // The hook captures this and writes from worker threads, hence the lock.
        panic::set_hook([this](const panic::Info& info) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(panic::message(info.payload));
            threads_.push_back(panic::thread_name());
        });
    }
    void TearDown() override {
        // Waits first so that no detached thread is still running when the hook that captures this
        // fixture is removed; false if some still run after 10 s.
        EXPECT_TRUE(panic::wait_detached(10s));
        (void)panic::take_hook();
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::optional<std::string>> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<std::optional<std::string>> threads_;
};

// A raise on a spawned thread runs the hook there and reaches join as an error.
TEST_F(PanicThread, JoinTellsAPanicWithItsPayload) {
    auto thread = panic::Thread::spawn({.name = "worker", .stack_size = 0},
                                       [] { panic::raise(std::string("x")); });
    ASSERT_TRUE(thread.has_value());
    auto result = thread->join();
    ASSERT_FALSE(result.has_value());
    // join's error holds the payload given to raise.
    EXPECT_EQ(panic::payload_text(result.error()), "x");
    EXPECT_EQ(messages(), std::vector<std::string>{"x"});
    // The hook ran on the worker thread, so thread_name gave the name it was spawned with.
    EXPECT_EQ(threads(), std::vector<std::optional<std::string>>{"worker"});
}

TEST_F(PanicThread, JoinSucceedsWhenTheBodyReturns) {
    int ran = 0;
    auto thread = panic::Thread::spawn({}, [&] { ran = 1; });
    ASSERT_TRUE(thread.has_value());
    // join returns only after the body has ended, so ran is set before it is read.
    EXPECT_TRUE(thread->join().has_value());
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(messages().empty());
}

struct ThrowCase {
    const char* name;
    std::function<void()> body;
    std::string message;
    friend void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }
};

// Inherits the fixture, so the recording hook is installed for these cases too.
class OtherExceptions : public PanicThread, public testing::WithParamInterface<ThrowCase> {};

TEST_P(OtherExceptions, BecomeAPanicAtTheThreadsTop) {
    auto thread =
        panic::Thread::spawn({.name = "t", .stack_size = 0}, [this] { GetParam().body(); });
    ASSERT_TRUE(thread.has_value());
    auto result = thread->join();
    ASSERT_FALSE(result.has_value());
    // A std::exception's text becomes the panic message ("bad state"); an int gives
    // OPAQUE_MESSAGE.
    EXPECT_EQ(panic::message(result.error()), GetParam().message);
    EXPECT_EQ(messages(), std::vector<std::string>{GetParam().message});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OtherExceptions,
    testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("bad state"); },
                              "bad state"},
                    ThrowCase{"Integer", [] { throw 5; }, std::string(panic::OPAQUE_MESSAGE)}),
    [](const auto& p) { return std::string(p.param.name); });

// The test's thread is "main". A Thread spawned with a name gets that name; one spawned without a
// name, or a plain std::thread, gets none.
TEST_F(PanicThread, NamesAreMainGivenOrNone) {
    EXPECT_EQ(panic::thread_name(), "main");
    std::optional<std::string> named, unnamed, foreign;
    // value() on join's result throws std::bad_expected_access if the thread panicked, which fails
    // the test.
    panic::Thread::spawn({.name = "client-log-report", .stack_size = 0},
                         [&] { named = panic::thread_name(); })
        ->join()
        .value();
    panic::Thread::spawn({}, [&] { unnamed = panic::thread_name(); })->join().value();
    std::thread([&] { foreign = panic::thread_name(); }).join();
    EXPECT_EQ(named, "client-log-report");
    EXPECT_EQ(unnamed, std::nullopt);
    EXPECT_EQ(foreign, std::nullopt);
}

#ifdef __linux__
TEST_F(PanicThread, GetsTheStackSizeItAskedFor) {
    // 8 << 20 is 8388608 bytes, 8 MiB.
    constexpr std::size_t asked = 8u << 20;
    std::size_t got = 0;
    auto thread = panic::Thread::spawn({.name = std::nullopt, .stack_size = asked}, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &got);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(thread->join().has_value());
    // GE, because the system may give a larger stack than asked for.
    EXPECT_GE(got, asked);
}
#endif

TEST_F(PanicThread, SpawnTellsWhyAThreadCannotBeMade) {
    // A stack of 1 << 60 bytes cannot be reserved, so spawn fails, with a message that is not
    // empty.
    auto thread =
        panic::Thread::spawn({.name = std::nullopt, .stack_size = std::size_t{1} << 60}, [] {});
    ASSERT_FALSE(thread.has_value());
    EXPECT_FALSE(thread.error().empty());
    EXPECT_FALSE(
        panic::spawn_detached({.name = std::nullopt, .stack_size = std::size_t{1} << 60}, [] {
        }).has_value());
    // The failed detached spawn was never counted, so a zero wait returns true at once.
    EXPECT_TRUE(panic::wait_detached(0ms));
}

TEST_F(PanicThread, DetachedThreadsAreCountedUntilTheyEnd) {
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;
    std::optional<std::string> name;
    // The thread blocks on the condition variable until go is set, so it stays counted as running.
    ASSERT_TRUE(panic::spawn_detached({.name = "sweeper", .stack_size = 0}, [&] {
                    std::unique_lock lock(mutex);
                    cv.wait(lock, [&] { return go; });
                    name = panic::thread_name();
                }).has_value());
    // The thread is still blocked, so the wait times out after 20 ms and gives false.
    EXPECT_FALSE(panic::wait_detached(20ms));
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    cv.notify_all();
    // Once every detached thread has ended the wait gives true, and only then is name read.
    EXPECT_TRUE(panic::wait_detached(10s));
    EXPECT_EQ(name, "sweeper");
}

// A detached thread has no join, so the hook running on that thread is the only record of its
// panic.
TEST_F(PanicThread, APanicOnADetachedThreadRunsTheHookThere) {
    ASSERT_TRUE(panic::spawn_detached({.name = "d", .stack_size = 0}, [] {
                    panic::raise("lost");
                }).has_value());
    ASSERT_TRUE(panic::wait_detached(10s));
    EXPECT_EQ(messages(), std::vector<std::string>{"lost"});
    EXPECT_EQ(threads(), std::vector<std::optional<std::string>>{"d"});
}

struct MainCase {
    const char* name;
    std::function<int()> body;
    int status;
    friend void PrintTo(const MainCase& c, std::ostream* os) { *os << c.name; }
};

class RunMain : public PanicThread, public testing::WithParamInterface<MainCase> {};

// run_main returns the body's own status, or 101 once the body panics or throws any other
// exception.
TEST_P(RunMain, GivesTheBodysStatusOr101AfterAPanic) {
    EXPECT_EQ(panic::run_main(GetParam().body), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RunMain,
    testing::Values(MainCase{"Returns", [] { return 3; }, 3},
                    MainCase{"Panics", []() -> int { panic::raise("boom"); }, 101},
                    MainCase{"Throws", []() -> int { throw std::logic_error("oops"); }, 101}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
