/*
 * Answers the page's status poll by running the installed client's `status --json` under a time
 * limit and passing its JSON through, or a locally built object when no client executable is
 * found. The other commands go through the system opener: the cloud origin for the screens, and,
 * for logs, export_logs writes the file synchronously and returns an Export whose folder
 * show_export then opens.
 */
#include "status.hpp"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <lanternfield/build_config.hpp>

#include "child.hpp"
#include "client_json.hpp"
#include "client_log/client_log.hpp"
#include "installed.hpp"
#include "platform/runtime/utf8.hpp"
#include "platform/system.hpp"

namespace lanternfield_gui {

using nlohmann::json;

json local_status() {
    return {{"connected", false},
            {"name", platform::system::host_name()},
            {"running", false},
            {"signed_in", false}};
}

asio::awaitable<std::expected<json, std::string>> status() {
    return status_within(ANSWER_TIME_LIMIT);
}

asio::awaitable<std::expected<json, std::string>>
status_within(std::chrono::steady_clock::duration time_limit) {
    // executable() reads the client link afresh on every call, so a client installed between polls
    // is seen at the next poll; without one the page gets the local object, not an error.
    const auto client = executable();
    if (!client) {
        co_return local_status();
    }
    std::vector<std::string> args = {"status", "--json"};
    // A failed run, such as one stopped at the time limit, passes its error text through
    // unchanged.
    auto output = co_await run_captured(*client, std::move(args), time_limit);
    if (!output) {
        co_return std::unexpected(std::move(output.error()));
    }
    // A nonzero exit is logged with its status and answered with STATUS_FAILED, never with the
    // client's output.
    if (!output->status.success()) {
        client_log::error("setup", "Status failed.", {{"status", status_field(output->status)}});
        co_return std::unexpected(std::string(STATUS_FAILED));
    }
    co_return read_client_json(output->out);
}

asio::awaitable<std::expected<void, std::string>> open_screens() {
    co_return co_await platform::system::open(
        std::string(lanternfield::build_config::cloud_origin));
}

std::expected<Export, std::string> export_logs() {
    // Downloads first, then home; with neither the export fails with NO_DOWNLOADS before anything
    // is written.
    std::optional<std::filesystem::path> folder = platform::system::downloads_folder();
    if (!folder) {
        folder = platform::system::home_folder();
    }
    if (!folder) {
        return std::unexpected(std::string(NO_DOWNLOADS));
    }
    const std::filesystem::path path = *folder / client_log::export_file_name();
    if (auto exported = client_log::export_to(path); !exported) {
        return std::unexpected(exported.error());
    }
    // The path text is built before `folder` is moved; lossy_utf8 still yields a string when the
    // path is not valid UTF-8.
    return Export{std::move(*folder), platform::runtime::lossy_utf8(path.string())};
}

asio::awaitable<std::expected<std::string, std::string>> show_export(Export exported) {
    // The folder, not the file: the file stays where it was written whatever the opener does.
    if (auto opened = co_await platform::system::open(exported.folder.string()); !opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    co_return std::move(exported.path);
}

} // namespace lanternfield_gui
