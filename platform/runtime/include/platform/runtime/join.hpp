#pragma once
// A task started beside its starter, with a handle to wait for its value. Dropping the handle
// cancels nothing: the task runs on to its own end.
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::runtime {

// The join's answer for a task that ended by an exception, a panic included.
inline constexpr std::string_view TASK_PANICKED = "The task panicked.";

template <typename T>
class JoinHandle {
  public:
    using Result = std::expected<T, std::string>;

    // The task's value, or TASK_PANICKED; the run time's error text should the wait itself
    // fail. Once per handle; inside a task.
    asio::awaitable<Result> join() {
        auto [ec, result] =
            co_await done_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::unexpected(ec.message());
        }
        co_return std::move(result);
    }

  private:
    // Holds one answer, so the task can leave it whether or not anyone is waiting.
    using Done = asio::experimental::concurrent_channel<void(std::error_code, Result)>;

    template <typename Task>
    friend auto spawn_joinable(const asio::any_io_executor& executor, Task&& task);

    explicit JoinHandle(std::shared_ptr<Done> done) : done_(std::move(done)) {}

    std::shared_ptr<Done> done_;
};

// Starts `task()` on `executor` and gives the handle to join it. `task` is a callable returning
// asio::awaitable<T>: pass the callable itself, not its result, so that what it captures lives as
// long as the task. Any thread.
template <typename Task>
auto spawn_joinable(const asio::any_io_executor& executor, Task&& task) {
    using T = typename std::invoke_result_t<std::decay_t<Task>&>::value_type;
    using Done = typename JoinHandle<T>::Done;
    using Result = typename JoinHandle<T>::Result;
    auto done = std::make_shared<Done>(executor, 1);
    asio::co_spawn(executor, std::forward<Task>(task), [done](std::exception_ptr thrown, T value) {
        Result result =
            thrown ? Result(std::unexpected(std::string(TASK_PANICKED))) : Result(std::move(value));
        // The one slot is free: nothing else is ever sent.
        done->try_send(std::error_code(), std::move(result));
    });
    return JoinHandle<T>(std::move(done));
}

} // namespace platform::runtime
