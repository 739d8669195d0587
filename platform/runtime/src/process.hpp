#pragma once
// Process helpers shared by the command and the child.
#include <signal.h>

#include "platform/runtime/child.hpp"

// glibc 2.36's <sys/pidfd.h> declares its functions without C linkage for C++ callers; drop the
// wrapper once the header carries its own __BEGIN_DECLS.
extern "C" {
#include <sys/pidfd.h>
}

namespace platform::runtime {

// The exit status that waitid reported.
ExitStatus exit_status_of(const siginfo_t& info);

} // namespace platform::runtime
