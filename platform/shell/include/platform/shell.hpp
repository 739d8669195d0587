#pragma once
// The window shell: one main window showing the embedded page, the page's invoke calls delivered
// to one command handler, events emitted to the page, and the event loop on the main thread.
#include "platform/shell/context.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::shell {

class Session;

namespace detail {
struct Core;
struct ReplyState;
} // namespace detail

// Handle on the running application; cheap to copy, usable from any thread.
class Application {
  public:
    // Sends `event` with `payload` to every page of the application, in the order of the calls;
    // an error text when the name is not valid or the application has ended. Any thread.
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::json& payload) const;
    // Ends the event loop; the shell's run returns `code`. The first call wins. Any thread.
    void exit(int code) const;

    explicit Application(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  private:
    std::shared_ptr<detail::Core> core_;
};

// Answers one invoke call, exactly once: the first answer wins, later ones are ignored. A call
// whose last resolver is dropped unanswered is answered with an error. Copyable; any thread.
class Resolver {
  public:
    // Answers the call with a JSON value. Any thread.
    void resolve(nlohmann::json value) const;
    // Fails the call with an error text, which the page receives unchanged. Any thread.
    void reject(std::string error) const;
    // Answers with the value or the error of `result`. Any thread.
    void answer(std::expected<nlohmann::json, std::string> result) const;

    explicit Resolver(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<detail::ReplyState> state_;
};

// What the shell knows of the caller, for its own permission checks.
struct PermissionData {
    std::string window_label;
    std::string page_url;
    bool local_page = false;
};

// One invoke call from a page.
struct InvokeCall {
    std::string command;
    nlohmann::json arguments; // an object
    Resolver resolve;
    PermissionData acl;
    Application app;
};

// Called once on the main thread once the event loop runs and the main window exists.
using SetupHook = std::function<std::expected<void, std::string>(Application)>;
// Called on the main thread for each invoke call that is not a built-in command; returns whether
// it took the call. A call it does not take is answered with the shell's not-found error.
using CommandHandler = std::function<bool(InvokeCall&)>;

// What the shell did after the page's web process ended abnormally (a crash, the memory limit, a
// kill): loaded the page again, or, when it kept ending, showed the shell's own error page.
enum class PageRecovery { reloaded, error_page };
// Called on the main thread each time the page's web process ends abnormally, after the shell
// has reacted; for the app's log.
using PageRecoveryHook = std::function<void(PageRecovery)>;

// The error a page receives for a command that nothing handles.
std::string command_not_found(std::string_view command);

// Collects the setup hook and the command handler, then runs the shell.
class Builder {
  public:
    // A builder whose hook succeeds and whose handler takes no call. Any thread.
    Builder();
    // Replaces the setup hook. Any thread.
    Builder& setup(SetupHook hook);
    // Replaces the command handler. Any thread.
    Builder& invoke_handler(CommandHandler handler);
    // Replaces the hook told about the page's web process ending; by default nothing. Any thread.
    Builder& page_recovery(PageRecoveryHook hook);
    // Creates the main window of `ctx`, serves the page, calls the setup hook and runs the event
    // loop until the application exits; the exit code, or the shell's error. Main thread only.
    std::expected<int, std::string> run(Context ctx) &&;

  private:
    friend class Session;
    SetupHook hook_;
    CommandHandler handler_;
    PageRecoveryHook recovery_;
};

// The builder with the shell's defaults. Any thread.
Builder default_builder();

// From its making to its end, SIGTERM, SIGINT and SIGHUP are caught: while a builder runs, they
// end the application as a window close does (the run returns 128 + the first); otherwise they
// are only noted. Either way the first is kept for ending_signal(). A signal ignored when the
// outermost hold was made stays ignored; the others get their earlier action back at its end.
// Holds nest, and each run of a builder holds one of its own: a hold made before the run and ended
// after what the run leaves to clean up keeps a signal from cutting that short. Main thread only.
class SignalHold {
  public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};

// The first of SIGTERM, SIGINT and SIGHUP caught since the latest outermost SignalHold was made,
// or 0 when none was. Any thread.
int ending_signal();

} // namespace platform::shell
