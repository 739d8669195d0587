#pragma once
// The state file <root>/state.json: what `up` recorded, and outcomes scripted by hand or by
// tests. Every key is optional:
//
//   {
//     "signed_in": true, "cloud": "https://...", "connected": true, "name": "desk-7",
//     "needed": ["screen_recording"], "missing": [],
//     "downloads": "https://127.0.0.1:4443/lanternfield",
//     "outcomes": {"status": {"exit": 3, "stderr": "boom", "delay": 1.5}, "up": {...},
//                  "update": {...}, "check": {...}, "install": {...}}
//   }
//
// An outcome waits `delay` seconds, plays `steps`, prints `stderr` as one line on standard error
// and, when `exit` is not 0, ends the command with that status before it does anything else.
// The steps, in order, each an object with one key:
//
//   {"out": "text\n"}  {"err": [104, 255, 10]}   writes the text, or the bytes of the array,
//                                                as they stand (no line end added)
//   {"leave_behind": 600}                        leaves a process that holds standard output
//                                                and error open for that many seconds
//   {"leave_writing": 2}                         leaves a process that writes "y" lines to
//                                                that descriptor without pause until a write
//                                                fails
//   {"sleep": 0.5}   {"wait_for": "/path"}       waits that long, or until the path exists
//   {"signal": 15}                               ends the command by that signal
//   {"exit": 0}                                  ends the command with that status at once
//
// The outcome of `up` may also name a file in `pause`: up then waits, after its hand-off and
// permission lines, until that file exists, so that a test sees what the app shows meanwhile.
#include "layout.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace platform::client {

// The state file's object; an empty object when there is no file. Any thread.
std::expected<nlohmann::json, std::string> read_state(const Layout& layout);

// Replaces the state file with state, never leaving a half-written file. Any thread.
std::expected<void, std::string> write_state(const Layout& layout, const nlohmann::json& state);

// Plays the outcome scripted for command ("status", "up", "update", "check", "install"): the
// exit status to end with, or none to go on. Main thread (a step may change signal handling).
std::optional<int> play_outcome(const nlohmann::json& state, const std::string& command);

} // namespace platform::client
