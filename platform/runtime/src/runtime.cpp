#include "platform/runtime/runtime.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::runtime {

Runtime::Runtime(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

// The pool's destructor stops and joins the workers; the execution context's shutdown then
// destroys every pending operation, and with it each suspended coroutine frame.
Runtime::~Runtime() = default;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

} // namespace platform::runtime
