/*
 * Owns one file descriptor, -1 meaning none, closing it on destruction or reset; it can be moved
 * but not copied, and a move leaves -1 behind.
 */
#pragma once
// A file descriptor closed on destruction.
#include <utility>

#include <unistd.h>

namespace platform::runtime {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Any negative fd leaves it empty.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace platform::runtime
