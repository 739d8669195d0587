/*
 * Returns the machine's host name converted lossily to UTF-8, or empty text when gethostname
 * fails.
 */
#include <array>

#include <unistd.h>

#include "platform/runtime/utf8.hpp"
#include "platform/system.hpp"

namespace platform::system {

std::string host_name() {
    std::array<char, 256> name{};
    // Passing one byte less than the buffer leaves its zeroed last byte as a terminator, even if
    // the name is cut short.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return platform::runtime::lossy_utf8(name.data());
}

} // namespace platform::system
