/*
 * Builds the app's page for a benchmark: without a display it skips at once; otherwise the app's
 * command handler answers on runtime_, and the driver loads the app's embedded context.
 */
#include "app_page.hpp"

#include "context.hpp"
#include "handler.hpp"

namespace bench {

AppPage::AppPage(benchmark::State& state) {
    if (shell_test::no_display()) {
        state.SkipWithError("no display");
        return;
    }
    auto builder = platform::shell::default_builder();
    builder.invoke_handler(lanternfield_gui::command_handler(runtime_));
    driver_.emplace(std::move(builder),
                    lanternfield_gui::context::inner(lanternfield_gui::context::embedded_table()));
    if (!driver_->wait_loaded()) {
        // Clearing the driver makes ok() false, which callers check before they touch driver().
        driver_.reset();
        state.SkipWithError("the page did not load");
    }
}

} // namespace bench
