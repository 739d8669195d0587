#pragma once
// The application context that the shell runs with: windows, policy, embedded page, icons,
// identity and authority. Built once, read only afterwards.
#include "platform/shell/authority.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// Settings of one window that the shell creates at start-up.
struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html"; // a key of the content table without its leading "/"
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    std::optional<std::pair<int, int>> max_size;
    bool resizable = true;
};

// One embedded file: its bytes as a single brotli stream and its size once decompressed.
struct EmbeddedFile {
    std::string_view key; // "/index.html"
    std::span<const std::uint8_t> brotli;
    std::size_t plain_size = 0;
};

// The page's files, looked up by exact key, with the script digests the policy allows.
struct ContentTable {
    std::vector<EmbeddedFile> files;
    std::vector<std::string> script_digests;                      // for every page
    std::map<std::string, std::vector<std::string>> page_digests; // per key
};

// A semantic version "major.minor.patch".
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Parses "0.4.8"; none unless three plain decimal numbers. Any thread.
    static std::optional<SemanticVersion> parse(std::string_view text);
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Pixels of an icon, RGBA, four bytes a pixel, rows from the top.
struct RgbaIcon {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

struct Context {
    std::string product_name;
    std::string identifier;
    std::vector<WindowSettings> windows; // the first is the main window, the one shown
    std::string content_security_policy; // directives separated by "; "
    ContentTable content;
    std::optional<RgbaIcon> window_icon;
    std::vector<std::uint8_t> app_icon;
    PackageInfo package;
    Authority runtime_authority;
    std::optional<std::string_view> bridge_script; // present when the page gets the bridge
    std::string build_path;
};

// The shell's own script that defines the global bridge object `shell` in a page. Any thread.
std::string_view bridge_script();

// The policy text served with `key`: the configured policy with the table's digests for every
// page and for that key added to its script-src directive. Any thread.
std::string content_security_policy_for(const Context& ctx, std::string_view key);

} // namespace platform::shell
