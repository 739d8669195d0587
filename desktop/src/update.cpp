/*
 * Runs the installed client for the update command and the periodic update check. update holds the
 * busy flag, shows "Updating…" on the page, runs `update --json` and then tries relaunch, exiting
 * the app when a newer app started. check runs `update --check --json` and yields a version only
 * for an object with boolean `update` true and a string `latest`; update_check repeats check
 * forever and emits each version found.
 */
#include "update.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "client_json.hpp"
#include "client_log/client_log.hpp"
#include "installed.hpp"
#include "platform/runtime/runtime.hpp"

namespace lanternfield_gui {
using nlohmann::json;

asio::awaitable<std::expected<void, std::string>> update(App app) {
    // `busy` stays alive until the coroutine returns, so it covers the client run and the
    // relaunch; take_busy's error is answered as it is.
    auto busy = take_busy();
    if (!busy) {
        co_return std::unexpected(busy.error());
    }
    const auto client = executable();
    if (!client) {
        co_return std::unexpected(std::string(NO_CLIENT_TO_UPDATE));
    }
    // Emitted before the long run so the page shows progress; a failed emit ends the command
    // before the client starts.
    const json updating = {{"message", "Updating\u2026"}};
    if (auto emitted = app.emit("setup", updating); !emitted) {
        co_return std::unexpected(emitted.error());
    }
    std::vector<std::string> args = {"update", "--json"};
    auto output = co_await run_captured(*client, std::move(args));
    if (!output) {
        co_return std::unexpected(output.error());
    }
    if (!output->status.success()) {
        std::string line = last_error_line(output->err);
        client_log::error("update", "Update failed.",
                          failure_fields(output->status, "UpdateError", line));
        // The client's last stderr line is the answer; when stderr held none,
        // UPDATE_DID_NOT_FINISH is answered instead.
        co_return std::unexpected(line.empty() ? std::string(UPDATE_DID_NOT_FINISH) : line);
    }
    // A started relaunch asks the app to exit with 0, and the command still answers success.
    if (relaunch()) {
        app.exit(0);
    }
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::optional<std::string>> check() {
    return check_within(ANSWER_TIME_LIMIT);
}

asio::awaitable<std::optional<std::string>>
check_within(std::chrono::steady_clock::duration time_limit) {
    const auto client = executable();
    if (!client) {
        co_return std::nullopt;
    }
    std::vector<std::string> args = {"update", "--check", "--json"};
    auto output = co_await run_captured(*client, std::move(args), time_limit);
    // A failed run, such as a timeout, gives none without a log record, unlike a bad document
    // below.
    if (!output) {
        co_return std::nullopt;
    }
    // A document that is not an object has no `update`, and fails like one without it.
    const auto read = read_client_json(output->out);
    const json document = read ? *read : json();
    // Each of these is one failure, logged with the client's last stderr line: e.g. exit 0
    // printing {"update": "yes"} fails on the boolean test.
    const bool failed = !read || !output->status.success() || !document.is_object() ||
                        !document.contains("update") || !document["update"].is_boolean();
    if (failed) {
        client_log::warn(
            "update", "Update check failed.",
            failure_fields(output->status, "UpdateCheckError", last_error_line(output->err)));
        co_return std::nullopt;
    }
    // `update` false means no newer release: none, and nothing is logged.
    if (!document["update"].get<bool>()) {
        co_return std::nullopt;
    }
    // `update` true without a string `latest` also gives none, silently.
    const auto latest = document.find("latest");
    if (latest == document.end() || !latest->is_string()) {
        co_return std::nullopt;
    }
    co_return latest->get<std::string>();
}

asio::awaitable<void> update_check(App app, std::chrono::steady_clock::duration first,
                                   std::chrono::steady_clock::duration period) {
    // The loop sleeps `period` after each check returns, so checks are spaced from the end of the
    // previous one; check's own time limit bounds how long one check can take.
    co_await platform::runtime::sleep_for(first);
    for (;;) {
        // Only a found version reaches the page; no release, or a failure, emits nothing.
        if (auto version = co_await check()) {
            const json payload = {{"version", std::move(*version)}};
            // The page learns again at the next check; nothing to do about a failed emit.
            (void)app.emit("update", payload);
        }
        co_await platform::runtime::sleep_for(period);
    }
}

} // namespace lanternfield_gui
