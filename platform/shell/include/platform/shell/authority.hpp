#pragma once
// The shell's permission catalogue for its built-in commands, and the runtime authority that
// decides whether a page may call one of them. Free of any toolkit, so build tools can use it.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// One permission of a group: the built-in commands it allows or denies.
struct Permission {
    std::string name; // "allow-listen"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// A group of permissions ("core:event") with its default set of identifiers.
struct PermissionGroup {
    std::string name;
    std::vector<Permission> permissions;
    std::vector<std::string> default_set;
};

// A built-in command that the resolved permissions allow or deny for some windows.
struct ResolvedCommand {
    std::string command;        // "plugin:event|listen"
    std::string window_pattern; // glob over window labels, "main"
    bool local = true;          // only for pages served by the shell itself
};

// What the shell consults whenever a page invokes one of its built-in commands.
struct Authority {
    std::vector<ResolvedCommand> allowed;
    std::vector<ResolvedCommand> denied;
};

// The shell's catalogue: every group, the core group first. Any thread.
std::span<const PermissionGroup> catalogue();

// Whether `command` is one of the shell's built-in commands ("plugin:<group>|<name>"). Any thread.
bool is_builtin_command(std::string_view command);

// Whether `identifier` is well formed: colon-separated parts of lower-case ASCII letters, digits
// and "-", none empty, at most 116 bytes. Any thread.
bool is_valid_permission_identifier(std::string_view identifier);

// Expands permission identifiers and default sets into resolved commands for windows matching
// `window_pattern`; an unknown or malformed identifier or a bad pattern is an error. Any thread.
std::expected<Authority, std::string> resolve(std::span<const std::string> identifiers,
                                              std::string_view window_pattern);

// Whether a page in window `window_label` may call built-in `command`: some allowed entry
// matches, no denied entry does, and remote pages match only non-local entries. Any thread.
bool allows(const Authority& rules, std::string_view command, std::string_view window_label,
            bool local_page);

} // namespace platform::shell
