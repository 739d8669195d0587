/*
 * Implements the Application and Resolver handles, which any thread may use, while everything that
 * touches the page is queued onto the main loop as idle sources. Emitted events join Core's queue
 * under its mutex. The drain_scheduled flag keeps at most one drain pending per batch, and that
 * drain hands the batch to the window. An answer goes through ReplyState::send, which keeps only
 * the first, wraps it in an "ok" or "error" JSON envelope and queues a ReplyJob that replies on
 * the main thread if the window still exists.
 */
#include "core.hpp"
#include "depth.hpp"

#include <webkit/webkit.h>

#include <algorithm>

namespace platform::shell {
namespace detail {
namespace {

// An answer on its way to the main thread: owns the reply and the script context.
struct ReplyJob {
    // Keeps Core alive until the job runs, so send_reply can check its window.
    std::shared_ptr<Core> owner;
    ScriptReply reply;
    Ref<JSCContext> js;
    std::string text;
};

// Queues `function` on the main thread's loop. It never runs on the calling thread, even when
// that thread could take the loop's context at that moment: page and toolkit objects belong to
// the main thread.
void run_on_main(GSourceFunc function, gpointer data, GDestroyNotify release) {
    const Source source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), function, data, release);
    // A null context is GLib's global default context. Once attached, that context holds the
    // source, so it stays queued after this function returns.
    g_source_attach(source.get(), nullptr);
}

gboolean send_reply(gpointer data) {
    auto* job = static_cast<ReplyJob*>(data);
    // The window may have gone before the idle runs; the reply is then skipped, and free_reply_job
    // releases its handles.
    if (job->owner->window != nullptr) {
        const Ref<JSCValue> value(jsc_value_new_string(job->js.get(), job->text.c_str()));
        webkit_script_message_reply_return_value(job->reply.get(), value.get());
    }
    return G_SOURCE_REMOVE;
}

// GLib calls this after the callback, or when the source is destroyed without running, so the job
// is freed either way.
void free_reply_job(gpointer data) {
    delete static_cast<ReplyJob*>(data);
}

// The data is a heap-held shared_ptr so that Core outlives the queued drain; release_core frees
// it.
gboolean drain_events(gpointer data) {
    (*static_cast<std::shared_ptr<Core>*>(data))->drain();
    return G_SOURCE_REMOVE;
}

void release_core(gpointer data) {
    delete static_cast<std::shared_ptr<Core>*>(data);
}

} // namespace

// The queue is swapped out under the lock, so deliver runs without holding it. The flag is cleared
// in the same lock, so an emit after the swap schedules a fresh drain and no event is stranded.
void Core::drain() {
    std::deque<PendingEvent> batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(events);
        drain_scheduled = false;
    }
    if (window != nullptr && !batch.empty())
        window->deliver(std::move(batch));
}

ReplyState::ReplyState(std::shared_ptr<Core> c, WebKitScriptMessageReply* r, JSCContext* j)
    : owner(std::move(c)), reply(webkit_script_message_reply_ref(r)),
      js(JSC_CONTEXT(g_object_ref(j))) {}

// This runs when the last Resolver sharing the state goes; if the call was already answered, send
// returns at once.
ReplyState::~ReplyState() {
    // A call must not hang in the page because its command dropped the resolver.
    send(std::unexpected(std::string("The command ended without an answer.")));
}

void ReplyState::send(const std::expected<nlohmann::json, std::string>& answer) {
    // exchange lets only one answer through, even when several threads answer at the same time.
    if (answered.exchange(true))
        return;
    nlohmann::json envelope = nlohmann::json::object();
    // An answer too deep to send becomes an error, so the page still gets a reply.
    if (answer && !within_depth(*answer))
        envelope["error"] = "The answer is nested too deeply to send to the page.";
    else if (answer)
        envelope["ok"] = *answer;
    else
        envelope["error"] = answer.error();
    auto* job =
        new ReplyJob{owner, std::move(reply), std::move(js),
                     envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    run_on_main(send_reply, job, free_reply_job);
}

// For example, "app:ready/now" is valid, while "" and "a b" are not.
bool is_valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

} // namespace detail

std::expected<void, std::string> Application::emit(std::string_view event,
                                                   const nlohmann::json& payload) const {
    if (!detail::is_valid_event_name(event))
        return std::unexpected("Event names may hold only ASCII letters, digits, '-', '/', ':' "
                               "and '_', and may not be empty.");
    if (!detail::within_depth(payload))
        return std::unexpected("The event payload is nested too deeply to send to the page.");
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::lock_guard lock(core_->mutex);
        // The ended check and the push share one lock, so no event is queued after the end.
        if (core_->ended)
            return std::unexpected("The application has ended.");
        core_->events.push_back({std::string(event), std::move(text)});
        // A drain already pending will take this event with the rest.
        if (core_->drain_scheduled)
            return {};
        core_->drain_scheduled = true;
    }
    // This is queued outside the lock.
    detail::run_on_main(detail::drain_events, new std::shared_ptr<detail::Core>(core_),
                        detail::release_core);
    return {};
}

void Application::exit(int code) const {
    {
        std::lock_guard lock(core_->mutex);
        // The first code is kept; later calls change nothing.
        if (core_->exit_code)
            return;
        core_->exit_code = code;
    }
    // Wakes the main context so an iteration blocked waiting for events returns.
    g_main_context_wakeup(nullptr);
}

void Resolver::resolve(nlohmann::json value) const {
    state_->send(std::move(value));
}

void Resolver::reject(std::string error) const {
    state_->send(std::unexpected(std::move(error)));
}

void Resolver::answer(std::expected<nlohmann::json, std::string> result) const {
    state_->send(result);
}

std::string command_not_found(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

} // namespace platform::shell
