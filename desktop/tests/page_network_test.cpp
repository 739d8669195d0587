// The app's page reaches no host, loopback included: under the app's own policy, no request of
// any kind leaves the window for a loopback listener, whether named by address or by a name
// under .localhost, which the web view resolves to loopback.
#include "context.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace {

using shell_test::Listener;

// Each probe is a page function of a URL that asks for it one way; it settles once the attempt
// has failed or, for the fire-and-forget ways, once the request has been handed on.
const char* const probes_script = R"js(
const settle = (start) => new Promise((done) => {
  try { start(done); } catch (e) { done(); }
});
const hint = (rel, extra) => (url) => {
  const link = document.createElement("link");
  link.rel = rel;
  Object.assign(link, extra);
  link.href = url;
  document.head.append(link);
};
window.probes = {
  "preconnect": hint("preconnect"),
  "dns-prefetch": hint("dns-prefetch"),
  "prefetch": hint("prefetch"),
  "preload": hint("preload", { as: "fetch" }),
  "link click": (url) => {
    const a = document.createElement("a");
    a.href = url;
    document.body.append(a);
    a.click();
  },
  "ping": (url) => {
    const a = document.createElement("a");
    a.href = "#";
    a.ping = url;
    document.body.append(a);
    a.click();
  },
  "beacon": (url) => { navigator.sendBeacon(url, "x"); },
  "fetch": (url) => fetch(url).then(() => {}, () => {}),
  "xhr": (url) => settle((done) => {
    const x = new XMLHttpRequest();
    x.onloadend = done;
    x.open("GET", url);
    x.send();
  }),
  "websocket": (url) => settle((done) => {
    const s = new WebSocket(url.replace(/^http/, "ws"));
    s.onclose = done;
  }),
  "eventsource": (url) => settle((done) => {
    const s = new EventSource(url);
    s.onerror = () => { s.close(); done(); };
  }),
  "image": (url) => settle((done) => {
    const i = new Image();
    i.onload = i.onerror = done;
    i.src = url;
  }),
  "font": (url) => new FontFace("probe", `url(${url})`).load().then(() => {}, () => {}),
  // `url` names a style sheet of the page that imports the target.
  "css import": (url) => settle((done) => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.onload = link.onerror = done;
    link.href = url;
    document.head.append(link);
  }),
};
)js";

struct Kind {
    const char* name; // its key in `probes`
    // Whether the policy is what stops it: with the host allowed, it connects.
    bool connects_when_allowed;
};

// The fire-and-forget ways first, so that the awaited ones give them time to act.
constexpr Kind kinds[] = {
    {"preconnect", false}, {"dns-prefetch", false}, {"prefetch", false},   {"preload", true},
    {"link click", false}, {"ping", true},          {"beacon", true},      {"fetch", true},
    {"xhr", true},         {"websocket", true},     {"eventsource", true}, {"image", true},
    {"font", true},        {"css import", true},
};

// One way of asking for one host, with the listener behind it.
struct Target {
    Kind way;
    std::string host; // as the page names it
    std::string url;
    Listener* server;
};

class PageNetwork : public ::testing::Test {
  protected:
    // A listener for every kind at "127.0.0.1:<port>" and one at "shell-ipc.localhost:<port>";
    // with `bare_host`, one for them all at "shell-ipc.localhost" (port 80) where this process
    // may listen there.
    void listen(bool bare_host) {
        try {
            if (bare_host)
                port_80_ = std::make_unique<Listener>(80);
        } catch (const std::exception&) {
            std::cout << "port 80 cannot be listened on: bare shell-ipc.localhost left out\n";
        }
        for (const Kind& k : kinds) {
            for (const std::string host : {"127.0.0.1", "shell-ipc.localhost"}) {
                Listener& server = *servers_.emplace_back(std::make_unique<Listener>());
                add(k, host + ":" + std::to_string(server.port()), server);
            }
            if (port_80_)
                add(k, "shell-ipc.localhost", *port_80_);
        }
    }

    void add(const Kind& k, const std::string& host, Listener& server) {
        std::string url = "http://" + host + "/" + std::to_string(targets_.size());
        if (k.name == std::string_view("css import")) {
            const std::string sheet = "/import-" + std::to_string(targets_.size()) + ".css";
            files_[sheet] = "@import url(\"" + url + "\");\n";
            url = sheet.substr(1);
        }
        targets_.push_back({k, host, url, &server});
    }

    // The app's context showing a page with nothing of its own, to run the probes in.
    platform::shell::Context app_context() {
        files_["/index.html"] = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                                "<title>Probe</title></head><body></body></html>\n";
        page_.emplace(files_);
        return lanternfield_gui::context::inner(page_->make_context().content);
    }

    // Runs every probe and waits until those that can settle have, then goes into the page once
    // more, so that whatever the probes set going has been sent; how many ran.
    nlohmann::json run_probes(shell_test::Driver& d) {
        nlohmann::json list = nlohmann::json::array();
        for (const Target& t : targets_)
            list.push_back({t.way.name, t.url});
        const nlohmann::json ran =
            d.js(std::string(probes_script) + "const list = " + list.dump() +
                 ";\nawait Promise.all(list.map(([kind, url]) => probes[kind](url)));\n"
                 "return list.length;");
        d.js("return null;");
        return ran;
    }

    std::unique_ptr<Listener> port_80_;
    std::vector<std::unique_ptr<Listener>> servers_;
    std::vector<Target> targets_;
    std::map<std::string, std::string> files_;
    std::optional<shell_test::Page> page_;
};

TEST_F(PageNetwork, NoRequestOfAnyKindLeavesThePage) {
    listen(true);
    shell_test::Driver d(platform::shell::Builder(), app_context());
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(run_probes(d), targets_.size());

    for (const Target& t : targets_) {
        if (t.server != port_80_.get()) {
            EXPECT_EQ(t.server->connections(), 0) << t.way.name << " reached " << t.host;
        }
    }
    if (port_80_) {
        EXPECT_EQ(port_80_->connections(), 0) << "a probe reached shell-ipc.localhost";
    }
    EXPECT_EQ(d.js("return location.protocol;"), "shell:") << "a click took the window away";
}

// The same probes under a policy that allows every host do connect, the .localhost name to
// loopback too: the policy is what stops them above.
TEST_F(PageNetwork, UnderAnOpenPolicyTheProbesConnect) {
    listen(false);
    platform::shell::Context ctx = app_context();
    ctx.content_security_policy = "default-src 'self' * ws:";
    shell_test::Driver d(platform::shell::Builder(), std::move(ctx));
    ASSERT_TRUE(d.wait_loaded());
    EXPECT_EQ(run_probes(d), targets_.size());
    for (const Target& t : targets_) {
        if (t.way.connects_when_allowed) {
            EXPECT_GT(t.server->connections(), 0) << t.way.name << " did not reach " << t.host;
        }
    }
}

} // namespace
