#pragma once
// What the commands need of the running application: emit an event to the page and end the
// application. The window shell's handle is one; tests record what a command does with another.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace platform::shell {
class Application;
}

namespace lanternfield_gui {

// Workers of the run time that the commands and the update check share. One: no task holds its
// worker (children, timers and the system opener are waited for without blocking), and on one
// thread a child's completions need no thread wake-ups, which a pool paid once for each.
inline constexpr std::size_t RUNTIME_THREADS = 1;

class App {
  public:
    using Emit =
        std::function<std::expected<void, std::string>(std::string_view, const nlohmann::json&)>;
    using Exit = std::function<void(int)>;

    App(Emit emit, Exit exit) : emit_(std::move(emit)), exit_(std::move(exit)) {}
    // The window shell's application. Any thread.
    static App of(const platform::shell::Application& app);

    // Sends `event` with `payload` to the page; the shell's error text on failure. Any thread.
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::json& payload) const {
        return emit_(event, payload);
    }
    // Asks the application to end with `code`. Any thread.
    void exit(int code) const { exit_(code); }

  private:
    Emit emit_;
    Exit exit_;
};

} // namespace lanternfield_gui
