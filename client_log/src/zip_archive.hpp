#pragma once
// A zip archive built in memory with libzip, then written to an open file.
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

namespace client_log::detail {

struct ZipEntry {
    std::string_view name;
    std::string_view content;
};

// An entry's last-modified time in the zip format's DOS form.
struct DosTime {
    std::uint16_t time;
    std::uint16_t date;
};

// libzip's error codes (ZIP_ER_*), with libzip's own descriptions.
const std::error_category& zip_category();

// Writes `entries` in order to `fd` as one archive: DEFLATE at level 6, each dated `modified`.
// A libzip failure yields its code in `zip_category`, a system failure its errno. Any thread.
std::error_code write_zip(int fd, const std::vector<ZipEntry>& entries, DosTime modified);

} // namespace client_log::detail
