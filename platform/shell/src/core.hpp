#pragma once
// State shared between the application handles (any thread) and the window side (main thread).
#include "handles.hpp"
#include "platform/shell.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace platform::shell::detail {

struct PendingEvent {
    std::string name;
    std::string payload; // JSON text
};

// The window side that receives events; lives on the main thread.
struct Host {
    virtual ~Host() = default;
    // Shows `events` to the page, or holds them until it is ready. Main thread.
    virtual void deliver(std::deque<PendingEvent> events) = 0;
};

struct Core {
    std::mutex mutex;
    std::deque<PendingEvent> events; // guarded by mutex
    bool drain_scheduled = false;    // guarded by mutex
    bool ended = false;              // guarded by mutex
    std::optional<int> exit_code;    // guarded by mutex; the first exit wins
    Host* window = nullptr;          // main thread only

    // Moves queued events to the window, in order. Main thread.
    void drain();
};

// One invoke call's reply, answered once on the main thread.
struct ReplyState {
    ReplyState(std::shared_ptr<Core> c, WebKitScriptMessageReply* reply, JSCContext* js);
    ~ReplyState();
    ReplyState(const ReplyState&) = delete;
    ReplyState& operator=(const ReplyState&) = delete;

    // Sends {"ok": value} or {"error": text} unless an answer went already. Any thread.
    void send(const std::expected<nlohmann::json, std::string>& answer);

    std::shared_ptr<Core> owner;
    std::atomic<bool> answered{false};
    ScriptReply reply; // handed to the main thread with the answer
    Ref<JSCContext> js;
};

// Whether `name` may name an event: ASCII letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

} // namespace platform::shell::detail
