#pragma once
// Where the stand-in client keeps releases, its links and its state file:
//
//   <root>/versions/<version>/lanternfield        the client of one release
//   <root>/versions/<version>/Lanternfield.app/   a placeholder for that release's app
//   <root>/state.json                             sign-in state and scripted outcomes
//   ~/.local/bin/lanternfield, ~/.local/bin/r52   links to the current release's client
//
// <root> is $XDG_DATA_HOME/lanternfield when that is an absolute path, else
// $HOME/.local/share/lanternfield, as the install script has it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::client {

struct Layout {
    std::filesystem::path root;
    std::filesystem::path bin; // ~/.local/bin
};

// The layout of the current user, from HOME and XDG_DATA_HOME. Any thread.
std::expected<Layout, std::string> user_layout();

// True for digits and dots with no dot first, last or doubled: the text names a folder. Any thread.
bool is_version(std::string_view text);

// True when version a is newer than b, comparing the dot-separated numbers in order. Any thread.
bool newer(std::string_view a, std::string_view b);

// The version folder's name when this executable is a release's client under layout.root.
// Any thread.
std::optional<std::string> own_version(const Layout& layout);

// Points ~/.local/bin/lanternfield and r52 at client, replacing what was there. Any thread.
std::expected<void, std::string> link(const Layout& layout, const std::filesystem::path& client);

// The release target this client was built for, such as "x86_64-unknown-linux-gnu". Any thread.
std::string_view target();

} // namespace platform::client
