// The field sanitizer: drops nulls, reserved and private names, normalises `error`, redacts text.
#include <array>
#include <string>

#include "client_log/record.hpp"

#include "client_log/patterns.hpp"
#include "record_line.hpp"
#include "redact.hpp"
#include "text.hpp"

namespace client_log::record {
namespace {

using detail::Draft;
using nlohmann::json;

// Limits passed to redact for plain strings, error parts and codes; array_items caps how many
// array entries are looked at, stack_levels how deep the `cause` chain is followed.
constexpr std::size_t string_limit = 400;
constexpr std::size_t array_items = 20;
constexpr std::size_t error_name_limit = 80;
constexpr std::size_t error_message_limit = 600;
constexpr std::size_t error_stack_limit = 4000;
constexpr std::size_t stack_levels = 5;

// The record line's own keys; a field may not take their place.
constexpr std::array<std::string_view, 8> reserved_names = {
    "t", "msg", "level", "scope", "flags", "source", "version", "session"};

// Exact, case-sensitive match, so "Msg" or "level " is not reserved.
bool reserved(std::string_view name) {
    for (const std::string_view key : reserved_names) {
        if (name == key) {
            return true;
        }
    }
    return false;
}

// The pointer aims into `value` and is valid only while it lives; a non-object or a missing key
// gives null.
const json* member(const json& value, const char* key) {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// A key holding a non-string counts as absent, so {"message": 5} acts like no message.
const std::string* string_member(const json& value, const char* key) {
    const json* found = member(value, key);
    return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// One level's part of the stack: its `stack`, else "name: message", else the level as text.
std::optional<std::string> stack_part(const json& level) {
    // `stack` wins over `message`: {"name":"TypeError","message":"x"} gives "TypeError: x",
    // {"message":"x"} gives "Error: x". A bare string is used as it is; a number or array gives
    // none.
    if (const std::string* stack = string_member(level, "stack")) {
        return *stack;
    }
    if (const std::string* message = string_member(level, "message")) {
        const std::string* name = string_member(level, "name");
        return (name != nullptr ? *name : std::string("Error")) + ": " + *message;
    }
    if (level.is_string()) {
        return level.get<std::string>();
    }
    return std::nullopt;
}

// The stack of up to five levels of the `cause` chain, later levels marked "Caused by: ".
std::optional<std::string> joined_stack(const json& error) {
    std::optional<std::string> stack;
    const json* level = &error;
    // A level that gives no part is skipped, but its `cause` is still followed. The "Caused by: "
    // mark depends on depth alone, so with nothing at level 0 and "b" at level 1 the stack reads
    // "Caused by: b". The walk ends when a level is not an object or has no `cause`.
    for (std::size_t depth = 0; depth < stack_levels && level != nullptr; ++depth) {
        if (std::optional<std::string> part = stack_part(*level)) {
            if (stack) {
                stack->push_back('\n');
            } else {
                stack.emplace();
            }
            if (depth > 0) {
                stack->append("Caused by: ");
            }
            stack->append(*part);
        }
        level = member(*level, "cause");
    }
    return stack;
}

// The written form of an `error` field: {code?, message, name, stack?}.
json normalised_error(const json& value) {
    // An object error keeps its name (empty or missing becomes "Error") and message (missing
    // becomes ""). A code is kept only when it is a number or string.
    json error = json::object();
    if (value.is_object()) {
        const std::string* name = string_member(value, "name");
        error["name"] =
            redact(name != nullptr && !name->empty() ? *name : "Error", error_name_limit);
        const std::string* message = string_member(value, "message");
        error["message"] = redact(message != nullptr ? *message : "", error_message_limit);
        if (const std::optional<std::string> stack = joined_stack(value)) {
            error["stack"] = redact(*stack, error_stack_limit);
        }
        if (const json* code = member(value, "code")) {
            if (code->is_number()) {
                error["code"] = *code;
            } else if (code->is_string()) {
                error["code"] = redact(code->get_ref<const std::string&>(), error_name_limit);
            }
        }
        return error;
    }
    // Any other value becomes the message alone: a string as it is, anything else as its JSON
    // text, so 42 gives {"message":"42","name":"Error"}.
    std::string message;
    if (value.is_string()) {
        message = value.get<std::string>();
    } else {
        detail::append_json(message, value);
    }
    error["message"] = redact(message, error_message_limit);
    error["name"] = "Error";
    return error;
}

json sanitized_array(const json& items) {
    // Entries that sanitize_primitive refuses (nested arrays and objects) are dropped but still
    // count toward the 20. A longer array gets a trailing marker: 25 items give up to 20 kept
    // entries then "+5 items".
    json out = json::array();
    std::size_t index = 0;
    for (const json& item : items) {
        // True on the 21st entry, so at most array_items entries are looked at.
        if (index++ == array_items) {
            break;
        }
        if (std::optional<json> kept = sanitize_primitive(item)) {
            out.push_back(std::move(*kept));
        }
    }
    if (items.size() > array_items) {
        out.push_back("+" + std::to_string(items.size() - array_items) + " items");
    }
    return out;
}

// What becomes of one entry of the caller's fields.
enum class Fate { dropped, error, array, string, unchanged };

Fate fate(const std::string& name, const json& value) {
    // Null, reserved and private names are tested before "error", so "error": null is dropped. An
    // object survives only under the name "error".
    if (value.is_null() || reserved(name) || PRIVATE_KEY->found_in(name)) {
        return Fate::dropped;
    }
    if (name == "error") {
        return Fate::error;
    }
    switch (value.type()) {
    case json::value_t::array:
        return Fate::array;
    case json::value_t::string:
        return Fate::string;
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return Fate::unchanged;
    default: // objects, and the library's binary and discarded values
        return Fate::dropped;
    }
}

// One entry of the caller's fields as written, or none when it is dropped.
std::optional<json> sanitized_field(const std::string& name, const json& value) {
    switch (fate(name, value)) {
    case Fate::error:
        return normalised_error(value);
    case Fate::array:
        return sanitized_array(value);
    case Fate::string:
        return redact(value.get_ref<const std::string&>(), string_limit);
    case Fate::unchanged:
        return value;
    case Fate::dropped:
        break;
    }
    return std::nullopt;
}

} // namespace

// A non-object gives an empty list; fields keep the JSON object's iteration order.
std::vector<std::pair<std::string, json>> sanitize(const json& fields) {
    std::vector<std::pair<std::string, json>> out;
    if (!fields.is_object()) {
        return out;
    }
    for (const auto& [name, value] : fields.items()) {
        if (std::optional<json> kept = sanitized_field(name, value)) {
            out.emplace_back(name, std::move(*kept));
        }
    }
    return out;
}

// Each kept field is written with a leading comma, so `line` must already hold an opened object
// with at least one member, and the closing brace is the caller's. The fate of each field comes
// from the same fate() as sanitize, so both paths keep and drop the same fields. One draft serves
// every string field of the call.
void detail::append_fields(std::string& line, const json& fields, json* error) {
    if (!fields.is_object()) {
        return;
    }
    Draft draft;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string& name = it.key();
        const json& value = it.value();
        const Fate kept = fate(name, value);
        if (kept == Fate::dropped) {
            continue;
        }
        line.push_back(',');
        append_json_string(line, name);
        line.push_back(':');
        switch (kept) {
        case Fate::error: {
            json normalised = normalised_error(value);
            append_json(line, normalised);
            // The written error is also handed to the caller when asked, so it need not be
            // normalised twice.
            if (error != nullptr) {
                *error = std::move(normalised);
            }
            break;
        }
        case Fate::array:
            append_json(line, sanitized_array(value));
            break;
        case Fate::string:
            append_json_string(
                line, redact_view(value.get_ref<const std::string&>(), string_limit, draft));
            break;
        case Fate::unchanged:
            append_json(line, value);
            break;
        case Fate::dropped: // passed over above
            break;
        }
    }
}

// Unlike a top-level field, a null array entry is kept.
std::optional<json> sanitize_primitive(const json& item) {
    switch (item.type()) {
    case json::value_t::string:
        return json(redact(item.get_ref<const std::string&>(), string_limit));
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return item;
    default: // arrays, objects, binary and discarded values
        return std::nullopt;
    }
}

} // namespace client_log::record
