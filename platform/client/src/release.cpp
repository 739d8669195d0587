#include "release.hpp"

#include "process.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace platform::client {
namespace {

struct ZipClose {
    // zip_discard closes without writing anything back, which suits an archive opened read-only.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;

struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::expected<std::string, std::string> member(zip_t* archive, const char* name) {
    zip_stat_t stat;
    // The size must be known because the whole member is read into one buffer of exactly that
    // size.
    if (zip_stat(archive, name, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
        return std::unexpected(std::string("the release archive has no ") + name);
    }
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen(archive, name, 0));
    std::string bytes(stat.size, '\0');
    if (!file ||
        zip_fread(file.get(), bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
        return std::unexpected(std::string("cannot read ") + name + " from the release archive");
    }
    return bytes;
}

std::expected<void, std::string> write_executable(const fs::path& path, const std::string& bytes) {
    // Written beside the target and renamed over it, so a client file is always whole.
    fs::path fresh =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()));
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            return std::unexpected("cannot write " + fresh.string());
        }
    }
    std::error_code error;
    // 0755 makes the file executable by everyone and writable by its owner.
    fs::permissions(fresh, fs::perms(0755), error);
    if (!error) {
        fs::rename(fresh, path, error);
    }
    if (error) {
        // On failure the temporary file is removed and the target keeps what it held before.
        fs::remove(fresh, error);
        return std::unexpected("cannot write " + path.string());
    }
    return {};
}

// Runs curl with args; its own error line goes straight to our standard error.
std::expected<RunResult, std::string> curl(std::vector<std::string> args) {
    RunOptions options;
    options.argv = std::move(args);
    options.argv.insert(options.argv.begin(), "curl");
    // curl's standard error is shared with ours, so only its output is captured.
    options.capture_stderr = false;
    return run(options);
}

// Removes a temporary folder when it goes out of scope.
struct TempFolder {
    fs::path path;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    explicit TempFolder(fs::path p) : path(std::move(p)) {}
    ~TempFolder() {
        std::error_code ignored;
        // remove_all deletes the folder and everything in it; errors are ignored because this runs
        // in a destructor.
        fs::remove_all(path, ignored);
    }
};

} // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // For SHA-256, EVP_Digest sets size to 32.
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // Each byte gives two characters, high nibble first: 0xA5 gives "a5", so the text is 64
        // characters long.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::expected<fs::path, std::string> install_release(const Layout& layout,
                                                     const fs::path& archive) {
    int error = 0;
    Zip zip(zip_open(archive.c_str(), ZIP_RDONLY, &error));
    if (!zip) {
        return std::unexpected("cannot open the release archive " + archive.string());
    }
    auto manifest = member(zip.get(), "release.json");
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    // Parsing without exceptions gives a discarded value on bad JSON, which is not an object and
    // so leaves version empty.
    json release = json::parse(*manifest, nullptr, false);
    std::string version;
    if (release.is_object() && release.contains("version") && release["version"].is_string()) {
        version = release["version"].get<std::string>();
    }
    // is_version fails on the empty string, so an absent or non-string version stops here too.
    if (!is_version(version)) {
        return std::unexpected("the release archive names no version");
    }
    auto client = member(zip.get(), "lanternfield");
    if (!client) {
        return std::unexpected(client.error());
    }

    fs::path folder = layout.root / "versions" / version;
    std::error_code made;
    // Making the placeholder app folder also makes the version folder and gives the app member a
    // folder to go into.
    fs::create_directories(folder / "Lanternfield.app", made);
    if (made) {
        return std::unexpected("cannot make " + folder.string() + ": " + made.message());
    }
    fs::path installed = folder / "lanternfield";
    if (auto written = write_executable(installed, *client); !written) {
        return std::unexpected(written.error());
    }
    // A release may carry its copy of the app, which the hand-over starts.
    if (auto app = member(zip.get(), APP_MEMBER); app) {
        if (auto written = write_executable(folder / APP_MEMBER, *app); !written) {
            return std::unexpected(written.error());
        }
    }
    // Linking comes last, so the commands point at the new client only after its files are
    // written.
    if (auto linked = link(layout, installed); !linked) {
        return std::unexpected(linked.error());
    }
    return installed;
}

std::expected<Catalog, std::string> read_catalog(const std::string& downloads) {
    std::string url = downloads + "/channels/stable.json";
    auto fetched = curl({"-fsSL", url});
    if (!fetched || fetched->exit_code != 0) {
        return std::unexpected("cannot read " + url);
    }
    json document = json::parse(fetched->out, nullptr, false);
    if (!document.is_object() || !document.contains("version") ||
        !document["version"].is_string() || !is_version(document["version"].get<std::string>())) {
        return std::unexpected("the release catalog names no version");
    }
    // sha256 and url stay empty unless an asset matches; when several match, the last one wins.
    Catalog catalog{document["version"].get<std::string>(), "", ""};
    // On Linux, for example, the asset sought is lanternfield-x86_64-unknown-linux-gnu.zip.
    std::string name = "lanternfield-" + std::string(target()) + ".zip";
    if (auto assets = document.find("assets"); assets != document.end() && assets->is_array()) {
        for (const json& asset : *assets) {
            if (asset.is_object() && asset.value("name", std::string()) == name) {
                catalog.sha256 = asset.value("sha256", std::string());
                catalog.url = asset.value("url", std::string());
            }
        }
    }
    return catalog;
}

std::expected<fs::path, std::string> download_release(const Layout& layout,
                                                      const Catalog& catalog) {
    if (catalog.url.empty()) {
        return std::unexpected("release " + catalog.version + " has no build for " +
                               std::string(target()));
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lanternfield-update.XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so pattern then names the created folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected("cannot make a folder for the download");
    }
    // The folder and the downloaded archive are removed whenever this function returns, after
    // install_release has copied what it needs.
    TempFolder work{fs::path(pattern)};
    fs::path archive = work.path / "release.zip";
    auto fetched = curl({"-fsSL", "-o", archive.string(), catalog.url});
    if (!fetched || fetched->exit_code != 0) {
        return std::unexpected("cannot download " + catalog.url);
    }
    std::ifstream in(archive, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // An empty catalog checksum never equals a 64-character digest, so a catalog with a url but no
    // sha256 is refused.
    if (sha256_hex(bytes.str()) != catalog.sha256) {
        return std::unexpected("the download does not match the catalog's checksum");
    }
    return install_release(layout, archive);
}

} // namespace platform::client
