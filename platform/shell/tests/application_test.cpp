#include "core.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using platform::shell::Application;
using platform::shell::detail::Core;
using platform::shell::detail::Host;
using platform::shell::detail::PendingEvent;

// A window side that records which thread each delivery ran on.
struct RecordingHost : Host {
    void deliver(std::deque<PendingEvent> events) override {
        for (PendingEvent& event : events)
            delivered.push_back({std::this_thread::get_id(), std::move(event.name)});
    }
    std::vector<std::pair<std::thread::id, std::string>> delivered;
};

// Runs what is queued on the default context, on the calling (main) thread.
void run_queued() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The main thread is outside its loop here, so a worker could take the loop's context and would
// then touch the page itself.
TEST(Application, EventsFromAWorkerReachThePageOnlyOnTheMainThread) {
    auto shared = std::make_shared<Core>();
    RecordingHost window;
    shared->window = &window;
    const Application app(shared);

    std::thread([app] {
        ASSERT_TRUE(app.emit("progress", {{"step", 1}}));
        ASSERT_TRUE(app.emit("done", nullptr));
    }).join();
    EXPECT_TRUE(window.delivered.empty());

    run_queued();
    ASSERT_EQ(window.delivered.size(), 2u);
    for (const auto& [thread, name] : window.delivered)
        EXPECT_EQ(thread, std::this_thread::get_id()) << name;
    EXPECT_EQ(window.delivered[0].second, "progress");
    EXPECT_EQ(window.delivered[1].second, "done");
    shared->window = nullptr;
}

} // namespace
