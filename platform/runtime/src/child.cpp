#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include <poll.h>
#include <sys/wait.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "process.hpp"

namespace platform::runtime {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::optional<asio::posix::stream_descriptor> descriptor(const asio::any_io_executor& executor,
                                                         int fd) {
    if (fd < 0) {
        return std::nullopt;
    }
    return asio::posix::stream_descriptor(executor, fd);
}

// Every byte of `pipe` up to its end; nothing when there is no pipe.
asio::awaitable<std::expected<std::string, std::error_code>>
read_to_end(std::optional<asio::posix::stream_descriptor> pipe) {
    std::string bytes;
    if (!pipe) {
        co_return bytes;
    }
    constexpr std::size_t chunk = 64 * 1024;
    for (;;) {
        const std::size_t used = bytes.size();
        bytes.resize(used + chunk);
        auto [ec, n] =
            co_await pipe->async_read_some(asio::buffer(bytes.data() + used, chunk), use_tuple);
        bytes.resize(used + n);
        if (ec == asio::error::eof) {
            co_return bytes;
        }
        if (ec) {
            co_return std::unexpected(ec);
        }
    }
}

} // namespace

Child::Child(pid_t pid, int pidfd, int out, int err, bool kill_on_destroy,
             const asio::any_io_executor& executor)
    : pid_(pid), pidfd_(executor, pidfd), out_(descriptor(executor, out)),
      err_(descriptor(executor, err)), kill_on_destroy_(kill_on_destroy) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)), err_(std::move(other.err_)), status_(std::move(other.status_)),
      kill_on_destroy_(other.kill_on_destroy_) {}

Child::~Child() {
    if (!pidfd_.is_open() || status_ || !kill_on_destroy_) {
        return;
    }
    // Best effort: the signals or the reap may fail, and nothing is reported. The group's id is
    // the child's pid, which nothing else can take before the child is reaped; the child itself
    // is signalled apart in case it left its group.
    const int fd = pidfd_.native_handle();
    ::kill(-pid_, SIGKILL);
    pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

std::optional<asio::posix::stream_descriptor> Child::take_stdout() {
    return std::exchange(out_, std::nullopt);
}

std::optional<asio::posix::stream_descriptor> Child::take_stderr() {
    return std::exchange(err_, std::nullopt);
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_reap() {
    siginfo_t info{};
    const auto fd = static_cast<id_t>(pidfd_.native_handle());
    while (::waitid(P_PIDFD, fd, &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR) {
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    status_ = exit_status_of(info);
    return status_;
}

asio::awaitable<std::error_code> Child::exited() {
    // The wait may complete on another worker, which resumes the caller, who may then destroy
    // this child, while the initiation below still looks at it: the completion waits until the
    // initiation is done.
    auto initiating = std::make_shared<std::mutex>();
    auto initiate = [this, initiating](auto handler) {
        const std::lock_guard lock(*initiating);
        // Completes on the caller's executor, as the handler itself would.
        const auto executor = asio::get_associated_executor(handler, pidfd_.get_executor());
        pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                          asio::bind_executor(executor, [initiating, handler = std::move(handler)](
                                                            std::error_code ec) mutable {
                              { const std::lock_guard done(*initiating); }
                              std::move(handler)(ec);
                          }));
        // The reactor watches edges: an exit between the caller's last look and the queueing of
        // this wait may have left none to see. Look again now that the wait is queued, and end
        // the wait at once when the child is gone.
        siginfo_t info{};
        const auto fd = static_cast<id_t>(pidfd_.native_handle());
        if (::waitid(P_PIDFD, fd, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            pidfd_.cancel();
        }
    };
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(std::error_code)>(
        initiate, use_tuple);
    co_return ec == asio::error::operation_aborted ? std::error_code() : ec;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
    for (;;) {
        if (status_) {
            co_return *status_;
        }
        auto reaped = try_reap();
        if (!reaped) {
            co_return std::unexpected(reaped.error());
        }
        if (*reaped) {
            co_return **reaped;
        }
        if (const std::error_code ec = co_await exited()) {
            co_return std::unexpected(ec);
        }
    }
}

asio::awaitable<std::expected<CapturedOutput, std::error_code>> Child::wait_with_output() {
    const auto executor = co_await asio::this_coro::executor;
    auto out_read =
        asio::co_spawn(executor, read_to_end(take_stdout()), asio::experimental::deferred);
    auto err_read =
        asio::co_spawn(executor, read_to_end(take_stderr()), asio::experimental::deferred);
    auto exit_wait = asio::co_spawn(executor, wait(), asio::experimental::deferred);
    auto [order, out_thrown, out, err_thrown, err, wait_thrown, status] =
        co_await asio::experimental::make_parallel_group(std::move(out_read), std::move(err_read),
                                                         std::move(exit_wait))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const std::exception_ptr& thrown : {out_thrown, err_thrown, wait_thrown}) {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    }
    if (!out) {
        co_return std::unexpected(out.error());
    }
    if (!err) {
        co_return std::unexpected(err.error());
    }
    if (!status) {
        co_return std::unexpected(status.error());
    }
    CapturedOutput captured;
    captured.status = *status;
    captured.out = std::move(*out);
    captured.err = std::move(*err);
    co_return captured;
}

} // namespace platform::runtime
