#pragma once
// The process-wide logger: start it once with `init`, then log from any thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_log/file.hpp"
#include "client_log/record.hpp"

namespace client_log {

namespace report {
class Reporter;
}

struct Options {
    std::optional<std::filesystem::path> directory; // none: no log file
    std::string product;
    std::string version; // with optional "+build" metadata
    std::string process; // first word of every record's source
    std::string own_file;
    std::vector<std::string> export_files;
    nlohmann::json start_fields = nlohmann::json::object();
};

// The started logger; never changes after `start`.
class Logger {
  public:
    std::string session;
    record::Record start_record;
    std::optional<std::filesystem::path> directory;
    std::optional<file::LogFile> log_file;
    std::unique_ptr<report::Reporter> reporter;
    std::string product;
    std::string version;
    std::string process;
    std::string own_file;
    std::vector<std::string> export_files;

    // The record of one log call, built from this logger's values. Any thread.
    record::Record record(std::uint8_t level, std::string_view scope, std::string_view msg,
                          std::string_view source, nlohmann::json fields) const;

    Logger();
    Logger(Logger&&) noexcept;
    Logger& operator=(Logger&&) noexcept;
    ~Logger();
};

// Starts the process-wide logger; later calls do nothing. Call first thing at start-up.
void init(Options options);

// Builds the logger; run only by `init`.
Logger start(Options options, std::optional<std::string> endpoint);

// Writes one record; does nothing before `init`. Any thread.
void write(std::uint8_t level, std::string_view scope, std::string_view msg,
           std::optional<std::string> location, nlohmann::json fields);

// One log call; `fields` other than a JSON object count as none. Any thread.
void log(std::uint8_t level, std::string_view scope, std::string_view msg,
         const nlohmann::json& fields, std::source_location location);

inline void info(std::string_view scope, std::string_view msg,
                 const nlohmann::json& fields = nlohmann::json::object(),
                 std::source_location location = std::source_location::current()) {
    log(3, scope, msg, fields, location);
}
inline void warn(std::string_view scope, std::string_view msg,
                 const nlohmann::json& fields = nlohmann::json::object(),
                 std::source_location location = std::source_location::current()) {
    log(2, scope, msg, fields, location);
}
inline void error(std::string_view scope, std::string_view msg,
                  const nlohmann::json& fields = nlohmann::json::object(),
                  std::source_location location = std::source_location::current()) {
    log(1, scope, msg, fields, location);
}

// The proposed export file name: "<product>-logs-<stamp>.zip" (or ".jsonl"). Any thread.
std::string export_file_name();

// Writes the export file at `dest`; yields the included log names or the page's error text.
std::expected<std::vector<std::string>, std::string> export_to(const std::filesystem::path& dest);

// Installs the panic hook that records panics, keeping the hook it replaces as the previous one.
void record_panics();

// Non-zero while a panic on this thread is contained by its caller: its record is an error, not
// a crash.
extern thread_local std::uint64_t CONTAINED;

} // namespace client_log
