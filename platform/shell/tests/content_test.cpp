/*
 * Tests how embedded content is served. serve looks a key up in the context's brotli-compressed
 * files and returns a status, the decompressed body, a content type and a policy. The file also
 * tests content_type_for, which picks a type from the extension, and SemanticVersion::parse.
 */
#include "content.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace {

using platform::shell::serve;

TEST(Content, EntriesAreServedDecompressedByExactKey) {
    const auto files = shell_test::standard_files();
    const shell_test::Page p(files);
    const auto ctx = p.make_context();
    for (const auto& [key, text] : files) {
        const auto file = serve(ctx, key);
        EXPECT_EQ(file.status, 200) << key;
        EXPECT_EQ(std::string(file.body.begin(), file.body.end()), text) << key;
    }
    // Keys match byte for byte. A different case, a trailing space, a missing leading slash, a
    // bare "/" and an absent file all give 404.
    for (const char* key : {"/INDEX.HTML", "/index.html ", "index.html", "/", "/missing.js"})
        EXPECT_EQ(serve(ctx, key).status, 404) << key;
}

TEST(Content, ThePolicyGetsTheDigestInScriptSrcOnly) {
    const shell_test::Page p(shell_test::standard_files());
    const auto file = serve(p.make_context(), "/index.html");
    // The context's policy comes back unchanged except that the script digest is inserted into
    // script-src. No other directive gets it.
    EXPECT_EQ(file.content_security_policy,
              "default-src 'self'; style-src 'self'; script-src 'self' " +
                  std::string(shell_test::digest) + "; connect-src 'none'; img-src 'self' data:");
    EXPECT_EQ(file.content_type, "text/html; charset=utf-8");
}

TEST(Content, AnEntryThatDoesNotDecompressToItsSizeIsAServerError) {
    const shell_test::Page p(std::map<std::string, std::string>{{"/a.js", "let a = 1;"}});
    auto ctx = p.make_context();
    // A stored plain size that is off by one gives 500, and so do bytes that are not valid brotli.
    ctx.content.files[0].plain_size += 1;
    EXPECT_EQ(serve(ctx, "/a.js").status, 500);
    const std::uint8_t garbage[] = {0xff, 0x00, 0x13};
    ctx.content.files[0].brotli = garbage;
    EXPECT_EQ(serve(ctx, "/a.js").status, 500);
}

TEST(Content, TypesFollowTheExtension) {
    struct Row {
        const char* key;
        const char* type;
    };
    for (const Row& r :
         {Row{"/a.html", "text/html; charset=utf-8"},
          Row{"/a.js", "text/javascript; charset=utf-8"}, Row{"/a.css", "text/css; charset=utf-8"},
          Row{"/a.svg", "image/svg+xml"}, Row{"/a", "application/octet-stream"}})
        EXPECT_EQ(platform::shell::content_type_for(r.key), r.type) << r.key;
}

TEST(SemanticVersion, ParsesOnlyThreePlainNumbers) {
    using platform::shell::SemanticVersion;
    EXPECT_EQ(SemanticVersion::parse("0.4.8"), (SemanticVersion{0, 4, 8}));
    EXPECT_EQ(SemanticVersion::parse("10.20.30"), (SemanticVersion{10, 20, 30}));
    // These are rejected: two or four parts, a non-digit, a leading zero, a suffix, a sign, an
    // empty part, and a number too large for its field.
    for (const char* bad : {"", "0.4", "0.4.8.1", "0.4.x", "01.4.8", "0.4.8-rc", "-1.4.8", "0..8",
                            "99999999999999999999.0.0"})
        EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
}

} // namespace
