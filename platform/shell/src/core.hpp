#pragma once
// State shared between the application handles (any thread) and the window side (main thread).
#include "platform/shell.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace platform::shell::detail {

struct pending_event {
    std::string name;
    std::string payload; // JSON text
};

// The window side that receives events; lives on the main thread.
struct host {
    virtual ~host() = default;
    // Shows `events` to the page, or holds them until it is ready. Main thread.
    virtual void deliver(std::deque<pending_event> events) = 0;
};

struct core {
    std::mutex mutex;
    std::deque<pending_event> events; // guarded by mutex
    bool drain_scheduled = false;     // guarded by mutex
    bool ended = false;               // guarded by mutex
    std::optional<int> exit_code;     // guarded by mutex; the first exit wins
    host* window = nullptr;           // main thread only

    // Moves queued events to the window, in order. Main thread.
    void drain();
};

// One invoke call's reply, answered once on the main thread.
struct reply_state {
    reply_state(std::shared_ptr<core> c, WebKitScriptMessageReply* reply, JSCContext* js);
    ~reply_state();
    reply_state(const reply_state&) = delete;
    reply_state& operator=(const reply_state&) = delete;

    // Sends {"ok": value} or {"error": text} unless an answer went already. Any thread.
    void send(const std::expected<nlohmann::json, std::string>& answer);

    std::shared_ptr<core> owner;
    std::atomic<bool> answered{false};
    WebKitScriptMessageReply* reply; // handed to the main thread with the answer
    JSCContext* js;
};

// Whether `name` may name an event: ASCII letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

} // namespace platform::shell::detail
