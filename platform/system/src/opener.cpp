#include <system_error>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "platform/runtime/child.hpp"
#include "platform/runtime/join.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/system.hpp"

// g++ 12 inlines asio's frame allocation (aligned_alloc) into a coroutine's ramp, pairs it with
// the frame's own operator delete and warns of a mismatch that is not there (GCC bug 109224).
// Remove with g++ 13.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::system {

namespace {

using platform::runtime::ExitStatus;

std::expected<void, std::string> judged(const ExitStatus& status) {
    if (status.code) {
        if (*status.code == 0) {
            return {};
        }
        return std::unexpected("The system opener xdg-open exited with status " +
                               std::to_string(*status.code) + ".");
    }
    return std::unexpected("The system opener xdg-open was ended by signal " +
                           std::to_string(status.signal.value_or(0)) + ".");
}

} // namespace

asio::awaitable<std::expected<void, std::string>> open(std::string target) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    // Not killed on destroy: an opener that outlives this wait, or the app, goes on with its
    // work (the generic xdg-open may run until the browser it started exits).
    auto child = platform::runtime::Command("xdg-open")
                     .arg(std::move(target))
                     .standard_input(platform::runtime::Input::null)
                     .spawn(executor);
    if (!child) {
        if (child.error() == std::errc::no_such_file_or_directory) {
            co_return std::unexpected(std::string(OPENER_MISSING));
        }
        co_return std::unexpected(child.error().message());
    }
    // The exit wait is a task of its own that owns the child, so that it reaps the opener
    // whenever it exits, long after this wait has given up on it.
    auto exit = platform::runtime::spawn_joinable(
        executor, [opener = std::move(*child)]() mutable { return opener.wait(); });
    auto outcome = co_await (exit.join() || platform::runtime::sleep_for(OPENER_WAIT));
    if (outcome.index() == 1) {
        co_return std::expected<void, std::string>();
    }
    auto& joined = std::get<0>(outcome);
    if (!joined) {
        co_return std::unexpected(std::move(joined.error()));
    }
    if (!*joined) {
        co_return std::unexpected(joined->error().message());
    }
    co_return judged(**joined);
}

} // namespace platform::system
