#pragma once
// The record line: one scrubbed JSON object per log record, and the helpers that build it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_log/patterns.hpp"

namespace client_log::record {

// One built record: `line` ends with "\n"; `report_key` is present at level 0 only.
struct Record {
    std::string line;
    std::optional<std::string> report_key;
};

// Scrubs secrets and personal data from text, then cuts it to `limit` characters. Any thread.
std::string redact(std::string_view text, std::size_t limit);

// The caller's fields to write, in ascending name order; `fields` is a JSON object. Any thread.
std::vector<std::pair<std::string, nlohmann::json>> sanitize(const nlohmann::json& fields);

// One array item as written, or none when it is dropped. Any thread.
std::optional<nlohmann::json> sanitize_primitive(const nlohmann::json& item);

// Builds the record line for one log call, stamped with the current time. Any thread.
Record record(std::uint8_t level, std::string_view scope, std::string_view msg,
              std::string_view source, nlohmann::json fields, std::string_view version,
              std::string_view session, const std::optional<std::vector<std::string>>& flags);

// A new session id: 32 lower-case hex digits, distinct for every call in the process. Any thread.
std::string id();

// The export file's time stamp for `time`, in UTC. Any thread.
std::string file_stamp(std::chrono::system_clock::time_point time);

// The redaction patterns, built on first use: CONVEX, REDACTIONS and PRIVATE_KEY are declared in
// client_log/patterns.hpp.

// Advanced by one by every `id` call.
extern std::atomic<std::uint64_t> ID_COUNT;

} // namespace client_log::record
