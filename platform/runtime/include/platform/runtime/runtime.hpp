#pragma once
// The asynchronous run time: a thread pool that runs tasks (C++20 coroutines) and their timers.
#include <chrono>
#include <cstddef>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

namespace platform::runtime {

class Runtime {
  public:
    // Starts `threads` worker threads (at least one). Any thread.
    explicit Runtime(std::size_t threads);
    // Stops the workers and abandons every task still running: each one's coroutine frames are
    // destroyed, so RAII inside them runs. Never from one of its own workers.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor of the pool, for spawning and for I/O objects. Any thread.
    asio::any_io_executor executor() { return pool_.get_executor(); }

    // Starts `task()` on the pool and drops its handle; what the task throws ends it silently.
    // `task` is a callable returning asio::awaitable<void>: pass the callable itself, not its
    // result, so the coroutine's captures live in the frame. Any thread.
    template <typename Task>
    void spawn(Task&& task) {
        asio::co_spawn(executor(), std::forward<Task>(task), asio::detached);
    }

  private:
    asio::thread_pool pool_;
};

// Suspends the calling task for `duration` without holding a worker. Inside a task only.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

} // namespace platform::runtime
