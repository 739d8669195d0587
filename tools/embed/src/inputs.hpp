#pragma once
// Turns the build's input files into the values the application context carries.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace embed {

using Bytes = std::vector<std::uint8_t>;

// The whole file, or an error naming it.
std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);

// One brotli stream of `plain` at the highest quality.
std::expected<Bytes, std::string> compress(const Bytes& plain);

// "'sha256-" + standard base64 of the SHA-256 of `plain` + "'": 53 characters.
std::string script_digest(const Bytes& plain);

// The page script with every "__CLOUD__" replaced by `origin`, which goes into a JS string literal:
// an error when the script holds no placeholder or the origin has a character other than ASCII
// letters, digits, ".", ":", "/" and "-".
std::expected<Bytes, std::string> fill_cloud_origin(const Bytes& script, std::string_view origin);

// The pixels of a PNG as RGBA rows from the top; an error unless it is width × height.
std::expected<Bytes, std::string> png_rgba(const Bytes& png, unsigned width, unsigned height);

} // namespace embed
