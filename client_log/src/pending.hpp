#pragma once
// Pending report files, so that a report outlives a process that ends before it is sent.
//
//   <dir>/reports/<session>-<n>.tmp   created 0600, locked, written
//   <dir>/reports/<session>-<n>.jsonl renamed once complete; locked until its sender removed it
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/fd.hpp"

namespace client_log::report::pending {

// An open pending report file; its lock lasts until it is closed.
class File {
  public:
    File(std::filesystem::path path, platform::posix::Fd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // Records that the file now stands at `to`.
    void renamed(std::filesystem::path to) { path_ = std::move(to); }

  private:
    std::filesystem::path path_;
    platform::posix::Fd fd_;
};

// Writes `body` as the report file `n` of `session` in `dir` and keeps it open and locked; none
// when any step fails. Any thread.
std::optional<File> write(const std::filesystem::path& dir, std::string_view session, std::size_t n,
                          std::string_view body);

// The paths in `dir` whose extension is exactly "jsonl" or "tmp", in listing order; empty when
// `dir` cannot be listed. Any thread.
std::vector<std::filesystem::path> list(const std::filesystem::path& dir);

// Removes each listed file that no other handle holds locked, posting the non-empty ".jsonl"
// ones to `url` after their removal. Runs on the sweep thread.
void sweep(const std::vector<std::filesystem::path>& paths, const std::string& url);

} // namespace client_log::report::pending
