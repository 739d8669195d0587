#pragma once
// A fixture page compiled into a context the way the build does it, and helpers that drive a
// session in-process.
#include "platform/shell/session.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform::shell {
class Connection;
}

namespace shell_test {

// The five-directive policy of a shell page. The shell's calls travel through the web view's
// message handler, not over the network, so connect-src names no origin.
inline constexpr const char* policy =
    "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'none'; "
    "img-src 'self' data:";
inline constexpr const char* digest = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";

// Files by key ("/index.html"), compressed into storage that outlives the context.
class Page {
  public:
    explicit Page(std::map<std::string, std::string> files);
    // A context of one 420×460 fixed window "main" showing "index.html", granting listen and
    // unlisten to it.
    platform::shell::Context make_context(std::string csp = policy) const;

  private:
    std::map<std::string, std::string> plain_;
    std::deque<std::vector<std::uint8_t>> compressed_;
    std::vector<platform::shell::EmbeddedFile> files_;
};

// The standard fixture page: its app.js records what happened in `window.seen`, listens to
// "tick" and "sync", and proves that app.js ran.
std::map<std::string, std::string> standard_files();

// An open session with helpers to wait for its page and run script in it.
class Driver {
  public:
    Driver(platform::shell::Builder b, platform::shell::Context ctx);
    ~Driver();
    platform::shell::Session& shell() { return *session_; }
    // Steps the main context until `done` holds or `timeout` passes; whether it held.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the current page has finished loading.
    bool wait_loaded();
    // Runs `body` as an async function in the page; its result as JSON, or {"exception": text},
    // "timed out" once `timeout` has passed.
    nlohmann::json js(const std::string& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    // Lets the toolkit finish tearing the window down once the session has gone.
    struct Drain {
        ~Drain();
    };
    Drain drain_;
    std::unique_ptr<platform::shell::Session> session_;
    std::unique_ptr<platform::shell::Connection> load_signal_;
    int loads_finished_ = 0;
    int loads_awaited_ = 0;
};

// A loopback port that counts the connections made to it and closes each at once, so that a
// request to it fails instead of waiting. It listens on 127.0.0.1 and, where the system has it,
// on ::1: a name under .localhost may resolve to either. Main thread only: it takes connections
// while the main context runs.
class Listener {
  public:
    // On a free port, or on `port`; throws when it cannot listen there.
    explicit Listener(std::uint16_t port = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // Connections made to it so far.
    int connections();

  private:
    void take(int fd);

    std::vector<int> fds_;
    std::vector<unsigned> sources_;
    std::uint16_t port_ = 0;
    int counted_ = 0;
};

// True when no display is reachable: the display tests then exit with 77 (skipped).
bool no_display();

} // namespace shell_test
