#include "signals.hpp"

#include <glib-unix.h>

#include <atomic>
#include <csignal>

namespace platform::shell {
namespace {

constexpr std::array<int, 3> WATCHED = {SIGTERM, SIGINT, SIGHUP};

// The signal that ended the latest run; 0 when none did.
std::atomic<int> ending{0};

// Whether `signal` is ignored now, as under nohup, or for SIGINT in a background job.
bool ignored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

struct Watched {
    Application app;
    int signal;
};

gboolean on_signal(gpointer data) {
    const auto* watched = static_cast<const Watched*>(data);
    int none = 0;
    ending.compare_exchange_strong(none, watched->signal);
    watched->app.exit(128 + watched->signal);
    return G_SOURCE_CONTINUE;
}

void release(gpointer data) {
    delete static_cast<Watched*>(data);
}

} // namespace

namespace detail {

SignalWatch::SignalWatch(const Application& app) {
    ending.store(0);
    for (std::size_t i = 0; i < WATCHED.size(); ++i) {
        if (!ignored(WATCHED[i])) {
            sources_[i] = g_unix_signal_add_full(G_PRIORITY_DEFAULT, WATCHED[i], on_signal,
                                                 new Watched{app, WATCHED[i]}, release);
        }
    }
}

SignalWatch::~SignalWatch() {
    // Removing the last watch of a signal gives the signal its default action again.
    for (const unsigned int source : sources_) {
        if (source != 0) {
            g_source_remove(source);
        }
    }
}

} // namespace detail

int ending_signal() {
    return ending.load();
}

} // namespace platform::shell
