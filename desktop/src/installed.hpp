#pragma once
// The installed client: found through the client link, named by its version folder.
//
//   <application data>/lanternfield/versions/<version>/lanternfield        the client
//   <application data>/lanternfield/versions/<version>/Lanternfield.app    that release's app
//   .../Lanternfield.app/lanternfield-gui     the app's executable (not on the Mac)
//   <home>/.local/bin/lanternfield -> a file of one version folder         the client link
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternfield_gui {

// The client's file name: "lanternfield" and the platform's executable suffix.
#ifdef _WIN32
inline constexpr std::string_view CLIENT_FILE_NAME = "lanternfield.exe";
#else
inline constexpr std::string_view CLIENT_FILE_NAME = "lanternfield";
#endif

struct Installed {
    std::filesystem::path folder; // the version folder, fully resolved
    std::string version;          // its final name
    bool operator==(const Installed&) const = default;
};

// The version folder that the client link leads into, when it lies directly inside the versions
// folder and has a UTF-8 name; none on any failure. Reads the file system afresh; any thread.
std::optional<Installed> installed();

// <version folder>/lanternfield when that is a file (links followed); none otherwise. Any thread.
std::optional<std::filesystem::path> executable();

// The version's numbers split at ".": "1..2" => [1, 0, 2]; a piece other than an optional "+"
// and ASCII digits within 64 bits reads as 0: "9-rc1" => 0, "+9" => 9. Any thread.
std::vector<std::uint64_t> parse(std::string_view version);

// True when version `a` is newer than `b`: the first differing number decides, else the longer
// list. Any thread.
bool newer(std::string_view a, std::string_view b);

// Names, in the started app's environment, the version folder that a hand-over started it for.
inline constexpr const char* HANDED_OVER_FOR = "LANTERNFIELD_HANDED_OVER_FOR";

// Takes HANDED_OVER_FOR out of this process's environment, so that no child inherits it, and
// keeps its folder for relaunch. Main thread, once, before any other thread or child starts.
void take_hand_over();

// Starts the installed version's app when that version is newer than this app's, records the
// attempt, and tells whether it started: on the Mac `open -n <bundle>`, waited for; elsewhere
// <bundle>/lanternfield-gui in a new session, not waited for. The started app is told the version
// folder; an app started for the installed folder records that it stays instead, and gives false.
// Any thread.
bool relaunch();

} // namespace lanternfield_gui
