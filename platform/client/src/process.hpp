#pragma once
// Runs a program to its end with its output captured, for the stand-in client's curl runs and
// for tests that drive scripts and clients.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::client {

struct RunOptions {
    std::vector<std::string> argv;               // argv[0] is looked up through our own PATH
    std::optional<std::vector<std::string>> env; // "NAME=value" entries; none: inherit
    std::string stdin_path = "/dev/null";
    bool capture_stderr = true; // false: the child shares our standard error
};

struct RunResult {
    std::optional<int> exit_code; // none when a signal ended the child
    std::string out;
    std::string err;
};

// Starts the child, reads both pipes to their end, waits for it. Any thread.
std::expected<RunResult, std::string> run(const RunOptions& options);

} // namespace platform::client
