#pragma once
// An installation layout under a temporary home, for tests of the installed-client lookup.
#include <filesystem>

#include "fixture.hpp"

namespace lanternfield_gui::testing {

// A temporary home with the application-data folder at its default place:
//   <root>/home/.local/bin/lanternfield                      the client link
//   <root>/home/.local/share/lanternfield/versions/...       the versions folder
struct Layout {
    platform::runtime::testing::TempDir root;
    std::filesystem::path home = root.path() / "home";
    std::filesystem::path bin = home / ".local" / "bin";
    std::filesystem::path data = home / ".local" / "share";
    std::filesystem::path versions = data / "lanternfield" / "versions";
    platform::runtime::testing::ScopedEnv home_env{"HOME", home.string()};
    platform::runtime::testing::ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};

    Layout() { std::filesystem::create_directories(bin); }

    // Creates a file (and its folders) and gives its path.
    std::filesystem::path file(const std::filesystem::path& path) const {
        std::filesystem::create_directories(path.parent_path());
        platform::runtime::testing::write_file(path, "#!/bin/sh\n");
        return path;
    }
    void link(const std::filesystem::path& target) const {
        std::filesystem::create_symlink(target, bin / "lanternfield");
    }
};

} // namespace lanternfield_gui::testing
