// Starts the log as the app does, exports the logs and prints the outcome: the path, or the
// error. Lets a test start the log under an environment of its own choosing.
#include <iostream>

#include "client_log/client_log.hpp"
#include "main.hpp"
#include "status.hpp"

int main() {
    client_log::init(lanternfield_gui::log_options());
    const auto exported = lanternfield_gui::export_logs();
    std::cout << (exported ? "path " + exported->path : exported.error());
    return 0;
}
