#include "basic/bl_time.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_clock.h"
#include "tests/basic/bl_test_dir.h"

namespace {

constexpr int64_t kSecond = 10000000;

class BlTimeTest : public ::testing::Test {
  protected:
    void TearDown() override { bl::BlClock::UseReal(); }
};

TEST_F(BlTimeTest, WallClockReadingsAndConversions) {
    bl::BlClock::InstallFake(1 * kSecond, 0);
    BlTime now = BlTime::Now(false);
    EXPECT_GE(now.GetValue(), 10000000);
    EXPECT_LT(now.GetValue(), 10000000 + kSecond / 2);  // the fake advances with real time only

    BlTime one(10000000);
    EXPECT_EQ(one.ToSeconds(), 1);
    EXPECT_EQ(one.ToMilliseconds(), 1000);
    EXPECT_EQ(one.ToMicroseconds(), 1000000);
    EXPECT_EQ(BlTime(-15000000).ToSeconds(), -1);
    EXPECT_EQ(BlTime::FromMilliseconds(3).GetValue(), 30000);
    EXPECT_EQ(BlTime::FromMicroseconds(3).GetValue(), 30);
    EXPECT_EQ(BlTime::FromSeconds(3).GetValue(), 30000000);
    EXPECT_EQ(BlTime::FromSeconds(INT64_MAX / 2).GetValue(), INT64_MAX);  // saturates, no overflow
    EXPECT_EQ(BlTime::FileTimeToUnixTime(116444736000000000LL), 0);
    EXPECT_EQ(BlTime::UnixTimeToFileTime(0), 116444736000000000LL);
    EXPECT_EQ(BlTime::UnixTimeToFileTime(INT64_MAX), INT64_MAX);
}

TEST_F(BlTimeTest, CalendarTexts) {
    EXPECT_EQ(BlTime(0).ToUtcString(), "1970-1-1 0:0:0:0");
    EXPECT_EQ(BlTime(0).GetDay(), 1);
    const int64_t midnight = 86400 * kSecond * 31;  // 1970-02-01 00:00 UTC
    EXPECT_NE(BlTime(midnight - 1).GetDay(), BlTime(midnight).GetDay());
    EXPECT_EQ(BlTime(midnight + 1234 * 10000).ToUtcString(), "1970-2-1 0:0:1:234");
    // Before 1970: 1969-12-31 23:59:59.
    EXPECT_EQ(BlTime(-kSecond).ToUtcString(), "1969-12-31 23:59:59:0");
    EXPECT_EQ(BlTime(-kSecond).GetDay(), 31);
    // A leap day.
    EXPECT_EQ(BlTime(int64_t{951782400} * kSecond).ToUtcString(), "2000-2-29 0:0:0:0");
}

// The saturating conversions produce both ends of the range; every calendar reader takes them.
TEST_F(BlTimeTest, CalendarTextsAtTheEndsOfTheRange) {
    bl::BlClock::InstallFake(0, 3600);
    const BlTime lowest = BlTime::FromSeconds(INT64_MIN / 2);
    const BlTime highest = BlTime::FromSeconds(INT64_MAX / 2);
    ASSERT_EQ(lowest.GetValue(), INT64_MIN);
    ASSERT_EQ(highest.GetValue(), INT64_MAX);
    EXPECT_EQ(BlTime::FileTimeToUnixTime(INT64_MIN), INT64_MIN);
    EXPECT_EQ(lowest.ToUtcString(), "-27258-4-19 21:11:54:522");
    EXPECT_EQ(lowest.GetDay(), 19);
    EXPECT_EQ(lowest.ToLocalString(), "-27258-4-19 22:11:54");
    EXPECT_EQ(BlTime(INT64_MIN + 1).ToUtcString(), "-27258-4-19 21:11:54:522");
    EXPECT_EQ(highest.ToUtcString(), "31197-9-14 2:48:5:477");
    EXPECT_EQ(highest.GetDay(), 14);
    EXPECT_EQ(highest.ToLocalString(), "31197-9-14 2:48:5");  // an hour later would leave the range
}

TEST_F(BlTimeTest, LocalTextUsesTheZoneOffset) {
    // 2021-03-07 09:05:00 local, in a zone eight hours east of UTC.
    const int64_t utc = int64_t{1615079100} * kSecond;  // 2021-03-07 01:05:00 UTC
    bl::BlClock::InstallFake(utc, 8 * 3600);
    EXPECT_EQ(BlTime::GetLocalTimeString(), "2021-3-7 9:5:0");
    EXPECT_EQ(BlTime(utc).ToLocalString(), "2021-3-7 9:5:0");
    EXPECT_NEAR(BlTime::GetLocalFileTime() - BlTime::GetSystemFileTime(), 8 * 3600 * kSecond, kSecond);
    bl::BlClock::AdvanceFake(15 * 3600 * 1000);
    EXPECT_EQ(BlTime::GetLocalTimeString(), "2021-3-8 0:5:0");
}

TEST_F(BlTimeTest, MonotonicReadingHasOneSecondResolution) {
    BlTime a = BlTime::Now(true);
    EXPECT_EQ(a.GetValue() % kSecond, 0);
    bl::BlClock::SetScale(1000.0);
    const int64_t before = BlTime::Now(true).ToSeconds();
    bl::BlClock::Sleep(3000);  // 3 ms of real time
    EXPECT_GE(BlTime::Now(true).ToSeconds() - before, 2);
}

TEST_F(BlTimeTest, ScaleShortensSleepsAndWaits) {
    bl::BlClock::SetScale(100.0);
    auto start = std::chrono::steady_clock::now();
    bl::BlClock::Sleep(2000);
    auto real = std::chrono::steady_clock::now() - start;
    EXPECT_LT(real, std::chrono::milliseconds(1000));
    EXPECT_GE(real, std::chrono::milliseconds(15));
    EXPECT_EQ(bl::BlClock::RealDuration(-5).count(), 0);
}

// The system's wall clock in whole seconds, for comparison with an offset reading.
int64_t SystemSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// The offset (library wall reading minus the system's, in whole seconds) once it has become `expected`,
// waiting at most 2 s of real time for the file to be read again; the last offset seen otherwise.
int64_t OffsetOnceItIs(int64_t expected) {
    int64_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        seen = (bl::BlClock::WallNow() / kSecond) - SystemSeconds();
        // One second of slack for a second boundary between the two readings.
        if (seen == expected || seen == expected - 1) return expected;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return seen;
}

TEST_F(BlTimeTest, WallOffsetFileMovesTheWallClockOfARunningProgramForwardAndBack) {
    bl_test::TempDir dir;
    const std::string file = dir / "offset";
    bl_test::WriteFile(file, "3600\n");
    bl::BlClock::SetWallOffsetFile(file.c_str());
    const int64_t monotonic = bl::BlClock::MonotonicNow();
    EXPECT_EQ(OffsetOnceItIs(3600), 3600);
    bl_test::WriteFile(file, "-3600");
    EXPECT_EQ(OffsetOnceItIs(-3600), -3600);
    // The monotonic reading and the waits ignore the offset.
    const int64_t moved = bl::BlClock::MonotonicNow() - monotonic;
    EXPECT_GE(moved, 0);
    EXPECT_LT(moved, 10 * kSecond);
    EXPECT_EQ(bl::BlClock::RealDuration(1000), std::chrono::milliseconds(1000));

    // Anything but a whole number of seconds within a century counts as no offset; so does no file.
    for (const char* bad : {"", "12x", "abc", "99999999999999", "\x01\x02\xff"}) {
        bl_test::WriteFile(file, "3600");
        EXPECT_EQ(OffsetOnceItIs(3600), 3600);
        bl_test::WriteFile(file, bad);
        EXPECT_EQ(OffsetOnceItIs(0), 0) << bad;
    }
    bl_test::WriteFile(file, "7200");
    EXPECT_EQ(OffsetOnceItIs(7200), 7200);
    std::remove(file.c_str());
    EXPECT_EQ(OffsetOnceItIs(0), 0);
    bl::BlClock::SetWallOffsetFile("");
    EXPECT_EQ(OffsetOnceItIs(0), 0);
}

// Sets the time zone (TZ) for one test and puts the old one back after.
class ZoneGuard {
  public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        Set(zone);
    }
    ~ZoneGuard() {
        if (had_) {
            Set(old_.c_str());
        } else {
            unsetenv("TZ");
            tzset();
        }
    }
    static void Set(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

// Central European time: one hour east of UTC, two from the last Sunday of March, 01:00 UTC.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int64_t kSummerStarts = 1616893200;  // 2021-03-28 01:00:00 UTC

// Points the wall clock at `target` (seconds since 1970) through the offset file, and waits (bounded) until
// the clock has read it.
bool MoveWallClockTo(const std::string& file, int64_t target) {
    bl_test::WriteFile(file, std::to_string(target - SystemSeconds()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::llabs(bl::BlClock::WallNow() / kSecond - target) > 2) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The local time a signal handler reads (the crash dump's) follows the wall clock across a daylight-saving
// change with no local reading made after the change, and a change of zone from the next local reading on.
TEST_F(BlTimeTest, SignalSafeLocalTimeFollowsDaylightSavingAndTheZone) {
    ZoneGuard zone(kCentralEurope);
    bl_test::TempDir dir;
    const std::string file = dir / "offset";
    bl_test::WriteFile(file, "0");
    bl::BlClock::SetWallOffsetFile(file.c_str());

    // A local reading (as a log line makes) 40 days before: the month it looks ahead holds no change.
    ASSERT_TRUE(MoveWallClockTo(file, kSummerStarts - 40 * 86400));
    EXPECT_EQ(bl::BlClock::LocalOffsetSeconds(bl::BlClock::WallNow()), 3600);
    // Another reading shortly before the change looks ahead again.
    ASSERT_TRUE(MoveWallClockTo(file, kSummerStarts - 30));
    EXPECT_EQ(bl::BlClock::LocalOffsetSeconds(bl::BlClock::WallNow()), 3600);
    EXPECT_NEAR(bl::BlClock::LocalNowForSignal() / kSecond, kSummerStarts - 30 + 3600, 2);

    // Past the change: summer time, two hours east, though nothing has read a local time since.
    ASSERT_TRUE(MoveWallClockTo(file, kSummerStarts + 100));
    EXPECT_NEAR(bl::BlClock::LocalNowForSignal() / kSecond, kSummerStarts + 100 + 7200, 2);

    // The zone is changed (US Eastern, summer time since 2021-03-14) within a minute of a local reading: the
    // next local reading shows it.
    EXPECT_EQ(bl::BlClock::LocalOffsetSeconds(bl::BlClock::WallNow()), 7200);
    ZoneGuard::Set("EST5EDT,M3.2.0,M11.1.0");
    (void)BlTime::GetLocalTimeString();  // as a log line reads it
    EXPECT_NEAR(bl::BlClock::LocalNowForSignal() / kSecond, kSummerStarts + 100 - 4 * 3600, 2);
    bl::BlClock::SetWallOffsetFile("");
}

// Readers on several threads while the offset file changes and the offset source is set and removed: the
// monotonic reading never goes back and nothing races (run under the thread sanitizer), also not the state
// and local-time rule the clock publishes for signal handlers.
TEST(BlClockThreads, WallOffsetChangesWhileThreadsReadTheClock) {
    bl_test::TempDir dir;
    const std::string file = dir / "offset";
    bl_test::WriteFile(file, "3600");
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            int64_t last = bl::BlClock::MonotonicNow();
            while (!stop.load()) {
                (void)bl::BlClock::LocalOffsetSeconds(bl::BlClock::WallNow());  // takes the local rule anew
                (void)bl::BlClock::LocalNowForSignal();                          // reads it and the clock
                const int64_t now = bl::BlClock::MonotonicNow();
                if (now < last) backwards.fetch_add(1);
                last = now;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        bl_test::WriteFile(file, i % 2 == 0 ? "-3600" : "3600");
        bl::BlClock::SetWallOffsetFile(i % 5 == 0 ? "" : file.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    for (std::thread& reader : readers) reader.join();
    bl::BlClock::UseReal();
    EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
