#pragma once
// The real page in the real shell, with a command handler that answers the page's calls from the
// test's script and a clock that moves only when the test advances it.
#include "fixture.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace page_test {

using nlohmann::json;
using Result = std::expected<json, std::string>;

// Answers the page's calls. A call is answered at once when the test has planned an answer for
// its command; otherwise it is held until the test answers it. Main thread only.
class Script {
  public:
    // The next call of `command` gets `answer` at once.
    void plan(const std::string& command, Result answer);
    // Answers the oldest held call of `command`; false when none is held.
    bool answer(const std::string& command, Result answer);
    // How many calls of `command` are held.
    std::size_t held(const std::string& command) const;
    // How many calls of `command` the page has made.
    std::size_t count(const std::string& command) const;
    // Every call the page made, in order.
    const std::vector<std::string>& calls() const { return calls_; }
    // A builder whose handler is this script's.
    platform::shell::Builder builder();
    // Forgets the first call, made by a document since replaced; still held, it is dropped.
    void forget_first();

  private:
    bool take(platform::shell::InvokeCall& call);
    std::map<std::string, std::deque<Result>, std::less<>> planned_;
    std::map<std::string, std::deque<platform::shell::Resolver>, std::less<>> held_;
    std::vector<std::string> calls_;
};

// The system settings the page follows.
struct Look {
    bool dark = false;
    bool reduced_motion = false;
};

// What the page shows, read in one go.
struct View {
    std::string name, state, code, primary, error, update, logs;
    bool connected = false; // the state line's class
    bool permissions_shown = false, code_shown = false, error_shown = false, update_shown = false;
    bool primary_enabled = false, update_enabled = false;
    // The rows shown: name => "Allowed" or "Needed", with "!" added when the value's class does
    // not go with it (`allowed` for "Allowed", none for "Needed").
    std::map<std::string, std::string> rows;
    friend bool operator==(const View&, const View&) = default;
};
void PrintTo(const View& v, std::ostream* out);

// The main window with the embedded page. Opening waits until the page script has run and made
// its first status call (held unless planned).
class Window {
  public:
    explicit Window(Script& s, Look l = {});
    ~Window();

    // Runs `body` as an async function in the page; its result as JSON.
    json js(const std::string& body);
    // Lets every answer and event already sent reach the page, and the page act on it.
    void settle();
    // Moves the page's clock on by `ms`, runs the timers due, then settles.
    void advance(int ms);
    // Clicks the element with `id`, then settles.
    void click(const std::string& id);
    // Emits an event to the page, then settles.
    void emit(const std::string& event, const json& payload);
    // Answers the oldest held call of `command`, then settles; false when none is held.
    bool answer(const std::string& command, Result answer);
    // What the page shows now.
    View read();
    // Errors, failed loads and policy violations the page has met.
    std::vector<std::string> problems();
    // A snapshot of the window as PNG.
    bool screenshot(const std::filesystem::path& path);
    shell_test::Driver& driver() { return *driver_; }

  private:
    Script& script_;
    std::unique_ptr<shell_test::Driver> driver_;
};

} // namespace page_test
