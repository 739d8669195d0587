/*
 * Names and writes an export of the logger's files. `export_to` takes the listed export files, or
 * the logger's own file when the list is empty. It has the file module write them with the start
 * record's line to `dest`, then logs the count and returns the included names.
 */
#include <chrono>

#include "client_log/client_log.hpp"
#include "logger.hpp"

namespace client_log {

std::string export_file_name() {
    const Logger* logger = detail::current_logger();
    // Without a logger the name starts with "app". More than one export file gives a zip, as in
    // "gui-logs-<stamp>.zip".
    std::string name = logger == nullptr ? "app" : logger->product;
    const bool zip = logger != nullptr && logger->export_files.size() > 1;
    name += "-logs-";
    name += record::file_stamp(std::chrono::system_clock::now());
    name += zip ? ".zip" : ".jsonl";
    return name;
}

std::expected<std::vector<std::string>, std::string> export_to(const std::filesystem::path& dest) {
    const Logger* logger = detail::current_logger();
    if (logger == nullptr) {
        return std::unexpected("The log is not open.");
    }
    if (!logger->directory) {
        return std::unexpected("This platform has no log directory.");
    }
    const std::vector<std::string> names = logger->export_files.empty()
                                               ? std::vector<std::string>{logger->own_file}
                                               : logger->export_files;
    auto included = file::export_to(*logger->directory, names, logger->own_file,
                                    logger->start_record.line, dest);
    if (!included) {
        return std::unexpected(included.error().message());
    }
    write(3, "app", "Logs exported.", std::nullopt,
          {{"count", static_cast<std::uint64_t>(included->size())}});
    return *included;
}

} // namespace client_log
