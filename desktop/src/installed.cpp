#include "installed.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <stdlib.h>

#include <lanternfield/build_config.hpp>

#include "client_log/client_log.hpp"
#include "platform/runtime/child.hpp"
#include "platform/runtime/utf8.hpp"
#include "platform/system.hpp"

namespace lanternfield_gui {

namespace {

namespace fs = std::filesystem;

// "+12" => 12   "12" => 12   "" "+" "-1" " 1" "1x" "18446744073709551616" => 0
std::uint64_t parse_piece(std::string_view piece) {
    if (piece.starts_with('+')) {
        piece.remove_prefix(1);
    }
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    return error == std::errc() && end == piece.data() + piece.size() ? value : 0;
}

// The parent of a fully resolved path; none for the root.
std::optional<fs::path> parent(const fs::path& path) {
    if (!path.has_relative_path()) {
        return std::nullopt;
    }
    return path.parent_path();
}

std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    fs::path target = fs::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
    return target;
}

// The version folder that the hand-over which started this process named; set before any thread
// starts, read only afterwards.
std::optional<fs::path>& handed_over_for() {
    static std::optional<fs::path> folder;
    return folder;
}

} // namespace

void take_hand_over() {
    if (const char* folder = std::getenv(HANDED_OVER_FOR); folder != nullptr) {
        handed_over_for() = fs::path(folder);
        ::unsetenv(HANDED_OVER_FOR);
    }
}

std::optional<Installed> installed() {
    const auto data = platform::system::application_data_folder();
    if (!data) {
        return std::nullopt;
    }
    const fs::path versions = *data / "lanternfield" / "versions";
    const auto home = platform::system::home_folder();
    if (!home) {
        return std::nullopt;
    }
    const auto target = resolved(*home / ".local" / "bin" / "lanternfield");
    if (!target) {
        return std::nullopt;
    }
    const auto candidate = parent(*target);
    if (!candidate) {
        return std::nullopt;
    }
    const auto candidate_parent = parent(*candidate);
    if (!candidate_parent) {
        return std::nullopt;
    }
    const auto versions_resolved = resolved(versions);
    if (!versions_resolved || *candidate_parent != *versions_resolved) {
        return std::nullopt;
    }
    std::string name = candidate->filename().string();
    if (name.empty() || !platform::runtime::valid_utf8(name)) {
        return std::nullopt;
    }
    return Installed{*candidate, std::move(name)};
}

std::optional<fs::path> executable() {
    const auto client = installed();
    if (!client) {
        return std::nullopt;
    }
    fs::path path = client->folder / CLIENT_FILE_NAME;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    return path;
}

std::vector<std::uint64_t> parse(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    for (;;) {
        const std::size_t dot = version.find('.');
        numbers.push_back(parse_piece(version.substr(0, dot)));
        if (dot == std::string_view::npos) {
            return numbers;
        }
        version.remove_prefix(dot + 1);
    }
}

bool newer(std::string_view a, std::string_view b) {
    // Vectors compare by their first differing element, and a proper prefix is the smaller one.
    return parse(a) > parse(b);
}

bool relaunch() {
    const auto client = installed();
    if (!client || !newer(client->version, lanternfield::build_config::app_version)) {
        return false;
    }
    if (client->folder == handed_over_for()) {
        // That folder's app is this one, or not newer than it: handing over again would start a
        // copy that hands over in its turn, without end.
        client_log::info("update",
                         "Stayed in this app: it was started for the installed version already.");
        return false;
    }
    const fs::path bundle = client->folder / "Lanternfield.app";
#ifdef __APPLE__
    // Found through PATH, sharing the app's standard streams; a failed start counts as not
    // started, and its error is dropped.
    const auto status = platform::runtime::Command("open")
                            .arg("-n")
                            .arg("--env")
                            .arg(std::string(HANDED_OVER_FOR) + "=" + client->folder.string())
                            .arg(bundle.string())
                            .status();
    const bool started = status && status->success();
#else
    // No `open -n` here: the bundle is a folder holding the app's executable, started as a new
    // process of its own that outlives this one.
    const bool started =
        platform::system::start_in_new_session(bundle / "lanternfield-gui",
                                               {{HANDED_OVER_FOR, client->folder.string()}})
            .has_value();
#endif
    // The log drops `version`: a record key of its own holds the app's version.
    client_log::info("update", "Started the newer setup app.",
                     {{"version", client->version}, {"started", started}});
    return started;
}

} // namespace lanternfield_gui
