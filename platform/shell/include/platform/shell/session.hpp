#pragma once
// A running shell that the caller steps itself: what `Builder::run` loops over, and what tests
// drive in-process.
#include "platform/shell.hpp"

#include <memory>
#include <optional>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::shell {

class Session {
  public:
    // Opens the display, creates the main window of `ctx` and loads its page; the setup
    // hook runs on the first step of the event loop. Main thread only.
    static std::expected<std::unique_ptr<Session>, std::string> open(Builder b, Context ctx);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one iteration of the main context, waiting for an event when `block`. Main thread.
    void step(bool block);
    // The exit code once the application has exited, or the setup hook's error. Main thread.
    std::optional<std::expected<int, std::string>> result() const;
    // A handle on the application. Any thread.
    Application app() const;
    // The main window and its web view, owned by the session. Main thread.
    GtkWindow* window() const;
    WebKitWebView* web_view() const;

    struct Impl;

  private:
    explicit Session(std::unique_ptr<Impl> p);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::shell
