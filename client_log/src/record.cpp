// The record line: fixed members first, then the sanitized fields in ascending name order.
#include <string>

#include "client_log/record.hpp"

#include "record_line.hpp"
#include "redact.hpp"
#include "stamp.hpp"
#include "text.hpp"

namespace client_log::record {

using detail::append_fields;
using detail::append_json_string;
using detail::append_time_stamp;
using detail::Draft;
using detail::redact_view;

namespace {

constexpr std::size_t msg_limit = 200;
constexpr std::size_t source_limit = 400;
constexpr std::size_t scope_max = 48;
// The fixed members' keys and punctuation, the stamp and room for a few fields.
constexpr std::size_t line_reserve = 256;

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The scope as written: 1 to 48 of A-Z a-z 0-9 - . _, first a letter or digit; else "app".
std::string_view written_scope(std::string_view scope) {
    if (scope.empty() || scope.size() > scope_max || !ascii_alnum(scope.front())) {
        return "app";
    }
    for (const char c : scope) {
        if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') {
            return "app";
        }
    }
    return scope;
}

bool fingerprint_char(char c) {
    return ascii_alnum(c) || c == '_' || c == '-';
}

// Each run of [A-Za-z0-9_-] that holds a digit becomes "#", so messages that differ only in
// numbers and ids share a key.
//   "item 10 of 3 is missing" => "item # of # is missing";  "a-b_c v2 12:30" => "a-b_c # #:#"
std::string fingerprint(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!fingerprint_char(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i;
        bool digit = false;
        for (; end < text.size() && fingerprint_char(text[end]); ++end) {
            digit = digit || (text[end] >= '0' && text[end] <= '9');
        }
        if (digit) {
            out.push_back('#');
        } else {
            out.append(text.substr(i, end - i));
        }
        i = end;
    }
    return out;
}

// Scope, message, error name and error-message fingerprint, joined by line feeds; `error` is
// the written `error` field, or null when there is none.
std::string report_key(std::string_view scope, std::string_view msg, const nlohmann::json& error) {
    std::string name;
    std::string message;
    if (!error.is_null()) {
        const auto name_it = error.find("name");
        if (name_it != error.end() && name_it->is_string()) {
            name = name_it->get<std::string>();
        }
        const auto message_it = error.find("message");
        if (message_it != error.end() && message_it->is_string()) {
            message = fingerprint(message_it->get_ref<const std::string&>());
        }
    }
    std::string key(scope);
    key.append("\n").append(msg).append("\n").append(name).append("\n").append(message);
    return key;
}

// 0 to 255 in decimal.
void append_level(std::string& line, std::uint8_t level) {
    if (level >= 100) {
        line.push_back(static_cast<char>('0' + level / 100));
    }
    if (level >= 10) {
        line.push_back(static_cast<char>('0' + level / 10 % 10));
    }
    line.push_back(static_cast<char>('0' + level % 10));
}

// `key` is one of the line's own keys, which need no escaping.
void append_member(std::string& line, std::string_view key) {
    line.append(",\"").append(key).append("\":");
}

} // namespace

Record detail::build_record(std::uint8_t level, std::string_view scope, std::string_view msg,
                            std::string_view source, const nlohmann::json& fields,
                            std::string_view version, std::string_view session,
                            const std::optional<std::vector<std::string>>& flags) {
    const std::string_view written = written_scope(scope);
    Draft message_draft;
    const std::string_view message = redact_view(msg, msg_limit, message_draft);
    const auto now = std::chrono::system_clock::now();
    Draft source_draft;
    const std::string_view redacted_source = redact_view(source, source_limit, source_draft);

    std::string line;
    line.reserve(line_reserve + message.size() + written.size() + redacted_source.size() +
                 version.size() + session.size());
    line.append(R"({"t":")");
    append_time_stamp(line, now);
    line.append(R"(","level":)");
    append_level(line, level);
    append_member(line, "msg");
    append_json_string(line, message);
    append_member(line, "scope");
    append_json_string(line, written);
    append_member(line, "source");
    append_json_string(line, redacted_source);
    append_member(line, "version");
    append_json_string(line, version);
    append_member(line, "session");
    append_json_string(line, session);
    if (flags) {
        append_member(line, "flags");
        line.push_back('[');
        for (std::size_t i = 0; i < flags->size(); ++i) {
            if (i > 0) {
                line.push_back(',');
            }
            append_json_string(line, (*flags)[i]);
        }
        line.push_back(']');
    }
    nlohmann::json error;
    append_fields(line, fields, level == 0 ? &error : nullptr);
    line.append("}\n");

    std::optional<std::string> key;
    if (level == 0) {
        key = report_key(written, message, error);
    }
    return Record{std::move(line), std::move(key)};
}

Record record(std::uint8_t level, std::string_view scope, std::string_view msg,
              std::string_view source, nlohmann::json fields, std::string_view version,
              std::string_view session, const std::optional<std::vector<std::string>>& flags) {
    return detail::build_record(level, scope, msg, source, fields, version, session, flags);
}

} // namespace client_log::record
