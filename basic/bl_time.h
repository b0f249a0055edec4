#pragma once
// BlTime: a signed 64-bit count of 100-ns units. Wall-clock values count from 1970-01-01 00:00:00 UTC.
// Every reading goes through bl::BlClock, so tests can fake or speed up time.
#include <cstdint>
#include <string>

class BlTime {
  public:
    // Distance from 1601-01-01 (the Windows file-time epoch) to 1970-01-01, in 100-ns units.
    static constexpr int64_t kEpochShift = 116444736000000000LL;

    BlTime() = default;
    explicit BlTime(int64_t units) : value_(units) {}

    int64_t GetValue() const { return value_; }

    // false: wall clock (UTC, units since 1970); true: whole seconds of the monotonic clock, in units.
    static BlTime Now(bool monotonic = false);

    static BlTime FromMicroseconds(int64_t count);
    static BlTime FromMilliseconds(int64_t count);
    static BlTime FromSeconds(int64_t count);

    int64_t ToMicroseconds() const { return value_ / 10; }
    int64_t ToMilliseconds() const { return value_ / 10000; }
    int64_t ToSeconds() const { return value_ / 10000000; }

    // Day of the month (1..31) of the value's UTC date.
    int GetDay() const;
    // Local date and time, "%d-%d-%d %d:%d:%d" (no leading zeros).
    std::string ToLocalString() const;
    // UTC date and time with milliseconds, "%d-%d-%d %d:%d:%d:%d".
    std::string ToUtcString() const;

    // Local date and time of now, "%d-%d-%d %d:%d:%d".
    static std::string GetLocalTimeString();
    // UTC now, in units since 1601.
    static int64_t GetSystemFileTime();
    // Local now, in units since 1601.
    static int64_t GetLocalFileTime();

    // Saturate at the ends of the 64-bit range instead of overflowing.
    static int64_t FileTimeToUnixTime(int64_t file_time);
    static int64_t UnixTimeToFileTime(int64_t unix_time);

    bool operator==(const BlTime& other) const { return value_ == other.value_; }
    bool operator<(const BlTime& other) const { return value_ < other.value_; }

    // A calendar split of a count of units since 1970 (either zone); exposed for the log file names.
    struct Fields {
        int year, month, day, hour, minute, second, millisecond;
    };
    static Fields Split(int64_t units_since_1970);

  private:
    int64_t value_ = 0;
};
