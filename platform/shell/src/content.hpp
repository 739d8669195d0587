#pragma once
// Answers a page request from the embedded content table.
#include "platform/shell/context.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

struct ServedFile {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string content_security_policy;
    std::vector<std::uint8_t> body;
};

// The media type for a key by its extension ("/app.js" => "text/javascript"). Any thread.
std::string_view content_type_for(std::string_view key);

// The decompressed entry for `path` by exact key with its headers; 404 for an unknown key, 500
// for an entry that does not decompress to its recorded size. Any thread.
ServedFile serve(const Context& ctx, std::string_view path);

} // namespace platform::shell
