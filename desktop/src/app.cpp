/*
 * Builds an App over the window shell's handle; emit and exit forward to copies of it.
 */
#include "app.hpp"

#include "platform/shell.hpp"

namespace lanternfield_gui {

App App::of(const platform::shell::Application& app) {
    return App([app](std::string_view event,
                     const nlohmann::json& payload) { return app.emit(event, payload); },
               [app](int code) { app.exit(code); });
}

} // namespace lanternfield_gui
