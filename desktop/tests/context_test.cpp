/*
 * Checks the shell context built from the embedded table against the source tree. The web files
 * must decompress to the files in web/, with app.js carrying the compiled-in cloud origin. The
 * context must also give the right script digest and content security policy, icons, window and
 * package identity, page permissions, and Info.plist. Files are read relative to
 * LANTERNFIELD_SOURCE_DIR, and each test gets its own context from the fixture.
 */
#include "context.hpp"

#include "lanternfield/build_config.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <set>

namespace {

// A missing file leaves the stream failed, so the result is an empty string rather than an error,
// and the comparison that uses it fails instead.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(LANTERNFIELD_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page script as the build embeds it: the compiled-in cloud origin in place of its
// placeholder.
std::string served_script() {
    std::string script = source_file("web/app.js");
    const std::string_view origin = lanternfield::build_config::cloud_origin;
    std::size_t replaced = 0;
    // The next search starts past the inserted origin, so an origin that itself held the
    // placeholder could not loop; e.g. a match at 100 with a 20-character origin resumes at 120.
    for (std::size_t at = script.find("__CLOUD__"); at != std::string::npos;
         at = script.find("__CLOUD__", at + origin.size()), ++replaced)
        script.replace(at, 9, origin);
    // A script with no placeholder would make the served and source copies equal and hide a
    // substitution the build never made.
    EXPECT_GT(replaced, 0u) << "app.js holds no cloud placeholder";
    return script;
}

std::string decompress(const platform::shell::EmbeddedFile& f) {
    // The buffer is sized to the recorded plain size; size is in/out, so the decoder reports how
    // many bytes it actually wrote.
    std::string out(f.plain_size, '\0');
    std::size_t size = out.size();
    char none = 0;
    EXPECT_EQ(
        BrotliDecoderDecompress(f.brotli.size(), f.brotli.data(), &size,
                                reinterpret_cast<std::uint8_t*>(out.empty() ? &none : out.data())),
        BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(size, f.plain_size);
    return out;
}

class Context : public ::testing::Test {
  protected:
    // embedded_table() supplies the compressed files, and inner() builds the whole context from
    // it.
    platform::shell::Context ctx_ =
        lanternfield_gui::context::inner(lanternfield_gui::context::embedded_table());
};

TEST_F(Context, TheTableHoldsExactlyTheSixFilesOfTheWebDirectory) {
    std::set<std::string> keys;
    for (const auto& f : ctx_.content.files) {
        keys.insert(std::string(f.key));
        // Only app.js differs from its source file, because the build substitutes the origin into
        // it.
        EXPECT_EQ(decompress(f),
                  f.key == "/app.js" ? served_script() : source_file("web" + std::string(f.key)))
            << f.key;
    }
    // Comparing the key set catches both extra and missing files, which the per-file loop alone
    // would not.
    EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/app.js", "/app.css", "/logo.svg",
                                           "/logo-dark.svg", "/icon.svg"}));
}

TEST_F(Context, TheScriptDigestIsTheSha256OfAppJs) {
    const std::string script = served_script();
    unsigned char hash[32];
    unsigned int length = 0;
    EVP_Digest(script.data(), script.size(), hash, &length, EVP_sha256(), nullptr);
    unsigned char text[45];
    // 32 hash bytes encode to 44 Base64 characters, ceil(32/3)*4, and EVP_EncodeBlock also writes
    // a terminating NUL, hence 45 bytes.
    EVP_EncodeBlock(text, hash, 32);
    const std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(text), 44) + "'";
    ASSERT_EQ(ctx_.content.script_digests, std::vector<std::string>{expected});
    // 8 characters of "'sha256-", 44 of Base64 and the closing quote make 53.
    EXPECT_EQ(expected.size(), 53u);
    EXPECT_EQ(platform::shell::content_security_policy_for(ctx_, "/index.html"),
              "default-src 'self'; style-src 'self'; script-src 'self' " + expected +
                  "; connect-src 'none'; img-src 'self' data:");
}

TEST_F(Context, IconsAreTheWindowPixelsAndTheAppleIconFile) {
    ASSERT_TRUE(ctx_.window_icon);
    // 32 × 32 pixels × 4 bytes each gives 4096, so the pixels are four bytes per pixel in
    // row-major order with alpha last.
    EXPECT_EQ(ctx_.window_icon->pixels.size(), 4096u);
    EXPECT_EQ(ctx_.window_icon->width, 32);
    EXPECT_EQ(ctx_.window_icon->height, 32);
    // The mark fills the middle: its centre pixel is opaque, a corner is clear.
    EXPECT_EQ(ctx_.window_icon->pixels[(16 * 32 + 16) * 4 + 3], 255);
    // Byte 3 is the alpha of the top-left pixel.
    EXPECT_EQ(ctx_.window_icon->pixels[3], 0);
    const std::string icns = source_file("desktop/icons/icon.icns");
    EXPECT_EQ(std::string(ctx_.app_icon.begin(), ctx_.app_icon.end()), icns);
    // An Apple icon file: "icns", its length, then typed elements with their lengths.
    ASSERT_GE(icns.size(), 8u);
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(icns[at])) << 24 |
               std::uint32_t(std::uint8_t(icns[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(icns[at + 2])) << 8 | std::uint8_t(icns[at + 3]);
    };
    EXPECT_EQ(icns.substr(0, 4), "icns");
    EXPECT_EQ(be32(4), icns.size());
    std::vector<std::string> types;
    // Each element is a 4-byte type then a 4-byte big-endian length that counts its own 8-byte
    // header; a length under 8 would stall or step backwards, so the walk stops there.
    for (std::size_t at = 8; at + 8 <= icns.size() && be32(at + 4) >= 8; at += be32(at + 4))
        types.push_back(icns.substr(at, 4));
    EXPECT_EQ(types, (std::vector<std::string>{"ic08", "ic07", "icp5", "ic04"}));
}

TEST_F(Context, TheMainWindowAndIdentityAreTheConfiguredOnes) {
    ASSERT_EQ(ctx_.windows.size(), 1u);
    const auto& w = ctx_.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Lanternfield");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(420, 460));
    EXPECT_EQ(w.min_size, std::optional(std::pair(360, 420)));
    EXPECT_FALSE(w.max_size);
    EXPECT_FALSE(w.resizable);
    EXPECT_EQ(ctx_.product_name, "Lanternfield");
    EXPECT_EQ(ctx_.identifier, "com.orvane.lanternfield.gui");
    EXPECT_EQ(ctx_.package.name, "Lanternfield");
    EXPECT_EQ(ctx_.package.version, (platform::shell::SemanticVersion{0, 4, 8}));
    EXPECT_EQ(ctx_.package.package_name, "lanternfield-gui");
    EXPECT_TRUE(ctx_.package.authors.empty() && ctx_.package.description.empty());
    EXPECT_TRUE(ctx_.bridge_script.has_value());
}

TEST_F(Context, ThePageMayOnlyListenAndUnlistenAmongTheBuiltInCommands) {
    for (const auto& group : platform::shell::catalogue())
        for (const auto& p : group.permissions)
            for (const auto& command : p.allow) {
                const bool expected =
                    command == "plugin:event|listen" || command == "plugin:event|unlisten";
                EXPECT_EQ(platform::shell::allows(ctx_.runtime_authority, command, "main", true),
                          expected)
                    << command;
            }
    EXPECT_TRUE(ctx_.runtime_authority.denied.empty());
}

TEST(InfoPlist, HoldsExactlyTheTwoKeys) {
    const std::string_view plist = lanternfield_gui::context::info_plist();
    EXPECT_EQ(plist, source_file("desktop/Info.plist"));
    EXPECT_NE(plist.find("<key>CFBundleIconName</key>\n\t<string>lanternfield</string>"),
              std::string_view::npos);
    EXPECT_NE(plist.find("<key>CFBundleName</key>\n\t<string>Lanternfield</string>"),
              std::string_view::npos);
    std::size_t keys = 0;
    // Searching again from at + 1 steps past the key just found; counting tags shows the file
    // holds only the two checked keys.
    for (std::size_t at = plist.find("<key>"); at != std::string_view::npos;
         at = plist.find("<key>", at + 1))
        ++keys;
    EXPECT_EQ(keys, 2u);
}

} // namespace
