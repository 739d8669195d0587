#pragma once
// The app's start-up: the log, the hand-over to a newer installed copy, the window shell.
#include "client_log/client_log.hpp"

namespace lanternfield_gui {

// The log's options: the product's log directory (none without HOME), "lanternfield", the
// version with the build identifier, "main", "gui.jsonl", the four component logs. Any thread.
client_log::Options log_options();

// Starts the log, hands over to a newer installed copy (and returns) or runs the window until
// the application ends. A failure to build the context or to run the window ends the process
// with 101. SIGTERM, SIGINT or SIGHUP during the run end it as a window close does, and then the
// process dies of that signal once every child and work folder is gone. Main thread, once, before
// any other thread starts.
void main();

} // namespace lanternfield_gui
