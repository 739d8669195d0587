#include "stamp.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "client_log/record.hpp"

namespace client_log::record {
namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second, millisecond;
};

// Proleptic Gregorian calendar from the time since 1970-01-01T00:00:00Z (clamped at 0).
Civil civil(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    const std::int64_t nanos = since < 0 ? 0 : since;
    const std::int64_t seconds = nanos / 1'000'000'000;
    const std::int64_t days = seconds / 86'400;
    const std::int64_t second_of_day = seconds % 86'400;

    // civil_from_days, days counted from 1970-01-01
    const std::int64_t z = days + 719'468;
    const std::int64_t era = z / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    return {year,
            static_cast<unsigned>(month),
            static_cast<unsigned>(day),
            static_cast<unsigned>(second_of_day / 3'600),
            static_cast<unsigned>(second_of_day / 60 % 60),
            static_cast<unsigned>(second_of_day % 60),
            static_cast<unsigned>(nanos % 1'000'000'000 / 1'000'000)};
}

} // namespace

std::string detail::time_stamp(std::chrono::system_clock::time_point time) {
    const Civil c = civil(time);
    std::array<char, 64> buffer{};
    const int length = std::snprintf(
        buffer.data(), buffer.size(), "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second, c.millisecond);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string file_stamp(std::chrono::system_clock::time_point time) {
    const Civil c = civil(time);
    std::array<char, 64> buffer{};
    const int length =
        std::snprintf(buffer.data(), buffer.size(), "%04lld-%02u-%02uT%02u-%02u-%02uZ",
                      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

} // namespace client_log::record
