/*
 * Starts a program as a child process through posix_spawn, from a path, arguments, environment
 * overrides and a choice for each standard stream. Command's setters fill its fields and return
 * the Command for chaining; spawn, spawn_piped and status all hand those fields to start, which
 * builds the file actions and spawn attributes, spawns, and opens a pidfd for the new pid. spawn
 * passes the pid, the pidfd and any pipe read ends to a Child, releasing them from the Fd holders
 * here so they are not closed on return. status skips the Child and waits on the pidfd itself.
 * exit_status_of turns a waitid report into an ExitStatus.
 */
#include "platform/runtime/child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/fd.hpp"
#include "process.hpp"

// The parent's environment: environment() copies from it, and start passes it unchanged when there
// are no overrides.
extern char** environ;

namespace platform::runtime {

namespace {

// Reads errno at the moment of the call, so it must run before anything else that can change
// errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Init in the constructor, destroy in the destructor; copying is deleted because a copy would
// destroy the same actions twice.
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

// pid stays -1 until posix_spawn fills it.
struct Spawned {
    pid_t pid;
    platform::posix::Fd pidfd;
    platform::posix::Fd out; // read end, or closed when not piped
    platform::posix::Fd err;
};

// Read end kept here; write end set up as `target` in the child and closed here on return.
int add_pipe(FileActions& actions, int target, platform::posix::Fd& read_end,
             platform::posix::Fd& write_end) {
    // Both ends are close-on-exec, so neither reaches the program as it stands; the dup2 action
    // makes a copy of the write end at `target`, and a descriptor made by dup2 does not carry
    // close-on-exec, so only `target` survives into the child. Returns 0 or an error number, never
    // -1.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return posix_spawn_file_actions_adddup2(&actions.value, fds[1], target);
}

// The environment of a child: the app's, with `overrides` in place of inherited values.
std::vector<std::string>
environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    // Example: environ "PATH=/bin", "HOME=/h" with overrides {HOME, /x}: PATH is kept, HOME is
    // dropped, then "HOME=/x" is appended. An entry without '=' is taken whole as its name, since
    // find gives npos.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const auto& set) { return set.first == name; });
        if (!replaced) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Holds references to the Command's fields, which stay alive for the whole start call.
struct Setup {
    const std::filesystem::path& program;
    const std::vector<std::string>& args;
    const std::vector<std::pair<std::string, std::string>>& env;
    Input input;
    Output output;
    Output error;
    bool own_group;
};

std::expected<Spawned, std::error_code> start(const Setup& setup) {
    const std::filesystem::path& program = setup.program;
    FileActions actions;
    Attributes attributes;
    Spawned spawned{-1, {}, {}, {}};
    platform::posix::Fd out_write;
    platform::posix::Fd err_write;
    // An error number from the posix_spawn family, which returns it instead of setting errno; each
    // step runs only while rc is 0, so the first failure is what comes back.
    int rc = 0;
    // No other Input value touches descriptor 0 here, so the child then shares the parent's
    // standard input.
    if (setup.input == Input::null) {
        rc = posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY,
                                              0);
    }
    if (rc == 0 && setup.output == Output::pipe) {
        rc = add_pipe(actions, STDOUT_FILENO, spawned.out, out_write);
    }
    if (rc == 0 && setup.error == Output::pipe) {
        rc = add_pipe(actions, STDERR_FILENO, spawned.err, err_write);
    }
    // The child starts with no blocked signals and SIGPIPE at its default, whatever the app set.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Without these two flags the mask and default set below would be ignored by the spawn.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (setup.own_group) {
        // Group id 0: the child's own pid, so the group is known without asking.
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes.value, 0);
    }
    if (rc == 0) {
        posix_spawnattr_setsigmask(&attributes.value, &none);
        posix_spawnattr_setsigdefault(&attributes.value, &defaults);
        rc = posix_spawnattr_setflags(&attributes.value, flags);
    }
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }

    // argv[0] is the program as given, then the arguments, then the null end; the reserve counts
    // those two extra slots. The pointers are into strings held by `setup`, which outlives the
    // spawn.
    std::vector<char*> argv;
    argv.reserve(setup.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : setup.args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    // `entries` owns the strings that `envp` points into, so both must live until the spawn call
    // below.
    std::vector<std::string> entries;
    std::vector<char*> envp;
    char** env = environ;
    if (!setup.env.empty()) {
        entries = environment(setup.env);
        for (std::string& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        env = envp.data();
    }

    // Like a shell, a bare name is looked up through PATH and a path is taken as it stands.
    const bool bare_name = program.native().find('/') == std::string::npos;
    // Example: "ls" goes to posix_spawnp and is searched for in PATH; "./ls" or "/bin/ls" goes to
    // posix_spawn as written.
    rc = bare_name ? posix_spawnp(&spawned.pid, program.c_str(), &actions.value, &attributes.value,
                                  argv.data(), env)
                   : posix_spawn(&spawned.pid, program.c_str(), &actions.value, &attributes.value,
                                 argv.data(), env);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    // If no pidfd can be opened the child is killed and reaped, so no unwatched or zombie process
    // remains; the error is read first because kill and waitpid may change errno.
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

// For CLD_EXITED si_status is the exit code; for the other child codes it is the signal number.
// Example: exit(3) gives {3, none}; SIGKILL gives {none, 9}.
ExitStatus exit_status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return {info.si_status, std::nullopt};
    }
    return {std::nullopt, info.si_status};
}

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

// Arguments follow argv[0] in the order they were added.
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

// Added pairs are kept in order; environment() drops any inherited entry with the same name.
Command& Command::env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command& Command::kill_on_destroy(bool kill) {
    kill_on_destroy_ = kill;
    return *this;
}

std::expected<Child, std::error_code> Command::spawn(const asio::any_io_executor& executor) const {
    // kill_on_destroy_ also serves as own_group, so a child that is to be killed gets its own
    // process group, which the Child's destructor signals as a whole.
    auto spawned = start({program_, args_, env_, input_, output_, error_, kill_on_destroy_});
    if (!spawned) {
        return std::unexpected(spawned.error());
    }
    return Child(spawned->pid, spawned->pidfd.release(), spawned->out.release(),
                 spawned->err.release(), kill_on_destroy_, executor);
}

std::expected<PipedChild, std::error_code>
Command::spawn_piped(const asio::any_io_executor& executor) const {
    // A copy, so the caller's Command keeps its own stream choices while both outputs here are
    // forced to pipes.
    Command piped = *this;
    piped.standard_output(Output::pipe).standard_error(Output::pipe);
    auto child = piped.spawn(executor);
    if (!child) {
        return std::unexpected(child.error());
    }
    // Both are there: the command piped them.
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    return PipedChild{std::move(*child), std::move(*out), std::move(*err)};
}

// Blocks the calling thread until the child exits, retrying waitid on EINTR. Output and error are
// forced to inherit, so no pipe is made and nothing has to be read while this waits.
std::expected<ExitStatus, std::error_code> Command::status() const {
    auto spawned =
        start({program_, args_, env_, input_, Output::inherit, Output::inherit, kill_on_destroy_});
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
