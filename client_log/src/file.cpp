// Log files shared by the processes of the product.
//
// Rotation, under the lock file's flock, when the next line would pass the limit:
//   gui.1.jsonl -> gui.2.jsonl (the old rotation 2 is gone)
//   gui.jsonl   -> gui.1.jsonl
//   the line then starts a new gui.jsonl
#include "client_log/file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/fd.hpp"
#include "regular_file.hpp"
#include "text.hpp"

namespace client_log::file {

namespace {

constexpr std::uintmax_t ROTATION_LIMIT = 1'048'576;

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string scratch;
    return std::string(record::detail::valid_utf8(bytes, scratch));
}

// Creates `dir` and its missing ancestors with 0700; existing directories keep their bits.
bool make_directories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (part.empty() || part == partial.root_path()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            return false;
        }
        struct stat st {};
        if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return false;
        }
    }
    return true;
}

// "gui.jsonl" => "gui.lock", "gui" => "gui.lock".
std::filesystem::path lock_path(std::filesystem::path path) {
    return path.replace_extension("lock");
}

// Holds the flock of an open handle for one scope; a failed lock holds nothing.
class FlockGuard {
  public:
    explicit FlockGuard(int fd) : fd_(fd) {
        int rc = 0;
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        locked_ = rc == 0;
    }
    ~FlockGuard() {
        if (locked_) {
            ::flock(fd_, LOCK_UN);
        }
    }
    FlockGuard(const FlockGuard&) = delete;
    FlockGuard& operator=(const FlockGuard&) = delete;
    bool locked() const { return locked_; }

  private:
    int fd_;
    bool locked_ = false;
};

// A link planted at the log's name fails the open rather than taking the lines elsewhere, and a
// FIFO or other special file fails it rather than waiting for a reader.
platform::posix::Fd open_for_append(const std::filesystem::path& path, struct stat& st) {
    return detail::open_regular(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600, st);
}

// Writes `line` whole or not at all: a short or failed write is cut off again, so that the next
// line does not continue a broken one. Call under the lock.
void write_whole(int fd, std::string_view line) {
    const off_t before = ::lseek(fd, 0, SEEK_END);
    if (before < 0) {
        return;
    }
    if (platform::posix::write_all(fd, line)) {
        // A file that cannot be cut back keeps the broken line; nobody is told.
        [[maybe_unused]] const int cut = ::ftruncate(fd, before);
    }
}

// Whether `line` takes a non-empty file of `st` past the rotation limit.
bool passes_limit(const struct stat& st, std::string_view line) {
    return st.st_size != 0 &&
           static_cast<std::uintmax_t>(st.st_size) + line.size() > ROTATION_LIMIT;
}

} // namespace

std::optional<std::filesystem::path> directory(std::string_view name) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / "Library/Logs" / name;
}

std::filesystem::path rotated(const std::filesystem::path& path, unsigned n) {
    const auto name = path.filename();
    auto new_name = lossy_utf8(name.stem().native()) + "." + std::to_string(n);
    const auto ext = name.extension().native();
    if (!ext.empty()) {
        new_name += "." + lossy_utf8(std::string_view(ext).substr(1));
    }
    return path.parent_path() / new_name;
}

void rotate(const std::filesystem::path& path) {
    // Each rename replaces its target in one step; a missing source is no error worth telling.
    const auto first = rotated(path, 1);
    std::rename(first.c_str(), rotated(path, 2).c_str());
    std::rename(path.c_str(), first.c_str());
}

struct LogFile::State {
    std::filesystem::path path;
    platform::posix::Fd lock;
    std::mutex mutex;
};

std::optional<LogFile> LogFile::open(std::filesystem::path path) {
    // The root and the empty path have no directory, and neither has a bare file name.
    const auto dir = path.has_relative_path() ? path.parent_path() : std::filesystem::path();
    if (dir.empty() || !make_directories(dir)) {
        return std::nullopt;
    }
    struct stat st {};
    platform::posix::Fd lock =
        detail::open_regular(AT_FDCWD, lock_path(path).c_str(), O_RDWR | O_CREAT, 0600, st);
    if (!lock) {
        return std::nullopt;
    }
    auto state = std::make_unique<State>();
    state->path = std::move(path);
    state->lock = std::move(lock);
    return LogFile(std::move(state));
}

void LogFile::append(std::string_view line) {
    State& s = *state_;
    const std::lock_guard guard(s.mutex);
    const FlockGuard flock_guard(s.lock.get());
    if (!flock_guard.locked()) {
        return;
    }
    // The size comes from the opened file, which saves a second walk of the path: under the lock
    // it is the file a stat would see, and a file that this open creates has size 0, which never
    // rotates, as a missing file never does. A line that would pass the limit closes the handle,
    // rotates and opens the new file. When the open fails, the path's size decides as before, so
    // that a rotation can still make way for a new file; a link or a special file at the path
    // drops the line.
    struct stat st {};
    platform::posix::Fd out = open_for_append(s.path, st);
    if (out) {
        if (passes_limit(st, line)) {
            out.reset();
            rotate(s.path);
            out = open_for_append(s.path, st);
        }
    } else if (errno != ELOOP && errno != ENXIO) {
        if (::lstat(s.path.c_str(), &st) == 0 && passes_limit(st, line)) {
            rotate(s.path);
        }
        out = open_for_append(s.path, st);
    }
    if (out) {
        // A line that cannot be written is dropped; nobody is told.
        write_whole(out.get(), line);
    }
}

const std::filesystem::path& LogFile::path() const {
    return state_->path;
}

LogFile::LogFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;
LogFile::~LogFile() = default;

} // namespace client_log::file
