/*
 * Drives the log export, then shows its folder, in a temporary home and config directory. The
 * Downloads folder comes from a user-dirs.dirs file written under XDG_CONFIG_HOME. The tests cover
 * the file's place and contents, the folder handed to the opener, and an opener that fails. A
 * separate probe process runs the export when HOME is unset, so the log can start without it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app_fixture.hpp"
#include "status.hpp"

namespace lanternfield_gui {
namespace {

using testing::AppTest;
namespace fs = std::filesystem;
using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::write_file;

class ExportLogs : public AppTest {
  protected:
    // Names `downloads` as the user's Downloads folder, or no folder at all.
    void use_downloads(const std::optional<fs::path>& downloads) {
        fs::create_directories(config_);
        // With no folder the file is written empty, so no Downloads entry exists and the export
        // must fall back to the home folder.
        write_file(config_ / "user-dirs.dirs",
                   downloads ? "XDG_DOWNLOAD_DIR=\"" + downloads->string() + "\"\n" : "");
    }
    // What `command` prints on its standard output.
    static std::string output_of(const std::string& command) {
        std::string text;
        FILE* out = ::popen(command.c_str(), "r");
        // A failed popen leaves the text empty, so a test reading it fails on comparison rather
        // than crashing.
        for (int c; out != nullptr && (c = std::fgetc(out)) != EOF;) {
            text += static_cast<char>(c);
        }
        if (out != nullptr) {
            ::pclose(out);
        }
        return text;
    }
    // The names inside the archive at `path`, one per line.
    static std::string entries(const fs::path& path) {
        return output_of("unzip -Z1 '" + path.string() + "'");
    }

    // The export written here, then its folder shown on the run time, as the handler does.
    std::expected<std::string, std::string> export_and_show() {
        // The export runs on the test thread; only the folder showing goes to the run time,
        // through run().
        auto exported = export_logs();
        if (!exported) {
            return std::unexpected(exported.error());
        }
        return run([exported = std::move(*exported)] { return show_export(exported); });
    }

    fs::path config_ = dir_.path() / "config";
    // Declared after config_ so it is built from the path already set; the variable is restored
    // when the fixture ends.
    ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.string()};
};

TEST_F(ExportLogs, WritesIntoDownloadsOpensTheFolderAndAnswersTheFilesPath) {
    const fs::path downloads = dir_.path() / "Downloads";
    fs::create_directories(downloads);
    use_downloads(downloads);
    const auto path = export_and_show();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path).parent_path(), downloads);
    EXPECT_TRUE(fs::is_regular_file(*path));
    EXPECT_EQ(fs::path(*path).extension(), ".zip");
    // The archive must hold the one log file and nothing else.
    EXPECT_EQ(entries(*path), "gui.jsonl\n");
    EXPECT_EQ(opened(), std::vector<std::string>{downloads.string()});
}

TEST_F(ExportLogs, WithNoDownloadsEntryTheHomeFolderIsUsed) {
    use_downloads(std::nullopt);
    const auto path = export_and_show();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path).parent_path(), home_);
    EXPECT_EQ(opened(), std::vector<std::string>{home_.string()});
    // Removed here because the home folder is shared with other tests that count exports.
    fs::remove(*path);
}

TEST_F(ExportLogs, AFailingOpenerIsTheAnswerAndTheFileStays) {
    const fs::path downloads = dir_.path() / "Downloads";
    fs::create_directories(downloads);
    use_downloads(downloads);
    set_opener("exit 3");
    EXPECT_EQ(export_and_show(),
              std::unexpected(std::string("The system opener xdg-open exited with status 3.")));
    // The opener's failure does not undo the export: exactly one zip remains.
    ASSERT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::directory_iterator(downloads)->path().extension(), ".zip");
}

TEST_F(ExportLogs, ALogStartedWithoutHomeHasNothingToExportAndOpensNothing) {
    const fs::path downloads = dir_.path() / "Downloads";
    fs::create_directories(downloads);
    use_downloads(downloads);
    ScopedEnv no_home("HOME", std::nullopt);
    const std::string answer = output_of(EXPORT_PROBE);
    // The probe prints the error text bare, so the whole output is compared; a successful export
    // would begin with "path ".
    EXPECT_EQ(answer, "This platform has no log directory.");
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(fs::is_empty(downloads));
}

} // namespace
} // namespace lanternfield_gui
