#pragma once
// The signals that ask a program to end, taken as a close of the window while the shell runs.
#include "platform/shell.hpp"

namespace platform::shell::detail {

// While it lives, inside a SignalHold, each noted signal ends `app` on the main loop with 128 +
// the first one noted, the way a window close ends it. Main thread.
class SignalWatch {
  public:
    explicit SignalWatch(const Application& app);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    SignalHold hold_;
    unsigned int source_ = 0;
};

} // namespace platform::shell::detail
