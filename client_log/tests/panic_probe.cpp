// A process for the panic hook tests: starts the logger, then panics as the scenario says.
//   panic_probe <scenario> <log dir> <version>
// Scenarios: boom, integer, unnamed, contained, twice, reinit.
// Prints "hook took <n> ms" after each panic's hooks have run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
        // A report in flight that the hook must not wait for; the count needs all 64 bits.
        client_log::write(0, "app", "Earlier crash.", std::nullopt, nlohmann::json::object());
        client_log::CONTAINED = std::uint64_t{1} << 32;
        explode("boom");
    } else if (scenario == "reinit") {
        // A second start must leave the hook chain alone: one panic, one record.
        client_log::Options other;
        other.directory = std::filesystem::path(std::getenv("HOME")) / "elsewhere";
        other.product = "other";
        other.version = "9.9.9";
        other.process = "second";
        other.own_file = "second.jsonl";
        client_log::init(std::move(other));
        auto thread = panic::Thread::spawn({}, [] { explode(std::string("boom")); });
        return thread && !thread->join() ? 0 : 1;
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
    panic::set_hook([recorded = panic::take_hook()](const panic::Info& info) {
        const auto start = std::chrono::steady_clock::now();
        recorded(info);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::printf("hook took %lld ms\n", static_cast<long long>(took.count()));
        std::fflush(stdout);
    });
    return panic::run_main([&] { return run(argv[1]); });
}
