#pragma once
// The app's real page in a test driver: the app's own context, with its command handler
// answering on a run time of its own. Needs a display.
#include <benchmark/benchmark.h>

#include <optional>

#include "app.hpp"
#include "fixture.hpp"
#include "platform/runtime/runtime.hpp"

namespace bench {

class AppPage {
  public:
    // Opens the page and waits until it has loaded; without a display, or when the page does not
    // load, skips state with the reason and ok() is false. Main thread.
    explicit AppPage(benchmark::State& state);

    bool ok() const { return driver_.has_value(); }
    shell_test::Driver& driver() { return *driver_; }
    platform::runtime::Runtime& runtime() { return runtime_; }

  private:
    platform::runtime::Runtime runtime_{lanternfield_gui::RUNTIME_THREADS};
    std::optional<shell_test::Driver> driver_; // after the run time: closes first
};

} // namespace bench
