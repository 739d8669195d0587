/*
 * Derives a BCP 47 language tag from the POSIX locale variables. LC_ALL, LC_MESSAGES and LANG are
 * tried in that order, and the first non-empty one is converted; an unset or neutral locale yields
 * no tag.
 */
#include "platform/system.hpp"

#include <cstdlib>
#include <string_view>

namespace platform::system {

namespace {

// POSIX locale name => BCP 47 tag:
//   "en_US.UTF-8" => "en-US"    "de_DE@euro" => "de-DE"    "fr" => "fr"    "C.UTF-8" => none
std::optional<std::string> tag_of(std::string_view name) {
    // Drops the codeset and modifier, so "de_DE@euro" keeps "de_DE". When neither separator is
    // present, npos keeps the whole name.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
        return std::nullopt;
    }
    std::string tag(name);
    for (char& c : tag) {
        if (c == '_') {
            c = '-';
        }
    }
    return tag;
}

} // namespace

std::optional<std::string> preferred_locale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            // The first non-empty variable decides even when it yields no tag, so LC_ALL=C hides a
            // LANG of en_US.
            return tag_of(value);
        }
    }
    return std::nullopt;
}

} // namespace platform::system
