#include "connect.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <lanternfield/build_config.hpp>

#include "child.hpp"
#include "client_log/client_log.hpp"
#include "install_run.hpp"
#include "installed.hpp"
#include "platform/runtime/line_reader.hpp"
#include "relay.hpp"

// g++ 12 inlines asio's frame allocation (aligned_alloc) into a coroutine's ramp, pairs it with
// the frame's own operator delete and warns of a mismatch that is not there (GCC bug 109224).
// Remove with g++ 13.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lanternfield_gui {

namespace {

using platform::runtime::LineReader;
using platform::runtime::LongLine;

// "Install failed." or "Setup failed.", with the child's status and the error the page sees.
void log_failure(std::string_view message, std::string_view error_name,
                 const platform::runtime::ExitStatus& status, const std::string& error_message) {
    client_log::error("setup", message, failure_fields(status, error_name, error_message));
}

std::unexpected<std::string> answer(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Once the client has exited, both readers take what its pipes hold and end, even when a process
// it left behind keeps them open. Waits on until cancelled, so that the relay decides when the
// race ends.
asio::awaitable<void> end_reading_at_exit(platform::runtime::Child& child, LineReader& out,
                                          LineReader& err) {
    if (co_await child.wait()) {
        out.end_at_empty();
        err.end_at_empty();
    }
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// The client's `up`: started, relayed, waited for and judged. Each way out destroys, in this
// order, the tail task's handle (the task runs on to the end of its stream), the line reader and
// the client (killed with what it started if it still runs). Runs on a strand of its own, which
// the tail shares: the client's exit ends both readers.
asio::awaitable<std::expected<void, std::string>> run_up(const std::filesystem::path& client,
                                                         std::string_view cloud, const App& app) {
    using namespace asio::experimental::awaitable_operators;
    auto up = command(client);
    up.arg("up").arg("--cloud").arg(std::string(cloud)).arg("--json");
    const auto executor = co_await asio::this_coro::executor;
    auto started = up.spawn_piped(executor);
    if (!started) {
        co_return answer(started.error().message());
    }
    platform::runtime::Child& child = started->child;
    LineReader reader(std::move(started->out), PROGRESS_LINE_LIMIT, LongLine::skip);
    // Reads standard error beside the relay, so neither pipe fills while the other is read.
    auto errors = std::make_shared<LineReader>(error_line_reader(std::move(started->err)));
    auto tail = start_error_tail(executor, errors);

    auto relayed = std::get<0>(
        co_await (relay_progress(reader, app) || end_reading_at_exit(child, reader, *errors)));
    if (!relayed) {
        co_return std::unexpected(std::move(relayed.error()));
    }
    auto status = co_await child.wait();
    if (!status) {
        co_return answer(status.error().message());
    }
    errors->end_at_empty();
    auto last = co_await tail.join();
    if (!last) {
        co_return std::unexpected(std::move(last.error()));
    }
    if (!status->success()) {
        log_failure("Setup failed.", "SetupError", *status, *last);
        co_return answer(last->empty() ? SETUP_INCOMPLETE : *last);
    }
    co_return std::expected<void, std::string>();
}

} // namespace

// What `up` leaves is gone before the script's output and command, and those before the busy
// guard clears the flag.
asio::awaitable<std::expected<void, std::string>> connect(App app) {
    auto busy = take_busy();
    if (!busy) {
        co_return std::unexpected(busy.error());
    }
    const nlohmann::json preparing = {{"message", PREPARING}};
    if (auto sent = app.emit("setup", preparing); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }

    const std::string_view cloud = lanternfield::build_config::cloud_origin;
    const platform::runtime::Command install = install_command(cloud);
    auto installed = co_await run_install(install);
    if (!installed && installed.error() == platform::runtime::CaptureError::output_limit) {
        co_return answer(INSTALL_OUTPUT_TOO_LARGE);
    }
    if (!installed && installed.error() == platform::runtime::CaptureError::output_limit_at_exit) {
        co_return answer(INSTALL_OUTPUT_TOO_LARGE_AT_EXIT);
    }
    if (!installed) {
        co_return answer(installed.error().message());
    }
    if (!installed->status.success()) {
        std::string text = install_error_text(installed->err);
        log_failure("Install failed.", "InstallError", installed->status, text);
        co_return std::unexpected(std::move(text));
    }

    // Looked up afresh: the script has just made or renewed the client link.
    const auto client = executable();
    if (!client) {
        co_return answer(NO_CLIENT);
    }
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, [&]() { return run_up(*client, cloud, app); }, asio::use_awaitable);
}

} // namespace lanternfield_gui
