/*
 * Turns a system_clock time into UTC calendar fields with integer day arithmetic only, no time
 * zone or locale calls, then formats them into a fixed stack buffer that is appended whole. civil
 * feeds put_civil, which writes each field through put_number. The record stamp uses ':' and adds
 * milliseconds. The file stamp uses '-' and drops milliseconds, so the name holds no colon. Times
 * before 1970 clamp to the epoch.
 */
#include "stamp.hpp"

#include <array>
#include <cstdint>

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
    // Counted in nanoseconds so seconds and milliseconds both come from one value; a negative
    // count clamps to 0, which also keeps every later division and remainder non-negative.
    const auto since = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    const std::int64_t nanos = since < 0 ? 0 : since;
    const std::int64_t seconds = nanos / 1'000'000'000;
    const std::int64_t days = seconds / 86'400;
    const std::int64_t second_of_day = seconds % 86'400;

    // civil_from_days, days counted from 1970-01-01
    const std::int64_t z = days + 719'468;
    // Days are shifted to start at 0000-03-01 so a leap day falls at the end of a year. Trace for
    // days = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, day = 1, month =
    // 1, year = 369 + 1600 + 1 = 1970.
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

// A stamp is formatted here, then appended whole.
using Buffer = std::array<char, 64>;

// Writes `value` zero-padded to at least `width` digits at `at`; yields the end of the digits.
char* put_number(char* at, std::uint64_t value, std::size_t width) {
    // Digits are gathered lowest first, then written in reverse; 20 places hold any 64-bit value.
    // A width smaller than the digit count adds no zeros: 7 with width 3 gives "007", 12345 with
    // width 4 gives "12345".
    std::array<char, 20> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (; n < width; --width) {
        *at++ = '0';
    }
    while (n > 0) {
        *at++ = digits[--n];
    }
    return at;
}

// "YYYY-MM-DDTHH<sep>MM<sep>SS"; the year is never negative, the clock being clamped at 1970.
char* put_civil(char* at, const Civil& c, char sep) {
    // A year past 9999 just takes more digits; the 64-byte buffer still fits, since no field can
    // exceed 20 digits.
    at = put_number(at, static_cast<std::uint64_t>(c.year), 4);
    *at++ = '-';
    at = put_number(at, c.month, 2);
    *at++ = '-';
    at = put_number(at, c.day, 2);
    *at++ = 'T';
    at = put_number(at, c.hour, 2);
    *at++ = sep;
    at = put_number(at, c.minute, 2);
    *at++ = sep;
    return put_number(at, c.second, 2);
}

} // namespace

void detail::append_time_stamp(std::string& out, std::chrono::system_clock::time_point time) {
    const Civil c = civil(time);
    Buffer buffer{};
    char* end = put_civil(buffer.data(), c, ':');
    *end++ = '.';
    end = put_number(end, c.millisecond, 3);
    *end++ = 'Z';
    out.append(buffer.data(), end);
}

std::string detail::time_stamp(std::chrono::system_clock::time_point time) {
    std::string out;
    append_time_stamp(out, time);
    return out;
}

// Gives "YYYY-MM-DDTHH-MM-SSZ" with no milliseconds, so two files stamped within the same second
// get the same text.
std::string file_stamp(std::chrono::system_clock::time_point time) {
    Buffer buffer{};
    char* end = put_civil(buffer.data(), civil(time), '-');
    *end++ = 'Z';
    return std::string(buffer.data(), end);
}

} // namespace client_log::record
