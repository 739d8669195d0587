// A process for the panic hook tests: starts the logger, then panics as the scenario says.
//   panic_probe <scenario> <log dir> <version>
// Scenarios: boom, integer, unnamed, contained, twice.
#include <cstring>
#include <string>

#include "client_log/client_log.hpp"
#include "platform/panic.hpp"

namespace panic = platform::panic;

namespace {

[[gnu::noinline]] void explode(std::any payload) {
    panic::raise(std::move(payload), panic::Location("F", 7, 1));
}

int run(const std::string& scenario) {
    if (scenario == "boom") {
        explode("boom");
    } else if (scenario == "integer") {
        explode(42);
    } else if (scenario == "contained") {
        client_log::CONTAINED = 1;
        explode("boom");
    } else if (scenario == "unnamed" || scenario == "twice") {
        const int panics = scenario == "twice" ? 2 : 1;
        for (int i = 0; i < panics; ++i) {
            auto thread = panic::Thread::spawn({}, [] { explode(std::string("boom")); });
            if (!thread || thread->join()) {
                return 1; // the thread had to panic
            }
        }
        return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    client_log::Options options;
    options.directory = argv[2];
    options.product = "lanternfield";
    options.version = argv[3];
    options.process = "main";
    options.own_file = "gui.jsonl";
    options.export_files = {"gui.jsonl"};
    client_log::init(std::move(options));
    return panic::run_main([&] { return run(argv[1]); });
}
