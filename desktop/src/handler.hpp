#pragma once
// The page's five commands, routed by name, and the setup hook that starts the update check.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell.hpp"

namespace lanternfield_gui {

// Hands a command's answer to the page: a JSON value, or an error text. Any thread; once.
using Answer = std::function<void(std::expected<nlohmann::json, std::string>)>;

// Runs the command named exactly `name`: "status", "connect", "update" and "open_screens" as
// tasks on `runtime` that answer later; "export_logs" writes its file here and answers from a
// task once the opener has reported, or here when the export fails. False, with nothing
// answered, for any other name. Main thread.
bool dispatch(std::string_view name, const App& app, const Answer& answer,
              platform::runtime::Runtime& runtime);

// The window shell's command handler over dispatch; `runtime` outlives the shell's run.
platform::shell::CommandHandler command_handler(platform::runtime::Runtime& runtime);

// The setup hook: starts the update check on `runtime` with the app's handle, then succeeds.
platform::shell::SetupHook setup_hook(platform::runtime::Runtime& runtime,
                                      std::chrono::steady_clock::duration first_check,
                                      std::chrono::steady_clock::duration check_period);

} // namespace lanternfield_gui
