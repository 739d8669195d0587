#pragma once
// The signals that ask a program to end, taken as a close of the window while the shell runs.
#include "platform/shell.hpp"

#include <array>

namespace platform::shell::detail {

// While it lives, SIGTERM, SIGINT and SIGHUP end `app` on the main loop with 128 + the signal, the
// way a window close ends it, and the first of them is kept for ending_signal(). A signal that was
// ignored when the watch began stays ignored; the others get their default action back at its end.
// Main thread.
class SignalWatch {
  public:
    explicit SignalWatch(const Application& app);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    std::array<unsigned int, 3> sources_{};
};

} // namespace platform::shell::detail
