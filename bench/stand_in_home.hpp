#pragma once
// A temporary home with the stand-in client installed as a release (0.5.0 unless told) and
// linked; HOME points at it while it lives, and XDG_DATA_HOME is unset.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <stdlib.h>

class StandInHome {
  public:
    explicit StandInHome(const std::string& version = "0.5.0") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lanternfield-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
        // string.
        home_ = ::mkdtemp(pattern.data());
        if (const char* old = std::getenv("HOME")) {
            old_home_ = old;
        }
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        client_ = home_ / ".local/share/lanternfield/versions" / version / "lanternfield";
        std::filesystem::create_directories(client_.parent_path());
        std::filesystem::create_directories(home_ / ".local/bin");
        std::filesystem::copy_file(STAND_IN_CLIENT, client_);
        std::filesystem::create_symlink(client_, home_ / ".local/bin/lanternfield");
    }
    ~StandInHome() {
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        }
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    // Copies are refused, since each owner would restore HOME and delete the same tree.
    StandInHome(const StandInHome&) = delete;
    StandInHome& operator=(const StandInHome&) = delete;

    const std::filesystem::path& client() const { return client_; }

  private:
    std::filesystem::path home_;
    std::optional<std::string> old_home_;
    std::filesystem::path client_;
};
