#pragma once
// The frames between `raise` and the hook; their names are FRAME_MARKERS, keep them in step.
#include <any>

#include "platform/panic.hpp"

namespace platform::panic::detail {

// Runs the hook for one panic, then throws Unwind with the payload. Aborts on a nested panic.
[[noreturn]] void begin_panic(std::any payload, const Location& location);

// Runs the hook in force with `info`; an exception that the hook lets out is dropped.
void call_hook(const Info& info);

} // namespace platform::panic::detail
