/*
 * Test helpers that run a shell page in-process. Page brotli-compresses a set of plain files and
 * builds a Context around them. Driver opens a Session, counts finished page loads, and steps the
 * default main context until a condition holds or a script run in the web view returns. Listener
 * binds loopback sockets, then accepts, counts and closes each connection. Driver and Listener
 * make progress only while the caller steps the default main context. no_display reads the display
 * variables from the environment.
 */
#include "fixture.hpp"

#include "handles.hpp"

#include <brotli/encode.h>
#include <glib-unix.h>
#include <webkit/webkit.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace shell_test {

Page::Page(std::map<std::string, std::string> files) : plain_(std::move(files)) {
    for (const auto& [key, text] : plain_) {
        // The buffer gets the encoder's worst-case size plus slack. size goes in as the capacity
        // and comes back as the number of bytes written.
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
        std::size_t size = out.size();
        if (!BrotliEncoderCompress(
                BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
                reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
            throw std::runtime_error("brotli failed");
        out.resize(size);
        // compressed_ is a deque, and push_back on a deque leaves earlier elements in place. So
        // the bytes each entry takes from compressed_.back() stay where they are as more files are
        // added.
        compressed_.push_back(std::move(out));
        files_.push_back({key, compressed_.back(), text.size()});
    }
}

platform::shell::Context Page::make_context(std::string csp) const {
    platform::shell::Context ctx;
    ctx.product_name = "Fixture";
    ctx.identifier = "org.example.fixture";
    platform::shell::WindowSettings w;
    w.title = "Lanternfield";
    w.width = 420;
    w.height = 460;
    w.min_size = std::pair{360, 420};
    w.resizable = false;
    ctx.windows.push_back(w);
    ctx.content_security_policy = std::move(csp);
    ctx.content.files = files_;
    ctx.content.script_digests = {digest};
    ctx.content.page_digests["/index.html"] = {};
    ctx.package = {"Fixture", {1, 2, 3}, "", "", "fixture"};
    // Only listen and unlisten are granted, and only for window "main". value() throws if resolve
    // fails.
    const std::vector<std::string> granted{"core:event:allow-listen", "core:event:allow-unlisten"};
    ctx.runtime_authority = platform::shell::resolve(granted, "main").value();
    ctx.bridge_script = platform::shell::bridge_script();
    return ctx;
}

std::map<std::string, std::string> standard_files() {
    return {
        {"/index.html", "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                        "<title>Fixture</title><script src=\"app.js\" defer></script>"
                        "<link rel=\"stylesheet\" href=\"app.css\"></head><body><main>fixture"
                        "</main><script>window.inline_ran = true;</script></body></html>\n"},
        {"/app.css", "main { color: #1c1b19; }\n"},
        {"/app.js", "window.app_ran = true;\n"
                    "window.seen = { tick: [], sync: [] };\n"
                    "for (const name of ['tick', 'sync'])\n"
                    "  window.shell.listen(name, (e) => window.seen[name].push(\n"
                    "    JSON.stringify(e.payload))).then((stop) => { window['stop_' + name] = "
                    "stop; });\n"},
    };
}

Driver::Driver(platform::shell::Builder b, platform::shell::Context ctx) {
    // A failed open is rethrown with the session's own message.
    auto opened = platform::shell::Session::open(std::move(b), std::move(ctx));
    if (!opened)
        throw std::runtime_error(opened.error());
    session_ = std::move(*opened);
    // G_CONNECT_SWAPPED passes `this` as the first argument, which is why the handler takes
    // Driver* first. Only WEBKIT_LOAD_FINISHED events are counted.
    load_signal_ = std::make_unique<platform::shell::Connection>(
        session_->web_view(), "load-changed", G_CALLBACK(+[](Driver* self, WebKitLoadEvent event) {
            if (event == WEBKIT_LOAD_FINISHED)
                ++self->loads_finished_;
        }),
        this, G_CONNECT_SWAPPED);
}

// Members are destroyed in reverse order: load_signal_, then session_, then drain_. Drain
// therefore steps the context only after the session is gone.
Driver::~Driver() = default;

Driver::Drain::~Drain() {
    // The loop is capped at 50 non-blocking iterations and stops early once nothing is pending.
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

bool Driver::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // done is checked before the deadline, so a condition that already holds returns true even
    // with a zero timeout. When no source was ready, a 2 ms sleep keeps the loop from spinning.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool Driver::wait_loaded() {
    // Each call raises the target by one. The first call waits for 1 finished load, the second for
    // 2. A load that finished before the call still counts.
    const int target = ++loads_awaited_;
    return wait_until([&] { return loads_finished_ >= target; });
}

nlohmann::json Driver::js(const std::string& body, std::chrono::milliseconds timeout) {
    struct Outcome {
        bool done = false;
        std::string text;
        bool failed = false;
    };
    // Shared with the callback, which may still come after a timeout.
    auto result = std::make_shared<Outcome>();
    const std::string wrapped =
        "return JSON.stringify(await (async () => {" + body + "})() ?? null);";
    webkit_web_view_call_async_javascript_function(
        session_->web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
            // The callback takes ownership of the heap-allocated shared_ptr and frees it on
            // return. The Outcome stays alive until both sides let go, so a callback arriving
            // after a timeout still writes into a live object.
            const std::unique_ptr<std::shared_ptr<Outcome>> held(
                static_cast<std::shared_ptr<Outcome>*>(data));
            Outcome& out = **held;
            GError* error = nullptr;
            const platform::shell::Ref<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res,
                                                                      &error));
            const platform::shell::Error failure(error);
            // When no value came back, the text is the message of the error the finish call set.
            if (!value) {
                out.failed = true;
                out.text = failure.get()->message;
            } else {
                out.text = platform::shell::Text(jsc_value_to_string(value.get())).get();
            }
            out.done = true;
        },
        new std::shared_ptr<Outcome>(result));
    if (!wait_until([&] { return result->done; }, timeout))
        return {{"exception", "timed out"}};
    if (result->failed)
        return {{"exception", result->text}};
    // With exceptions turned off, text that is not JSON yields a discarded value instead of
    // throwing.
    return nlohmann::json::parse(result->text, nullptr, false);
}

namespace {

// A listening socket on `address`, or -1 with errno set.
int listen_on(const sockaddr* address, socklen_t length) {
    // Non-blocking, so take's accept loop ends as soon as no client is waiting instead of blocking
    // the main thread.
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // The port it closed connections on must be free again for the next run.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address->sa_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, address, length) != 0 || listen(fd, 64) != 0) {
        // errno is saved across close, because callers read it afterwards; the constructor checks
        // it for EADDRINUSE.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

// With port 0 the kernel picks a free IPv4 port, and getsockname reads back which one. Then ::1 is
// tried on that same number. If ::1 has that port in use, the attempt is dropped and another free
// port is tried, up to 20 attempts.
Listener::Listener(std::uint16_t port) {
    for (int attempt = 0; attempt < 20 && fds_.empty(); ++attempt) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
        socklen_t length = sizeof v4;
        const int fd4 = listen_on(reinterpret_cast<sockaddr*>(&v4), length);
        if (fd4 < 0 || getsockname(fd4, reinterpret_cast<sockaddr*>(&v4), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1 port " + std::to_string(port));
        port_ = ntohs(v4.sin_port);
        fds_.push_back(fd4);

        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port_);
        const int fd6 = listen_on(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
        if (fd6 >= 0) {
            fds_.push_back(fd6);
        } else if (errno == EADDRINUSE) {
            // Taken on ::1 only: a free port is tried again, a given one cannot be had.
            close(fd4);
            // Emptying fds_ is what lets the loop condition start another attempt.
            fds_.clear();
            if (port != 0)
                throw std::runtime_error("cannot listen on ::1 port " + std::to_string(port));
        }
        // Any other error: the system has no ::1, and nothing can connect there.
    }
    // Reached only when all 20 attempts lost ::1 to another user of the port.
    if (fds_.empty())
        throw std::runtime_error("cannot find a free loopback port");
    // There is one watch per socket, and each passes the ready descriptor to take. `this` is
    // passed as a raw pointer, which is why the destructor removes these sources.
    for (const int fd : fds_)
        sources_.push_back(g_unix_fd_add(
            fd, G_IO_IN,
            +[](int ready, GIOCondition, gpointer self) -> gboolean {
                static_cast<Listener*>(self)->take(ready);
                return G_SOURCE_CONTINUE;
            },
            this));
}

Listener::~Listener() {
    // The watches are removed before the sockets close, so no callback runs on a closed descriptor
    // or on a destroyed Listener.
    for (const unsigned source : sources_)
        g_source_remove(source);
    for (const int fd : fds_)
        close(fd);
}

std::string Listener::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

int Listener::connections() {
    // Pending connections are accepted first, so the count includes clients the main loop has not
    // yet dispatched.
    for (const int fd : fds_)
        take(fd);
    return counted_;
}

void Listener::take(int fd) {
    // accept4 is repeated until it fails, which on these non-blocking sockets happens once the
    // queue is empty. Each client is closed immediately, so its request fails instead of waiting.
    for (int client; (client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        close(client);
        ++counted_;
    }
}

bool no_display() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset. Either X11 or Wayland being set is enough for a display.
    return (x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0');
}

} // namespace shell_test
