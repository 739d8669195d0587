#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "fixture.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// Sets its flag when destroyed: the RAII that abandonment must run.
struct SetOnDestroy {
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
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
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
        started.get_future().wait();
    }
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(woke);
}

TEST(Runtime, ATaskThatThrowsEndsAloneAndTheOthersGoOn) {
    Runtime runtime(1);
    runtime.spawn([]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("task failure");
    });
    const int value = testing::run(runtime, []() -> asio::awaitable<int> {
        co_await sleep_for(10ms);
        co_return 42;
    });
    EXPECT_EQ(value, 42);
}

} // namespace
} // namespace platform::runtime
