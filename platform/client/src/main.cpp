// A local stand-in of the command-line client `lanternfield`, for development and tests only:
// it answers the app's command lines from a state file instead of a cloud service.
//
//   lanternfield install <archive>               install that release, link it, print its path
//   lanternfield install                         link this client again
//   lanternfield status --json                   print the status document
//   lanternfield up --cloud <origin> [--json] [--code <code>]
//   lanternfield update --check --json           compare with the release catalog
//   lanternfield update [--json]                 install the catalog's release when newer
#include "layout.hpp"
#include "release.hpp"
#include "state.hpp"

#include <lanternfield/build_config.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <span>
#include <thread>
#include <unistd.h>

using nlohmann::json;

namespace platform::client {
namespace {

// The exit status for a malformed command line, kept apart from 1, which fail and main use for
// errors.
constexpr int usage_status = 2;

int usage() {
    std::cerr << "usage: lanternfield install [<archive>] | status --json | "
                 "up --cloud <origin> [--json] [--code <code>] | update [--check] [--json]\n";
    return usage_status;
}

int fail(const std::string& message) {
    std::cerr << "lanternfield: " << message << std::endl;
    return 1;
}

// One progress line: the JSON value with --json, its message otherwise.
void say(bool as_json, const json& line) {
    // Each JSON line is flushed with endl so a reader sees it at once; without --json, lines with
    // no message, such as the handoff and permissions ones, print nothing.
    if (as_json) {
        std::cout << line.dump() << std::endl;
    } else if (line.contains("message")) {
        std::cout << line["message"].get<std::string>() << std::endl;
    }
}

std::string host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Two groups of five capital letters, as the service shows them.
std::string sign_in_code() {
    std::random_device random;
    std::uniform_int_distribution<int> letter('A', 'Z');
    std::string code;
    // Eleven characters with index 5 the dash, e.g. "ABCDE-FGHIJ"; random_device draws each
    // letter.
    for (int i = 0; i < 11; ++i) {
        code += i == 5 ? '-' : static_cast<char>(letter(random));
    }
    return code;
}

std::string downloads(const json& state) {
    // A "downloads" string in the state file overrides the built-in origin; otherwise the catalog
    // is read under <downloads_origin>/lanternfield.
    return state.value("downloads",
                       std::string(lanternfield::build_config::downloads_origin) + "/lanternfield");
}

int install(const Layout& layout, std::span<const std::string> args) {
    // With no argument the running client is linked again, with one the archive is installed; any
    // more is a usage error.
    if (args.size() > 1) {
        return usage();
    }
    if (args.size() == 1) {
        auto installed = install_release(layout, args[0]);
        if (!installed) {
            return fail(installed.error());
        }
        std::cout << installed->string() << std::endl;
        return 0;
    }
    std::optional<std::string> version = own_version(layout);
    if (!version) {
        return fail(
            "this lanternfield is not an installed release; run: lanternfield install <archive>");
    }
    // The link targets the client inside the version folder, which is the running executable's own
    // path whenever own_version succeeded.
    auto linked = link(layout, layout.root / "versions" / *version / "lanternfield");
    return linked ? 0 : fail(linked.error());
}

int status(const json& state) {
    // Values come from the state file with defaults for a fresh one; starting is always false, and
    // value throws when a stored key has another type, which main then reports.
    json document = {
        {"connected", state.value("connected", false)},
        {"missing", state.value("missing", json::array())},
        {"name", state.value("name", host_name())},
        {"needed", state.value("needed", json::array())},
        {"signed_in", state.value("signed_in", false)},
        {"starting", false},
    };
    // cloud is shown only when signed in, even if the state file holds it otherwise.
    if (document["signed_in"] == true && state.contains("cloud")) {
        document["cloud"] = state["cloud"];
    }
    std::cout << document.dump() << std::endl;
    return 0;
}

// Waits until the file named by the up outcome's `pause` exists, when it names one.
void wait_for_pause(const json& state) {
    const json* pause = nullptr;
    // Each level is type-checked so that a malformed outcomes entry means no pause rather than an
    // exception.
    if (auto outcomes = state.find("outcomes"); outcomes != state.end() && outcomes->is_object()) {
        if (auto up = outcomes->find("up"); up != outcomes->end() && up->is_object()) {
            if (auto found = up->find("pause"); found != up->end() && found->is_string()) {
                pause = &*found;
            }
        }
    }
    if (pause == nullptr) {
        return;
    }
    std::filesystem::path file = pause->get<std::string>();
    // Polls every 50 ms with no time limit, so a test can hold up the connection step until it
    // creates the file.
    while (!std::filesystem::exists(file)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int up(const Layout& layout, json state, std::span<const std::string> args) {
    std::optional<std::string> cloud;
    std::optional<std::string> code;
    bool as_json = false;
    // A flag missing its value, like a trailing --cloud, reaches the else branch and is a usage
    // error.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") {
            as_json = true;
        } else if (args[i] == "--cloud" && i + 1 < args.size()) {
            cloud = args[++i];
        } else if (args[i] == "--code" && i + 1 < args.size()) {
            code = args[++i];
        } else {
            return usage();
        }
    }
    if (!cloud) {
        return usage();
    }
    say(as_json, {{"message", "Signing in to " + *cloud + "…"}});
    // A given code is reported as already used; otherwise a fresh code and its URL are handed off,
    // as JSON or as a plain line.
    if (code) {
        say(as_json, {{"message", "Signed in with the code " + *code + "."}});
    } else {
        std::string fresh = sign_in_code();
        json handoff = {{"code", fresh}, {"url", *cloud + "/connect?code=" + fresh}};
        if (as_json) {
            say(true, {{"handoff", handoff}});
        } else {
            std::cout << "Sign in at " << handoff["url"].get<std::string>() << std::endl;
        }
    }
    // needed defaults to both permissions when the state file sets none; the same values are
    // written back below so later status calls show them.
    json needed = state.value("needed", json::array({"screen_recording", "accessibility"}));
    json missing = state.value("missing", json::array());
    say(as_json, {{"permissions", {{"missing", missing}, {"needed", needed}}}});
    // The pause falls after the permissions line and before the state is written, so status still
    // reports not signed in until it ends.
    wait_for_pause(state);

    state["signed_in"] = true;
    state["cloud"] = *cloud;
    state["connected"] = true;
    state["needed"] = needed;
    state["missing"] = missing;
    // state was taken by value, so only this copy changes; write_state replaces the file whole.
    if (auto written = write_state(layout, state); !written) {
        return fail(written.error());
    }
    say(as_json, {{"message", "This computer is connected."}});
    return 0;
}

int update(const Layout& layout, const json& state, bool check, bool as_json) {
    std::optional<std::string> current = own_version(layout);
    if (!current) {
        return fail(
            "this lanternfield is not an installed release; run: lanternfield install <archive>");
    }
    auto catalog = read_catalog(downloads(state));
    if (!catalog) {
        return fail(catalog.error());
    }
    bool newer_exists = newer(catalog->version, *current);
    // The check output is JSON whether or not --json was passed.
    if (check) {
        std::cout << json{{"current", *current},
                          {"latest", catalog->version},
                          {"update", newer_exists}}
                         .dump()
                  << std::endl;
        return 0;
    }
    if (!newer_exists) {
        say(as_json, {{"message", "lanternfield " + *current + " is up to date."}});
        return 0;
    }
    say(as_json, {{"message", "Installing lanternfield " + catalog->version + "…"}});
    // download_release verifies the checksum, installs the release and relinks the commands.
    auto installed = download_release(layout, *catalog);
    if (!installed) {
        return fail(installed.error());
    }
    say(as_json, {{"message", "lanternfield " + catalog->version + " is installed."}});
    return 0;
}

int dispatch(const std::vector<std::string>& args) {
    if (args.empty()) {
        return usage();
    }
    auto layout = user_layout();
    if (!layout) {
        return fail(layout.error());
    }
    // A missing state file reads as an empty object, so every command works in a fresh home.
    auto state = read_state(*layout);
    if (!state) {
        return fail(state.error());
    }
    const std::string& command = args[0];
    std::span<const std::string> rest(args.begin() + 1, args.end());
    // A scripted outcome for the command plays first; a nonzero exit from it ends the command,
    // while none or zero lets the real command go on.
    auto play = [&](const std::string& name) { return play_outcome(*state, name); };

    if (command == "install") {
        if (auto exit = play("install")) {
            return *exit;
        }
        return install(*layout, rest);
    }
    // status accepts exactly --json; any other arguments fall through to usage.
    if (command == "status" && rest.size() == 1 && rest[0] == "--json") {
        if (auto exit = play("status")) {
            return *exit;
        }
        return status(*state);
    }
    if (command == "up") {
        if (auto exit = play("up")) {
            return *exit;
        }
        return up(*layout, *state, rest);
    }
    if (command == "update") {
        bool check = false;
        bool as_json = false;
        for (const std::string& arg : rest) {
            if (arg == "--check") {
                check = true;
            } else if (arg == "--json") {
                as_json = true;
            } else {
                return usage();
            }
        }
        // update --check plays the outcome named check, and plain update the one named update.
        if (auto exit = play(check ? "check" : "update")) {
            return *exit;
        }
        return update(*layout, *state, check, as_json);
    }
    return usage();
}

} // namespace
} // namespace platform::client

int main(int argc, char** argv) {
    // Called through the r52 link, the client refuses; only other names reach dispatch.
    std::string name = std::filesystem::path(argv[0]).filename().string();
    if (name == "r52") {
        std::cerr << "r52: not part of the local stand-in client" << std::endl;
        return 1;
    }
    try {
        return platform::client::dispatch(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "lanternfield: " << error.what() << std::endl;
        return 1;
    }
}
