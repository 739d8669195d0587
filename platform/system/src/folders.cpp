/*
 * Finds the folders declared in platform/system.hpp using the environment, the user database and
 * the XDG user-dirs file. Every variable is read through environment, which treats unset and empty
 * alike. application_data_folder and downloads_folder both rest on home_folder and give none when
 * it does. downloads_folder reads user-dirs.dirs line by line: quoted_value removes the quotes and
 * escapes, and user_dir turns the text into a path.
 */
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace platform::system {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // An empty HOME is treated as unset, so home_folder falls back to the user database instead of
    // returning an empty path.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::filesystem::path> absolute_environment(const char* name) {
    auto value = environment(name);
    if (!value || !std::filesystem::path(*value).is_absolute()) {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> user_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; 16384 bytes is then the starting size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small, so it doubles, 16384 then 32768, until the entry
    // fits. Any other failure, or no entry for the user, leaves found null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

// The quoted value of one user-dirs line, its backslash escapes undone:
//   XDG_DOWNLOAD_DIR="$HOME/My \"Files\""  =>  $HOME/My "Files"
std::optional<std::string> quoted_value(std::string_view rest) {
    if (rest.empty() || rest.front() != '"') {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        // A backslash makes the next character literal. A backslash at the very end is kept as
        // itself, and no closing quote gives none.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
            value += rest[++i];
        } else if (rest[i] == '"') {
            return value;
        } else {
            value += rest[i];
        }
    }
    return std::nullopt;
}

// "$HOME/Downloads" => <home>/Downloads   "$HOME" or "$HOME/" => <home>   "/srv/dl" => /srv/dl
// Anything else names no folder.
std::optional<std::filesystem::path> user_dir(std::string_view value,
                                              const std::filesystem::path& home) {
    constexpr std::string_view home_variable = "$HOME";
    if (value.starts_with(home_variable)) {
        std::string_view rest = value.substr(home_variable.size());
        if (rest.empty()) {
            return home;
        }
        // "$HOMEX" is refused here rather than read as the home folder followed by X.
        if (rest.front() != '/') {
            return std::nullopt;
        }
        rest.remove_prefix(1);
        return rest.empty() ? home : home / rest;
    }
    if (value.starts_with('/')) {
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> home_folder() {
    if (auto home = environment("HOME")) {
        return std::filesystem::path(*home);
    }
    return user_database_home();
}

std::optional<std::filesystem::path> application_data_folder() {
    if (auto data = absolute_environment("XDG_DATA_HOME")) {
        return data;
    }
    auto home = home_folder();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share";
}

std::optional<std::filesystem::path> downloads_folder() {
    auto home = home_folder();
    if (!home) {
        return std::nullopt;
    }
    // XDG_CONFIG_HOME is used only when it is an absolute path.
    const auto config = absolute_environment("XDG_CONFIG_HOME").value_or(*home / ".config");
    std::ifstream file(config / "user-dirs.dirs");
    std::optional<std::filesystem::path> downloads;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    for (std::string line; std::getline(file, line);) {
        std::string_view text = line;
        // Leading blanks and tabs are skipped. On a line with nothing else, find_first_not_of
        // returns npos, and min clamps it so the text becomes empty.
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
        if (!text.starts_with(key)) {
            continue;
        }
        // The last entry wins, as when the shell sources the file.
        auto value = quoted_value(text.substr(key.size()));
        // A later bad XDG_DOWNLOAD_DIR line resets the result to none. A file that is missing or
        // cannot be read ends the loop at once, also giving none.
        downloads = value ? user_dir(*value, *home) : std::nullopt;
    }
    return downloads;
}

} // namespace platform::system
