#include "platform/shell/session.hpp"

#include "content.hpp"
#include "core.hpp"
#include "depth.hpp"
#include "handles.hpp"
#include "signals.hpp"
#include "window_icon.hpp"

#include <webkit/webkit.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <vector>

namespace platform::shell {
namespace {

constexpr const char* page_scheme = "shell";
constexpr const char* channel = "shell";

// Whether `uri` is one of the pages this shell serves.
bool is_shell_page(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(std::string(page_scheme) + "://");
}

// A page that takes its web process down at every load must not reload in a tight loop: past this
// many reloads within the window, the shell shows its own error page instead.
constexpr std::size_t max_reloads = 3;
constexpr std::chrono::seconds reload_window{60};

// Plain text only, so that it needs nothing the page's policy could refuse.
constexpr const char* error_page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Page stopped</title>"
    "</head><body><p>The page stopped working and could not be loaded again. Close this window "
    "and start the app again.</p></body></html>";

std::string not_allowed(std::string_view command, std::string_view label) {
    return "Command " + std::string(command) + " not allowed on window " + std::string(label);
}

// Settings for a view that opens no connection of its own. No policy governs these: a
// <link rel=preconnect>, or a click on a link, connects to the host before any request is checked
// or refused, and a <link rel=dns-prefetch> looks its name up.
Ref<WebKitSettings> settings_without_speculative_connections() {
    static constexpr std::array<std::string_view, 2> features{"LinkPreconnect", "LinkDNSPrefetch"};
    Ref<WebKitSettings> settings(webkit_settings_new());
    const FeatureList all(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(all.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all.get(), i);
        if (std::ranges::find(features, webkit_feature_get_identifier(feature)) != features.end())
            webkit_settings_set_feature_enabled(settings.get(), feature, FALSE);
    }
    return settings;
}

// The page's message channel, registered on a content manager while the handle lives.
void unregister_channel(WebKitUserContentManager* manager) {
    webkit_user_content_manager_unregister_script_message_handler(manager, channel, nullptr);
}
using ChannelRegistration = Owned<WebKitUserContentManager, unregister_channel>;

ChannelRegistration register_channel(WebKitUserContentManager* manager) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel,
                                                                           nullptr);
    return ChannelRegistration(manager);
}

} // namespace

struct Session::Impl final : detail::Host {
    std::shared_ptr<detail::Core> core = std::make_shared<detail::Core>();
    Builder parts;
    Context ctx;
    // In order of acquisition, so that they are released in reverse order: each signal handler
    // goes before its object, the window before the view it holds.
    Ref<WebKitNetworkSession> network;
    Ref<WebKitWebContext> web_context;
    Ref<WebKitUserContentManager> content_manager;
    Connection message_signal;
    ChannelRegistration message_channel;
    Ref<WebKitWebView> view;
    Connection load_signal;
    Connection policy_signal;
    Connection terminated_signal;
    Window window;
    Connection close_signal;
    Attached setup_source;
    std::optional<std::string> setup_error;

    // The current document's state; reset when a new document commits.
    bool page_ready = false;
    std::map<std::string, std::vector<std::int64_t>> listeners;
    std::deque<detail::PendingEvent> waiting;

    // When the page was reloaded after its web process ended, within the last reload window.
    std::deque<std::chrono::steady_clock::time_point> reloads;
    bool showing_error_page = false;

    Impl(Builder b, Context c) : parts(std::move(b)), ctx(std::move(c)) {}
    ~Impl() override;

    std::expected<void, std::string> create();
    const WindowSettings& main_window() const { return ctx.windows.front(); }
    std::string page_url() const {
        return std::string(page_scheme) + "://localhost/" + main_window().url;
    }
    Application app() const { return Application(core); }

    void deliver(std::deque<detail::PendingEvent> events) override;
    void flush();
    void recover();
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    std::expected<nlohmann::json, std::string> run_builtin(const std::string& command,
                                                           const nlohmann::json& args);

    static void serve_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean message_received(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self);
    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self);
    static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer self);
    static gboolean close_requested(GtkWindow*, gpointer self);
    static gboolean run_setup(gpointer self);
};

std::expected<void, std::string> Session::Impl::create() {
    if (ctx.windows.empty())
        return std::unexpected("The context has no window.");
    const WindowSettings& settings = main_window();

    network.reset(webkit_network_session_new_ephemeral());
    web_context.reset(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(web_context.get(), page_scheme, serve_request, this,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context.get()), page_scheme);

    content_manager.reset(webkit_user_content_manager_new());
    // The signal must be connected before the handler is registered.
    message_signal = Connection(content_manager.get(), "script-message-with-reply-received::shell",
                                G_CALLBACK(message_received), this);
    message_channel = register_channel(content_manager.get());
    if (ctx.bridge_script) {
        const std::string source(*ctx.bridge_script);
        const UserScript script(
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content_manager.get(), script.get());
    }

    const Ref<WebKitSettings> view_settings = settings_without_speculative_connections();
    view = ref_sink(WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "network-session", network.get(),
        "user-content-manager", content_manager.get(), "settings", view_settings.get(), nullptr)));
    load_signal = Connection(view.get(), "load-changed", G_CALLBACK(load_changed), this);
    policy_signal = Connection(view.get(), "decide-policy", G_CALLBACK(decide_policy), this);
    terminated_signal =
        Connection(view.get(), "web-process-terminated", G_CALLBACK(web_process_terminated), this);

    // Ours until the session ends, whatever GTK does on close.
    window = Window(GTK_WINDOW(g_object_ref_sink(gtk_window_new())));
    GtkWindow* const shown = window.get();
    gtk_window_set_title(shown, settings.title.c_str());
    gtk_window_set_default_size(shown, settings.width, settings.height);
    gtk_window_set_resizable(shown, settings.resizable ? TRUE : FALSE);
    // A fixed window takes its size from its content; a resizable one may shrink to its minimum.
    if (!settings.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(view.get()), settings.width, settings.height);
    else if (settings.min_size)
        gtk_widget_set_size_request(GTK_WIDGET(view.get()), settings.min_size->first,
                                    settings.min_size->second);
    gtk_window_set_child(shown, GTK_WIDGET(view.get()));
    if (ctx.window_icon)
        set_window_icon(shown, *ctx.window_icon);
    close_signal = Connection(shown, "close-request", G_CALLBACK(close_requested), this);

    core->window = this;
    webkit_web_view_load_uri(view.get(), page_url().c_str());
    gtk_window_present(shown);
    setup_source = Attached(g_idle_add(run_setup, this));
    return {};
}

Session::Impl::~Impl() {
    // Handles from other threads see the end before any object goes.
    {
        std::lock_guard lock(core->mutex);
        core->ended = true;
    }
    core->window = nullptr;
}

gboolean Session::Impl::run_setup(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->setup_source.ended();
    if (auto done = self->parts.hook_(self->app()); !done)
        self->setup_error = done.error();
    return G_SOURCE_REMOVE;
}

gboolean Session::Impl::close_requested(GtkWindow*, gpointer data) {
    static_cast<Impl*>(data)->app().exit(0);
    return TRUE; // the session destroys the window when it ends
}

void Session::Impl::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->page_ready = false;
        self->listeners.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        self->page_ready = true;
        self->flush();
    }
}

void Session::Impl::web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The shell ends the process itself only as the view goes; once on the error page it stays.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && !self->showing_error_page)
        self->recover();
}

// Loads the page again in a new web process, or the error page once it keeps ending. Events
// emitted meanwhile wait for the next page; answers to the dead page's calls go nowhere.
void Session::Impl::recover() {
    page_ready = false;
    listeners.clear();
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(reloads, [&](auto at) { return now - at >= reload_window; });
    PageRecovery done = PageRecovery::reloaded;
    if (reloads.size() < max_reloads) {
        reloads.push_back(now);
        webkit_web_view_load_uri(view.get(), page_url().c_str());
    } else {
        showing_error_page = true;
        webkit_web_view_load_alternate_html(view.get(), error_page, page_url().c_str(), nullptr);
        done = PageRecovery::error_page;
    }
    parts.recovery_(done);
}

gboolean Session::Impl::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
    // The window shows the app's page and nothing else: a dropped file, a link or a script must
    // not take it elsewhere, where the page could never come back. Frames, which the page does not
    // use, get the same rule; responses to allowed requests pass.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_shell_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void Session::Impl::deliver(std::deque<detail::PendingEvent> events) {
    for (detail::PendingEvent& e : events)
        waiting.push_back(std::move(e));
    if (page_ready)
        flush();
}

// Sends the waiting events to their listeners in one call into the bridge, as JSON data.
void Session::Impl::flush() {
    nlohmann::json batch = nlohmann::json::array();
    for (const detail::PendingEvent& e : waiting) {
        const auto it = listeners.find(e.name);
        if (it != listeners.end() && !it->second.empty())
            batch.push_back(nlohmann::json::array({e.name, it->second, e.payload}));
    }
    waiting.clear();
    if (batch.empty())
        return;
    const std::string text = batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view.get(), "window.__shell_receive(batch);", -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

void Session::Impl::serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* self = static_cast<Impl*>(data);
    ServedFile file = serve(self->ctx, webkit_uri_scheme_request_get_path(request));
    const std::size_t size = file.body.size();
    const Bytes bytes(g_bytes_new(file.body.data(), size));
    const Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const Ref<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(file.status),
                                          file.reason.c_str());
    // Once headers are set WebKit ignores set_content_type, so the type goes in with them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
    if (!file.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    file.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean Session::Impl::message_received(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Impl*>(data)->on_message(value, reply);
    return TRUE;
}

void Session::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    Resolver answer(
        std::make_shared<detail::ReplyState>(core, reply, jsc_value_get_context(value)));
    const Text raw(jsc_value_to_string(value));
    const nlohmann::json message = nlohmann::json::parse(raw ? raw.get() : "", nullptr, false);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        answer.reject("An invoke message must be a JSON object with a command name.");
        return;
    }
    // The arguments are copied into the call, and the handler may copy or answer them again.
    if (!detail::within_depth(message)) {
        answer.reject("The invoke message is nested too deeply.");
        return;
    }
    const char* uri = webkit_web_view_get_uri(view.get());
    InvokeCall call{message["command"].get<std::string>(),
                    message.value("args", nlohmann::json::object()), answer,
                    PermissionData{main_window().label, uri != nullptr ? uri : "", false}, app()};
    call.acl.local_page = is_shell_page(uri);

    if (!call.acl.local_page) {
        answer.reject(not_allowed(call.command, call.acl.window_label));
    } else if (call.command.starts_with("plugin:")) {
        if (!is_builtin_command(call.command))
            answer.reject(command_not_found(call.command));
        else if (!allows(ctx.runtime_authority, call.command, call.acl.window_label, true))
            answer.reject(not_allowed(call.command, call.acl.window_label));
        else
            answer.answer(run_builtin(call.command, call.arguments));
    } else if (!parts.handler_(call)) {
        answer.reject(command_not_found(call.command));
    }
}

std::expected<nlohmann::json, std::string> Session::Impl::run_builtin(const std::string& command,
                                                                      const nlohmann::json& args) {
    const auto event = args.is_object() ? args.value("event", std::string()) : std::string();
    if (command == "plugin:app|name")
        return ctx.package.name;
    if (command == "plugin:app|version") {
        const SemanticVersion& v = ctx.package.version;
        return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
               std::to_string(v.patch);
    }
    if (!detail::is_valid_event_name(event))
        return std::unexpected("The event name is missing or not valid.");
    if (command == "plugin:event|emit") {
        auto sent = app().emit(event, args.value("payload", nlohmann::json()));
        if (!sent)
            return std::unexpected(sent.error());
        return nullptr;
    }
    const auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer())
        return std::unexpected("The listener id is missing or not an integer.");
    std::vector<std::int64_t>& ids = listeners[event];
    const std::int64_t id = handler->get<std::int64_t>();
    std::erase(ids, id);
    if (command == "plugin:event|listen") {
        ids.push_back(id);
        return id;
    }
    if (command == "plugin:event|unlisten")
        return nullptr;
    return std::unexpected(command_not_found(command));
}

Session::Session(std::unique_ptr<Impl> p) : impl_(std::move(p)) {}

Session::~Session() = default;

std::expected<std::unique_ptr<Session>, std::string> Session::open(Builder b, Context ctx) {
    if (!gtk_init_check())
        return std::unexpected("Cannot open a display.");
    auto state = std::make_unique<Impl>(std::move(b), std::move(ctx));
    if (auto made = state->create(); !made)
        return std::unexpected(made.error());
    return std::unique_ptr<Session>(new Session(std::move(state)));
}

void Session::step(bool block) {
    g_main_context_iteration(nullptr, block ? TRUE : FALSE);
}

std::optional<std::expected<int, std::string>> Session::result() const {
    if (impl_->setup_error)
        return std::unexpected(*impl_->setup_error);
    std::lock_guard lock(impl_->core->mutex);
    if (impl_->core->exit_code)
        return *impl_->core->exit_code;
    return std::nullopt;
}

Application Session::app() const {
    return impl_->app();
}

GtkWindow* Session::window() const {
    return impl_->window.get();
}

WebKitWebView* Session::web_view() const {
    return impl_->view.get();
}

Builder::Builder()
    : hook_([](Application) -> std::expected<void, std::string> { return {}; }),
      handler_([](InvokeCall&) { return false; }), recovery_([](PageRecovery) {}) {}

Builder& Builder::setup(SetupHook hook) {
    hook_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::page_recovery(PageRecoveryHook hook) {
    recovery_ = std::move(hook);
    return *this;
}

std::expected<int, std::string> Builder::run(Context ctx) && {
    auto opened = Session::open(std::move(*this), std::move(ctx));
    if (!opened)
        return std::unexpected(opened.error());
    Session& s = **opened;
    const detail::SignalWatch signals(s.app());
    while (!s.result())
        s.step(true);
    return *s.result();
}

Builder default_builder() {
    return Builder();
}

} // namespace platform::shell
