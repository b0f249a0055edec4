#include "basic/bl_clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace bl {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerMs = 10000;

// Virtual time = base_virtual + (real_steady_now - base_real) * scale. The wall and monotonic readings
// share the same elapsed count, so a fake or scaled clock keeps them consistent.
struct ClockState {
    std::mutex lock;
    bool fake = false;
    double scale = 1.0;
    SteadyClock::time_point base_real = SteadyClock::now();
    int64_t base_wall = 0;       // wall units at base_real (used when fake or scaled)
    int64_t base_monotonic = 0;  // monotonic units at base_real
    int64_t local_offset = 0;    // seconds, fake clock only
    std::string offset_file;     // test-only wall offset source; empty: none
    int64_t wall_offset = 0;     // units added to wall readings, as last read from offset_file
    SteadyClock::time_point offset_read{};  // when offset_file was last read
};

ClockState& State() {
    // Never destroyed: threads may still read the clock while the process exits.
    static ClockState* state = new ClockState();
    return *state;
}

std::atomic<bool> g_plain{true};  // real clock, scale 1: read the system directly

int64_t RealWallUnits() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kUnitsPerSecond + ts.tv_nsec / 100;
}

int64_t RealMonotonicUnits() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch());
    return ns.count() / 100;
}

// The plain path reads the system directly: only without a fake, a scale or an offset source.
bool IsPlain(const ClockState& s) {
    return !s.fake && s.scale == 1.0 && s.offset_file.empty();
}

// The offset file's number of seconds in units; 0 when it is missing, unreadable or not a number within a
// century. A few bytes at most are read.
int64_t ReadOffsetUnits(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    char* end = nullptr;
    long long seconds = std::strtoll(text, &end, 10);
    while (end != text && (*end == '\n' || *end == '\r' || *end == ' ')) ++end;
    constexpr long long kCenturySeconds = 100LL * 366 * 24 * 3600;
    if (end == text || *end != '\0' || seconds > kCenturySeconds || seconds < -kCenturySeconds) return 0;
    return static_cast<int64_t>(seconds) * kUnitsPerSecond;
}

// Re-reads the offset file when its period is over. Lock held.
int64_t WallOffset(ClockState& s, SteadyClock::time_point now) {
    if (s.offset_file.empty()) return 0;
    if (now - s.offset_read >= std::chrono::milliseconds(BlClock::kOffsetRereadMs)) {
        s.wall_offset = ReadOffsetUnits(s.offset_file);
        s.offset_read = now;
    }
    return s.wall_offset;
}

int64_t ElapsedVirtualUnits(const ClockState& s, SteadyClock::time_point now) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.base_real).count();
    return static_cast<int64_t>(static_cast<double>(ns) / 100.0 * s.scale);
}

// Moves the base to now, so that a change of scale or fake keeps readings continuous. Lock held.
void Rebase(ClockState& s) {
    auto now = SteadyClock::now();
    if (g_plain.load()) {
        // The monotonic base from the same instant as base_real, set on a whole unit: readings after the
        // switch then equal the system's, so a thread that read the system just before never sees one lower.
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        s.base_monotonic = ns / 100;
        now -= std::chrono::nanoseconds(ns % 100);
        s.base_wall = RealWallUnits();
    } else {
        int64_t elapsed = ElapsedVirtualUnits(s, now);
        s.base_wall += elapsed;
        s.base_monotonic += elapsed;
    }
    s.base_real = now;
}

}  // namespace

int64_t BlClock::WallNow() {
    if (g_plain.load(std::memory_order_acquire)) return RealWallUnits();
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto now = SteadyClock::now();
    return s.base_wall + ElapsedVirtualUnits(s, now) + WallOffset(s, now);
}

int64_t BlClock::MonotonicNow() {
    if (g_plain.load(std::memory_order_acquire)) return RealMonotonicUnits();
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.base_monotonic + ElapsedVirtualUnits(s, SteadyClock::now());
}

int64_t BlClock::LocalOffsetSeconds(int64_t wall_units) {
    {
        ClockState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.fake) return s.local_offset;
    }
    // Floor division, so instants before 1970 map to the right second.
    int64_t secs = wall_units / kUnitsPerSecond;
    if (wall_units % kUnitsPerSecond < 0) --secs;
    time_t t = static_cast<time_t>(secs);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

std::chrono::steady_clock::duration BlClock::RealDuration(int64_t ms) {
    if (ms <= 0) return SteadyClock::duration::zero();
    double scale = GetScale();
    double real_ns = static_cast<double>(ms) * 1e6 / scale;
    // Anything beyond a century is "for ever" for our purposes; keeps the arithmetic in range.
    constexpr double kMaxNs = 100.0 * 365 * 24 * 3600 * 1e9;
    if (real_ns > kMaxNs) real_ns = kMaxNs;
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(real_ns)));
}

std::chrono::steady_clock::time_point BlClock::Deadline(int64_t ms) {
    return SteadyClock::now() + RealDuration(ms);
}

void BlClock::Sleep(int64_t ms) {
    std::this_thread::sleep_until(Deadline(ms));
}

void BlClock::SetScale(double scale) {
    if (!(scale > 0.0)) return;
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Rebase(s);
    s.scale = scale;
    g_plain.store(IsPlain(s), std::memory_order_release);
}

double BlClock::GetScale() {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.scale;
}

void BlClock::InitFromEnvironment() {
    const char* text = std::getenv(kScaleVariable);
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        double scale = std::strtod(text, &end);
        if (end != text && *end == '\0' && scale > 0.0 && scale <= 1e6) SetScale(scale);
    }
    const char* offset_file = std::getenv(kWallOffsetVariable);
    if (offset_file != nullptr && *offset_file != '\0') SetWallOffsetFile(offset_file);
}

void BlClock::SetWallOffsetFile(const char* path) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Rebase(s);
    s.offset_file = path != nullptr ? path : "";
    s.wall_offset = 0;
    s.offset_read = SteadyClock::time_point{};
    g_plain.store(IsPlain(s), std::memory_order_release);
}

void BlClock::InstallFake(int64_t wall_units, int64_t local_offset_seconds) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Rebase(s);
    s.fake = true;
    s.base_wall = wall_units;
    s.local_offset = local_offset_seconds;
    g_plain.store(false, std::memory_order_release);
}

void BlClock::AdvanceFake(int64_t ms) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Rebase(s);
    s.base_wall += ms * kUnitsPerMs;
    s.base_monotonic += ms * kUnitsPerMs;
}

void BlClock::UseReal() {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.fake = false;
    s.scale = 1.0;
    s.local_offset = 0;
    s.offset_file.clear();
    s.wall_offset = 0;
    g_plain.store(true, std::memory_order_release);
    Rebase(s);
}

}  // namespace bl
