#pragma once
// What a pipe holds at one moment, for readers that stop once a child has exited.
#include <cstddef>

#include <fcntl.h>
#include <sys/ioctl.h>

namespace platform::runtime {

// The bytes `fd` holds now; where that cannot be told, its pipe's capacity, which bounds them
// (0 for a descriptor that is no pipe).
inline std::size_t bytes_held(int fd) {
    int held = 0;
    if (::ioctl(fd, FIONREAD, &held) == 0 && held >= 0) {
        return static_cast<std::size_t>(held);
    }
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
}

} // namespace platform::runtime
