/*
 * Tests that the runtime runs spawned coroutines, abandons them when it is destroyed and lets them
 * be joined. Each test builds a Runtime with a thread count, spawns coroutines that await
 * sleep_for or a post, and watches them through std::promise and std::future or through
 * testing::run, which returns the value a coroutine produces on the runtime. Together they check
 * four things: timers last at least their duration, destroying a runtime destroys suspended tasks
 * with their RAII, a throwing task leaves the others running, and a JoinHandle yields a value or
 * TASK_PANICKED and can be dropped without stopping its task.
 */
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "platform/runtime/join.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// Sets its flag when destroyed: the RAII that abandonment must run.
struct SetOnDestroy {
    // A reference, so the test can still read the flag after the coroutine frame holding the guard
    // is gone.
    std::atomic<bool>& flag;
    ~SetOnDestroy() { flag = true; }
};

TEST(Runtime, RunsASpawnedTaskThatAwaitsATimer) {
    Runtime runtime(2);
    std::promise<std::chrono::steady_clock::duration> slept;
    runtime.spawn([&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        co_await sleep_for(20ms);
        slept.set_value(std::chrono::steady_clock::now() - start);
    });
    auto result = slept.get_future();
    // The bounded wait turns a timer that never fires into a failure instead of a hung test.
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    // Only a lower bound: a timer may fire late on a busy machine but must never fire early.
    EXPECT_GE(result.get(), 20ms);
}

TEST(Runtime, DestroyAbandonsRunningTasksAndRunsTheirRaii) {
    std::atomic<bool> destroyed = false;
    std::atomic<bool> woke = false;
    std::promise<void> started;
    {
        Runtime runtime(2);
        runtime.spawn([&]() -> asio::awaitable<void> {
            SetOnDestroy guard{destroyed};
            started.set_value();
            co_await sleep_for(1h);
            woke = true;
        });
        // Waiting ensures the guard exists before the runtime is destroyed; otherwise the task
        // might never start and `destroyed` would stay false for the wrong reason.
        started.get_future().wait();
    }
    // The guard ran, so the suspended frame was destroyed, yet the hour-long sleep never resumed
    // the task.
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(woke);
}

TEST(Runtime, ATaskThatThrowsEndsAloneAndTheOthersGoOn) {
    // With one thread, the second task finishing shows that the exception did not take down the
    // only thread.
    Runtime runtime(1);
    runtime.spawn([]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("task failure");
    });
    // The 10ms sleep lets the 1ms task throw first.
    const int value = testing::run(runtime, []() -> asio::awaitable<int> {
        co_await sleep_for(10ms);
        co_return 42;
    });
    EXPECT_EQ(value, 42);
}

TEST(JoinHandle, GivesTheTasksValueOrThatItPanicked) {
    Runtime runtime(2);
    const auto [value, failed] = testing::run(
        runtime,
        []() -> asio::awaitable<std::pair<JoinHandle<int>::Result, JoinHandle<int>::Result>> {
            const auto executor = co_await asio::this_coro::executor;
            auto answers = spawn_joinable(executor, []() -> asio::awaitable<int> {
                co_await sleep_for(1ms);
                co_return 42;
            });
            auto throws = spawn_joinable(executor, []() -> asio::awaitable<int> {
                co_await sleep_for(1ms);
                throw std::runtime_error("task failure");
            });
            // Both tasks are spawned before either join, so they run concurrently.
            auto first = co_await answers.join();
            auto second = co_await throws.join();
            co_return std::make_pair(std::move(first), std::move(second));
        });
    EXPECT_EQ(value, 42);
    // The exception's text is not passed on; the join reports only TASK_PANICKED.
    EXPECT_EQ(failed, std::unexpected(std::string(TASK_PANICKED)));
}

TEST(JoinHandle, DroppingTheHandleLetsTheTaskRunOn) {
    Runtime runtime(2);
    std::promise<void> finished;
    std::promise<void> dropped;
    {
        auto handle = spawn_joinable(runtime.executor(), [&]() -> asio::awaitable<int> {
            // Posting makes the task yield once, so spawn_joinable can return and the handle can
            // go out of scope before the task blocks.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // This blocks a runtime thread until the handle is gone, so the task is still
            // unfinished when its handle is dropped.
            dropped.get_future().wait();
            finished.set_value();
            co_return 1;
        });
    }
    // This is released only after the handle's scope has ended.
    dropped.set_value();
    EXPECT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
}

} // namespace
} // namespace platform::runtime
