#pragma once
// The record line built in one buffer, for the logger's own calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_log/record.hpp"

namespace client_log::record::detail {

// `record` without taking the fields over: the caller keeps `fields`. Any thread.
Record build_record(std::uint8_t level, std::string_view scope, std::string_view msg,
                    std::string_view source, const nlohmann::json& fields, std::string_view version,
                    std::string_view session, const std::optional<std::vector<std::string>>& flags);

// Appends `,"name":value` for every field that `sanitize` keeps, in its order and form; the
// written `error` value goes to `*error` when `error` is not null. Any thread.
void append_fields(std::string& line, const nlohmann::json& fields, nlohmann::json* error);

} // namespace client_log::record::detail
