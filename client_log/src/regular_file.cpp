#include "regular_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>

namespace client_log::detail {

namespace {

class FileKindCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return "A log file is not a regular file."; }
};

} // namespace

std::error_code open_regular_error(int error) {
    static const FileKindCategory category;
    if (error == ENXIO) {
        return {1, category};
    }
    return {error, std::system_category()};
}

platform::posix::Fd open_regular(int at, const char* name, int flags, mode_t mode,
                                 struct stat& st) {
    // Without O_NONBLOCK a FIFO's open waits for its other end, which may never come.
    platform::posix::Fd fd(::openat(at, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        return fd;
    }
    int error = 0;
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    } else if (::fcntl(fd.get(), F_SETFL, flags) != 0) {
        // A plain file never waits anyway; dropping the flag leaves the handle a blocking open
        // would give. F_SETFL takes only the status flags of `flags`.
        error = errno;
    }
    if (error != 0) {
        fd.reset();
        errno = error;
    }
    return fd;
}

} // namespace client_log::detail
