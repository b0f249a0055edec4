// Arbitrary bytes as a settings file, and as text for the number converters. Loading must succeed and give
// exactly the entries a plain reading of the line rules gives; writing the loaded entries back and loading
// the written file must give the same entries again. bl::FromString must agree with the C library's
// strtoll on every text, and bl::ToString must read back as the same number.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basic/bl_config.h"
#include "basic/bl_console.h"
#include "basic/bl_convert.h"
#include "basic/bl_log_manager.h"

namespace {

// The checks' own code gives libFuzzer no coverage: its branches follow the product's (a line the reader
// keeps, the oracle keeps too), so counting them would only slow every input. AddressSanitizer still
// watches it.
#define ORACLE __attribute__((no_sanitize("coverage")))

ORACLE void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// One temporary directory for the whole run, removed at exit.
struct Scratch {
    std::string dir;
    std::string file;
    Scratch() {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/bl_config_fuzz.XXXXXX";
        Check(mkdtemp(&pattern[0]) != nullptr);
        dir = pattern;
        file = dir + "/fuzz.conf";
    }
    ~Scratch() {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
};

// The checks' own text helpers, written out so that they stay within the unmeasured code (library
// templates would be instrumented for coverage, and memcmp reports every comparison to libFuzzer).
ORACLE bool IsTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

ORACLE std::string_view Trim(const char* begin, const char* end) {
    while (begin < end && IsTrimmed(*begin)) ++begin;
    while (end > begin && IsTrimmed(end[-1])) --end;
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

ORACLE bool Same(const char* a, size_t a_size, const char* b, size_t b_size) {
    if (a_size != b_size) return false;
    for (size_t i = 0; i < a_size; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

ORACLE bool Same(std::string_view a, std::string_view b) {
    return Same(a.data(), a.size(), b.data(), b.size());
}

// Byte order, as unsigned bytes.
ORACLE bool Before(std::string_view a, std::string_view b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a.data());
    const auto* y = reinterpret_cast<const unsigned char*>(b.data());
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        if (x[i] != y[i]) return x[i] < y[i];
    }
    return a.size() < b.size();
}

// An entry as the input holds it: views into the input's bytes.
struct Entry {
    std::string_view key;
    std::string_view value;
};

// Stable merge sort by key (bottom up, through `scratch`).
ORACLE void SortByKey(std::vector<Entry>& entries, std::vector<Entry>& scratch) {
    const size_t n = entries.size();
    scratch.resize(n);
    Entry* from = entries.data();
    Entry* to = scratch.data();
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t low = 0; low < n; low += 2 * width) {
            const size_t middle = low + width < n ? low + width : n;
            const size_t high = low + 2 * width < n ? low + 2 * width : n;
            size_t i = low, j = middle, k = low;
            while (i < middle && j < high) to[k++] = Before(from[j].key, from[i].key) ? from[j++] : from[i++];
            while (i < middle) to[k++] = from[i++];
            while (j < high) to[k++] = from[j++];
        }
        Entry* swap = from;
        from = to;
        to = swap;
    }
    if (from != entries.data()) {
        for (size_t i = 0; i < n; ++i) entries[i] = from[i];
    }
}

// The line rules read plainly: lines end at a line feed (the last may lack one); a line of more than 511
// bytes is skipped; a zero byte ends a line's text; split at the first "=", both sides trimmed; the first
// occurrence of a key wins. `entries` receives them in byte order of their keys, `skipped` the keys of the
// over-long lines: worth asking for, and present only when a line that fits has them too.
ORACLE void ExpectedEntries(std::string_view bytes, std::vector<Entry>& entries, std::vector<Entry>& scratch,
                            std::vector<std::string_view>& skipped) {
    entries.clear();
    skipped.clear();
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    while (at < end) {
        const char* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        const char* line_end = feed != nullptr ? feed : end;
        const size_t line_size = static_cast<size_t>(line_end - at);
        const char* zero = static_cast<const char*>(std::memchr(at, '\0', line_size));
        const char* text_end = zero != nullptr ? zero : line_end;
        const char* equals =
            static_cast<const char*>(std::memchr(at, '=', static_cast<size_t>(text_end - at)));
        if (equals != nullptr) {
            const std::string_view key = Trim(at, equals);
            if (line_size <= 511) {
                entries.push_back({key, Trim(equals + 1, text_end)});
            } else {
                skipped.push_back(key);
            }
        }
        if (feed == nullptr) break;
        at = feed + 1;
    }
    // In key order, keeping the first of equal keys (the sort is stable).
    SortByKey(entries, scratch);
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (kept == 0 || !Same(entries[kept - 1].key, entries[i].key)) entries[kept++] = entries[i];
    }
    entries.resize(kept);
}

ORACLE bool HasKey(const std::vector<Entry>& entries, std::string_view key) {
    size_t low = 0, high = entries.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (Before(entries[middle].key, key)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < entries.size() && Same(entries[low].key, key);
}

ORACLE bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What the converters make of a text, each checked against the C library's reading of it.
struct Converted {
    int as_int;
    std::string token;
};

ORACLE Converted CheckConverters(const std::string& text) {
    // strtoll stops at a zero byte; so does a reading of digits.
    errno = 0;
    long long reference = std::strtoll(text.c_str(), nullptr, 10);
    long long as_long_long = bl::FromString<long long>(text);
    Check(as_long_long == reference);
    int as_int = bl::FromString<int>(text);
    Check(as_int == (reference > INT_MAX ? INT_MAX : reference < INT_MIN ? INT_MIN : reference));
    Check(bl::FromString<bool>(text) == (reference != 0));
    Check(bl::FromString<long long>(bl::ToString<long long>(as_long_long)) == as_long_long);
    Check(bl::FromString<int>(bl::ToString<int>(as_int)) == as_int);

    std::string token = bl::FromString<std::string>(text);
    const char* begin = text.data();
    const char* const end = begin + text.size();
    while (begin < end && IsCSpace(*begin)) ++begin;
    const char* token_end = begin;
    while (token_end < end && !IsCSpace(*token_end)) ++token_end;
    Check(Same(token.data(), token.size(), begin, static_cast<size_t>(token_end - begin)));
    int target = 9;
    Check(bl::FromString<int>(text, target) && target == as_int);
    return {as_int, std::move(token)};
}

// Every expected entry is present with its value, and every other key asked for is absent with the output
// untouched. With `typed`, each value goes through the converters' check too, and the typed getters are
// checked on the first entry and the first absent key: each is the text getter followed by a converter.
ORACLE void CheckLoaded(bl::BlConfigFile& file, const std::vector<Entry>& expected,
                        const std::vector<std::string_view>& probes, bool typed) {
    static const char kUntouched[] = "untouched";
    static std::string key;  // keeping their room from one input to the next
    static std::string value;
    for (const Entry& entry : expected) {
        key.assign(entry.key.data(), entry.key.size());
        value.assign(kUntouched, sizeof kUntouched - 1);
        Check(file.GetValue(key, value));
        Check(Same(value, entry.value));
        if (!typed) continue;
        const Converted converted = CheckConverters(value);
        if (&entry != &expected.front()) continue;
        int number = 7;
        Check(file.GetValue<int>(key, &number) && number == converted.as_int);
        std::string token;
        Check(file.GetValue<std::string>(key, &token) && Same(token, converted.token));
    }
    bool first_absent = true;
    for (std::string_view probe : probes) {
        if (HasKey(expected, probe)) continue;  // asked for above
        key.assign(probe.data(), probe.size());
        value.assign(kUntouched, sizeof kUntouched - 1);
        Check(!file.GetValue(key, value));
        Check(Same(value, std::string_view(kUntouched, sizeof kUntouched - 1)));
        if (!typed || !first_absent) continue;
        first_absent = false;
        long long number = 7;
        Check(!file.GetValue<long long>(key, &number) && number == 7);
    }
}

// What every input shares, made at the first one: the scratch file on tmpfs, the log threshold raised
// (the over-long lines' log lines are no part of the entries: they are not even formatted), and the
// oracle's buffers, which keep their room from one input to the next. The settings object is the input's
// own: one kept across inputs would hold their entries past the input's end, which libFuzzer takes for a
// possible leak and runs the input again to look for one.
struct Setup {
    Scratch scratch;
    std::string bytes;
    std::vector<Entry> expected;
    std::vector<Entry> sort_scratch;
    std::vector<std::string_view> probes;
    Setup() { bl::BlLogManager::Instance().SetLogLevel(BL_LOG_ERROR + 1); }
};

}  // namespace

// The harness is the checks' code too (and what the compiler folds into it stays uncounted).
extern "C" ORACLE int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    std::string& bytes = setup.bytes;
    bytes.assign(reinterpret_cast<const char*>(data), size);
    CheckConverters(bytes);

    // The input is the settings file: written once, in one call (no stdio buffer to allocate and fill).
    const int out = open(setup.scratch.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(out >= 0);
    Check(write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    Check(close(out) == 0);

    bl::BlConsole::Capture quiet;  // nothing reaches the console, should a log line get through
    ExpectedEntries(bytes, setup.expected, setup.sort_scratch, setup.probes);
    bl::BlConfigFile file;
    Check(file.Init(setup.scratch.file.c_str()));
    CheckLoaded(file, setup.expected, setup.probes, true);

    // Written back by the product's writer and read again, the file holds the same entries (the typed
    // getters were shown above to convert what the text getter gives). The scratch directory is on tmpfs
    // where there is one, so the writer's fsync costs nothing there.
    Check(file.Sync(0));
    Check(file.Sync(1));
    CheckLoaded(file, setup.expected, setup.probes, false);
    return 0;
}
