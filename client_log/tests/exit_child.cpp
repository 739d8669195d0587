// A process that ends with exit(0) while a detached thread is in the middle of log calls, so
// that the exit-time destruction of static objects runs under that thread.
//   exit_child <log dir>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client_log/client_log.hpp"

namespace {

std::atomic<bool> logging{false}; // trivially destructible: safe to read during exit

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: exit_child <log dir>\n", stderr);
        return 2;
    }
    client_log::init({
        .directory = argv[1],
        .product = "lanternfield",
        .version = "1.0.0+0123abcd", // a report endpoint, so every record also meets the reporter
        .process = "main",
        .own_file = "gui.jsonl",
        .export_files = {"gui.jsonl"},
    });
    std::thread([] {
        for (std::uint64_t n = 0;; ++n) {
            client_log::info("app", "Still logging.", {{"n", n}});
            client_log::warn("app", "Still logging.", nlohmann::json::array()); // fields ignored
            logging.store(true, std::memory_order_release);
        }
    }).detach();
    while (!logging.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    std::exit(0);
}
