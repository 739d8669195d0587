#include "platform/runtime/child.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/fd.hpp"
#include "process.hpp"

extern char** environ;

namespace platform::runtime {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
    posix_spawnattr_t value;
    Attributes() { posix_spawnattr_init(&value); }
    ~Attributes() { posix_spawnattr_destroy(&value); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct Spawned {
    pid_t pid;
    platform::posix::Fd pidfd;
    platform::posix::Fd out; // read end, or closed when not piped
    platform::posix::Fd err;
};

// Read end kept here; write end set up as `target` in the child and closed here on return.
int add_pipe(FileActions& actions, int target, platform::posix::Fd& read_end,
             platform::posix::Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return posix_spawn_file_actions_adddup2(&actions.value, fds[1], target);
}

std::expected<Spawned, std::error_code> start(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, Input input,
                                              Output output, Output error) {
    FileActions actions;
    Attributes attributes;
    Spawned spawned{-1, {}, {}, {}};
    platform::posix::Fd out_write;
    platform::posix::Fd err_write;
    int rc = 0;
    if (input == Input::null) {
        rc = posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY,
                                              0);
    }
    if (rc == 0 && output == Output::pipe) {
        rc = add_pipe(actions, STDOUT_FILENO, spawned.out, out_write);
    }
    if (rc == 0 && error == Output::pipe) {
        rc = add_pipe(actions, STDERR_FILENO, spawned.err, err_write);
    }
    // The child starts with no blocked signals and SIGPIPE at its default, whatever the app set.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) {
        posix_spawnattr_setsigmask(&attributes.value, &none);
        posix_spawnattr_setsigdefault(&attributes.value, &defaults);
        rc = posix_spawnattr_setflags(&attributes.value,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    // Like a shell, a bare name is looked up through PATH and a path is taken as it stands.
    const bool bare_name = program.native().find('/') == std::string::npos;
    rc = bare_name ? posix_spawnp(&spawned.pid, program.c_str(), &actions.value, &attributes.value,
                                  argv.data(), environ)
                   : posix_spawn(&spawned.pid, program.c_str(), &actions.value, &attributes.value,
                                 argv.data(), environ);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    spawned.pidfd.reset(pidfd_open(spawned.pid, 0));
    if (spawned.pidfd.get() < 0) {
        const std::error_code ec = last_error();
        ::kill(spawned.pid, SIGKILL);
        while (::waitpid(spawned.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(ec);
    }
    return spawned;
}

} // namespace

ExitStatus exit_status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return {info.si_status, std::nullopt};
    }
    return {std::nullopt, info.si_status};
}

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::standard_input(Input input) {
    input_ = input;
    return *this;
}

Command& Command::standard_output(Output output) {
    output_ = output;
    return *this;
}

Command& Command::standard_error(Output output) {
    error_ = output;
    return *this;
}

Command& Command::kill_on_destroy(bool kill) {
    kill_on_destroy_ = kill;
    return *this;
}

std::expected<Child, std::error_code> Command::spawn(const asio::any_io_executor& executor) const {
    auto spawned = start(program_, args_, input_, output_, error_);
    if (!spawned) {
        return std::unexpected(spawned.error());
    }
    return Child(spawned->pid, spawned->pidfd.release(), spawned->out.release(),
                 spawned->err.release(), kill_on_destroy_, executor);
}

std::expected<ExitStatus, std::error_code> Command::status() const {
    auto spawned = start(program_, args_, input_, Output::inherit, Output::inherit);
    if (!spawned) {
        return std::unexpected(spawned.error());
    }
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(spawned->pidfd.get()), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
    return exit_status_of(info);
}

} // namespace platform::runtime
