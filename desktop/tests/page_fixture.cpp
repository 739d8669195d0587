#include "page_fixture.hpp"

#include "context.hpp"
#include "platform/shell/handles.hpp"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace page_test {
namespace {

std::string harness_script() {
    std::ifstream in(PAGE_HARNESS_SCRIPT, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + std::string(PAGE_HARNESS_SCRIPT));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The toolkit settings the web view takes the page's appearance and motion preference from.
void apply(const Look& l) {
    // The X server that every display test shares has been seen to turn one connection away
    // while many tests started at once: a moment later it takes it.
    // The toolkit counts as set up after its first try, so later tries open the display alone.
    bool opened = gtk_init_check() && gdk_display_get_default() != nullptr;
    for (int attempt = 0; !opened && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (GdkDisplay* display = gdk_display_open(nullptr)) {
            gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
            opened = true;
        }
    }
    if (!opened)
        throw std::runtime_error("Cannot open a display.");
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", l.dark ? TRUE : FALSE,
                 "gtk-enable-animations", l.reduced_motion ? FALSE : TRUE, nullptr);
}

// Reads every element the page changes; a value span's text gets "!" when its class does not
// go with it ("Allowed" has the class `allowed`, "Needed" none).
constexpr const char* read_script = R"js(
  const el = (id) => document.getElementById(id);
  const shown = (id) => !el(id).hidden;
  const rows = {};
  for (const row of document.querySelectorAll("[data-permission]")) {
    if (row.hidden) continue;
    const value = row.lastElementChild;
    const fits = value.textContent === "Allowed" ? value.className === "allowed"
                                                 : value.className === "";
    rows[row.dataset.permission] = value.textContent + (fits ? "" : "!");
  }
  return {
    name: el("name").textContent, state: el("state").textContent, code: el("code").textContent,
    primary: el("primary").textContent, error: el("error").textContent,
    update: el("update").textContent, logs: el("logs").textContent,
    connected: el("state").className === "connected",
    permissions_shown: shown("permissions"), code_shown: shown("code"),
    error_shown: shown("error"), update_shown: shown("update"),
    primary_enabled: !el("primary").disabled, update_enabled: !el("update").disabled, rows,
  };
)js";

} // namespace

void Script::plan(const std::string& command, Result answer) {
    planned_[command].push_back(std::move(answer));
}

bool Script::answer(const std::string& command, Result answer) {
    const auto it = held_.find(command);
    if (it == held_.end() || it->second.empty())
        return false;
    it->second.front().answer(std::move(answer));
    it->second.pop_front();
    return true;
}

std::size_t Script::held(const std::string& command) const {
    const auto it = held_.find(command);
    return it == held_.end() ? 0 : it->second.size();
}

std::size_t Script::count(const std::string& command) const {
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), command));
}

void Script::forget_first() {
    if (calls_.empty())
        return;
    if (auto it = held_.find(calls_.front()); it != held_.end() && !it->second.empty())
        it->second.pop_front();
    calls_.erase(calls_.begin());
}

platform::shell::Builder Script::builder() {
    platform::shell::Builder b;
    b.invoke_handler([this](platform::shell::InvokeCall& call) { return take(call); });
    return b;
}

bool Script::take(platform::shell::InvokeCall& call) {
    calls_.push_back(call.command);
    if (auto it = planned_.find(call.command); it != planned_.end() && !it->second.empty()) {
        call.resolve.answer(std::move(it->second.front()));
        it->second.pop_front();
    } else {
        held_[call.command].push_back(call.resolve);
    }
    return true;
}

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(View, name, state, code, primary, error, update,
                                                logs, connected, permissions_shown, code_shown,
                                                error_shown, update_shown, primary_enabled,
                                                update_enabled, rows)

void PrintTo(const View& v, std::ostream* out) {
    *out << json(v).dump();
}

Window::Window(Script& s, Look l) : script_(s) {
    apply(l);
    auto ctx = lanternfield_gui::context::inner(lanternfield_gui::context::embedded_table());
    driver_ = std::make_unique<shell_test::Driver>(s.builder(), std::move(ctx));
    // The session loads the page without the harness. Once that document has made its first
    // status call, held, it calls no more; the page is then loaded again with the harness, and
    // that first call is forgotten.
    if (!driver_->wait_until([&] { return s.count("status") > 0; }))
        throw std::runtime_error("the page made no status call");
    WebKitWebView* view = driver_->shell().web_view();
    const std::string source = harness_script();
    WebKitUserScript* harness =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), harness);
    webkit_user_script_unref(harness);
    const std::string uri = webkit_web_view_get_uri(view);
    webkit_web_view_load_uri(view, uri.c_str());
    if (!driver_->wait_until([&] { return s.count("status") > 1; }))
        throw std::runtime_error("the page made no status call with the harness");
    s.forget_first();
    settle();
    if (s.calls().size() != 1 || js("return typeof __page_test;") != "object")
        throw std::runtime_error("the page ran without the harness or more than once");
}

Window::~Window() = default;

json Window::js(const std::string& body) {
    return driver_->js(body);
}

void Window::settle() {
    // Answers and events travel through the main loop before they are sent; once it has nothing
    // left to do, a round trip through the page comes after all of them.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
    js("return null;");
}

void Window::advance(int ms) {
    js("await __page_test.advance(" + std::to_string(ms) + "); return null;");
    settle();
}

void Window::click(const std::string& id) {
    js("document.getElementById(" + json(id).dump() + ").click(); return null;");
    settle();
}

void Window::emit(const std::string& event, const json& payload) {
    if (!driver_->shell().app().emit(event, payload))
        throw std::runtime_error("emit failed");
    settle();
}

bool Window::answer(const std::string& command, Result answer) {
    const bool answered = script_.answer(command, std::move(answer));
    settle();
    return answered;
}

View Window::read() {
    return js(read_script).get<View>();
}

std::vector<std::string> Window::problems() {
    return js("return __page_test.problems();").get<std::vector<std::string>>();
}

bool Window::screenshot(const std::filesystem::path& path) {
    // Buttons fade when enabled; take the picture once they have, two frames on so that a fade
    // just asked for has begun.
    driver_->wait_until([&] {
        return js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  "return document.getAnimations().every((a) => a.playState === 'finished');") ==
               true;
    });
    struct Outcome {
        bool done = false;
        platform::shell::Ref<GdkTexture> texture;
    } shot;
    webkit_web_view_get_snapshot(
        driver_->shell().web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            out->texture.reset(
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr));
            out->done = true;
        },
        &shot);
    if (!driver_->wait_until([&] { return shot.done; }) || !shot.texture)
        return false;
    std::filesystem::create_directories(path.parent_path());
    return gdk_texture_save_to_png(shot.texture.get(), path.c_str());
}

} // namespace page_test
