#include "client_log/report.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pending.hpp"
#include "platform/panic.hpp"
#include "post.hpp"

namespace client_log::report {

thread_local bool SENDING = false;

namespace {

constexpr std::size_t RECENT_LINES = 50;
constexpr std::size_t MAX_REPORTS = 10;
constexpr std::size_t MAX_BODY = 60'000;
constexpr auto FLUSH_WAIT = std::chrono::seconds(3);
constexpr std::string_view THREAD_NAME = "client-log-report";

// Reports started and not yet attempted; shared with every sender thread.
struct InFlight {
    std::mutex mutex;
    std::condition_variable settled;
    std::size_t count = 0;
};

void settle(InFlight& in_flight) {
    {
        std::lock_guard lock(in_flight.mutex);
        --in_flight.count;
    }
    in_flight.settled.notify_all();
}

// The recent lines then `own`, dropping the oldest until the bytes fit in MAX_BODY. `own` stays
// even when it alone is longer.
std::string body_of(const std::deque<std::string>& recent, const std::string& own) {
    std::size_t total = own.size();
    for (const std::string& line : recent) {
        total += line.size();
    }
    std::size_t first = 0;
    while (total > MAX_BODY && first < recent.size()) {
        total -= recent[first].size();
        ++first;
    }
    std::string body;
    body.reserve(total);
    for (std::size_t i = first; i < recent.size(); ++i) {
        body += recent[i];
    }
    body += own;
    return body;
}

platform::panic::ThreadOptions report_thread() {
    return {.name = std::string(THREAD_NAME), .stack_size = 0};
}

} // namespace

struct Reporter::Shared {
    std::string report_url;
    std::string session_id;
    std::optional<std::filesystem::path> pending_dir;
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
    std::mutex state_mutex;
    State state;
};

namespace {

// Starts the sender thread of one report; a file that cannot be handed over waits for the next
// start.
void send(const std::string& url, const std::shared_ptr<InFlight>& in_flight, std::string body,
          std::optional<pending::File> file) {
    {
        std::lock_guard lock(in_flight->mutex);
        ++in_flight->count;
    }
    auto started = platform::panic::spawn_detached(
        report_thread(),
        [url, body = std::move(body), file = std::move(file), in_flight]() mutable {
            SENDING = true;
            post(url, body);
            if (file) {
                file->remove();
                file.reset(); // closing releases the lock
            }
            settle(*in_flight);
        });
    if (!started) {
        settle(*in_flight);
    }
}

} // namespace

Reporter::Reporter(std::string_view endpoint, std::string_view product,
                   std::optional<std::filesystem::path> log_dir, std::string session_id)
    : shared_(std::make_unique<Shared>()) {
    shared_->report_url = std::string(endpoint) + "?product=" + std::string(product);
    shared_->session_id = std::move(session_id);
    detail::prepare_post();
    if (log_dir) {
        shared_->pending_dir = *log_dir / "reports";
    }
}

Reporter::Reporter(Reporter&&) noexcept = default;
Reporter& Reporter::operator=(Reporter&&) noexcept = default;
Reporter::~Reporter() = default;

void Reporter::observe(const record::Record& record) {
    if (!shared_) {
        return;
    }
    std::optional<std::string> body;
    std::size_t n = 0;
    {
        std::lock_guard lock(shared_->state_mutex);
        State& state = shared_->state;
        if (record.report_key && !SENDING && state.seen_keys.size() < MAX_REPORTS &&
            !state.seen_keys.contains(*record.report_key)) {
            state.seen_keys.insert(*record.report_key);
            n = state.seen_keys.size();
            body = body_of(state.recent, record.line);
        }
        if (state.recent.size() < RECENT_LINES) {
            state.recent.push_back(record.line);
        } else {
            // The oldest line's buffer takes the new one: no allocation once the window is full.
            // A buffer far larger than the line is let go, so one huge line is not kept forever.
            std::string reused = std::move(state.recent.front());
            state.recent.pop_front();
            if (reused.capacity() > 2 * record.line.size() + 256) {
                reused = std::string(record.line);
            } else {
                reused.assign(record.line);
            }
            state.recent.push_back(std::move(reused));
        }
    }
    if (!body) {
        return;
    }
    std::optional<pending::File> file;
    if (shared_->pending_dir) {
        file = pending::write(*shared_->pending_dir, shared_->session_id, n, *body);
    }
    send(shared_->report_url, shared_->in_flight, std::move(*body), std::move(file));
}

void Reporter::flush() {
    if (!shared_) {
        return;
    }
    InFlight& in_flight = *shared_->in_flight;
    std::unique_lock lock(in_flight.mutex);
    in_flight.settled.wait_until(lock, std::chrono::steady_clock::now() + FLUSH_WAIT,
                                 [&] { return in_flight.count == 0; });
}

void Reporter::send_pending() {
    if (!shared_ || !shared_->pending_dir) {
        return;
    }
    std::vector<std::filesystem::path> paths = pending::list(*shared_->pending_dir);
    if (paths.empty()) {
        return;
    }
    // Not counted in flight: a panic never waits for the sweep.
    (void)platform::panic::spawn_detached(report_thread(),
                                          [paths = std::move(paths), url = shared_->report_url] {
                                              SENDING = true;
                                              pending::sweep(paths, url);
                                          });
}

} // namespace client_log::report
