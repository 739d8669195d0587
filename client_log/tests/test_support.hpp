#pragma once
// Temporary folders, environment, file and text helpers for the client_log tests.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace client_log::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "client_log.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Tests drop permissions on some files; give them back so everything can go.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const {
        return path_ / rest;
    }

  private:
    std::filesystem::path path_;
};

// Sets (or unsets, for none) one environment variable for a scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// Sets the file-creation mask for a scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

// `piece` written `times` times in a row.
inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out.append(piece);
    }
    return out;
}

// `text`, or its head and its size when it is long, so that a failure prints little.
inline std::string shown(const std::string& text) {
    constexpr std::size_t HEAD = 64;
    return text.size() <= HEAD
               ? text
               : text.substr(0, HEAD) + "... (" + std::to_string(text.size()) + " bytes)";
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The permission bits of a file, as in "0600".
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Opens both ends of a FIFO after a while unless stopped first, so that code which waits in the
// FIFO's open goes on and fails its test instead of hanging the test binary.
class FifoWatchdog {
  public:
    explicit FifoWatchdog(std::filesystem::path fifo,
                          std::chrono::seconds after = std::chrono::seconds(3))
        : thread_([this, fifo = std::move(fifo), after] { watch(fifo, after); }) {}
    ~FifoWatchdog() { stop(); }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // Stops the watchdog; whether it had to open the FIFO.
    bool stop() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return fired_;
    }

  private:
    void watch(const std::filesystem::path& fifo, std::chrono::seconds after) {
        std::unique_lock lock(mutex_);
        if (stopped_.wait_for(lock, after, [this] { return stop_; })) {
            return;
        }
        fired_ = true;
        // The read end lets a waiting writer go on, and stays open so that its write has a
        // reader; the write end, closed at once, lets a waiting reader go on to an end of file.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
        stopped_.wait(lock, [this] { return stop_; });
        if (reader >= 0) {
            ::close(reader);
        }
    }

    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    bool fired_ = false;
    std::thread thread_; // last, so that it starts once the rest is made
};

} // namespace client_log::test
