/*
 * Checks the embed helpers: digests against known SHA-256 values, compression by round trip
 * through the brotli decoder, origin filling and its refusals, and PNG decoding by size.
 */
#include "inputs.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

namespace {

embed::Bytes as_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Embed, TheScriptDigestIsQuotedBase64OfSha256) {
    // The SHA-256 values of empty input and of "abc", in the quoted base64 form.
    EXPECT_EQ(embed::script_digest({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(embed::script_digest(as_bytes("abc")),
              "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(Embed, CompressedFilesDecompressToTheirBytes) {
    for (const std::string& text :
         {std::string(), std::string("<p>ü</p>\n"), std::string(5000, 'x')}) {
        const auto packed = embed::compress(as_bytes(text));
        ASSERT_TRUE(packed);
        // One byte more than the text keeps the buffer non-empty for empty input. size goes in as
        // capacity and comes back as the decoded length.
        std::string out(text.size() + 1, '\0');
        std::size_t size = out.size();
        ASSERT_EQ(BrotliDecoderDecompress(packed->size(), packed->data(), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data())),
                  BROTLI_DECODER_RESULT_SUCCESS);
        EXPECT_EQ(out.substr(0, size), text);
    }
}

TEST(Embed, ThePageScriptGetsTheCloudOriginInPlaceOfEachPlaceholder) {
    const auto filled =
        embed::fill_cloud_origin(as_bytes("const a = \"__CLOUD__\";\nconst b = \"__CLOUD__/x\";\n"),
                                 "https://c.example:8443");
    ASSERT_TRUE(filled);
    EXPECT_EQ(std::string(filled->begin(), filled->end()),
              "const a = \"https://c.example:8443\";\nconst b = \"https://c.example:8443/x\";\n");
}

TEST(Embed, AScriptWithoutThePlaceholderOrAnOriginThatBreaksTheLiteralIsAnError) {
    // "__CLOUD_" lacks one underscore, so it does not match.
    const auto none = embed::fill_cloud_origin(as_bytes("const a = \"__CLOUD_\";"), "https://c");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "the page script holds no __CLOUD__");
    // An empty origin and origins containing a quote, a backslash or a newline are all refused.
    for (const char* origin : {"", "https://c\"; alert(1); \"", "https://c\\", "https://c\n"})
        EXPECT_FALSE(embed::fill_cloud_origin(as_bytes("\"__CLOUD__\""), origin)) << origin;
}

TEST(Embed, AnIconOfTheWrongSizeOrNotAPngIsAnError) {
    const auto png =
        embed::read_file(std::string(LANTERNFIELD_SOURCE_DIR) + "/desktop/icons/128x128.png");
    ASSERT_TRUE(png);
    const auto wrong = embed::png_rgba(*png, 32, 32);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "the PNG is 128x128, not 32x32");
    const auto right = embed::png_rgba(*png, 128, 128);
    ASSERT_TRUE(right);
    // 128 rows of 128 pixels with 4 bytes each, 65536 bytes in all.
    EXPECT_EQ(right->size(), 128u * 128 * 4);
    // GIF header bytes fail PNG recognition before any size check.
    EXPECT_FALSE(embed::png_rgba(as_bytes("GIF89a"), 32, 32));
    EXPECT_FALSE(embed::read_file("/nonexistent/app.json"));
}

} // namespace
