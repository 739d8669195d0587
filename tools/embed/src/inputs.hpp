#pragma once
// Turns the build's input files into the values the application context carries.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace embed {

using bytes = std::vector<std::uint8_t>;

// The whole file, or an error naming it.
std::expected<bytes, std::string> read_file(const std::filesystem::path& path);

// One brotli stream of `plain` at the highest quality.
std::expected<bytes, std::string> compress(const bytes& plain);

// "'sha256-" + standard base64 of the SHA-256 of `plain` + "'": 53 characters.
std::string script_digest(const bytes& plain);

// The page script with every "__CLOUD__" replaced by `origin`, which goes into a JS string literal:
// an error when the script holds no placeholder or the origin has a character other than ASCII
// letters, digits, ".", ":", "/" and "-".
std::expected<bytes, std::string> fill_cloud_origin(const bytes& script, std::string_view origin);

// The pixels of a PNG as RGBA rows from the top; an error unless it is width × height.
std::expected<bytes, std::string> png_rgba(const bytes& png, unsigned width, unsigned height);

} // namespace embed
