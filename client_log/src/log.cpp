/*
 * Starts the process-wide logger once and hands each record to the log file, the reporter and the
 * line sink. `init` builds the logger with `start`, publishes it in the slot, then sends the start
 * record the same way, installs the panic hook and sends pending reports. `write` and `log` read
 * the slot from any thread, compose the source "<process> <location>", and build each record under
 * a shared lock on the flags. While the slot is empty they drop the record.
 */
#include "client_log/client_log.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <lanternfield/build_config.hpp>
#include <platform/system.hpp>

#include "client_log/report.hpp"
#include "logger.hpp"
#include "record_line.hpp"
#include "start_facts.hpp"

namespace client_log {

namespace {

#if defined(__APPLE__)
constexpr std::string_view built_platform = "macos";
#elif defined(__linux__)
constexpr std::string_view built_platform = "linux";
#else
#error "unsupported platform"
#endif

#if defined(__aarch64__)
constexpr std::string_view built_arch = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view built_arch = "x86_64";
#else
#error "unsupported architecture"
#endif

// The logger slot: filled once, then read without a lock. The logger lives until the process ends.
std::once_flag slot_once;
// The release store in `init` pairs with the acquire load in `current_logger`, so a thread that
// sees the pointer also sees the fully built logger.
std::atomic<Logger*> slot{nullptr};

// Flags passed to every record line; nothing in this program sets them, so no line has `flags`.
// Never destroyed, like the logger: a detached thread may still log while the process exits.
struct Flags {
    std::shared_mutex mutex;
    std::optional<std::vector<std::string>> list;
};

Flags& flags() {
    static auto* const flags = new Flags;
    return *flags;
}

// Would receive each line after the file and the reporter; nothing in this program sets it.
std::atomic<void (*)(std::string_view)> line_sink{nullptr};

// The commit is the version's part after its first "+", and null when there is none: "1.4.0+ab12"
// gives "ab12". Missing system facts and the locale stay null. The keys of an object
// `start_fields` then replace or add to these, "pid" included.
nlohmann::json start_fields(const Options& options) {
    const auto facts = detail::system_facts();
    const auto plus = options.version.find('+');
    nlohmann::json fields = {
        {"product", options.product},
        {"commit", plus == std::string::npos ? nlohmann::json(nullptr)
                                             : nlohmann::json(options.version.substr(plus + 1))},
        {"platform", built_platform},
        {"osVersion", facts.os_version ? nlohmann::json(*facts.os_version) : nullptr},
        {"deviceModel", facts.device_model ? nlohmann::json(*facts.device_model) : nullptr},
        {"arch", built_arch},
        {"locale", nullptr},
        {"pid", static_cast<std::int64_t>(::getpid())},
    };
    if (auto locale = platform::system::preferred_locale()) {
        fields["locale"] = std::move(*locale);
    }
    if (options.start_fields.is_object()) {
        for (const auto& [key, value] : options.start_fields.items()) {
            fields[key] = value;
        }
    }
    return fields;
}

void deliver(Logger& logger, const record::Record& record) {
    if (logger.log_file) {
        logger.log_file->append(record.line);
    }
    if (logger.reporter) {
        logger.reporter->observe(record);
    }
    if (auto sink = line_sink.load(std::memory_order_acquire)) {
        sink(record.line);
    }
}

// Builds and delivers one record; `source` is the process name and the optional location.
void write_record(Logger& logger, std::uint8_t level, std::string_view scope, std::string_view msg,
                  std::string_view source, const nlohmann::json& fields) {
    record::Record built;
    {
        Flags& f = flags();
        // Shared, so threads can build records at the same time while the flags list cannot change
        // under them. Delivery runs after the lock is released, so a slow file write never holds
        // it.
        std::shared_lock lock(f.mutex);
        built = record::detail::build_record(level, scope, msg, source, fields, logger.version,
                                             logger.session, f.list);
    }
    deliver(logger, built);
}

} // namespace

// Only the part before the first "+" counts. "0.0.0+abc" gets no endpoint and so no reporter,
// while "1.2.0" gets the build's log service origin with "/v1/reports".
std::optional<std::string> detail::report_endpoint(std::string_view version) {
    if (version.substr(0, version.find('+')) == "0.0.0") {
        return std::nullopt;
    }
    return std::string(lanternfield::build_config::log_service_origin) + "/v1/reports";
}

Logger* detail::current_logger() {
    return slot.load(std::memory_order_acquire);
}

Logger::Logger() = default;
Logger::Logger(Logger&&) noexcept = default;
Logger& Logger::operator=(Logger&&) noexcept = default;
Logger::~Logger() = default;

// Builds a record with this logger's version and session and the current flags, without delivering
// it.
record::Record Logger::record(std::uint8_t level, std::string_view scope, std::string_view msg,
                              std::string_view source, nlohmann::json fields) const {
    Flags& f = flags();
    std::shared_lock lock(f.mutex);
    return record::detail::build_record(level, scope, msg, source, fields, version, session,
                                        f.list);
}

void init(Options options) {
    if (detail::current_logger() != nullptr) {
        return;
    }
    auto endpoint = detail::report_endpoint(options.version);

    Logger* started = nullptr;
    // Only the thread that runs the lambda sets `started` and moves from `options`. Every other
    // caller returns below, so the start record, the hook and the pending reports happen once.
    std::call_once(slot_once, [&] {
        started = new Logger(start(std::move(options), std::move(endpoint)));
        slot.store(started, std::memory_order_release);
    });
    if (started == nullptr) {
        return;
    }

    // The slot is already filled, so lines from other threads can reach the file before the start
    // record.
    if (started->log_file) {
        started->log_file->append(started->start_record.line);
    }
    if (started->reporter) {
        started->reporter->observe(started->start_record);
    }
    if (auto sink = line_sink.load(std::memory_order_acquire)) {
        sink(started->start_record.line);
    }
    record_panics();
    if (started->reporter) {
        started->reporter->send_pending();
    }
}

// Builds the logger without publishing it. It gets a new session, and a log file only when there
// is a directory; a failed open leaves no file, so lines go only to the reporter and sink. The
// start record is made at level 3 without flags, and a reporter only with an endpoint. The options
// are moved out last because the steps before read them.
Logger start(Options options, std::optional<std::string> endpoint) {
    Logger logger;
    logger.session = record::id();
    auto fields = start_fields(options);
    if (options.directory) {
        logger.log_file = file::LogFile::open(*options.directory / options.own_file);
    }
    logger.start_record =
        record::record(3, "app", "Session started.", options.process, std::move(fields),
                       options.version, logger.session, std::nullopt);
    if (endpoint) {
        logger.reporter = std::make_unique<report::Reporter>(*endpoint, options.product,
                                                             options.directory, logger.session);
    }
    logger.directory = std::move(options.directory);
    logger.product = std::move(options.product);
    logger.version = std::move(options.version);
    logger.process = std::move(options.process);
    logger.own_file = std::move(options.own_file);
    logger.export_files = std::move(options.export_files);
    return logger;
}

// `location` follows the process name after a space: "gui" and "a.cpp:3" give "gui a.cpp:3".
// Unlike `log`, fields of any JSON type are passed on.
void write(std::uint8_t level, std::string_view scope, std::string_view msg,
           std::optional<std::string> location, nlohmann::json fields) {
    Logger* logger = detail::current_logger();
    if (logger == nullptr) {
        return;
    }
    std::string source = logger->process;
    if (location) {
        source += ' ';
        source += *location;
    }
    write_record(*logger, level, scope, msg, source, fields);
}

void log(std::uint8_t level, std::string_view scope, std::string_view msg,
         const nlohmann::json& fields, std::source_location location) {
    Logger* logger = detail::current_logger();
    if (logger == nullptr) {
        return;
    }
    // "<process> <file>:<line>", as `write` composes it.
    const std::string_view file = location.file_name();
    // Sixteen bytes hold any 32-bit line number, which has at most ten digits, so to_chars has
    // room.
    std::array<char, 16> digits{};
    const auto line_end = std::to_chars(digits.begin(), digits.end(), location.line()).ptr;
    std::string source;
    source.reserve(logger->process.size() + 1 + file.size() + 1 + digits.size());
    source.append(logger->process).append(1, ' ').append(file).append(1, ':');
    source.append(digits.data(), line_end);
    // Fields that are not an object, such as null or an array, become an empty object.
    if (fields.is_object()) {
        write_record(*logger, level, scope, msg, source, fields);
    } else {
        write_record(*logger, level, scope, msg, source, nlohmann::json::object());
    }
}

} // namespace client_log
