#pragma once
// Runs a piece of a test in a child process whose folder is a small file system that fills up.
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace client_log::test {

struct SmallFsRun {
    int full_error;     // what a write into the full file system fails with
    std::string output; // what the piece returned
};

// Runs `piece` in a child where `root` (an empty folder) is a tmpfs of `bytes` bytes in a private
// mount namespace; where mounting is not allowed, every file the child writes is limited to
// `bytes` instead. `piece` gets the error a full write yields and returns text for the parent,
// since the small file system goes with the child. None when the child does not finish.
inline std::optional<SmallFsRun> on_small_fs(const std::filesystem::path& root, std::size_t bytes,
                                             const std::function<std::string(int)>& piece) {
    int out[2];
    if (::pipe(out) != 0) {
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(out[0]);
        const auto size = "size=" + std::to_string(bytes);
        int full = ENOSPC;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", root.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{bytes, bytes};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ::_exit(1);
            }
            full = EFBIG;
        }
        const std::string text = std::to_string(full) + "\n" + piece(full);
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto n = ::write(out[1], rest.data(), rest.size());
            if (n <= 0) {
                ::_exit(1);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        text.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    const auto newline = text.find('\n');
    if (newline == std::string::npos) {
        return std::nullopt;
    }
    return SmallFsRun{std::stoi(text.substr(0, newline)), text.substr(newline + 1)};
}

} // namespace client_log::test
