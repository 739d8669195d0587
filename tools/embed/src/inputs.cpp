/*
 * Prepares build inputs for embedding. It reads files whole, compresses them with brotli, hashes a
 * script into a quoted base64 SHA-256 text, fills a cloud origin into a page script and decodes a
 * PNG of a required size into RGBA pixels. Every step except the digest returns either its bytes
 * or an error text naming what failed.
 */
#include "inputs.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace embed {

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("cannot read " + path.string());
    // Copies every byte through stream-buffer iterators. The extra parentheses keep the line from
    // being parsed as a function declaration.
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() reports a read error met partway through the copy.
    if (in.bad())
        return std::unexpected("cannot read " + path.string());
    return out;
}

std::expected<Bytes, std::string> compress(const Bytes& plain) {
    Bytes out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    // size goes in as the buffer's capacity and comes back as the number of bytes written, which
    // resize then keeps.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), plain.data(), &size, out.data()))
        return std::unexpected("brotli compression failed");
    out.resize(size);
    return out;
}

std::string script_digest(const Bytes& plain) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(plain.data(), plain.size(), hash, &length, EVP_sha256(), nullptr);
    // Base64 of n bytes takes 4*ceil(n/3) characters, and EVP_EncodeBlock adds a terminating NUL,
    // hence the +1. SHA-256's 32 bytes give 44 characters.
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // The returned count excludes the NUL, so only the base64 text is copied.
    const int written = EVP_EncodeBlock(text, hash, static_cast<int>(length));
    return "'sha256-" +
           std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(written)) + "'";
}

std::expected<Bytes, std::string> fill_cloud_origin(const Bytes& script, std::string_view origin) {
    constexpr std::string_view placeholder = "__CLOUD__";
    // An empty origin is refused, and any character outside these could end or escape the JS
    // string literal the origin goes into.
    const bool plain = !origin.empty() && std::all_of(origin.begin(), origin.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '/' ||
               c == '-';
    });
    if (!plain)
        return std::unexpected("the cloud origin '" + std::string(origin) +
                               "' does not fit in the page script");
    const std::string_view text(reinterpret_cast<const char*>(script.data()), script.size());
    Bytes out;
    std::size_t from = 0;
    // For "a__CLOUD__b" with origin "x", the first match is at 1: "a" and "x" are copied and from
    // becomes 10. The next search finds nothing, and the tail "b" gives "axb".
    for (std::size_t at = text.find(placeholder); at != std::string_view::npos;
         at = text.find(placeholder, from)) {
        out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(from),
                   text.begin() + static_cast<std::ptrdiff_t>(at));
        out.insert(out.end(), origin.begin(), origin.end());
        from = at + placeholder.size();
    }
    // from stays 0 only when nothing matched, since each match moves it past the 9-character
    // placeholder.
    if (from == 0)
        return std::unexpected("the page script holds no " + std::string(placeholder));
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(from), text.end());
    return out;
}

std::expected<Bytes, std::string> png_rgba(const Bytes& png, unsigned width, unsigned height) {
    png_image image{};
    // The simplified libpng API requires the version to be set before reading begins.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::unexpected(std::string("not a PNG: ") + image.message);
    // The header alone gives the size, so a wrong image is refused before any decoding. The image
    // is freed because begin_read allocated state for it.
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        return std::unexpected("the PNG is " + std::to_string(image.width) + "x" +
                               std::to_string(image.height) + ", not " + std::to_string(width) +
                               "x" + std::to_string(height));
    }
    // Setting the format after the header is read asks libpng to convert to 8-bit RGBA.
    image.format = PNG_FORMAT_RGBA;
    // With RGBA this is width*height*4 bytes, for example 65536 bytes for 128x128.
    Bytes pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows from the top.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return std::unexpected(std::string("cannot decode the PNG: ") + image.message);
    return pixels;
}

} // namespace embed
