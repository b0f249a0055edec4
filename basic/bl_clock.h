#pragma once
// The one clock of the library. Wall time, the monotonic reading, BlSleep and every timed wait read it,
// so that tests can install a fake wall clock and speed time up without waiting for real.
//
// Time runs in "virtual" units: with a scale of s, one real millisecond is s virtual milliseconds; every
// sleep or timed wait of V virtual milliseconds lasts V/s real milliseconds, and the readings advance s times
// faster than real time. With the default scale 1 and no fake installed, the readings are the system's.
#include <chrono>
#include <cstdint>

namespace bl {

class BlClock {
  public:
    // Name of the test-only environment variable that the programs read for the time scale.
    static constexpr const char* kScaleVariable = "BL_TIME_SCALE";
    // Name of the test-only environment variable that names a file holding a wall-clock offset: a signed
    // whole number of seconds added to every wall reading (the monotonic reading and every wait are left
    // alone). The file is read again at most every kOffsetRereadMs real milliseconds, so that a test can
    // move the wall clock of a running program forward and back; a missing or invalid file counts as 0.
    static constexpr const char* kWallOffsetVariable = "BL_WALL_OFFSET_FILE";
    static constexpr int kOffsetRereadMs = 50;

    // Wall clock, UTC, in 100-ns units since 1970-01-01 00:00:00.
    static int64_t WallNow();
    // Monotonic reading in 100-ns units from an arbitrary origin (never goes back).
    static int64_t MonotonicNow();
    // Offset of local time from UTC, in seconds, for the given wall instant (100-ns units since 1970).
    static int64_t LocalOffsetSeconds(int64_t wall_units);
    // Local time of now as clock-face units (100 ns since 1970-01-01 00:00:00 local), without a lock, an
    // allocation or a look-up of the zone: what a signal handler may read. The wall reading follows WallNow (a
    // wall-offset file as last read); the zone's offset comes from a rule that every LocalOffsetSeconds keeps
    // current. The rule knows the zone's next change within a month, so a daylight-saving change shows at once
    // although nothing reads a local time then, and a change of zone shows from the next local reading on.
    // Before any local reading: UTC.
    static int64_t LocalNowForSignal();

    // Suspends the calling thread for ms virtual milliseconds (negative counts as 0).
    static void Sleep(int64_t ms);
    // The real duration that a wait of ms virtual milliseconds lasts (negative counts as 0; no overflow).
    static std::chrono::steady_clock::duration RealDuration(int64_t ms);
    // A steady-clock deadline ms virtual milliseconds from now.
    static std::chrono::steady_clock::time_point Deadline(int64_t ms);

    // Test seams.
    // Sets the time scale (> 0); readings stay continuous across the change.
    static void SetScale(double scale);
    static double GetScale();
    // Reads the scale from the environment variable above; a missing or invalid value leaves it alone.
    // Also takes the wall-offset file named by its variable, when set.
    static void InitFromEnvironment();
    // Adds the offset held by the file at path to every wall reading (see kWallOffsetVariable); an empty
    // path removes the offset.
    static void SetWallOffsetFile(const char* path);
    // Installs a fake wall clock starting at wall_units (100-ns units since 1970) with the given local
    // time-zone offset; it then advances with (scaled) real time and by AdvanceFake.
    static void InstallFake(int64_t wall_units, int64_t local_offset_seconds);
    static void AdvanceFake(int64_t ms);
    // Back to the real clock with scale 1.
    static void UseReal();
};

}  // namespace bl
