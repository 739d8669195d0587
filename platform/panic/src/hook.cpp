#include "platform/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "detail.hpp"

namespace platform::panic {

namespace {

// The hook in force; empty means the default. Never destroyed, since detached threads may
// still panic while the process exits.
struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<const Hook> hook;
};

HookSlot& slot() {
    static auto* slot = new HookSlot;
    return *slot;
}

std::shared_ptr<const Hook> hook_in_force() {
    HookSlot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.hook;
}

// Set while this thread runs the hook: a panic then cannot be reported and ends the process.
thread_local bool IN_HOOK = false;

} // namespace

std::optional<std::string_view> payload_text(const std::any& payload) {
    if (const auto* text = std::any_cast<std::string>(&payload)) {
        return *text;
    }
    if (const auto* text = std::any_cast<const char*>(&payload); text != nullptr && *text) {
        return std::string_view(*text);
    }
    if (const auto* text = std::any_cast<std::string_view>(&payload)) {
        return *text;
    }
    return std::nullopt;
}

std::string_view message(const std::any& payload) {
    return payload_text(payload).value_or(OPAQUE_MESSAGE);
}

void default_hook(const Info& info) {
    const std::string name = thread_name().value_or("<unnamed>");
    const std::string_view text = message(info.payload);
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%.*s\n", name.c_str(),
                 info.location.file.c_str(), static_cast<unsigned>(info.location.line),
                 static_cast<unsigned>(info.location.column), static_cast<int>(text.size()),
                 text.data());
    std::fflush(stderr);
}

Hook take_hook() {
    std::shared_ptr<const Hook> taken;
    {
        HookSlot& s = slot();
        std::lock_guard lock(s.mutex);
        taken = std::move(s.hook);
        s.hook.reset();
    }
    if (!taken) {
        return default_hook;
    }
    return [taken = std::move(taken)](const Info& info) { (*taken)(info); };
}

void set_hook(Hook hook) {
    auto installed = std::make_shared<const Hook>(std::move(hook));
    std::shared_ptr<const Hook> replaced;
    {
        HookSlot& s = slot();
        std::lock_guard lock(s.mutex);
        replaced = std::exchange(s.hook, std::move(installed));
    }
    // `replaced` dies here, outside the lock, since its state may take locks of its own.
}

void raise(std::any payload, Location location) {
    detail::begin_panic(std::move(payload), location);
}

namespace detail {

[[gnu::noinline]] void call_hook(const Info& info) {
    const std::shared_ptr<const Hook> hook = hook_in_force();
    IN_HOOK = true;
    try {
        if (hook && *hook) {
            (*hook)(info);
        } else {
            default_hook(info);
        }
    } catch (...) {
        // The hook reports; a failure of its own must not change how the thread unwinds.
    }
    IN_HOOK = false;
}

[[gnu::noinline]] void begin_panic(std::any payload, const Location& location) {
    if (IN_HOOK) {
        std::fputs("thread panicked while processing a panic; aborting\n", stderr);
        std::abort();
    }
    call_hook(Info{payload, location});
    throw Unwind(std::move(payload));
}

} // namespace detail

} // namespace platform::panic
