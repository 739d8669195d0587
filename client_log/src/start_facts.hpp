#pragma once
// Facts about the machine for the start record.
#include <optional>
#include <string>
#include <string_view>

namespace client_log::detail {

struct SystemFacts {
    std::optional<std::string> os_version;
    std::optional<std::string> device_model;
};

// Runs `program -n kern.osproductversion hw.model` and reads its first two lines; a program that
// cannot run or prints invalid UTF-8 gives no facts. Exit status and standard error are ignored.
SystemFacts system_facts(const char* program = "/usr/sbin/sysctl");

// The first two lines of the sysctl text, each trimmed: "15.2 \r\nMac14,2\n" => {"15.2",
// "Mac14,2"}.
SystemFacts parse_system_facts(std::string_view text);

// The crash-report endpoint for a version: none for "0.0.0" (build metadata ignored), else the
// log service's origin + "/v1/reports".
std::optional<std::string> report_endpoint(std::string_view version);

} // namespace client_log::detail
