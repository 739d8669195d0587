#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <poll.h>
#include <sys/wait.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pipe_bytes.hpp"
#include "process.hpp"

namespace platform::runtime {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t chunk = 64 * 1024;

std::optional<asio::posix::stream_descriptor> descriptor(const asio::any_io_executor& executor,
                                                         int fd) {
    if (fd < 0) {
        return std::nullopt;
    }
    return asio::posix::stream_descriptor(executor, fd);
}

// One output of a whole capture: its pipe until the end, and what was read of it.
struct Sink {
    std::optional<asio::posix::stream_descriptor> pipe;
    std::string bytes;
    std::error_code error; // a read error, the end aside

    // Appends what one read gave; the end closes the pipe.
    void took(std::size_t used, std::size_t n, std::error_code ec) {
        bytes.resize(used + n);
        if (ec == asio::error::eof) {
            pipe.reset();
        } else if (ec && ec != asio::error::operation_aborted && !error) {
            error = ec;
        }
    }

    // Reads one chunk of what the pipe held at the exit, without waiting; true once that is
    // taken, or the pipe ended or failed first.
    bool take_held() {
        const std::size_t used = bytes.size();
        const std::size_t want = std::min(chunk, held);
        bytes.resize(used + want);
        std::error_code ec;
        pipe->non_blocking(true, ec);
        const std::size_t n =
            ec || want == 0 ? 0 : pipe->read_some(asio::buffer(bytes.data() + used, want), ec);
        held -= n;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            bytes.resize(used);
            return true;
        }
        took(used, n, ec);
        return held == 0 || !pipe || error;
    }

    std::size_t held = 0; // after the exit: what the pipe held then and is still to be read
};

class CaptureCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "capture"; }
    std::string message(int value) const override {
        switch (static_cast<CaptureError>(value)) {
        case CaptureError::output_limit:
            return "The output passed its limit.";
        case CaptureError::time_limit:
            return "The program ran past its time limit.";
        case CaptureError::output_limit_at_exit:
            return "The output passed its limit by the time the program exited.";
        }
        return "Unknown capture error.";
    }
};

} // namespace

const std::error_category& capture_category() {
    static const CaptureCategory category;
    return category;
}

std::error_code make_error_code(CaptureError error) {
    return {static_cast<int>(error), capture_category()};
}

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
        // A caller's cancellation (a capture whose output or time ran out) ends the wait.
        const auto slot = asio::get_associated_cancellation_slot(handler);
        pidfd_.async_wait(
            asio::posix::descriptor_base::wait_read,
            asio::bind_cancellation_slot(
                slot, asio::bind_executor(executor, [initiating, handler = std::move(handler)](
                                                        std::error_code ec) mutable {
                    { const std::lock_guard done(*initiating); }
                    std::move(handler)(ec);
                })));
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

asio::awaitable<std::expected<CapturedOutput, std::error_code>>
Child::wait_with_output(CaptureLimits limits) {
    // The race below cancels the losers from the winner's thread while they may still be
    // starting on others: one strand keeps a capture's steps apart.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, capture(limits), asio::use_awaitable);
}

// A whole capture in progress: each output, the exit and the deadline are watched by a task of
// their own on one strand, and the first that ends the capture stops the others.
struct Child::Capture {
    Sink out;
    Sink err;
    std::size_t limit;
    asio::steady_timer deadline;
    asio::posix::stream_descriptor& exit_wait;
    bool exited = false;     // reaped: the outputs take what their pipes hold and stop
    std::error_code failure; // the first: a read or wait error, or a limit passed

    void cancel_reads() {
        for (Sink* sink : {&out, &err}) {
            if (sink->pipe) {
                std::error_code ignored;
                sink->pipe->cancel(ignored);
            }
        }
    }

    void fail(std::error_code error) {
        if (failure) {
            return;
        }
        failure = error;
        cancel_reads();
        std::error_code ignored;
        exit_wait.cancel(ignored);
        deadline.cancel();
    }

    // Reads `sink` to its end; after the exit, only what its pipe held then, a chunk a turn.
    asio::awaitable<void> read_to_end(Sink& sink) {
        while (sink.pipe && !failure) {
            const bool last = exited;
            bool taken = false;
            if (last) {
                taken = sink.take_held();
            } else {
                const std::size_t used = sink.bytes.size();
                sink.bytes.resize(used + chunk);
                auto [ec, n] = co_await sink.pipe->async_read_some(
                    asio::buffer(sink.bytes.data() + used, chunk), use_tuple);
                sink.took(used, n, ec);
            }
            if (sink.error) {
                fail(sink.error);
            } else if (sink.bytes.size() > limit) {
                // Once the child has been reaped nothing is left to stop: it printed too much
                // by itself.
                fail(make_error_code(exited ? CaptureError::output_limit_at_exit
                                            : CaptureError::output_limit));
            } else if (taken) {
                break; // a read cut short by the exit takes what was held on the next turn
            } else if (last) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }
    }

    asio::awaitable<void> expire() {
        // The capture may have ended before this task began, cancelling a wait not yet made.
        if (exited || failure) {
            co_return;
        }
        auto [ec] = co_await deadline.async_wait(use_tuple);
        if (!ec && !exited) {
            fail(make_error_code(CaptureError::time_limit));
        }
    }
};

asio::awaitable<void> Child::watch_exit(Capture& capture) {
    while (!capture.failure) {
        auto reaped = try_reap();
        if (!reaped) {
            capture.fail(reaped.error());
        } else if (*reaped) {
            // What the child wrote before it ended is in the pipes by now; nothing later is
            // waited for, since a process it left behind may hold them open for ever.
            capture.exited = true;
            for (Sink* sink : {&capture.out, &capture.err}) {
                sink->held = sink->pipe ? bytes_held(sink->pipe->native_handle()) : 0;
            }
            capture.cancel_reads();
            capture.deadline.cancel();
            co_return;
        } else if (const std::error_code ec = co_await exited()) {
            capture.fail(ec);
        }
    }
}

asio::awaitable<std::expected<CapturedOutput, std::error_code>>
Child::capture(CaptureLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    Capture capture{Sink{take_stdout(), {}, {}},
                    Sink{take_stderr(), {}, {}},
                    limits.bytes,
                    asio::steady_timer(executor, limits.time ? Clock::now() + *limits.time
                                                             : Clock::time_point::max()),
                    pidfd_,
                    false,
                    {}};
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, capture.read_to_end(capture.out), asio::experimental::deferred),
        asio::co_spawn(executor, capture.read_to_end(capture.err), asio::experimental::deferred),
        asio::co_spawn(executor, watch_exit(capture), asio::experimental::deferred),
        asio::co_spawn(executor, capture.expire(), asio::experimental::deferred));
    auto [order, out_thrown, err_thrown, exit_thrown, deadline_thrown] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const std::exception_ptr& thrown :
         {out_thrown, err_thrown, exit_thrown, deadline_thrown}) {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    }
    if (capture.failure) {
        co_return std::unexpected(capture.failure);
    }
    co_return CapturedOutput{*status_, std::move(capture.out.bytes), std::move(capture.err.bytes)};
}

} // namespace platform::runtime
