// The record line: fixed members first, then the sanitized fields in ascending name order.
#include <string>

#include "client_log/record.hpp"

#include "stamp.hpp"
#include "text.hpp"

namespace client_log::record {
namespace {

constexpr std::size_t msg_limit = 200;
constexpr std::size_t source_limit = 400;
constexpr std::size_t scope_max = 48;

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

// Scope, message, error name and error-message fingerprint, joined by line feeds.
std::string report_key(std::string_view scope, std::string_view msg,
                       const std::vector<std::pair<std::string, nlohmann::json>>& fields) {
    std::string name;
    std::string message;
    for (const auto& [key, value] : fields) {
        if (key != "error") {
            continue;
        }
        const auto name_it = value.find("name");
        if (name_it != value.end() && name_it->is_string()) {
            name = name_it->get<std::string>();
        }
        const auto message_it = value.find("message");
        if (message_it != value.end() && message_it->is_string()) {
            message = fingerprint(message_it->get_ref<const std::string&>());
        }
        break;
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

void append_member(std::string& line, std::string_view key) {
    line.push_back(',');
    detail::append_json_string(line, key);
    line.push_back(':');
}

} // namespace

Record record(std::uint8_t level, std::string_view scope, std::string_view msg,
              std::string_view source, nlohmann::json fields, std::string_view version,
              std::string_view session, const std::optional<std::vector<std::string>>& flags) {
    const std::string_view written = written_scope(scope);
    const std::string message = redact(msg, msg_limit);
    const auto kept = sanitize(fields);
    std::optional<std::string> key;
    if (level == 0) {
        key = report_key(written, message, kept);
    }
    const auto now = std::chrono::system_clock::now();
    const std::string redacted_source = redact(source, source_limit);

    std::string line;
    line.reserve(160 + message.size() + redacted_source.size());
    line.append(R"({"t":")");
    detail::append_time_stamp(line, now);
    line.append(R"(","level":)");
    append_level(line, level);
    append_member(line, "msg");
    detail::append_json_string(line, message);
    append_member(line, "scope");
    detail::append_json_string(line, written);
    append_member(line, "source");
    detail::append_json_string(line, redacted_source);
    append_member(line, "version");
    detail::append_json_string(line, version);
    append_member(line, "session");
    detail::append_json_string(line, session);
    if (flags) {
        append_member(line, "flags");
        line.push_back('[');
        for (std::size_t i = 0; i < flags->size(); ++i) {
            if (i > 0) {
                line.push_back(',');
            }
            detail::append_json_string(line, (*flags)[i]);
        }
        line.push_back(']');
    }
    for (const auto& [name, value] : kept) {
        append_member(line, name);
        detail::append_json(line, value);
    }
    line.append("}\n");
    return Record{std::move(line), std::move(key)};
}

} // namespace client_log::record
