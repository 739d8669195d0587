/*
 * Builds the fixed catalogue of permissions for the shell's built-in commands and resolves
 * identifiers against it. make_group gives each command an allow and a deny permission, plus a
 * default set of allow identifiers; the core group holds no permissions, only a default set naming
 * the other groups' defaults. resolve checks the window pattern with fnmatch and validates each
 * identifier. expand then walks default sets recursively and appends allow and deny rules tagged
 * with that pattern. allows grants a call when some allowed rule matches and no denied rule does.
 */
#include "platform/shell/authority.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <string>

namespace platform::shell {
namespace {

// group "core:event" + command "listen" => "plugin:event|listen"
std::string command_name(std::string_view group, std::string_view command) {
    // For group "core:event" and command "listen", the text after the first colon is "event",
    // giving "plugin:event|listen". A group without a colon gives npos + 1 = 0 and keeps its whole
    // name.
    std::string name = "plugin:";
    name += group.substr(group.find(':') + 1);
    name += '|';
    name += command;
    return name;
}

// An allow and a deny permission per command, and a default set allowing `defaults`.
PermissionGroup make_group(std::string_view group, std::initializer_list<std::string_view> commands,
                           std::initializer_list<std::string_view> defaults) {
    PermissionGroup g{std::string(group), {}, {}};
    for (std::string_view command : commands) {
        std::string suffix(command);
        // Underscores become '-' in the permission's name, because identifiers allow only
        // lower-case letters, digits and '-'; the command name itself keeps the underscore.
        std::replace(suffix.begin(), suffix.end(), '_', '-');
        const std::string full = command_name(group, command);
        g.permissions.push_back({"allow-" + suffix, {full}, {}});
        g.permissions.push_back({"deny-" + suffix, {}, {full}});
    }
    for (std::string_view command : defaults) {
        std::string suffix(command);
        std::replace(suffix.begin(), suffix.end(), '_', '-');
        // These are full identifiers, such as "core:event:allow-listen", so expand can look them
        // up again.
        g.default_set.push_back(std::string(group) + ":allow-" + suffix);
    }
    return g;
}

std::vector<PermissionGroup> build_catalogue() {
    std::vector<PermissionGroup> groups;
    // "core:default" expands two levels: into "core:app:default" and "core:event:default", then
    // into their allow permissions.
    groups.push_back({"core", {}, {"core:app:default", "core:event:default"}});
    groups.push_back(make_group("core:app", {"name", "version"}, {"name", "version"}));
    groups.push_back(
        make_group("core:event", {"listen", "unlisten", "emit"}, {"listen", "unlisten", "emit"}));
    return groups;
}

const PermissionGroup* find_group(std::string_view name) {
    for (const PermissionGroup& g : catalogue())
        if (g.name == name)
            return &g;
    return nullptr;
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool pattern_matches(const std::string& pattern, std::string_view label) {
    return fnmatch(pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

// Adds the commands of `identifier` (a permission or a set) to `out`; false when unknown.
bool expand(std::string_view identifier, const std::string& pattern, Authority& out, int depth) {
    // Splitting at the last colon lets group names hold colons: "core:event:allow-listen" gives
    // group "core:event" and name "allow-listen". The depth limit stops sets that name each other
    // from recursing without end.
    const std::size_t colon = identifier.rfind(':');
    if (colon == std::string_view::npos || depth > 8)
        return false;
    const PermissionGroup* group = find_group(identifier.substr(0, colon));
    if (group == nullptr)
        return false;
    const std::string_view name = identifier.substr(colon + 1);
    if (name == "default") {
        // One bad member fails the whole set.
        for (const std::string& member : group->default_set)
            if (!expand(member, pattern, out, depth + 1))
                return false;
        return true;
    }
    for (const Permission& p : group->permissions) {
        if (p.name != name)
            continue;
        for (const std::string& c : p.allow)
            out.allowed.push_back({c, pattern, true});
        for (const std::string& c : p.deny)
            out.denied.push_back({c, pattern, true});
        return true;
    }
    return false;
}

bool matches(const ResolvedCommand& rule, std::string_view command, std::string_view label,
             bool local_page) {
    // A remote page matches only rules whose local flag is false.
    return rule.command == command && (local_page || !rule.local) &&
           pattern_matches(rule.window_pattern, label);
}

} // namespace

std::span<const PermissionGroup> catalogue() {
    // A function-local static is built once, and C++ makes its initialisation safe when called
    // from several threads.
    static const std::vector<PermissionGroup> groups = build_catalogue();
    return groups;
}

// Only allow lists are searched, which is enough because make_group gives every command an allow
// permission.
bool is_builtin_command(std::string_view command) {
    for (const PermissionGroup& g : catalogue())
        for (const Permission& p : g.permissions)
            if (std::find(p.allow.begin(), p.allow.end(), command) != p.allow.end())
                return true;
    return false;
}

bool is_valid_permission_identifier(std::string_view identifier) {
    // Empty identifiers and those longer than 116 bytes are rejected before any character is
    // checked.
    if (identifier.empty() || identifier.size() > 116)
        return false;
    bool part_empty = true;
    for (char c : identifier) {
        if (c == ':') {
            if (part_empty)
                return false;
            part_empty = true;
        } else if (is_identifier_char(c)) {
            part_empty = false;
        } else {
            return false;
        }
    }
    // A trailing colon leaves the last part empty, so "core:" is rejected; ":x" is rejected at its
    // first character.
    return !part_empty;
}

std::expected<Authority, std::string> resolve(std::span<const std::string> identifiers,
                                              std::string_view window_pattern) {
    const std::string pattern(window_pattern);
    // fnmatch reports a malformed pattern with a value other than 0 and FNM_NOMATCH.
    const int probe = pattern.empty() ? -1 : fnmatch(pattern.c_str(), "", 0);
    if (probe != 0 && probe != FNM_NOMATCH)
        return std::unexpected("The window pattern \"" + pattern + "\" is not valid.");
    Authority out;
    // The first bad identifier returns an error, and the partly built Authority is discarded.
    for (const std::string& id : identifiers) {
        if (!is_valid_permission_identifier(id))
            return std::unexpected("The permission identifier \"" + id + "\" is not valid.");
        if (!expand(id, pattern, out, 0))
            return std::unexpected("The permission \"" + id + "\" is not in the catalogue.");
    }
    return out;
}

bool allows(const Authority& rules, std::string_view command, std::string_view window_label,
            bool local_page) {
    const auto hit = [&](const ResolvedCommand& r) {
        return matches(r, command, window_label, local_page);
    };
    // A deny always wins: one matching denied rule overrides any number of allowed ones.
    return std::any_of(rules.allowed.begin(), rules.allowed.end(), hit) &&
           std::none_of(rules.denied.begin(), rules.denied.end(), hit);
}

} // namespace platform::shell
