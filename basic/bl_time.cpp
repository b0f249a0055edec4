/*
 * Converts BlTime's 100-ns counts to calendar fields and text, and to and from file-time counts.
 * Split turns a count into whole seconds and a non-negative sub-second part, then into days and
 * seconds of the day, and CivilFromDays turns the days into a date. Local values first add the
 * clock's offset through LocalUnits. Every multiplication and epoch shift saturates instead of
 * overflowing.
 */
#include "basic/bl_time.h"

#include <cstdio>
#include <limits>

#include "basic/bl_clock.h"

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;

// Saturating multiplication: conversions never overflow into undefined behaviour.
int64_t MulSat(int64_t count, int64_t factor) {
    int64_t out = 0;
    if (__builtin_mul_overflow(count, factor, &out)) {
        return (count < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return out;
}

// Floor division and remainder, so that instants before 1970 fall on the right day.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    // For example, FloorDiv(-1, 86400): q is 0, the remainder is non-zero and the signs differ, so
    // q becomes -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Civil date from a count of days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    // Day 0 traced: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year 369
    // + 1600 + 1 = 1970.
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

std::string FormatDateTime(const BlTime::Fields& f) {
    char buf[256];
    // No zero padding: midnight of day 0 prints as "1970-1-1 0:0:0".
    std::snprintf(buf, sizeof buf, "%d-%d-%d %d:%d:%d", f.year, f.month, f.day, f.hour, f.minute, f.second);
    return buf;
}

int64_t LocalUnits(int64_t utc_units) {
    int64_t out = 0;
    if (__builtin_add_overflow(utc_units, MulSat(bl::BlClock::LocalOffsetSeconds(utc_units), kUnitsPerSecond),
                               &out)) {
        // When adding the offset would overflow, the UTC value is used unchanged.
        return utc_units;
    }
    return out;
}

}  // namespace

BlTime::Fields BlTime::Split(int64_t units) {
    Fields f{};
    // The sub-second part from the remainder: near the 64-bit minimum the whole seconds times the unit
    // would lie below the range.
    int64_t secs = units / kUnitsPerSecond;
    int64_t sub = units % kUnitsPerSecond;
    // Units -1 traced: secs 0 and sub -1 become secs -1 and sub 9999999, so Split gives 1969-12-31
    // 23:59:59 and millisecond 999.
    if (sub < 0) {
        --secs;
        sub += kUnitsPerSecond;
    }
    const int64_t days = FloorDiv(secs, kSecondsPerDay);
    const int64_t sod = secs - days * kSecondsPerDay;
    CivilFromDays(days, f.year, f.month, f.day);
    f.hour = static_cast<int>(sod / 3600);
    f.minute = static_cast<int>(sod % 3600 / 60);
    f.second = static_cast<int>(sod % 60);
    // There are 10000 units per millisecond, so the remainder 0..9999999 gives 0..999.
    f.millisecond = static_cast<int>(sub / 10000);
    return f;
}

BlTime BlTime::Now(bool monotonic) {
    if (!monotonic) return BlTime(bl::BlClock::WallNow());
    // One-second resolution, as the performance-counter reading it stands for.
    return BlTime(bl::BlClock::MonotonicNow() / kUnitsPerSecond * kUnitsPerSecond);
}

BlTime BlTime::FromMicroseconds(int64_t count) {
    // Saturates: a count whose product overflows gives the 64-bit minimum or maximum, by the
    // count's sign.
    return BlTime(MulSat(count, 10));
}
BlTime BlTime::FromMilliseconds(int64_t count) {
    return BlTime(MulSat(count, 10000));
}
BlTime BlTime::FromSeconds(int64_t count) {
    return BlTime(MulSat(count, kUnitsPerSecond));
}

int BlTime::GetDay() const {
    return Split(value_).day;
}

std::string BlTime::ToLocalString() const {
    return FormatDateTime(Split(LocalUnits(value_)));
}

std::string BlTime::ToUtcString() const {
    Fields f = Split(value_);
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d-%d-%d %d:%d:%d:%d", f.year, f.month, f.day, f.hour, f.minute, f.second,
                  f.millisecond);
    return buf;
}

std::string BlTime::GetLocalTimeString() {
    return Now().ToLocalString();
}

int64_t BlTime::GetSystemFileTime() {
    return UnixTimeToFileTime(bl::BlClock::WallNow());
}

int64_t BlTime::GetLocalFileTime() {
    return UnixTimeToFileTime(LocalUnits(bl::BlClock::WallNow()));
}

int64_t BlTime::FileTimeToUnixTime(int64_t file_time) {
    int64_t out = 0;
    // Below the 64-bit minimum, the result is pinned at that minimum.
    if (__builtin_sub_overflow(file_time, kEpochShift, &out)) return std::numeric_limits<int64_t>::min();
    return out;
}

int64_t BlTime::UnixTimeToFileTime(int64_t unix_time) {
    int64_t out = 0;
    if (__builtin_add_overflow(unix_time, kEpochShift, &out)) return std::numeric_limits<int64_t>::max();
    return out;
}
