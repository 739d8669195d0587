// A small program on the shell: a window whose page invokes a command and receives an event.
// The page asks "greet" for a greeting, the app answers and then emits "greeted"; when the event
// arrives the page reports both through "done", and the program exits 0 when they are right.
#include "fixture.hpp"

#include <glib.h>

#include <iostream>
#include <thread>

namespace {

const char* const page_script = R"js(
const answer = { reply: null, event: null };
const finish = () => {
  if (answer.reply !== null && answer.event !== null) window.shell.invoke("done", answer);
};
window.shell.listen("greeted", (e) => { answer.event = e.payload; finish(); }).then(async () => {
  answer.reply = await window.shell.invoke("greet", { name: "lantern" });
  finish();
});
)js";

} // namespace

int main() {
    if (shell_test::no_display())
        return 77;
    const shell_test::Page page(std::map<std::string, std::string>{
        {"/index.html", "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                        "<title>Example</title><script src=\"app.js\" defer></script></head>"
                        "<body><main>Example</main></body></html>"},
        {"/app.js", page_script}});

    std::thread worker;
    platform::shell::Builder b;
    // Give up after 30 s rather than hang a test run.
    GSource* watchdog = g_timeout_source_new_seconds(30);
    b.setup([watchdog](platform::shell::Application app) -> std::expected<void, std::string> {
        g_source_set_callback(
            watchdog,
            [](gpointer a) -> gboolean {
                static_cast<platform::shell::Application*>(a)->exit(1);
                return G_SOURCE_REMOVE;
            },
            new platform::shell::Application(app),
            [](gpointer a) { delete static_cast<platform::shell::Application*>(a); });
        g_source_attach(watchdog, nullptr);
        return {};
    });
    b.invoke_handler([&worker](platform::shell::InvokeCall& call) {
        if (call.command == "greet") {
            const std::string name = call.arguments.value("name", "");
            call.resolve.resolve("Hello, " + name);
            // Events come from worker threads in the app; so does this one.
            worker = std::thread([app = call.app, name] {
                if (auto sent = app.emit("greeted", {{"name", name}}); !sent)
                    std::cerr << sent.error() << '\n';
            });
            return true;
        }
        if (call.command == "done") {
            const bool right = call.arguments == nlohmann::json{{"reply", "Hello, lantern"},
                                                                {"event", {{"name", "lantern"}}}};
            std::cout << "page reported " << call.arguments.dump() << '\n';
            call.resolve.resolve(nullptr);
            call.app.exit(right ? 0 : 1);
            return true;
        }
        return false;
    });
    const auto result = std::move(b).run(page.make_context());
    if (worker.joinable())
        worker.join();
    g_source_destroy(watchdog);
    g_source_unref(watchdog);
    if (!result) {
        std::cerr << result.error() << '\n';
        return 1;
    }
    return *result;
}
