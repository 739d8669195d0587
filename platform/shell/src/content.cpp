/*
 * Serves the embedded page files: serve looks up the entry whose key equals the request path,
 * Brotli-decodes it into a buffer of its recorded size and adds a media type from the key's
 * extension and the security policy for that key. A missing key or a bad decode becomes a
 * plain-text error reply whose body is its reason phrase.
 */
#include "content.hpp"

#include <brotli/decode.h>

#include <array>

namespace platform::shell {
namespace {

ServedFile failure(int status, std::string reason) {
    ServedFile out;
    out.status = status;
    out.reason = std::move(reason);
    out.content_type = "text/plain; charset=utf-8";
    out.body.assign(out.reason.begin(), out.reason.end());
    return out;
}

} // namespace

std::string_view content_type_for(std::string_view key) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Entry, 9> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // The first extension in table order that ends the key wins: "/a.min.js" gives the ".js" type,
    // and a key with no listed extension falls through to the generic type.
    for (const Entry& e : types)
        if (key.ends_with(e.extension))
            return e.type;
    return "application/octet-stream";
}

ServedFile serve(const Context& ctx, std::string_view path) {
    const EmbeddedFile* found = nullptr;
    // With no break, a duplicated key resolves to its last entry.
    for (const EmbeddedFile& f : ctx.content.files)
        if (f.key == path)
            found = &f;
    if (found == nullptr)
        return failure(404, "Not Found");

    ServedFile out;
    out.body.resize(found->plain_size);
    // Goes in as the buffer's capacity and comes out as the bytes written, so a stream shorter
    // than recorded fails the size check.
    std::size_t decoded = found->plain_size;
    // A zero-size output buffer still needs a valid pointer for the decoder.
    std::uint8_t empty = 0;
    std::uint8_t* target = out.body.empty() ? &empty : out.body.data();
    if (BrotliDecoderDecompress(found->brotli.size(), found->brotli.data(), &decoded, target) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != found->plain_size)
        return failure(500, "Internal Server Error");
    out.content_type = content_type_for(found->key);
    out.content_security_policy = content_security_policy_for(ctx, found->key);
    return out;
}

} // namespace platform::shell
