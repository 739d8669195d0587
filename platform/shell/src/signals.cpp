#include "signals.hpp"

#include <glib-unix.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace platform::shell {
namespace {

constexpr std::array<int, 3> WATCHED = {SIGTERM, SIGINT, SIGHUP};

// The first signal noted since the outermost hold began; 0 when none was.
std::atomic<int> ending{0};
// The process that set the handler: a child between fork and exec runs it too, and must not
// speak for its parent.
std::atomic<pid_t> owner{0};
// The wake-up pipe from the handler to the main loop; made once and kept for the process's
// life, so that a handler still running on another thread never writes to a reused number.
std::array<int, 2> wake = {-1, -1};

// Main-thread state of the holds.
int holds = 0;
std::array<bool, 3> caught{};
std::array<struct sigaction, 3> saved{};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

void note(int signal) {
    if (::getpid() != owner.load(std::memory_order_relaxed)) {
        // A child not yet in its own program ends as it would have without us.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const int saved_errno = errno;
    int none = 0;
    ending.compare_exchange_strong(none, signal);
    const char byte = 1;
    (void)!::write(wake[1], &byte, 1); // a full pipe has woken the loop already
    errno = saved_errno;
}

// Whether the action `current` ignores the signal, as under nohup, or SIGINT in a background job.
bool ignores(const struct sigaction& current) {
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

gboolean on_wake(gint fd, GIOCondition, gpointer data) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    if (const int signal = ending.load(); signal != 0) {
        static_cast<const Application*>(data)->exit(128 + signal);
    }
    return G_SOURCE_CONTINUE;
}

void release_app(gpointer data) {
    delete static_cast<Application*>(data);
}

} // namespace

SignalHold::SignalHold() {
    if (holds++ > 0) {
        return;
    }
    if (wake[0] < 0 && ::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        wake = {-1, -1}; // signals are then only noted, never acted on during a run
    }
    ending.store(0);
    owner.store(::getpid());
    struct sigaction action {};
    action.sa_handler = note;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : WATCHED) {
        sigaddset(&action.sa_mask, signal);
    }
    for (std::size_t i = 0; i < WATCHED.size(); ++i) {
        caught[i] = ::sigaction(WATCHED[i], nullptr, &saved[i]) == 0 && !ignores(saved[i]) &&
                    ::sigaction(WATCHED[i], &action, nullptr) == 0;
    }
}

SignalHold::~SignalHold() {
    if (--holds > 0) {
        return;
    }
    for (std::size_t i = 0; i < WATCHED.size(); ++i) {
        if (caught[i]) {
            ::sigaction(WATCHED[i], &saved[i], nullptr);
            caught[i] = false;
        }
    }
}

namespace detail {

SignalWatch::SignalWatch(const Application& app) {
    if (wake[0] >= 0) {
        source_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, wake[0], G_IO_IN, on_wake,
                                     new Application(app), release_app);
    }
    // A signal noted before the run began ends it as soon as the loop turns.
    if (ending.load() != 0) {
        note(ending.load());
    }
}

SignalWatch::~SignalWatch() {
    if (source_ != 0) {
        g_source_remove(source_);
    }
}

} // namespace detail

int ending_signal() {
    return ending.load();
}

} // namespace platform::shell
