// The shell in-process under a (virtual) display: window, serving, policy and bridge.
#include "fixture.hpp"
#include "web_processes.hpp"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <thread>

// Xlib defines macros (None, Status) that clash with GoogleTest: it comes last.
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace {

using platform::shell::Builder;
using platform::shell::InvokeCall;
using platform::shell::PageRecovery;
using shell_test::Driver;
using shell_test::Page;

// An array nested `levels` deep, built by the library's parser, which does not recurse.
nlohmann::json nested_array(std::size_t levels) {
    // The text is `levels` opening brackets followed by as many closing ones, so 3 gives "[[[]]]":
    // three arrays, each holding the next, the innermost empty.
    return nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
}

// How long a call carrying a value a million levels deep may take: building, checking and freeing
// it takes about 4 s under AddressSanitizer, and twice that on a loaded machine.
constexpr std::chrono::minutes deep_call_limit(2);

// A handler that takes "echo" (answers its arguments), "fail" (answers an error), "later" and
// "later_fail" (answer from a worker thread), "drop" (loses its resolver), "deep" (answers an
// array nested args.levels deep) and "status".
class Bridge : public ::testing::Test {
  protected:
    // A "later" worker sleeps 100 ms before it answers, and the worker of ExitFromAWorker lives on
    // after the run, so threads may still be running when the test body ends. Destroying a
    // std::thread that can still be joined calls std::terminate, so each one is joined here first.
    ~Bridge() override {
        for (std::thread& t : workers_)
            t.join();
    }

    // The handler captures `this` to store worker threads in workers_, so the returned Builder and
    // whatever it runs must not outlive the fixture. Returning false tells the shell the command
    // is not taken, which the page sees as "Command <name> not found". Returning true without
    // answering leaves the call to the shell's own error.
    Builder with_handler() {
        Builder b;
        b.invoke_handler([this](InvokeCall& call) {
            if (call.command == "echo" || call.command == "status") {
                // Names are matched exactly, so "Status", "STATUS" and "status " all fall through
                // to the final return false.
                call.resolve.resolve(call.arguments);
            } else if (call.command == "fail") {
                call.resolve.reject("The disk is full.");
            } else if (call.command == "later" || call.command == "later_fail") {
                // The resolver is copied into the thread and `fail` is computed here, because
                // `call` itself is not captured and may be gone when the thread answers 100 ms
                // later from outside the main loop.
                workers_.emplace_back([r = call.resolve, fail = call.command == "later_fail"] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (fail)
                        r.reject("The worker gave up.");
                    else
                        r.resolve({{"from", "worker"}});
                });
            } else if (call.command == "deep") {
                // The depth comes from the page's arguments, so {levels: 512} answers 512 nested
                // arrays and {levels: 513} one level more.
                call.resolve.resolve(nested_array(call.arguments.value("levels", 0u)));
            } else if (call.command != "drop") {
                // Only names not matched above reach this test. "drop" skips it and returns true
                // with its resolver never used, which is the case
                // ACallWhoseResolverIsDroppedStillGetsAnError checks.
                return false;
            }
            return true;
        });
        return b;
    }

    // The TEST_F tests build their contexts from this page; the TEST tests make their own.
    Page page_{shell_test::standard_files()};
    // Holds threads from the "later" commands and from setup hooks; the destructor joins them all.
    std::vector<std::thread> workers_;
};

TEST(Window, OpensFixedAtItsSizeWithItsTitle) {
    Page p(shell_test::standard_files());
    Driver d(Builder(), p.make_context());
    ASSERT_TRUE(d.wait_loaded());
    GtkWidget* window = GTK_WIDGET(d.shell().window());
    // A width above zero shows that the window has been laid out, so its title and size can be
    // read.
    ASSERT_TRUE(d.wait_until([&] { return gtk_widget_get_width(window) > 0; }));
    EXPECT_STREQ(gtk_window_get_title(d.shell().window()), "Lanternfield");
    EXPECT_FALSE(gtk_window_get_resizable(d.shell().window()));
    // The web process learns its size after the window's; wait for it rather than race it.
    const nlohmann::json size{420, 460};
    // The wait's own result is not checked: if it times out, the EXPECT_EQ that follows reports
    // the size the page actually has.
    d.wait_until([&] { return d.js("return [innerWidth, innerHeight];") == size; });
    EXPECT_EQ(d.js("return [innerWidth, innerHeight];"), size);

    // The window manager is told that the smallest and the largest size are the same, so the
    // edges cannot be dragged.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    // On a non-X11 backend, such as Wayland, there are no WM_NORMAL_HINTS to read, so the test is
    // skipped instead of failing.
    if (!GDK_IS_X11_SURFACE(surface))
        GTEST_SKIP() << "size hints are checked on X11 only";
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)),
                                  gdk_x11_surface_get_xid(surface), &hints, &supplied));
    // The min and max fields mean something only when their flags are set, so both flags are
    // checked before comparing them with the fixed 420 by 460 size.
    ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(std::pair(hints.min_width, hints.min_height), std::pair(420, 460));
    EXPECT_EQ(std::pair(hints.max_width, hints.max_height), std::pair(420, 460));
}

TEST(Window, ClosingItEndsTheRunWithCodeZero) {
    Page p(shell_test::standard_files());
    Driver d(Builder(), p.make_context());
    ASSERT_TRUE(d.wait_loaded());
    gtk_window_close(d.shell().window());
    ASSERT_TRUE(d.wait_until([&] { return d.shell().result().has_value(); }));
    EXPECT_EQ(*d.shell().result(), 0);
}

TEST(Window, CarriesTheIconPixelsOnX11) {
    Page p(shell_test::standard_files());
    auto ctx = p.make_context();
    // 32 × 32 pixels × 4 bytes gives 4096 zero bytes. The copy below sets the last pixel to R
    // 0x11, G 0x22, B 0x33, A 0x44, so the pixel order can be checked at the far end of the
    // property.
    platform::shell::RgbaIcon icon{std::vector<std::uint8_t>(32 * 32 * 4, 0), 32, 32};
    const std::uint8_t last[] = {0x11, 0x22, 0x33, 0x44};
    std::copy(std::begin(last), std::end(last), icon.pixels.end() - 4);
    ctx.window_icon = icon;
    Driver d(Builder(), std::move(ctx));
    ASSERT_TRUE(d.wait_loaded());
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(d.shell().window()));
    if (!GDK_IS_X11_SURFACE(surface))
        GTEST_SKIP() << "the icon pixels are set on X11 only";
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The request asks for up to 4096 items starting at offset 0, well above the 1026 that a 32×32
    // icon needs. Xlib returns format-32 properties as an array of C long, hence the cast to
    // unsigned long below.
    ASSERT_EQ(XGetWindowProperty(display, gdk_x11_surface_get_xid(surface),
                                 XInternAtom(display, "_NET_WM_ICON", False), 0, 4096, False,
                                 XA_CARDINAL, &type, &format, &count, &remaining, &data),
              0);
    ASSERT_NE(data, nullptr);
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // _NET_WM_ICON holds the width, then the height, then one value per pixel: 2 + 1024.
    ASSERT_EQ(count, 2u + 32 * 32);
    EXPECT_EQ(values[0], 32u);
    EXPECT_EQ(values[1], 32u);
    // Alpha moves to the top byte: RGBA 11 22 33 44 becomes 0x44 then 0x112233, which is
    // 0x44112233.
    EXPECT_EQ(values[count - 1], 0x44112233u); // ARGB from RGBA
    XFree(data);
}

TEST(Serving, IndexIsServedDecompressedWithThePolicyAndDigest) {
    const auto files = shell_test::standard_files();
    Page p(files);
    // The page may read its own origin here, so that it can see the headers it was served with.
    const std::string policy = "default-src 'self'; style-src 'self'; script-src 'self'; "
                               "connect-src 'self'; img-src 'self' data:";
    Driver d(Builder(), p.make_context(policy));
    ASSERT_TRUE(d.wait_loaded());
    const nlohmann::json got =
        d.js("const r = await fetch('/index.html'); return [r.status, "
             "r.headers.get('content-security-policy'), r.headers.get('content-type'), "
             "await r.text()];");
    ASSERT_TRUE(got.is_array()) << got;
    EXPECT_EQ(got[0], 200);
    // The served header is the given policy with the fixture's digest added after script-src
    // 'self'. Every other directive comes back exactly as it was passed.
    EXPECT_EQ(got[1], "default-src 'self'; style-src 'self'; script-src 'self' " +
                          std::string(shell_test::digest) +
                          "; connect-src 'self'; img-src 'self' data:");
    EXPECT_EQ(got[2], "text/html; charset=utf-8");
    // The body read by the page must equal the file's bytes in standard_files, byte for byte.
    EXPECT_EQ(got[3], files.at("/index.html"));
}

TEST(Serving, PolicyRunsTheScriptFileAndBlocksTheInlineScript) {
    Page p(shell_test::standard_files());
    Driver d(Builder(), p.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // Both checks run against the same loaded page. One shows that its script file ran; the other
    // shows that the inline script set nothing.
    EXPECT_EQ(d.js("return window.app_ran === true;"), true);
    EXPECT_EQ(d.js("return window.inline_ran === undefined;"), true);
}

TEST(Serving, FetchToALoopbackServerIsBlockedBeforeItConnects) {
    // With the origin in connect-src the same fetch connects: the policy is what blocks it.
    for (const bool allowed : {false, true}) {
        // Each pass starts a new server and a new page, so the connection count of the refused
        // pass cannot be seen by the allowed pass.
        shell_test::Listener server;
        const std::string origin = server.origin();

        Page p(shell_test::standard_files());
        std::string policy = shell_test::policy;
        // "'none'" is six characters long. Replacing its first occurrence with the server's origin
        // is the only difference between the two passes.
        if (allowed)
            policy.replace(policy.find("'none'"), 6, origin);
        Driver d(Builder(), p.make_context(policy));
        ASSERT_TRUE(d.wait_loaded());
        if (allowed) {
            // How the fetch ends does not matter here; only the server's connection count shows
            // that it got through.
            d.js("fetch('" + origin + "/').catch(() => {}); return null;");
            EXPECT_TRUE(d.wait_until([&] { return server.connections() > 0; }))
                << "the allowed fetch did not connect";
        } else {
            // Refused by the policy before any connection: once the fetch has failed, the
            // server has seen nothing.
            EXPECT_EQ(d.js("try { await fetch('" + origin +
                           "/'); return 'answered'; } catch (e) { return 'refused'; }"),
                      "refused");
            // The fetch has already failed by this point, so a count of zero means no connection
            // was made at all, not that one is still on its way.
            EXPECT_EQ(server.connections(), 0) << "the server saw a connection";
        }
    }
}

TEST(Serving, AnUnknownKeyIsAnsweredNotFound) {
    Page p(shell_test::standard_files());
    Driver d(Builder(), p.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // No served file has this key, so the shell answers 404; the second wait_loaded waits for that
    // load to finish.
    webkit_web_view_load_uri(d.shell().web_view(), "shell://localhost/missing.html");
    ASSERT_TRUE(d.wait_loaded());
    WebKitWebResource* resource = webkit_web_view_get_main_resource(d.shell().web_view());
    EXPECT_EQ(webkit_uri_response_get_status_code(webkit_web_resource_get_response(resource)),
              404u);
}

TEST_F(Bridge, InvokeAnswersAValueOrAnErrorText) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // The "ü" and the null go through the bridge and back. nlohmann::json compares objects by key,
    // so the order of z and a does not matter.
    EXPECT_EQ(d.js("return await shell.invoke('echo', {z: 1, a: ['ü', null]});"),
              nlohmann::json({{"z", 1}, {"a", {"ü", nullptr}}}));
    EXPECT_EQ(d.js("try { await shell.invoke('fail'); } catch (e) { return e; }"),
              "The disk is full.");
}

TEST_F(Bridge, InvokeAnsweredLaterFromAWorkerThreadArrives) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(d.js("return await shell.invoke('later');"), nlohmann::json({{"from", "worker"}}));
    EXPECT_EQ(d.js("try { await shell.invoke('later_fail'); } catch (e) { return e; }"),
              "The worker gave up.");
}

TEST_F(Bridge, ACallWhoseResolverIsDroppedStillGetsAnError) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // The handler returned true and never answered, so the shell itself rejects the call with this
    // text.
    EXPECT_EQ(d.js("try { await shell.invoke('drop'); } catch (e) { return e; }"),
              "The command ended without an answer.");
}

TEST_F(Bridge, NamesTheHandlerDoesNotTakeGetNotFound) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // Shows that name matching is exact and case-sensitive: a near miss gets the same answer as a
    // name that is missing entirely.
    for (const std::string name : {"Status", "status ", "STATUS", "unknown"}) {
        EXPECT_EQ(d.js("try { await shell.invoke('" + name + "'); } catch (e) { return e; }"),
                  "Command " + name + " not found");
    }
}

// A dropped file, a link or a script that leaves the page would leave the app without its page.
TEST_F(Bridge, TheWindowNeverLeavesItsPage) {
    shell_test::Listener server;
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    const std::string page = webkit_web_view_get_uri(d.shell().web_view());
    ASSERT_TRUE(page.starts_with("shell://"));

    // Left alone, the view would connect to the server at once to load it.
    d.js("location.href = '" + server.origin() + "/'; return null;");
    // Expected to time out: after two seconds without a connection the view has not gone to the
    // server, and the next lines show that both the page and the bridge are unchanged.
    EXPECT_FALSE(d.wait_until([&] { return server.connections() > 0; }, std::chrono::seconds(2)))
        << "the view went to the server";
    EXPECT_EQ(webkit_web_view_get_uri(d.shell().web_view()), page);
    EXPECT_EQ(d.js("return await shell.invoke('echo', {still: 'here'});"),
              nlohmann::json({{"still", "here"}}));
}

TEST_F(Bridge, BuiltInCommandsBeyondListenAndUnlistenAreRefused) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // These built-in names are known but refused for this window. The window plugin's name below
    // gets "not found" instead, so the two errors are told apart.
    for (const std::string name : {"plugin:event|emit", "plugin:app|version"}) {
        EXPECT_EQ(d.js("try { await shell.invoke('" + name +
                       "', {event: 'tick'}); } catch (e) { return e; }"),
                  "Command " + name + " not allowed on window main");
    }
    EXPECT_EQ(d.js("try { await shell.invoke('plugin:window|close'); } catch (e) { return e; }"),
              "Command plugin:window|close not found");
}

TEST_F(Bridge, EventsReachTheListenersInOrderWithTheirJson) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // Waits until the page's script has defined stop_sync, which this test takes as the sign that
    // its listeners are in place before anything is emitted.
    ASSERT_TRUE(d.wait_until([&] { return d.js("return !!window.stop_sync;") == true; }));
    std::vector<nlohmann::json> sent;
    for (int i = 0; i < 20; ++i)
        sent.push_back({{"z", i}, {"a", "line\n\"quoted\" ü"}, {"nested", {{"b", 1}, {"a", 2}}}});
    // Emits from a thread other than the main loop. All 20 calls have returned before the wait
    // below starts.
    std::thread emitter([&] {
        for (const nlohmann::json& payload : sent)
            ASSERT_TRUE(d.shell().app().emit("tick", payload));
    });
    emitter.join();
    ASSERT_TRUE(d.wait_until([&] { return d.js("return seen.tick.length;") == 20; }));
    const nlohmann::json seen = d.js("return seen.tick;");
    // The page stores each payload as text, and it must match dump(): compact, with keys in sorted
    // order, as in {"a":"line\n\"quoted\" ü","nested":{"a":2,"b":1},"z":0}.
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(seen[i], sent[i].dump()) << "event " << i;
}

TEST_F(Bridge, UnlistenStopsTheEvents) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    ASSERT_TRUE(d.wait_until([&] { return d.js("return !!window.stop_tick;") == true; }));
    // Once tick is unlistened, tick and then sync are emitted. Waiting for sync, which was sent
    // after tick, gives the tick event time to arrive if it were going to, so a count of zero
    // means something.
    d.js("await stop_tick(); return null;");
    ASSERT_TRUE(d.shell().app().emit("tick", 1));
    ASSERT_TRUE(d.shell().app().emit("sync", 2));
    ASSERT_TRUE(d.wait_until([&] { return d.js("return seen.sync.length;") == 1; }));
    EXPECT_EQ(d.js("return seen.tick.length;"), 0);
}

TEST_F(Bridge, AnEventEmittedBeforeThePageIsReadyIsKept) {
    Builder b = with_handler();
    // The hook runs before the page has loaded. Its return value is the emit's own result, so a
    // refused emit would end the run.
    b.setup([](platform::shell::Application app) -> std::expected<void, std::string> {
        return app.emit("tick", {{"early", true}});
    });
    Driver d(std::move(b), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    ASSERT_TRUE(d.wait_until([&] { return d.js("return seen.tick.length;") == 1; }));
    EXPECT_EQ(d.js("return seen.tick[0];"), R"({"early":true})");
}

// Copying or writing a JSON value recurses once a level: nested deep enough, it would overflow the
// stack and end the process.
TEST_F(Bridge, AnAnswerNestedTooDeeplyReachesThePageAsAnError) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // 512 levels arrive whole while 513 are refused, which puts the limit at exactly 512. The
    // deeper calls get deep_call_limit as their time limit.
    EXPECT_EQ(d.js("return await shell.invoke('deep', {levels: 512});"), nested_array(512));
    for (const int levels : {513, 100'000, 1'000'000}) {
        EXPECT_EQ(d.js("try { await shell.invoke('deep', {levels: " + std::to_string(levels) +
                           "}); return 'answered'; } catch (e) { return e; }",
                       deep_call_limit),
                  "The answer is nested too deeply to send to the page.")
            << levels;
    }
    // After the refusals the bridge still answers, so the deep values ended neither the process
    // nor the channel.
    EXPECT_EQ(d.js("return await shell.invoke('echo', {still: 'here'});"),
              nlohmann::json({{"still", "here"}}));
}

TEST_F(Bridge, AnEventNestedTooDeeplyIsRefusedAndNotSent) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    ASSERT_TRUE(d.wait_until([&] { return d.js("return !!window.stop_sync;") == true; }));
    const platform::shell::Application app = d.shell().app();
    // Here emit itself refuses the payload and returns the error; nothing reaches the page, as the
    // check of seen.tick below shows.
    for (const std::size_t levels : {100'000u, 1'000'000u}) {
        const auto sent = app.emit("tick", nested_array(levels));
        ASSERT_FALSE(sent) << levels;
        EXPECT_EQ(sent.error(), "The event payload is nested too deeply to send to the page.");
    }
    ASSERT_TRUE(app.emit("tick", nested_array(512)));
    // sync is sent after the 512-level tick, so once it has arrived the tick has arrived too, and
    // seen.tick holds that tick alone.
    ASSERT_TRUE(app.emit("sync", 1));
    ASSERT_TRUE(d.wait_until([&] { return d.js("return seen.sync.length;") == 1; }));
    EXPECT_EQ(d.js("return seen.tick;"), nlohmann::json::array({nested_array(512).dump()}));
}

TEST_F(Bridge, AnInvokeMessageNestedTooDeeplyIsRefused) {
    Driver d(with_handler(), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    // Posted as text straight to the channel, as a page could without the bridge.
    for (const int levels : {100'000, 1'000'000}) {
        const std::string n = std::to_string(levels);
        // The page builds the text with repeat, so the message posted is
        // {"command":"echo","args":{"v":[[…]]}} with n levels. The channel answers with JSON text,
        // which JSON.parse turns into the {error} object compared below.
        EXPECT_EQ(d.js("const text = '{\"command\":\"echo\",\"args\":{\"v\":' + '['.repeat(" + n +
                           ") + ']'.repeat(" + n +
                           ") + '}}'; return JSON.parse(await "
                           "window.webkit.messageHandlers.shell.postMessage(text));",
                       deep_call_limit),
                  nlohmann::json({{"error", "The invoke message is nested too deeply."}}))
            << levels;
    }
    EXPECT_EQ(d.js("return await shell.invoke('echo', {still: 'here'});"),
              nlohmann::json({{"still", "here"}}));
}

// The kernel's out-of-memory killer or an engine crash takes the page's web process down; the
// window would keep a frozen picture of a page that never runs again.
TEST_F(Bridge, APageWhoseWebProcessIsKilledIsReloadedAndWorksAgain) {
    // Collects every report that the page_recovery hook receives, in order.
    std::vector<PageRecovery> told;
    Builder b = with_handler();
    b.page_recovery([&](PageRecovery done) { told.push_back(done); });
    Driver d(std::move(b), page_.make_context());
    ASSERT_TRUE(d.wait_loaded());
    ASSERT_TRUE(d.wait_until([&] { return d.js("return !!window.stop_tick;") == true; }));
    // An answer still on its way when the page goes.
    d.js("shell.invoke('later'); return null;");

    // A count above zero shows that at least one web process under this test was found and killed.
    ASSERT_GT(shell_test::kill_web_processes(), 0);
    ASSERT_TRUE(d.wait_until([&] { return !told.empty(); }));
    EXPECT_EQ(told, std::vector{PageRecovery::reloaded});
    // Emitted while no page runs: kept for the new page.
    ASSERT_TRUE(d.shell().app().emit("tick", {{"while", "gone"}}));

    // This wait is for the reload that followed the kill.
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(d.js("return await shell.invoke('echo', {back: true});"),
              nlohmann::json({{"back", true}}));
    ASSERT_TRUE(d.wait_until([&] { return d.js("return seen.tick.length;") == 1; }));
    EXPECT_EQ(d.js("return seen.tick[0];"), R"({"while":"gone"})");
    ASSERT_TRUE(d.shell().app().emit("tick", 2));
    ASSERT_TRUE(d.wait_until([&] { return d.js("return seen.tick.length;") == 2; }));
    // One report in all: neither the answer still pending nor the emits after the reload caused a
    // second recovery.
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(Bridge, APageKilledAtEveryLoadEndsOnTheErrorPage) {
    std::vector<PageRecovery> told;
    Builder b = with_handler();
    b.page_recovery([&](PageRecovery done) { told.push_back(done); });
    Driver d(std::move(b), page_.make_context());
    WebKitWebView* view = d.shell().web_view();
    // Kills the web process at each load until the title is no longer "Fixture". Kills at loads 0,
    // 1 and 2 are followed by reloads; the kill at load 3 gives the error page; load 4 then has
    // another title and the loop stops.
    for (int load = 0; load < 10; ++load) {
        ASSERT_TRUE(d.wait_loaded()) << "load " << load;
        if (std::string_view(webkit_web_view_get_title(view)) != "Fixture")
            break;
        ASSERT_GT(shell_test::kill_web_processes(), 0);
        // Waits for one report per kill so far: after the kill at load 2, that makes three
        // reports.
        ASSERT_TRUE(d.wait_until([&] { return told.size() == std::size_t(load) + 1; }));
    }
    EXPECT_EQ(told, (std::vector{PageRecovery::reloaded, PageRecovery::reloaded,
                                 PageRecovery::reloaded, PageRecovery::error_page}));
    EXPECT_EQ(d.js("return document.body.innerText;"),
              "The page stopped working and could not be loaded again. Close this window and "
              "start the app again.");
    // An emit while the error page is shown is still accepted. The wait below is expected to time
    // out: the page answers 1 throughout and no fifth report comes.
    ASSERT_TRUE(d.shell().app().emit("tick", 1));
    // The shell loads nothing more by itself, and its error page too stays put.
    EXPECT_FALSE(d.wait_until([&] { return d.js("return 1;") != 1 || told.size() > 4; },
                              std::chrono::seconds(2)));
    // The error page leaves the window open, so the run has not ended.
    EXPECT_FALSE(d.shell().result().has_value());
}

TEST_F(Bridge, EmitRefusesABadNameAndAnEndedApplication) {
    // The Application handle is kept outside the scope, so it outlives the Driver and its run.
    std::optional<platform::shell::Application> app;
    {
        Driver d(with_handler(), page_.make_context());
        app = d.shell().app();
        // A name with a space and an empty name are refused, while letters with '/', ':', '_' and
        // '-' are accepted.
        EXPECT_FALSE(app->emit("bad name", 1));
        EXPECT_FALSE(app->emit("", 1));
        EXPECT_TRUE(app->emit("fine/name:x_y-z", 1));
    }
    // The Driver has been destroyed, so the same handle now gets the ended-application error.
    const auto late = app->emit("tick", 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "The application has ended.");
}

TEST_F(Bridge, ASetupHookErrorEndsTheRunWithIt) {
    Builder b;
    b.setup([](platform::shell::Application) -> std::expected<void, std::string> {
        return std::unexpected("No setup today.");
    });
    // No Driver is used: run consumes the Builder, and the setup hook's error text becomes the
    // run's error.
    const auto result = std::move(b).run(page_.make_context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No setup today.");
}

TEST_F(Bridge, ExitFromAWorkerEndsTheRunWithItsCode) {
    Builder b;
    b.setup([this](platform::shell::Application app) -> std::expected<void, std::string> {
        // The handle is copied into the worker, and exit(3) from that thread ends the run with
        // code 3. The fixture's destructor joins the thread.
        workers_.emplace_back([app] { app.exit(3); });
        return {};
    });
    EXPECT_EQ(std::move(b).run(page_.make_context()), 3);
}

} // namespace
