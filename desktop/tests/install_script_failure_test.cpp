/*
 * Runs the install script under failure conditions, one FailureCase row per condition, and checks
 * that it exits with status 1, ends standard error with its own message, and leaves no versions
 * folder, client link or work folder. Each row's prepare function shapes the fixture before
 * run_script. The placeholders in its message are filled in after the run, because prepare may
 * change downloads_ or create the plain-HTTP server. Separate tests cover a failing relink, an
 * unset or empty HOME, and an already installed version. CatalogVersion rows check which layouts
 * of the catalog's version line the script accepts.
 */
#include "install_script_harness.hpp"

#include "release.hpp"

#include <gmock/gmock.h>

namespace install_test {
namespace {

using platform::client::ReleaseServer;
using testing::EndsWith;
using testing::IsEmpty;

// The path the release server serves the catalog at. CatalogRedirectedToHttp redirects exactly
// this path, so the script's own catalog request is the one that gets moved.
constexpr const char* catalog_path = "/lanternfield/channels/stable.json";

// Each case prepares the server, the tools or the state file, then the script must fail with
// status 1, its message as the last line of standard error, and leave no release behind.
struct FailureCase {
    const char* name;
    // Runs before the script and receives the fixture, so it can publish releases, swap tools or
    // write the state file.
    void (*prepare)(InstallScriptTest& test);
    // "$downloads", "$archive_url" and "$http_origin" (the plain-HTTP server's) stand for the
    // run's values
    const char* message;
    bool tool_speaks; // a tool prints its own error before the script's line
};

// Gives gtest the row's name to print in failure output, instead of the struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class InstallFails : public InstallScriptTest, public testing::WithParamInterface<FailureCase> {};

// Builds a fake uname body that prints kernel for -s, machine for -m, and nothing for other
// arguments. For example, fake_uname("Darwin", "x86_64") gives case "$1" in -s) echo Darwin ;; -m)
// echo x86_64 ;; esac, and use_tools adds the #!/bin/sh line in front.
std::string fake_uname(const char* kernel, const char* machine) {
    return std::string("case \"$1\" in -s) echo ") + kernel + " ;; -m) echo " + machine +
           " ;; esac\n";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement that contains from is not
    // matched again. Replacing "a" with "aa" in "ab" gives "aab": the next search begins at 2 and
    // stops.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The asset's "url" line moved above its "sha256" line.
std::string url_before_sha256(std::string catalog) {
    // Both searches use the six-space indent of an asset's fields, so they find the first asset's
    // lines and rely on sha256 coming before url. sha_line therefore runs from the sha256 line up
    // to the url line, including any lines between them.
    std::size_t sha = catalog.find("      \"sha256\":");
    std::size_t url = catalog.find("      \"url\":");
    std::string sha_line = catalog.substr(sha, url - sha);
    std::string url_line = catalog.substr(url, catalog.find('\n', url) + 1 - url);
    // Overwrites the span from the sha256 line through the end of the url line with the two pieces
    // swapped, so the catalog's length is unchanged.
    return catalog.replace(sha, sha_line.size() + url_line.size(), url_line + sha_line);
}

// Each name is also the gtest case name, so names must be unique and contain only letters and
// digits. Rows that publish nothing, such as CatalogMissing, leave the server with no catalog at
// all.
const FailureCase failure_cases[] = {
    {"MacOnIntel",
     [](InstallScriptTest& t) {
         t.publish("0.5.0");
         // Only uname is faked; the other tools are links to the real ones, and PATH becomes the
         // tools folder alone.
         t.use_tools(InstallScriptTest::tools_except({"uname"}),
                     {{"uname", fake_uname("Darwin", "x86_64")}});
     },
     "there is no release for Darwin x86_64", false},
    {"LinuxOnArm",
     [](InstallScriptTest& t) {
         t.publish("0.5.0");
         t.use_tools(InstallScriptTest::tools_except({"uname"}),
                     {{"uname", fake_uname("Linux", "aarch64")}});
     },
     "there is no release for Linux aarch64", false},
    {"CatalogMissing", [](InstallScriptTest&) {}, "cannot read $downloads/channels/stable.json",
     true},
    {"ServerUnreachable",
     [](InstallScriptTest& t) { t.downloads_ = "https://127.0.0.1:1/lanternfield"; },
     "cannot read https://127.0.0.1:1/lanternfield/channels/stable.json", true},
    // A plain-HTTP server, reached by a redirect or named in the catalog, would choose the
    // release: it gets no request at all.
    {"CatalogRedirectedToHttp",
     [](InstallScriptTest& t) {
         // The HTTPS catalog names 0.5.0 while the plain-HTTP server offers 6.6.6. The script must
         // refuse the redirect, and the test below requires that the HTTP server saw no request.
         t.publish("0.5.0");
         ReleaseServer& http = t.publish_over_http("6.6.6");
         t.server_.redirect(catalog_path, http.origin() + catalog_path);
     },
     "cannot read $downloads/channels/stable.json", true},
    {"ArchiveRedirectedToHttp",
     [](InstallScriptTest& t) {
         t.publish("0.5.0");
         ReleaseServer& http = t.publish_over_http("0.5.0");
         // Only the archive is redirected and the catalog still comes over HTTPS, so the failure
         // lands in the download step and the message uses $archive_url.
         std::string path = "/lanternfield/releases/0.5.0/" + std::string(linux_zip);
         t.server_.redirect(path, http.origin() + path);
     },
     "cannot download $archive_url", true},
    {"ArchiveUrlIsHttp",
     [](InstallScriptTest& t) {
         ReleaseServer& http = t.publish_over_http("0.5.0");
         // Every asset URL in the catalog is rewritten to the HTTP server's origin, which also
         // serves 0.5.0, so the archive can be reached only over plain HTTP.
         t.publish("0.5.0", [&](std::string c) {
             return replace_all(c, t.server_.origin(), http.origin());
         });
     },
     "cannot download $http_origin/lanternfield/releases/0.5.0/"
     "lanternfield-x86_64-unknown-linux-gnu.zip",
     true},
    {"NoAssetForThisTarget", [](InstallScriptTest& t) { t.publish("0.5.0", nullptr, {mac_zip}); },
     "release 0.5.0 has no build for x86_64-unknown-linux-gnu", false},
    {"NameWithoutSpaceAfterColon",
     [](InstallScriptTest& t) {
         // Removing the space after the colon makes the name line read as absent: the expected
         // message is the same as when no asset exists for the target.
         t.publish("0.5.0",
                   [](std::string c) { return replace_all(c, "\"name\": \"", "\"name\":\""); });
     },
     "release 0.5.0 has no build for x86_64-unknown-linux-gnu", false},
    {"NoUrlAfterTheName",
     [](InstallScriptTest& t) {
         t.publish("0.5.0", [](std::string c) {
             // Erases the first url line together with its newline, so the name and sha256 lines
             // have no url after them.
             std::size_t url = c.find("      \"url\":");
             return c.erase(url, c.find('\n', url) + 1 - url);
         });
     },
     "release 0.5.0 has no build for x86_64-unknown-linux-gnu", false},
    {"DownloadFails",
     [](InstallScriptTest& t) {
         auto& f = t;
         f.publish("0.5.0");
         // The catalog still names the archive, but the server no longer serves it.
         f.server_.remove("/lanternfield/releases/0.5.0/" + std::string(linux_zip));
     },
     "cannot download $archive_url", true},
    {"ChecksumDiffers",
     [](InstallScriptTest& t) {
         t.publish("0.5.0", [](std::string c) {
             // 11 is the length of "sha256": " so at points at the first hex digit. All 64 digits
             // are overwritten with another digest of the same length, which keeps the rest of the
             // catalog in place.
             std::size_t at = c.find("\"sha256\": \"") + 11;
             return c.replace(at, 64, platform::client::sha256_hex("another archive"));
         });
     },
     "the download does not match the catalog's checksum", false},
    {"ChecksumInUpperCase",
     [](InstallScriptTest& t) {
         t.publish("0.5.0", [](std::string c) {
             std::size_t at = c.find("\"sha256\": \"") + 11;
             // The same digest in upper case must still fail, so the comparison is exact text, not
             // case-insensitive.
             for (std::size_t i = at; i < at + 64; ++i) {
                 c[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[i])));
             }
             return c;
         });
     },
     "the download does not match the catalog's checksum", false},
    {"UrlBeforeSha256", [](InstallScriptTest& t) { t.publish("0.5.0", url_before_sha256); },
     "the download does not match the catalog's checksum", false},
    {"NoDigestTool",
     [](InstallScriptTest& t) {
         t.publish("0.5.0");
         // With neither digest tool available, the script still reports a checksum mismatch, and
         // other output comes before its line on standard error.
         t.use_tools(InstallScriptTest::tools_except({"sha256sum", "shasum"}));
     },
     "the download does not match the catalog's checksum", true},
    {"UrlBeforeSha256AndNoDigestTool",
     [](InstallScriptTest& t) {
         // Even with the reordered catalog, having no digest tool still ends in a mismatch rather
         // than a skipped check.
         t.publish("0.5.0", url_before_sha256);
         t.use_tools(InstallScriptTest::tools_except({"sha256sum", "shasum"}));
     },
     "the download does not match the catalog's checksum", true},
    {"MemberMissing",
     [](InstallScriptTest& t) {
         // The zip holds only release.json and no lanternfield file, so the checksum matches but
         // unpacking fails.
         t.publish_archive("0.5.0", platform::client::zip_archive(
                                        {{"release.json", "{\"version\": \"0.5.0\"}"}}));
     },
     "cannot unpack the release; is unzip installed?", true},
    {"NotAZip", [](InstallScriptTest& t) { t.publish_archive("0.5.0", "not a zip\n"); },
     "cannot unpack the release; is unzip installed?", true},
    {"UnzipMissing",
     [](InstallScriptTest& t) {
         t.publish("0.5.0");
         // With unzip removed from PATH, the hint in the message applies directly.
         t.use_tools(InstallScriptTest::tools_except({"unzip"}));
     },
     "cannot unpack the release; is unzip installed?", true},
    {"NewClientsInstallFails",
     [](InstallScriptTest& t) {
         t.publish("0.5.0");
         t.write_state(R"({"outcomes": {"install": {"exit": 1, "stderr": "no space left"}}})");
     },
     "cannot install the release", true},
};

TEST_P(InstallFails, WithItsMessageAndLeavesNoReleaseBehind) {
    const FailureCase& c = GetParam();
    c.prepare(*this);
    RunResult run = run_script();
    // Placeholders are filled only after the run, because prepare may have changed downloads_ or
    // created the HTTP server whose origin is needed.
    std::string message = replace_all(c.message, "$downloads", downloads_);
    message = replace_all(message, "$archive_url", archive_url("0.5.0"));
    // http_server_ is set only by publish_over_http, so this branch runs for the three HTTP rows,
    // and none of them may send that server a single request.
    if (http_server_) {
        message = replace_all(message, "$http_origin", http_server_->origin());
        EXPECT_THAT(http_server_->requests(), IsEmpty());
    }
    std::string line = "lanternfield install: " + message + "\n";
    EXPECT_EQ(run.exit_code, 1);
    // When a tool speaks first, standard error must end with the script's line and also hold
    // something before it; otherwise it must be exactly that line.
    if (c.tool_speaks) {
        EXPECT_THAT(run.err, EndsWith(line));
        EXPECT_NE(run.err, line);
    } else {
        EXPECT_EQ(run.err, line);
    }
    // A failure at any step must leave no versions folder, no client link and no leftover entry in
    // TMPDIR.
    EXPECT_FALSE(fs::exists(root() / "versions"));
    EXPECT_FALSE(fs::exists(client_link()));
    EXPECT_FALSE(work_folders_left());
}

// The name generator gives each case its row's name, for example
// Rows/InstallFails.WithItsMessageAndLeavesNoReleaseBehind/MacOnIntel.
INSTANTIATE_TEST_SUITE_P(Rows, InstallFails, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<FailureCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(InstallScriptTest, FailsWhenTheInstalledClientCannotRelinkItself) {
    publish("0.5.0");
    // The first run installs 0.5.0 with two requests. The state file is written only afterwards,
    // so the scripted install failure hits the second run, which only relinks the installed
    // version.
    ASSERT_EQ(run_script().exit_code, 0);
    write_state(R"({"outcomes": {"install": {"exit": 1, "stderr": "read-only file system"}}})");
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "read-only file system\nlanternfield install: cannot put lanternfield on the PATH\n");
    // Three requests: catalog and archive from the first run, then only the catalog, so the
    // failing relink caused no new download.
    EXPECT_EQ(server_.requests().size(), 3u);
}

// Without HOME the client link cannot be made, so a finished install would still end in a failure.
TEST_F(InstallScriptTest, WithoutHomeFailsBeforeAskingTheServerForAnything) {
    publish("0.5.0");
    // Covers HOME unset (an empty optional, so run_script passes no HOME at all) and HOME set to
    // the empty string; both must fail in the same way.
    for (const std::optional<std::string>& home : {std::optional<std::string>(), {""}}) {
        SCOPED_TRACE(home ? "empty" : "unset");
        home_var_ = home;
        RunResult run = run_script();
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "lanternfield install: HOME is not set or empty\n");
        // The check happens before the catalog request and before anything is created under
        // XDG_DATA_HOME.
        EXPECT_TRUE(server_.requests().empty());
        EXPECT_FALSE(fs::exists(root()));
        EXPECT_FALSE(work_folders_left());
    }
}

TEST_F(InstallScriptTest, InstalledVersionNeedsNoChecksumEvenWhenUrlComesFirst) {
    publish("0.5.0");
    ASSERT_EQ(run_script().exit_code, 0);
    // This reordered catalog made the checksum fail in the table above. Here the version is
    // already installed, so nothing is downloaded and no checksum is computed.
    publish("0.5.0", url_before_sha256);
    RunResult run = run_script();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(server_.requests().size(), 3u); // the catalog only
}

// The catalog's version line, read as text

struct CatalogCase {
    const char* name;
    std::string version; // of the archive
    // Applied to the catalog text before it is served; rows with nothing to change return the text
    // as given.
    std::string (*edit)(std::string catalog);
    // Whether the script installs the version. A rejected version must stop the script after the
    // single catalog request.
    bool accepted;
};

void PrintTo(const CatalogCase& c, std::ostream* out) {
    *out << c.name;
}

class CatalogVersion : public InstallScriptTest, public testing::WithParamInterface<CatalogCase> {};

// Replaces the first line that starts with two spaces and "version": by line. The span ends just
// before the newline, so the newline is kept.
std::string version_line(std::string catalog, const std::string& line) {
    std::size_t at = catalog.find("  \"version\":");
    return catalog.replace(at, catalog.find('\n', at) - at, line);
}

// Rows with an unchanged catalog vary the version string itself; the others keep 0.5.0 and vary
// only how its line is laid out.
const CatalogCase catalog_cases[] = {
    {"Plain", "0.5.0", [](std::string c) { return c; }, true},
    {"DigitsAlone", "7", [](std::string c) { return c; }, true},
    {"FourSpaces", "0.5.0",
     [](std::string c) { return version_line(c, "    \"version\": \"0.5.0\","); }, false},
    {"NoComma", "0.5.0", [](std::string c) { return version_line(c, "  \"version\": \"0.5.0\""); },
     false},
    {"NoSpaceAfterColon", "0.5.0",
     [](std::string c) { return version_line(c, "  \"version\":\"0.5.0\","); }, false},
    {"CarriageReturns", "0.5.0", [](std::string c) { return replace_all(c, "\n", "\r\n"); }, false},
    {"TwoVersionLines", "0.5.0",
     [](std::string c) {
         // Two identical lines must still be refused, so the script needs exactly one version line
         // rather than taking the first match.
         return version_line(c, "  \"version\": \"0.5.0\",\n  \"version\": \"0.5.0\",");
     },
     false},
    {"Letter", "0.5.0a", [](std::string c) { return c; }, false},
    {"Hyphen", "0.5-1", [](std::string c) { return c; }, false},
    {"LeadingDot", ".5.0", [](std::string c) { return c; }, false},
    {"TrailingDot", "0.5.", [](std::string c) { return c; }, false},
    {"DoubleDot", "0..5", [](std::string c) { return c; }, false},
    {"Empty", "", [](std::string c) { return c; }, false},
};

TEST_P(CatalogVersion, IsReadFromOneExactLineOfNumbersAndDots) {
    const CatalogCase& c = GetParam();
    // version is both the published version and, on success, the folder checked below, for example
    // versions/7 for DigitsAlone.
    publish(c.version, c.edit);
    RunResult run = run_script();
    if (c.accepted) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(fs::exists(version_folder(c.version) / "lanternfield"));
    } else {
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "lanternfield install: the release catalog names no version\n");
        // root() is never created, so the version is checked before anything is written under
        // XDG_DATA_HOME.
        EXPECT_FALSE(fs::exists(root()));
        // One request: the catalog was read, and no archive was asked for.
        EXPECT_EQ(server_.requests().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, CatalogVersion, testing::ValuesIn(catalog_cases),
                         [](const testing::TestParamInfo<CatalogCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
} // namespace install_test
