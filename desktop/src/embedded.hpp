#pragma once
// The data that tools/embed generates at build time from desktop/app.json, web/ and icons/.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lanternfield_gui::embedded {

struct File {
    std::string_view key; // "/index.html"
    std::span<const std::uint8_t> brotli;
    std::size_t plain_size;
};

struct Window {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    bool resizable;
};

struct ResolvedCommand {
    std::string_view command;
    std::string_view window_pattern;
    bool local;
};

struct Data {
    std::string_view product_name;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view version;
    std::string_view content_security_policy;
    std::string_view web_directory;
    std::string_view build_path; // the configuration's folder on the building machine
    bool bridge_object;
    Window main_window;
    std::span<const File> files;
    std::string_view script_digest;            // of /app.js
    std::span<const std::uint8_t> window_icon; // 32×32 RGBA, rows from the top
    std::span<const std::uint8_t> app_icon;    // icons/icon.icns
    std::span<const std::string_view> bundle_icons;
    std::string_view permission_set;
    std::span<const std::string_view> permissions;
    std::span<const ResolvedCommand> allowed;
    std::string_view info_plist;
};

// The generated data. Any thread.
const Data& generated();

} // namespace lanternfield_gui::embedded
