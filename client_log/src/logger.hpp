#pragma once
// The logger slot, shared by the front's source files.
#include "client_log/client_log.hpp"

namespace client_log::detail {

// The started logger, or nullptr before the first `init` has finished. Any thread.
Logger* current_logger();

} // namespace client_log::detail
