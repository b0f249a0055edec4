#include "basic/bl_clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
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

// A few 64-bit words that one writer at a time publishes and any thread, a signal handler included, reads
// without a lock: two slots, each under a sequence count (odd while being written). A writer fills the slot
// readers are not directed to, then points them at it, so a reader that interrupts a writer on its own thread
// still finds a whole slot. A reader that keeps meeting writes gives up after a few tries.
template <size_t N>
class PublishedWords {
  public:
    static_assert(std::atomic<int64_t>::is_always_lock_free, "a signal handler reads these words");

    // Callers serialize their calls.
    void Store(const int64_t (&words)[N]) {
        const unsigned next = 1 - current_.load(std::memory_order_relaxed);
        Slot& slot = slots_[next];
        const int64_t sequence = slot.sequence.load(std::memory_order_relaxed);
        slot.sequence.store(sequence + 1, std::memory_order_relaxed);
        // Release on each word: a reader that sees a new word also sees the odd count stored before it.
        for (size_t i = 0; i < N; ++i) slot.words[i].store(words[i], std::memory_order_release);
        slot.sequence.store(sequence + 2, std::memory_order_release);
        current_.store(next, std::memory_order_release);
    }

    // False when nothing was stored yet or no consistent copy could be taken.
    bool Load(int64_t (&words)[N]) const {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const Slot& slot = slots_[current_.load(std::memory_order_acquire)];
            const int64_t before = slot.sequence.load(std::memory_order_acquire);
            if (before == 0 || before % 2 != 0) continue;
            // Acquire on each word, so the count is read again after them.
            for (size_t i = 0; i < N; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) == before) return true;
        }
        return false;
    }

  private:
    struct Slot {
        std::atomic<int64_t> sequence{0};
        std::atomic<int64_t> words[N] = {};
    };
    Slot slots_[2];
    std::atomic<unsigned> current_{0};
};

// The clock's state as a signal handler reads it: { plain, base_wall, base_real (steady ns), scale (bits),
// wall_offset }. Published under the state's lock whenever one of them changes.
enum { kPubPlain, kPubBaseWall, kPubBaseReal, kPubScale, kPubWallOffset, kPubCount };
PublishedWords<kPubCount> g_published_clock;

// The local-time rule a signal handler applies: the zone's offset (seconds) before and from the first change
// found after the instant the rule was taken for, with that change's instant (seconds since 1970; the
// largest value when none was found) and the span the rule was checked for.
enum { kRuleFrom, kRuleUntil, kRuleChange, kRuleBefore, kRuleAfter, kRuleCount };
PublishedWords<kRuleCount> g_local_rule;
std::mutex g_local_rule_writer;
// A rule is taken again when a local time is read and the wall clock has moved this far from the instant it
// was taken for (or back before it), and for the span it looks ahead for a change (in days).
constexpr int64_t kRuleRefreshSeconds = 60;
constexpr int64_t kRuleLookAheadDays = 31;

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

int64_t SteadyNs(SteadyClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Publishes the state for signal handlers. Lock held.
void Publish(const ClockState& s) {
    int64_t scale_bits = 0;
    static_assert(sizeof scale_bits == sizeof s.scale, "a double in a word");
    std::memcpy(&scale_bits, &s.scale, sizeof scale_bits);
    const int64_t words[kPubCount] = {IsPlain(s) ? 1 : 0, s.base_wall, SteadyNs(s.base_real), scale_bits,
                                      s.wall_offset};
    g_published_clock.Store(words);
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
        const int64_t offset = ReadOffsetUnits(s.offset_file);
        s.offset_read = now;
        if (offset != s.wall_offset) {
            s.wall_offset = offset;
            Publish(s);
        }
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

// Wall units as the published state gives them (the wall-offset file as last read); the system's clock while
// the clock is plain or nothing was published.
int64_t PublishedWallUnits() {
    int64_t words[kPubCount];
    if (!g_published_clock.Load(words) || words[kPubPlain] != 0) return RealWallUnits();
    double scale = 1.0;
    std::memcpy(&scale, &words[kPubScale], sizeof scale);
    const int64_t ns = SteadyNs(SteadyClock::now()) - words[kPubBaseReal];
    return words[kPubBaseWall] + static_cast<int64_t>(static_cast<double>(ns) / 100.0 * scale) +
           words[kPubWallOffset];
}

// Whole seconds of a wall reading, rounded down (instants before 1970 map to the right second).
int64_t FloorSeconds(int64_t wall_units) {
    int64_t secs = wall_units / kUnitsPerSecond;
    if (wall_units % kUnitsPerSecond < 0) --secs;
    return secs;
}

// The zone's offset at an instant (whole seconds since 1970); the fake clock's own offset while one is
// installed.
int64_t OffsetAtSeconds(int64_t secs) {
    {
        ClockState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.fake) return s.local_offset;
    }
    time_t t = static_cast<time_t>(secs);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

int64_t RuleOffset(const int64_t (&rule)[kRuleCount], int64_t secs) {
    return secs >= rule[kRuleChange] ? rule[kRuleAfter] : rule[kRuleBefore];
}

// Takes the local-time rule for the instant `from`: its offset, and the first change of the zone within the
// look-ahead span, probed day by day and then found to the second. Writer lock held.
void TakeLocalRule(int64_t from) {
    constexpr int64_t kDay = 86400;
    const int64_t before = OffsetAtSeconds(from);
    int64_t change = std::numeric_limits<int64_t>::max();
    int64_t after = before;
    for (int64_t day = 1; day <= kRuleLookAheadDays; ++day) {
        const int64_t probe = from + day * kDay;
        if (OffsetAtSeconds(probe) == before) continue;
        int64_t low = probe - kDay;  // still the old offset
        int64_t high = probe;        // already another
        while (high - low > 1) {
            const int64_t middle = low + (high - low) / 2;
            (OffsetAtSeconds(middle) == before ? low : high) = middle;
        }
        change = high;
        after = OffsetAtSeconds(high);
        break;
    }
    const int64_t rule[kRuleCount] = {from, from + kRuleLookAheadDays * kDay, change, before, after};
    g_local_rule.Store(rule);
}

// Keeps the local-time rule current as local times are read: it is taken anew when there is none, when the
// zone gave `offset` at `secs` within the rule's span while the rule says otherwise (the zone was changed),
// and when the wall clock has moved a minute past the instant it was taken for, or back before it.
void KeepLocalRule(int64_t secs, int64_t offset) {
    const int64_t now = FloorSeconds(PublishedWallUnits());
    int64_t rule[kRuleCount];
    if (g_local_rule.Load(rule)) {
        const bool zone_agrees =
            secs < rule[kRuleFrom] || secs > rule[kRuleUntil] || RuleOffset(rule, secs) == offset;
        const bool recent = now >= rule[kRuleFrom] && now - rule[kRuleFrom] < kRuleRefreshSeconds;
        if (zone_agrees && recent) return;
    }
    std::unique_lock<std::mutex> writer(g_local_rule_writer, std::try_to_lock);
    if (!writer.owns_lock()) return;  // another reader is taking it right now
    TakeLocalRule(now);
}

}  // namespace

int64_t BlClock::LocalNowForSignal() {
    const int64_t wall = PublishedWallUnits();
    int64_t rule[kRuleCount];
    if (!g_local_rule.Load(rule)) return wall;
    int64_t local = 0;
    if (__builtin_add_overflow(wall, RuleOffset(rule, FloorSeconds(wall)) * kUnitsPerSecond, &local)) return wall;
    return local;
}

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
    const int64_t secs = FloorSeconds(wall_units);
    const int64_t offset = OffsetAtSeconds(secs);
    KeepLocalRule(secs, offset);
    return offset;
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
    Publish(s);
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
    Publish(s);
}

void BlClock::InstallFake(int64_t wall_units, int64_t local_offset_seconds) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Rebase(s);
    s.fake = true;
    s.base_wall = wall_units;
    s.local_offset = local_offset_seconds;
    g_plain.store(false, std::memory_order_release);
    Publish(s);
}

void BlClock::AdvanceFake(int64_t ms) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Rebase(s);
    s.base_wall += ms * kUnitsPerMs;
    s.base_monotonic += ms * kUnitsPerMs;
    Publish(s);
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
    Publish(s);
}

}  // namespace bl
