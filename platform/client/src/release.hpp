#pragma once
// Releases of the stand-in client. A release archive is a zip holding at its top level the
// client `lanternfield` and `release.json`, {"version": "0.5.0"}, and optionally the release's
// app executable `Lanternfield.app/lanternfield-gui`.
#include "layout.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::client {

// The archive member, and the path in a version folder, of the release's app executable.
inline constexpr const char* APP_MEMBER = "Lanternfield.app/lanternfield-gui";

// Lower-case hex SHA-256 of bytes. Any thread.
std::string sha256_hex(std::string_view bytes);

// Installs the release in archive into <root>/versions/<version>/, links it and gives the
// installed client's path. Any thread.
std::expected<std::filesystem::path, std::string>
install_release(const Layout& layout, const std::filesystem::path& archive);

struct Catalog {
    std::string version;
    std::string sha256; // of this target's archive; empty when the catalog has none
    std::string url;
};

// Reads <downloads>/channels/stable.json with curl. Any thread.
std::expected<Catalog, std::string> read_catalog(const std::string& downloads);

// Downloads, checks and installs the release the catalog names; gives the client's path. Any
// thread.
std::expected<std::filesystem::path, std::string> download_release(const Layout& layout,
                                                                   const Catalog& catalog);

} // namespace platform::client
