/*
 * Runs one child program with posix_spawnp and collects what it writes. run makes two
 * close-on-exec pipes, points the child's standard output, and its error when captured, at their
 * write ends, and closes the parent's write ends. It then polls both read ends until each reaches
 * end of file, and only then reaps the child with waitpid. Fd closes each descriptor when it
 * leaves scope, so every early return releases the pipes.
 */
#include "process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::client {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    // fd is set to -1 after closing, so a later reset or the destructor closes nothing twice.
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

std::string error_text(const char* what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

// The exec interface takes null-terminated arrays of char*; these pointers stay valid only while
// strings lives unchanged.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& s : strings) {
        result.push_back(const_cast<char*>(s.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

std::expected<RunResult, std::string> run(const RunOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these pipe ends out of the child; dup2 gives the child new descriptors 1
    // and 2 without the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(error_text("pipe", errno));
    }
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(error_text("pipe", errno));
    }
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    if (options.capture_stderr) {
        posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The child starts with no blocked signals and SIGPIPE at its default action, whatever this
    // process has set.
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv = pointers(options.argv);
    std::vector<char*> envp = options.env ? pointers(*options.env) : std::vector<char*>{};
    pid_t pid = 0;
    int started = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(),
                                 options.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends must close here, or the reads below would never see end of file;
    // when stderr is not captured its pipe reaches end of file at once.
    out_write.reset();
    err_write.reset();
    if (started != 0) {
        return std::unexpected(error_text(options.argv[0].c_str(), started));
    }

    RunResult result;
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[8192];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(error_text("waitpid", errno));
        }
    }
    // A child ended by a signal leaves exit_code empty.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

} // namespace platform::client
