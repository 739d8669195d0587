/*
 * Implements the test helpers: commands with null input and both outputs piped, a temporary folder
 * made by mkdtemp and removed recursively, environment variables restored on scope exit, and file
 * and script writing. Process checks use kill with signal 0 and the state field of
 * /proc/<pid>/stat, and a polling loop bounds waits with a deadline.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <signal.h>

namespace platform::runtime::testing {

Command piped(const std::filesystem::path& program) {
    Command command(program);
    // Null input keeps children from reading the test's own standard input; kill_on_destroy makes
    // dropping a Child kill it.
    command.standard_input(Input::null)
        .standard_output(Output::pipe)
        .standard_error(Output::pipe)
        .kill_on_destroy(true);
    return command;
}

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "lanternfield-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing; a folder that is already gone is
    // ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // saved_ stays empty when the variable was unset, so the destructor unsets it again rather
    // than setting it to an empty value.
    if (const char* old = std::getenv(name_.c_str())) {
        saved_ = old;
    }
    set_or_unset(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_or_unset(name_, saved_);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view body) {
    const std::filesystem::path path = dir / name;
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    // The script gets read, write and execute for the owner, which exec needs.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

bool process_gone(pid_t pid) {
    // Signal 0 only checks that the pid exists; a zombie still exists, and EPERM for a live
    // foreign process does not count as gone.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string read_proc_file(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // A read that fails partway through gives an empty string, as a vanished process does.
    return got < 0 ? std::string() : text;
}

bool process_ended(pid_t pid) {
    // "<pid> (<comm>) <state> ...": the name may hold spaces and parentheses, the state follows
    // the last ")".
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    // The state sits two bytes past the last ")" after a space; empty text from a vanished process
    // falls back to process_gone.
    if (close == std::string::npos || close + 2 >= text.size()) {
        return process_gone(pid);
    }
    return text[close + 2] == 'Z' || process_gone(pid);
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // The loop polls every millisecond; after the deadline it returns false without checking
        // again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool wait_for_end(pid_t pid, std::chrono::seconds limit) {
    return eventually([pid] { return process_ended(pid); }, limit);
}

} // namespace platform::runtime::testing
