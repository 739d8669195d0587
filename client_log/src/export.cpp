// Export of the product's logs: every listed log, its rotations first, as one file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_log/file.hpp"
#include "platform/posix/fd.hpp"
#include "regular_file.hpp"
#include "zip_archive.hpp"

namespace client_log::file {

namespace {

namespace fs = std::filesystem;

struct Included {
    std::string name;
    std::string content;
};

std::error_code last_error() {
    return {errno, std::system_category()};
}

// The whole file; none when it does not exist.
std::expected<std::optional<std::string>, std::error_code> read_generation(const fs::path& path) {
    // A link planted where a log belongs is not read through, nor a FIFO waited on: either fails
    // as an unreadable file.
    struct stat st {};
    const platform::posix::Fd in = detail::open_regular(AT_FDCWD, path.c_str(), O_RDONLY, 0, st);
    if (!in) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(detail::open_regular_error(errno));
    }
    std::string bytes;
    if (st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    // A file that grows while it is read is read to its end.
    char chunk[1 << 16];
    for (;;) {
        const auto n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// Appends the non-empty lines of `bytes` other than `skip`, each ending in one newline.
void append_lines(std::string& content, std::string_view bytes,
                  std::optional<std::string_view> skip) {
    while (!bytes.empty()) {
        const auto* end = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        const auto length =
            end != nullptr ? static_cast<std::size_t>(end - bytes.data()) : bytes.size();
        const auto line = bytes.substr(0, length);
        if (!line.empty() && line != skip) {
            content.append(line);
            content.push_back('\n');
        }
        bytes.remove_prefix(end != nullptr ? length + 1 : length);
    }
}

std::string_view trim_end(std::string_view text) {
    const auto last = text.find_last_not_of(" \t\n\v\f\r");
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// One listed log with its generations, oldest first; none when the log is not included.
std::expected<std::optional<Included>, std::error_code>
gather(const fs::path& dir, const std::string& name, bool own, std::string_view start_line) {
    const auto path = dir / name;
    std::optional<Included> log;
    std::optional<std::string_view> skip;
    if (own) {
        // The current start record heads the own log once; copies of it further down go.
        log = Included{name, std::string(start_line)};
        skip = trim_end(start_line);
    }
    const fs::path generations[] = {rotated(path, 2), rotated(path, 1), path};
    // Sizing the content up front keeps the peak near the logs' own size.
    std::size_t expected = start_line.size();
    for (const auto& generation : generations) {
        // Only a plain file counts: a link may point at a file of any size, which is never read.
        struct stat st {};
        if (::lstat(generation.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            expected += static_cast<std::size_t>(st.st_size);
        }
    }
    for (const auto& generation : generations) {
        auto bytes = read_generation(generation);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        if (!*bytes) {
            continue;
        }
        if (!log) {
            log = Included{name, {}};
        }
        log->content.reserve(expected);
        append_lines(log->content, **bytes, skip);
    }
    return log;
}

// The export file while it is written: a new file of its own beside the destination, moved into
// place once complete and removed on any failure, so that the destination never holds a cut-off
// export and a link planted there is replaced rather than written through.
class Staged {
  public:
    explicit Staged(fs::path dest) : dest_(std::move(dest)) {
        // The name is new each time and made exclusively, so nothing planted there is followed.
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
            auto path = dest_.parent_path() / ("." + dest_.filename().string() + suffix);
            fd_.reset(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd_) {
                path_ = std::move(path);
                return;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        error_ = last_error();
    }
    ~Staged() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    // Why the file could not be made; none once it is open.
    std::error_code error() const { return error_; }
    int fd() const { return fd_.get(); }

    // Closes the file and moves it to the destination.
    std::error_code commit() {
        // Some file systems report a failed write only when the file is closed.
        if (fd_.reset() != 0 || ::rename(path_.c_str(), dest_.c_str()) != 0) {
            return last_error();
        }
        path_.clear();
        return {};
    }

  private:
    fs::path dest_;
    fs::path path_;
    platform::posix::Fd fd_;
    std::error_code error_;
};

// The export time in UTC as a DOS date and time; 1980-01-01 00:00:00 outside 1980 to 2107.
detail::DosTime dos_time(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto seconds =
        std::max(floor<std::chrono::seconds>(now), sys_seconds(std::chrono::seconds(0)));
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss time(seconds - day);
    const int y = static_cast<int>(date.year());
    if (y < 1980 || y > 2107) {
        return {0, (1 << 5) | 1};
    }
    return {
        static_cast<std::uint16_t>((time.hours().count() << 11) | (time.minutes().count() << 5) |
                                   (time.seconds().count() / 2)),
        static_cast<std::uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(date.month()) << 5) |
                                   static_cast<unsigned>(date.day())),
    };
}

} // namespace

std::expected<std::vector<std::string>, std::error_code>
export_to(const std::filesystem::path& dir, const std::vector<std::string>& names,
          std::string_view own_name, std::string_view start_line, const std::filesystem::path& dest,
          std::chrono::system_clock::time_point now) {
    // Everything is read before the destination's folder is touched, so a read error leaves it
    // alone.
    std::vector<Included> included;
    for (const auto& name : names) {
        auto log = gather(dir, name, name == own_name, start_line);
        if (!log) {
            return std::unexpected(log.error());
        }
        if (*log) {
            included.push_back(std::move(**log));
        }
    }

    Staged out(dest);
    if (out.error()) {
        return std::unexpected(out.error());
    }
    std::error_code written;
    if (names.size() == 1) {
        if (!included.empty()) {
            written = platform::posix::write_all(out.fd(), included.front().content);
        }
    } else {
        std::vector<detail::ZipEntry> entries;
        entries.reserve(included.size());
        for (const auto& log : included) {
            entries.push_back({log.name, log.content});
        }
        written = detail::write_zip(out.fd(), entries, dos_time(now));
    }
    if (!written) {
        written = out.commit();
    }
    if (written) {
        return std::unexpected(written);
    }

    std::vector<std::string> result;
    result.reserve(included.size());
    for (auto& log : included) {
        result.push_back(std::move(log.name));
    }
    return result;
}

} // namespace client_log::file
