#pragma once
// The install script compiled into the program, and the text that connect hands to /bin/sh -c.
#include <string>
#include <string_view>

namespace lanternfield_gui {

// The whole script, from "#!/bin/sh" on, with this build's release server and signing team;
// it still holds the cloud placeholder "__CLOUD__". Any thread.
extern const std::string_view INSTALL_SCRIPT;

// The script with every "__CLOUD__" replaced by cloud_origin. Any thread.
std::string script_text(std::string_view cloud_origin);

} // namespace lanternfield_gui
