#include <string>

#include <nlohmann/json.hpp>

#include "client_log/client_log.hpp"
#include "client_log/report.hpp"
#include "logger.hpp"
#include "panic_stack.hpp"
#include "platform/panic.hpp"

namespace client_log {

thread_local std::uint64_t CONTAINED = 0;

namespace {

namespace panic = platform::panic;

// Records one panic on the panicking thread, and gives its crash report time to leave.
void record_panic(const panic::Info& info) {
    const std::string location = info.location.file + ":" + std::to_string(info.location.line);
    const std::string stack = panic::capture_stack();
    const std::optional<std::string> thread = panic::thread_name();
    nlohmann::json fields = {
        {"thread", thread ? nlohmann::json(*thread) : nlohmann::json(nullptr)},
        {"error",
         {{"name", "Panic"},
          {"message", std::string(panic::message(info.payload))},
          {"stack", std::string(detail::trim_stack(stack))}}},
    };
    const std::uint8_t level = CONTAINED != 0 ? 1 : 0;
    write(level, "app", "Panic.", location, std::move(fields));
    if (level == 0) {
        if (const Logger* logger = detail::current_logger(); logger && logger->reporter) {
            logger->reporter->flush();
        }
    }
}

} // namespace

void record_panics() {
    panic::set_hook([previous = panic::take_hook()](const panic::Info& info) {
        try {
            record_panic(info);
        } catch (...) {
            // A record that could not be made must not keep the earlier hook from reporting.
        }
        previous(info);
    });
}

} // namespace client_log
