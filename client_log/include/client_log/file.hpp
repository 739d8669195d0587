#pragma once
// Log files shared by every process of the product: locked appends, rotation, export.
//
//   <dir>/gui.jsonl      current file        <dir>/gui.lock   lock file, kept open for the process
//   <dir>/gui.1.jsonl    rotation 1          <dir>/gui.2.jsonl rotation 2 (oldest)
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace client_log::file {

// `$HOME/Library/Logs/<name>`; none when HOME is unset or empty. Any thread.
std::optional<std::filesystem::path> directory(std::string_view name);

// Rotation `n` of a log file: "gui.jsonl", 1 => "gui.1.jsonl"; "gui", 2 => "gui.2". Any thread.
std::filesystem::path rotated(const std::filesystem::path& path, unsigned n);

// Shifts the current file to rotation 1 and rotation 1 to rotation 2. Call under the file's locks.
void rotate(const std::filesystem::path& path);

// One log file of this process. Appends from any thread; other processes append to the same file
// under the same lock file.
class LogFile {
  public:
    // Creates the directory (0700) and opens the lock file (0600); none when either fails.
    static std::optional<LogFile> open(std::filesystem::path path);

    // Appends one whole line, rotating first when it would pass the size limit. Failures are
    // dropped. Any thread.
    void append(std::string_view line);

    const std::filesystem::path& path() const;

    LogFile(LogFile&&) noexcept;
    LogFile& operator=(LogFile&&) noexcept;
    ~LogFile();

  private:
    struct State;
    explicit LogFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Writes the listed logs of `dir` to `dest`: one JSON-lines file for a one-name list, else a zip
// archive stamped with `now`. The own log is headed by `start_line`. Yields the included names.
std::expected<std::vector<std::string>, std::error_code>
export_to(const std::filesystem::path& dir, const std::vector<std::string>& names,
          std::string_view own_name, std::string_view start_line, const std::filesystem::path& dest,
          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace client_log::file
