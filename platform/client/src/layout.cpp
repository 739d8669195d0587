#include "layout.hpp"

#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace platform::client {
namespace {

// An unset variable and one set to an empty value both give the empty string, so callers treat
// them alike.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// "0.10.2" => {0, 10, 2}; pieces that are not numbers count as 0.
std::vector<unsigned long long> numbers(std::string_view text) {
    // The vectors compare element by element, so "0.10.2" is newer than "0.9.9", and "1.0.0" is
    // newer than "1.0" because the shorter one is a prefix of the longer.
    std::vector<unsigned long long> result;
    std::size_t from = 0;
    while (true) {
        std::size_t dot = text.find('.', from);
        std::string piece(text.substr(from, dot == std::string_view::npos ? dot : dot - from));
        char* end = nullptr;
        unsigned long long n = std::strtoull(piece.c_str(), &end, 10);
        // strtoull must consume the whole piece: "2a" leaves end at 'a' and counts as 0, as does
        // an empty piece.
        result.push_back(piece.empty() || *end != '\0' ? 0 : n);
        if (dot == std::string_view::npos) {
            return result;
        }
        from = dot + 1;
    }
}

fs::path own_executable() {
    std::error_code error;
    // /proc/self/exe is Linux's link to the running executable; on failure the empty path makes
    // own_version give no answer.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

} // namespace

std::expected<Layout, std::string> user_layout() {
    std::string home = env("HOME");
    if (home.empty()) {
        return std::unexpected("HOME is not set");
    }
#if defined(__APPLE__)
    fs::path root = fs::path(home) / "Library/Application Support/lanternfield";
#else
    // A relative XDG_DATA_HOME is no setting at all, as for the app and the install script.
    const fs::path data = env("XDG_DATA_HOME");
    // Example: HOME=/home/u with XDG_DATA_HOME unset or set to "data" gives
    // /home/u/.local/share/lanternfield, while XDG_DATA_HOME=/x gives /x/lanternfield; bin stays
    // under HOME either way.
    fs::path root = (data.is_absolute() ? data : fs::path(home) / ".local/share") / "lanternfield";
#endif
    return Layout{root, fs::path(home) / ".local/bin"};
}

bool is_version(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos) {
        return false;
    }
    // Once the dot checks pass, only digits and dots may remain, so "0.10.2" passes and "v1" or
    // "1.-2" does not.
    return text.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool newer(std::string_view a, std::string_view b) {
    return numbers(a) > numbers(b);
}

std::optional<std::string> own_version(const Layout& layout) {
    std::error_code error;
    fs::path self = own_executable();
    // canonical resolves symlinks in root so it can be compared with the resolved executable path;
    // it fails, giving no version, when the versions folder does not exist.
    fs::path versions = fs::canonical(layout.root / "versions", error);
    // The executable must sit directly in a version folder: <root>/versions/0.5.0/lanternfield
    // gives "0.5.0", any other depth or place gives none. The folder name is not passed through
    // is_version here.
    if (self.empty() || error || self.parent_path().parent_path() != versions) {
        return std::nullopt;
    }
    return self.parent_path().filename().string();
}

std::expected<void, std::string> link(const Layout& layout, const fs::path& client) {
    std::error_code error;
    fs::create_directories(layout.bin, error);
    if (error) {
        return std::unexpected("cannot make " + layout.bin.string() + ": " + error.message());
    }
    for (const char* name : {"lanternfield", "r52"}) {
        // A fresh link renamed over the old one, so the name is never missing.
        fs::path fresh = layout.bin / ("." + std::string(name) + "." + std::to_string(::getpid()));
        fs::remove(fresh, error);
        fs::create_symlink(client, fresh, error);
        if (!error) {
            // rename replaces the existing name in one step.
            fs::rename(fresh, layout.bin / name, error);
        }
        if (error) {
            std::error_code ignored;
            fs::remove(fresh, ignored);
            // When the second name fails, the first name already points at the new client.
            return std::unexpected("cannot link " + (layout.bin / name).string() + ": " +
                                   error.message());
        }
    }
    return {};
}

std::string_view target() {
#if defined(__APPLE__) && defined(__aarch64__)
    // Every other build, macOS on Intel included, reports the Linux target.
    return "aarch64-apple-darwin";
#else
    return "x86_64-unknown-linux-gnu";
#endif
}

} // namespace platform::client
