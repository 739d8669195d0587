#pragma once
// Opening the files of the log folder, where anyone who can write there may plant something else.
#include <system_error>

#include <sys/stat.h>

#include "platform/posix/fd.hpp"

namespace client_log::detail {

// Opens the plain file `name` in the folder `at` (AT_FDCWD for a path) with `flags` and `mode` as
// openat(2) takes them, without following a link or waiting on a FIFO. Anything but a plain file
// fails like a failed open: a link with ELOOP, a folder with EISDIR, a FIFO, socket or device with
// ENXIO. Fills `st` with the opened file's status. Any thread.
platform::posix::Fd open_regular(int at, const char* name, int flags, mode_t mode, struct stat& st);

// The error of a failed open_regular from its errno: ENXIO, which names no file kind, reads "A
// log file is not a regular file."; the others are the system's. Any thread.
std::error_code open_regular_error(int error);

} // namespace client_log::detail
