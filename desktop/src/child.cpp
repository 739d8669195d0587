/*
 * Shared helpers for the app's child processes: a busy flag with a move-only guard that clears it,
 * the client command, capture of a whole run under size and time limits, and the last
 * standard-error line taken either from captured bytes or streamed through a LineReader in its own
 * task. run_captured builds on command and turns the runtime's capture errors into the page's
 * texts.
 */
#include "child.hpp"

#include <asio/this_coro.hpp>

#include <utility>

#include "platform/runtime/utf8.hpp"

namespace lanternfield_gui {

// Set by take_busy and cleared by the destructor of the guard it returns.
std::atomic<bool> BUSY = false;

std::string no_answer_within(std::chrono::steady_clock::duration limit) {
    // duration_cast truncates, so 1.9 s reads "1 second", 30 s "30 seconds" and anything under a
    // second "0 seconds".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return "The installed client did not answer within " + std::to_string(seconds) +
           (seconds == 1 ? " second" : " seconds") + ", so it was stopped.";
}

std::string cut_error_text(std::string_view text) {
    return std::string(platform::runtime::cut_utf8(text, ERROR_TEXT_LIMIT));
}

platform::runtime::Command command(std::filesystem::path program) {
    platform::runtime::Command command(std::move(program));
    command.standard_input(platform::runtime::Input::null).kill_on_destroy(true);
    return command;
}

// The moved-from guard stops holding, so exactly one of the two clears BUSY.
BusyGuard::BusyGuard(BusyGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}

BusyGuard::~BusyGuard() {
    if (held_) {
        // Release pairs with the acquire in take_busy, so the next holder sees what this body
        // wrote before letting go.
        BUSY.store(false, std::memory_order_release);
    }
}

std::expected<BusyGuard, std::string> take_busy() {
    bool expected = false;
    // Only the caller whose exchange turns false into true gets a guard; a losing caller leaves
    // the flag as it was.
    if (!BUSY.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return std::unexpected(std::string(ALREADY_RUNNING));
    }
    return BusyGuard();
}

// "a\nb\n" => "b"   "a\n\n" => ""   "a\r\n" => "a"   "a\r" => "a\r"   "" => ""
std::string last_error_line(std::string_view stderr_bytes) {
    std::string text = platform::runtime::lossy_utf8(stderr_bytes);
    // Stripping one line end first makes a text ending in a newline answer its last printed line;
    // a second newline is kept, so a blank last line stays blank.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    const std::size_t newline = text.rfind('\n');
    return cut_error_text(newline == std::string::npos
                              ? std::string_view(text)
                              : std::string_view(text).substr(newline + 1));
}

asio::awaitable<std::string> last_error_line(platform::runtime::LineReader& reader) {
    std::string remembered;
    for (;;) {
        auto line = co_await reader.next_line();
        if (!line && line.error() == std::errc::illegal_byte_sequence) {
            continue;
        }
        // Any other error, or an empty value marking the end, returns what was remembered, which
        // is empty when no valid line came.
        if (!line || !*line) {
            co_return remembered;
        }
        remembered = std::move(**line);
    }
}

platform::runtime::LineReader error_line_reader(asio::posix::stream_descriptor stream) {
    return platform::runtime::LineReader(std::move(stream), ERROR_TEXT_LIMIT,
                                         platform::runtime::LongLine::cut);
}

platform::runtime::JoinHandle<std::string>
start_error_tail(const asio::any_io_executor& executor,
                 std::shared_ptr<platform::runtime::LineReader> reader) {
    // The lambda owns a share of the reader, so the stream stays open until the task ends even
    // after the caller lets go of its pointer.
    return platform::runtime::spawn_joinable(
        executor, [reader = std::move(reader)]() { return last_error_line(*reader); });
}

asio::awaitable<std::expected<platform::runtime::CapturedOutput, std::string>>
run_captured(std::filesystem::path program, std::vector<std::string> args,
             std::optional<std::chrono::steady_clock::duration> time_limit) {
    auto cmd = command(std::move(program));
    for (std::string& arg : args) {
        cmd.arg(std::move(arg));
    }
    auto child = cmd.standard_output(platform::runtime::Output::pipe)
                     .standard_error(platform::runtime::Output::pipe)
                     .spawn(co_await asio::this_coro::executor);
    if (!child) {
        co_return std::unexpected(child.error().message());
    }
    auto output = co_await child->wait_with_output({CAPTURE_LIMIT, time_limit});
    // Past a limit the child, still running, is ended with its group as it goes out of scope.
    if (!output) {
        // Each capture limit maps to its own page text; any other error falls through to its
        // system message.
        if (output.error() == platform::runtime::CaptureError::output_limit) {
            co_return std::unexpected(std::string(OUTPUT_TOO_LARGE));
        }
        if (output.error() == platform::runtime::CaptureError::output_limit_at_exit) {
            co_return std::unexpected(std::string(OUTPUT_TOO_LARGE_AT_EXIT));
        }
        if (output.error() == platform::runtime::CaptureError::time_limit) {
            co_return std::unexpected(no_answer_within(*time_limit));
        }
        co_return std::unexpected(output.error().message());
    }
    co_return std::move(*output);
}

nlohmann::json status_field(const platform::runtime::ExitStatus& status) {
    if (status.code) {
        return *status.code;
    }
    return nullptr;
}

nlohmann::json failure_fields(const platform::runtime::ExitStatus& status, std::string_view name,
                              std::string message) {
    // Exit code 2, name "X" and message "m" give {"error": {"message": "m", "name": "X"},
    // "status": 2}.
    return {{"error", {{"message", std::move(message)}, {"name", name}}},
            {"status", status_field(status)}};
}

} // namespace lanternfield_gui
