// An earlier process of the app that ends with its crash report still unsent: it starts the client
// log with the app's options, records a fatal error and then waits, while the report's post is
// under way, until the test kills it.
#include "main.hpp"

#include <client_log/client_log.hpp>

#include <cstdio>
#include <source_location>
#include <unistd.h>

int main() {
    client_log::init(lanternfield_gui::log_options());
    client_log::log(0, "app", "The window could not be created.", {{"code", 7}},
                    std::source_location::current());
    std::puts("recorded");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
