#pragma once
// Panics: fatal faults that unwind the faulting thread after a process-wide hook has seen them.
// Threads started here end a panic at their top, and tell it to whoever joins them.
#include <any>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace platform::panic {

// Where a panic was raised.
struct Location {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    Location(std::string path, std::uint32_t line_no, std::uint32_t column_no)
        : file(std::move(path)), line(line_no), column(column_no) {}
    // Implicit, so that `raise(payload)` records its caller.
    Location(std::source_location where = std::source_location::current())
        : file(where.file_name()), line(where.line()), column(where.column()) {}
};

// What a hook learns of one panic; the thread is the calling one.
struct Info {
    const std::any& payload;
    const Location& location;
};

using Hook = std::function<void(const Info&)>;

// The message of a payload that is not text.
inline constexpr std::string_view OPAQUE_MESSAGE = "non-text panic payload";

// Texts found in the frame lines of this layer's own frames between `raise` and the hook.
inline constexpr std::array<std::string_view, 3> FRAME_MARKERS = {
    "platform::panic::raise(",
    "platform::panic::detail::begin_panic(",
    "platform::panic::detail::call_hook(",
};

// The payload's text (a `std::string`, `std::string_view` or `const char*`), or none for any
// other type. Any thread.
std::optional<std::string_view> payload_text(const std::any& payload);

// The payload's text, or OPAQUE_MESSAGE. Any thread.
std::string_view message(const std::any& payload);

// Prints "thread '<name>' panicked at <file>:<line>:<column>:" and the message to standard
// error. Any thread.
void default_hook(const Info& info);

// Removes the hook in force and returns it, still callable; the default hook is in force
// afterwards. Any thread.
Hook take_hook();

// Puts `hook` in force for every later panic of the process. Any thread.
void set_hook(Hook hook);

// The exception that unwinds a panicking thread. Deliberately not a std::exception, so that
// ordinary handlers let it pass.
class Unwind final {
  public:
    explicit Unwind(std::any payload) : payload_(std::move(payload)) {}
    const std::any& payload() const { return payload_; }

  private:
    std::any payload_;
};

// Runs the hook on this thread, then throws Unwind. A panic inside the hook aborts the process.
[[noreturn]] void raise(std::any payload, Location location = std::source_location::current());

// The calling thread's name: "main" on the main thread, the name given at start, or none.
// Any thread.
std::optional<std::string> thread_name();

struct ThreadOptions {
    std::optional<std::string> name;
    std::size_t stack_size = 0; // 0: the platform's default
};

// A joinable thread; its body ends a panic at its top. An exception of any other type that
// reaches the top becomes a panic there.
class Thread {
  public:
    // Starts `body`; the error is the platform's description when the thread cannot be made.
    // Any thread.
    static std::expected<Thread, std::string> spawn(ThreadOptions options,
                                                    std::move_only_function<void()> body);

    // Waits for the end; the error holds the payload when the thread ended by a panic. Once, by
    // the owner.
    std::expected<void, std::any> join();

    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    // Joins a thread that was not joined yet.
    ~Thread();

  private:
    struct State;
    explicit Thread(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Starts `body` on a detached thread, with the same panic handling as Thread. Any thread.
std::expected<void, std::string> spawn_detached(ThreadOptions options,
                                                std::move_only_function<void()> body);

// Waits until no detached thread of this layer runs; false when `timeout` passed first. Lets
// tests end without leaving a thread behind. Any thread.
bool wait_detached(std::chrono::milliseconds timeout);

// Runs `body` as the process's main; a panic (or any other exception) that leaves it gives 101.
int run_main(const std::function<int()>& body);

// The calling thread's whole stack, one "  N: symbol" line per frame followed by its
// "at file:line" lines. Needs no environment setting. Any thread.
std::string capture_stack();

} // namespace platform::panic
