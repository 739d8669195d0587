#include "main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <lanternfield/build_config.hpp>

#include "context.hpp"
#include "handler.hpp"
#include "installed.hpp"
#include "platform/panic.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell.hpp"
#include "update.hpp"

namespace lanternfield_gui {
namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

platform::shell::Context build_context() {
    std::optional<platform::shell::Context> ctx;
    auto thread =
        platform::panic::Thread::spawn({.name = "shell-context", .stack_size = CONTEXT_STACK},
                                       [&ctx] { ctx = context::inner(context::embedded_table()); });
    if (!thread) {
        platform::panic::raise("unable to create thread with 8MiB stack: " + thread.error());
    }
    if (!thread->join()) {
        // The panic hook has recorded the panic on that thread already.
        std::fputs("the generated application context panicked during creation\n", stderr);
        std::exit(101);
    }
    return std::move(*ctx);
}

// Runs the window until the application ends, and then ends every task it left.
void run_window() {
    // A signal, from now until the run time has gone, ends the run or is only noted: a second one
    // during the end must not kill the app before its children and work folders are gone.
    const platform::shell::SignalHold signals;
    // The tasks of the commands and the update check live exactly as long as the shell runs:
    // leaving this scope abandons every one still running, killing its children.
    platform::runtime::Runtime runtime(RUNTIME_THREADS);
    auto builder = platform::shell::default_builder();
    builder.setup(setup_hook(runtime, FIRST_CHECK, CHECK_PERIOD));
    builder.invoke_handler(command_handler(runtime));
    builder.page_recovery([](platform::shell::PageRecovery done) {
        if (done == platform::shell::PageRecovery::reloaded) {
            client_log::warn("app", "The page's web process ended; reloading it.");
        } else {
            client_log::error("app", "The page's web process kept ending; showing an error page.");
        }
    });
    platform::shell::Context ctx = build_context();
    if (auto ran = std::move(builder).run(std::move(ctx)); !ran) {
        platform::panic::raise("run Lanternfield: " + ran.error());
    }
}

} // namespace

client_log::Options log_options() {
    return client_log::Options{
        .directory = client_log::file::directory("lanternfield"),
        .product = "lanternfield",
        .version = std::string(lanternfield::build_config::full_version),
        .process = "main",
        .own_file = "gui.jsonl",
        .export_files = {"desktop.jsonl", "bridge.jsonl", "r52.jsonl", "gui.jsonl"},
        .start_fields = nlohmann::json::object(),
    };
}

void main() {
    take_hand_over();
    client_log::init(log_options());
    if (relaunch()) {
        return;
    }
    run_window();
    if (const int ended_by = platform::shell::ending_signal(); ended_by != 0) {
        // Every child and work folder went with the run time: now end as the signal would have,
        // so that whoever started the app sees it.
        std::signal(ended_by, SIG_DFL);
        std::raise(ended_by);
    }
}

} // namespace lanternfield_gui
