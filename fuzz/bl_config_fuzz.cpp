// Arbitrary bytes as a settings file, and as text for the number converters. Loading must succeed and give
// exactly the entries a plain reading of the line rules gives; writing the loaded entries back and loading
// the written file must give the same entries again. bl::FromString must agree with the C library's
// strtoll on every text, and bl::ToString must read back as the same number.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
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

ORACLE std::string_view Trim(std::string_view text) {
    const char* set = " \t\n\r";
    size_t begin = text.find_first_not_of(set);
    if (begin == std::string_view::npos) return std::string_view();
    return text.substr(begin, text.find_last_not_of(set) - begin + 1);
}

// An entry as the input holds it: views into the input's bytes.
struct Entry {
    std::string_view key;
    std::string_view value;
};

// The line rules read plainly: lines end at a line feed (the last may lack one); a line of more than 511
// bytes is skipped; a zero byte ends a line's text; split at the first "=", both sides trimmed; the first
// occurrence of a key wins. The entries come back in byte order of their keys. `skipped` receives the keys
// of the over-long lines: worth asking for, and present only when a line that fits has them too.
ORACLE std::vector<Entry> ExpectedEntries(std::string_view bytes, std::vector<std::string_view>* skipped) {
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '=')));
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(at, end - at);
        at = end + 1;
        std::string_view text = line.substr(0, line.find('\0'));
        size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = Trim(text.substr(0, equals));
        if (line.size() <= 511) {
            entries.push_back({key, Trim(text.substr(equals + 1))});
        } else {
            skipped->push_back(key);
        }
    }
    // In key order, keeping the first of equal keys (the sort is stable, and unique keeps the first).
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const Entry& a, const Entry& b) { return a.key == b.key; }),
                  entries.end());
    return entries;
}

ORACLE bool HasKey(const std::vector<Entry>& entries, std::string_view key) {
    auto found = std::lower_bound(entries.begin(), entries.end(), key,
                                  [](const Entry& entry, std::string_view k) { return entry.key < k; });
    return found != entries.end() && found->key == key;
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
    size_t begin = 0;
    while (begin < text.size() && IsCSpace(text[begin])) ++begin;
    size_t end = begin;
    while (end < text.size() && !IsCSpace(text[end])) ++end;
    Check(token == text.substr(begin, end - begin));
    int target = 9;
    Check(bl::FromString<int>(text, target) && target == as_int);
    return {as_int, token};
}

// Every expected entry is present with its value, and every other key asked for is absent with the output
// untouched. With `typed`, each value goes through the converters' check too, and the typed getters are
// checked on the first entry and the first absent key: each is the text getter followed by a converter.
ORACLE void CheckLoaded(bl::BlConfigFile& file, const std::vector<Entry>& expected,
                        const std::vector<std::string_view>& probes, bool typed) {
    std::string key;
    std::string value;
    for (const Entry& entry : expected) {
        key = entry.key;
        value = "untouched";
        Check(file.GetValue(key, value));
        Check(value == entry.value);
        if (!typed) continue;
        const Converted converted = CheckConverters(value);
        if (&entry != &expected.front()) continue;
        int number = 7;
        Check(file.GetValue<int>(key, &number) && number == converted.as_int);
        std::string token;
        Check(file.GetValue<std::string>(key, &token) && token == converted.token);
    }
    bool first_absent = true;
    for (std::string_view probe : probes) {
        if (HasKey(expected, probe)) continue;  // asked for above
        key = probe;
        value = "untouched";
        Check(!file.GetValue(key, value));
        Check(value == "untouched");
        if (!typed || !first_absent) continue;
        first_absent = false;
        long long number = 7;
        Check(!file.GetValue<long long>(key, &number) && number == 7);
    }
}

// What every input shares, made at the first one: the scratch file on tmpfs and the log threshold raised
// (the over-long lines' log lines are no part of the entries: they are not even formatted). The settings
// object is the input's own: one kept across inputs would hold their entries past the input's end, which
// libFuzzer takes for a possible leak and runs the input again to look for one.
struct Setup {
    Scratch scratch;
    Setup() { bl::BlLogManager::Instance().SetLogLevel(BL_LOG_ERROR + 1); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    CheckConverters(bytes);

    // The input is the settings file: written once, in one call (no stdio buffer to allocate and fill).
    const int out = open(setup.scratch.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(out >= 0);
    Check(write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    Check(close(out) == 0);

    bl::BlConsole::Capture quiet;  // nothing reaches the console, should a log line get through
    std::vector<std::string_view> probes;
    const std::vector<Entry> expected = ExpectedEntries(bytes, &probes);
    bl::BlConfigFile file;
    Check(file.Init(setup.scratch.file.c_str()));
    CheckLoaded(file, expected, probes, true);

    // Written back by the product's writer and read again, the file holds the same entries (the typed
    // getters were shown above to convert what the text getter gives). The scratch directory is on tmpfs
    // where there is one, so the writer's fsync costs nothing there.
    Check(file.Sync(0));
    Check(file.Sync(1));
    CheckLoaded(file, expected, probes, false);
    return 0;
}
