#pragma once
// The application context that the window shell runs with, built from the compiled-in data.
#include "platform/shell/context.hpp"

#include <string_view>

namespace lanternfield_gui::context {

// The embedded content table: the page's six files, brotli-compressed, with the script digest
// of app.js. Any thread.
platform::shell::ContentTable embedded_table();

// Builds the application context over `table`; throws when a compiled-in permission identifier,
// window pattern or version does not parse. Called once, on the context-creation thread.
platform::shell::Context inner(platform::shell::ContentTable table);

// The executable's property list (two keys). Any thread.
std::string_view info_plist();

} // namespace lanternfield_gui::context
