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
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/posix/fd.hpp"

namespace client_log::report::pending {

// An open pending report file; its lock lasts until it is closed.
class File {
  public:
    // `folder` is the open folder that holds the file under `name`.
    File(platform::posix::Fd folder, std::string name, platform::posix::Fd fd)
        : folder_(std::move(folder)), name_(std::move(name)), fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    // Records that the file now stands under `to` in the same folder.
    void renamed(std::string to) { name_ = std::move(to); }
    // Removes the file from its folder, wherever the folder's path now leads; errors are dropped.
    void remove() const { ::unlinkat(folder_.get(), name_.c_str(), 0); }

  private:
    platform::posix::Fd folder_;
    std::string name_;
    platform::posix::Fd fd_;
};

// Writes `body` as the report file `n` of `session` in `dir` and keeps it open and locked; none
// when any step fails. Any thread.
std::optional<File> write(const std::filesystem::path& dir, std::string_view session, std::size_t n,
                          std::string_view body);

// The paths in `dir` whose extension is exactly "jsonl" or "tmp", in listing order; empty when
// `dir` cannot be listed or is a link. Any thread.
std::vector<std::filesystem::path> list(const std::filesystem::path& dir);

// Removes each listed file that no other handle holds locked, posting the non-empty ".jsonl"
// ones to `url` after their removal; a link, a FIFO or any other file that is not plain, or a file
// in a folder that is now a link, is left alone. Runs on the sweep thread.
void sweep(const std::vector<std::filesystem::path>& paths, const std::string& url);

} // namespace client_log::report::pending
