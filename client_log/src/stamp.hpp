#pragma once
// UTC time stamps of the record line and of export file names.
#include <chrono>
#include <string>

namespace client_log::record::detail {

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; a time before 1970 gives the epoch. Any thread.
std::string time_stamp(std::chrono::system_clock::time_point time);

// Appends the same stamp to `out`. Any thread.
void append_time_stamp(std::string& out, std::chrono::system_clock::time_point time);

} // namespace client_log::record::detail
