#pragma once
// Crash reports: each new level-0 record becomes a pending file under the log directory and is
// posted to the log service in the background.
//
//   <dir>/reports/<session>-<n>.tmp  ->  <dir>/reports/<session>-<n>.jsonl  (removed once posted)
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client_log/record.hpp"

namespace client_log::report {

// What the reporter remembers: the last 50 lines, and the keys already reported (at most 10).
struct State {
    std::deque<std::string> recent;
    std::set<std::string> seen_keys;
};

// True on report threads, so that their own records never become reports.
extern thread_local bool SENDING;

// One HTTP POST of `body` as text/plain with a 10 s overall time-out; the outcome is dropped.
void post(const std::string& url, std::string_view body);

class Reporter {
  public:
    // Touches no file and starts no thread.
    Reporter(std::string_view endpoint, std::string_view product,
             std::optional<std::filesystem::path> log_dir, std::string session_id);
    Reporter(Reporter&&) noexcept;
    Reporter& operator=(Reporter&&) noexcept;
    ~Reporter();

    // Keeps the record's line; a new report key makes a crash report. Any thread.
    void observe(const record::Record& record);

    // Waits at most 3 s until every report in flight is sent. Any thread.
    void flush();

    // Starts one background sweep of the pending files left by earlier runs. Once per process.
    void send_pending();

  private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

} // namespace client_log::report
