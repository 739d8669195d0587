/*
 * Learns the OS version and device model by running sysctl as a child process. The child's stdin
 * and stderr go to /dev/null and its stdout into a pipe, which is read to end of file before the
 * child is reaped. The output is then split into its first two lines. system_facts gives nothing
 * for output that is not valid UTF-8. parse_system_facts takes plain text, so it works without
 * starting a process.
 */
#include "start_facts.hpp"

#include "platform/posix/fd.hpp"
#include "text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace client_log::detail {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Standard output of the child, or none when it cannot be started.
std::optional<std::string> capture_output(const char* program) {
    int ends[2];
    // Both ends close on exec so they leak into no other child; the child still gets the write
    // end, because dup2 onto STDOUT_FILENO clears close-on-exec on the copy.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    platform::posix::Fd read_end(ends[0]);
    platform::posix::Fd write_end(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::array<char*, 5> argv{const_cast<char*>(program), const_cast<char*>("-n"),
                              const_cast<char*>("kern.osproductversion"),
                              const_cast<char*>("hw.model"), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must close before reading, or read never sees end of file
    // while that copy stays open and the loop below blocks forever.
    write_end.reset();
    if (spawned != 0) {
        return std::nullopt;
    }

    std::string output;
    std::array<char, 4096> buffer{};
    // EINTR retries the read; any other error ends the loop and keeps what was read so far.
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
        if (n > 0) {
            output.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    pid_t waited = 0;
    // Reaping the child leaves no zombie; its exit status is read but never looked at, so a
    // failing sysctl with partial output still counts.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        return std::nullopt;
    }
    return output;
}

} // namespace

SystemFacts parse_system_facts(std::string_view text) {
    SystemFacts facts;
    // The first line fills os_version and the second device_model; text with one line leaves
    // device_model unset. An empty line gives an empty string, not an unset slot.
    std::optional<std::string>* slots[] = {&facts.os_version, &facts.device_model};
    for (auto* slot : slots) {
        if (text.empty()) {
            break;
        }
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A '\r' goes only before a '\n'; on a last line without newline, trim removes it instead.
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        *slot = std::string(trim(line));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return facts;
}

SystemFacts system_facts(const char* program) {
    const auto output = capture_output(program);
    std::string scratch;
    // valid_utf8 hands back the input's own view when it is valid and the scratch copy otherwise,
    // so a differing data pointer means the output held invalid bytes.
    if (!output || record::detail::valid_utf8(*output, scratch).data() != output->data()) {
        return {};
    }
    return parse_system_facts(*output);
}

} // namespace client_log::detail
