#include "basic/bl_config.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "basic/bl_file.h"
#include "basic/bl_log.h"

namespace bl {
namespace {

constexpr size_t kMaxLineBytes = 511;  // before the line feed; a carriage return counts
constexpr const char* kTrimSet = " \t\n\r";
// What one load reads at most: far beyond any real settings file, and an end for an endless source (a
// path naming a device or a pipe that never runs dry).
constexpr size_t kMaxLoadBytes = size_t{1} << 20;
// What a load reads at a time: a typical settings file in one read, from a buffer on the stack.
constexpr size_t kReadBlockBytes = 8192;

// The bytes of kTrimSet, looked up by value: one look-up per byte.
constexpr struct TrimTable {
    bool trimmed[256] = {};
    constexpr TrimTable() {
        for (const char* at = kTrimSet; *at != '\0'; ++at) trimmed[static_cast<unsigned char>(*at)] = true;
    }
} kTrimTable;

bool IsTrimmed(char c) {
    return kTrimTable.trimmed[static_cast<unsigned char>(c)];
}

// The bytes between the first and the last byte outside the trim set (empty when there are none). Most
// keys and values have none to trim: a byte at each end is looked at.
std::string_view TrimmedView(const char* text, size_t size) {
    const char* begin = text;
    const char* end = text + size;
    while (begin < end && IsTrimmed(*begin)) ++begin;
    while (end > begin && IsTrimmed(end[-1])) --end;
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Byte order of two keys (as std::string_view::compare). Keys mostly differ early: the first eight bytes,
// where both keys have them, are compared as one number (or else the first byte) before a call compares
// the rest.
int CompareKeys(std::string_view a, std::string_view b) {
    if (a.size() >= 8 && b.size() >= 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a.data(), 8);
        std::memcpy(&y, b.data(), 8);
        x = be64toh(x);  // the first byte the most significant
        y = be64toh(y);
        if (x != y) return x < y ? -1 : 1;
    } else if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
    }
    return a.compare(b);
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The target of a symbolic link, so that a rename replaces the file and the link itself stays.
std::string ResolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out = real;
    std::free(real);
    return out;
}

// This process's id, asked of the kernel once per process: a child made by fork() asks again.
pid_t ProcessId() {
    static std::atomic<pid_t> cached{0};
    static const bool forget_in_child = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { cached.store(0, std::memory_order_relaxed); }) == 0;
    }();
    pid_t pid = cached.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        if (forget_in_child) cached.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

constexpr int kTempNameAttempts = 16;

// "<target>.tmp.<pid>.<n>", n counting the writes of this process.
std::string TempName(const std::string& target) {
    static std::atomic<unsigned> sequence{0};
    char suffix[48];
    const int length = std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%u", static_cast<long>(ProcessId()),
                                     sequence.fetch_add(1, std::memory_order_relaxed));
    std::string name;
    name.reserve(target.size() + static_cast<size_t>(length));
    name.append(target).append(suffix, static_cast<size_t>(length));
    return name;
}

}  // namespace

BlConfigFile::BlConfigFile() = default;
BlConfigFile::~BlConfigFile() = default;

std::string BlConfigFile::GetDefaultPath() {
    return std::string("./conf/") + "config.xml";
}

bool BlConfigFile::Init(const char* path) {
    {
        BlAutoLock guard(&lock_);
        path_ = path != nullptr ? path : GetDefaultPath();
    }
    return Load();
}

bool BlConfigFile::Load() {
    std::vector<unsigned> long_lines;
    std::string path;  // for the warnings, given after the lock is left
    bool stopped_early = false;
    {
        BlAutoLock guard(&lock_);
        entries_.clear();
        text_.clear();
        unused_ = 0;
        if (path_.empty()) return false;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {  // a directory opens but reads nothing
            ::close(fd);
            return false;
        }

        // Entries are taken in reading order. A run in increasing key order (a file this class wrote) is
        // kept as it comes; other entries gather behind it and are sorted and merged in batches, the first
        // of equal keys kept, so that a large file costs n log n and the table holds little more than
        // twice its distinct keys while it is read.
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            // Room for every key and value at once, and for the entries of lines of a usual length.
            const size_t size = std::min(static_cast<size_t>(st.st_size), kMaxLoadBytes);
            text_.reserve(size);
            entries_.reserve(size / 16 + 1);
        }
        size_t in_order = 0;  // entries_[0, in_order) are sorted, each key once
        auto merge_gathered = [&] {
            auto by_key = [this](const Entry& a, const Entry& b) { return CompareKeys(Key(a), Key(b)) < 0; };
            const auto middle = entries_.begin() + static_cast<std::ptrdiff_t>(in_order);
            std::stable_sort(middle, entries_.end(), by_key);
            std::inplace_merge(entries_.begin(), middle, entries_.end(), by_key);  // earlier ones first
            size_t kept = 0;
            for (const Entry& entry : entries_) {
                if (kept > 0 && Key(entries_[kept - 1]) == Key(entry)) {
                    unused_ += entry.key_size + entry.value_size;
                } else {
                    entries_[kept++] = entry;
                }
            }
            entries_.resize(kept);
            in_order = kept;
        };
        auto add_entry = [&](std::string_view key, std::string_view value) {
            const int order = entries_.empty() ? 1 : CompareKeys(key, Key(entries_.back()));
            if (order == 0 && in_order == entries_.size()) return;  // a repeat: the first one stays
            entries_.push_back(Entry{Keep(key), key.size(), Keep(value), value.size()});
            if (order > 0 && in_order + 1 == entries_.size()) {
                ++in_order;
            } else if (entries_.size() - in_order > std::max<size_t>(in_order, 256)) {
                merge_gathered();
            }
        };

        // The file is read in blocks; a line that spans two blocks is gathered in `line` (never more than
        // the limit: a longer line keeps only its number). Lines that lie whole within a block are taken
        // where they lie.
        std::string line;
        bool too_long = false;
        unsigned line_number = 0;
        auto finish_line = [&](const char* text, size_t size) {
            ++line_number;
            if (too_long) {
                long_lines.push_back(line_number);
            } else {
                // Texts are zero-terminated: a zero byte ends the line's text.
                if (const void* zero = std::memchr(text, '\0', size))
                    size = static_cast<size_t>(static_cast<const char*>(zero) - text);
                if (const void* equals = std::memchr(text, '=', size)) {
                    const size_t at = static_cast<size_t>(static_cast<const char*>(equals) - text);
                    add_entry(TrimmedView(text, at), TrimmedView(text + at + 1, size - at - 1));
                }
            }
            line.clear();
            too_long = false;
        };
        // Adds bytes of the current line, keeping them only while the line is within the limit.
        auto add_to_line = [&](const char* bytes, size_t size) {
            if (too_long || size == 0) return;
            if (line.size() + size > kMaxLineBytes) {
                too_long = true;  // skipped up to its line feed, without keeping its bytes
                line.clear();
            } else {
                line.append(bytes, size);
            }
        };

        char block[kReadBlockBytes];
        size_t read_bytes = 0;
        bool at_end = false;
        while (!at_end) {
            const ssize_t got = ::read(fd, block, sizeof block);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // the end, or a failed read: what was read stays loaded
            size_t size = static_cast<size_t>(got);
            // A regular file gives less than asked only at its end (a pipe or a device may give less at any
            // time): no further read to find the end once its whole size is in. Files that report no size
            // (those of /proc) are read until a read gives nothing.
            at_end = S_ISREG(st.st_mode) && st.st_size > 0 && size < sizeof block &&
                     read_bytes + size >= static_cast<unsigned long long>(st.st_size);
            const bool past_bound = size > kMaxLoadBytes - read_bytes;
            if (past_bound) size = kMaxLoadBytes - read_bytes;
            read_bytes += size;

            const char* at = block;
            const char* const end = at + size;
            while (at < end) {
                const char* feed =
                    static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
                if (feed == nullptr) {
                    add_to_line(at, static_cast<size_t>(end - at));
                    break;
                }
                const size_t length = static_cast<size_t>(feed - at);
                if (line.empty() && !too_long) {
                    too_long = length > kMaxLineBytes;
                    finish_line(at, length);
                } else {
                    add_to_line(at, length);
                    finish_line(line.data(), line.size());
                }
                at = feed + 1;
            }
            if (past_bound) {
                stopped_early = true;
                line.clear();  // a line cut by the bound is not loaded
                too_long = false;
                break;
            }
        }
        if (!line.empty() || too_long) finish_line(line.data(), line.size());
        ::close(fd);
        if (in_order != entries_.size()) merge_gathered();
        DropUnusedText();
        if (!long_lines.empty() || stopped_early) path = path_;
    }
    for (unsigned number : long_lines) {
        BL_SYS_LOG("Config file %s: line %u is longer than %u bytes, skipped", path.c_str(), number,
                   static_cast<unsigned>(kMaxLineBytes));
    }
    if (stopped_early) {
        BL_SYS_LOG("Config file %s: reading stopped after %u bytes, the rest is ignored", path.c_str(),
                   static_cast<unsigned>(kMaxLoadBytes));
    }
    return true;
}

BlConfigFile::Entries::iterator BlConfigFile::Find(std::string_view key) {
    return std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [this](const Entry& entry, std::string_view k) { return CompareKeys(Key(entry), k) < 0; });
}

size_t BlConfigFile::Keep(std::string_view bytes) {
    const size_t at = text_.size();
    text_.append(bytes.data(), bytes.size());
    return at;
}

void BlConfigFile::DropUnusedText() {
    if (unused_ <= 4096 || unused_ <= text_.size() / 2) return;
    std::string kept;
    kept.reserve(text_.size() - unused_);
    for (Entry& entry : entries_) {
        const size_t key_at = kept.size();
        kept.append(text_, entry.key_at, entry.key_size);
        entry.key_at = key_at;
        const size_t value_at = kept.size();
        kept.append(text_, entry.value_at, entry.value_size);
        entry.value_at = value_at;
    }
    text_.swap(kept);
    unused_ = 0;
}

bool BlConfigFile::GetValue(const std::string& key, std::string& value) {
    BlAutoLock guard(&lock_);
    auto found = Find(key);
    if (found == entries_.end() || Key(*found) != key) return false;
    const std::string_view trimmed = TrimmedView(text_.data() + found->value_at, found->value_size);
    value.assign(trimmed.data(), trimmed.size());
    return true;
}

bool BlConfigFile::SetValue(const std::string& key, const std::string& value) {
    if (HasLineBreak(key) || HasLineBreak(value) || key.find('=') != std::string::npos) return false;
    BlAutoLock guard(&lock_);
    auto at = Find(key);
    if (at != entries_.end() && Key(*at) == key) {
        if (value.size() <= at->value_size) {  // in the old value's place
            value.copy(&text_[at->value_at], value.size());
            unused_ += at->value_size - value.size();
        } else {
            unused_ += at->value_size;
            at->value_at = Keep(value);
        }
        at->value_size = value.size();
    } else {
        const Entry entry{Keep(key), key.size(), Keep(value), value.size()};
        entries_.insert(at, entry);
    }
    DropUnusedText();
    return true;
}

bool BlConfigFile::Sync(int direction) {
    return direction == 1 ? Load() : WriteToConfig();
}

bool BlConfigFile::WriteToConfig() {
    BlAutoLock guard(&lock_);
    if (path_.empty()) {
        BL_SYS_LOG("Open Config file failed: %s", path_.c_str());
        return false;
    }
    // The file a rename has to replace. Only a symbolic link as the last name needs resolving (the rename
    // would replace the link itself); for any other path the one lstat also gives the old file's state.
    std::string target = path_;
    struct stat old {};
    bool exists = ::lstat(target.c_str(), &old) == 0;
    if (exists && S_ISLNK(old.st_mode)) {
        target = ResolvedPath(path_);
        exists = ::stat(target.c_str(), &old) == 0;
    }

    // The whole text first, written with one call.
    size_t text_size = 0;
    for (const Entry& entry : entries_) text_size += entry.key_size + entry.value_size + 4;
    std::string text;
    text.reserve(text_size);
    for (const Entry& entry : entries_) {
        // A line that was read fits the limit as "key=value"; the spaces of the usual form could push it
        // past the limit, and the entry would be lost at the next reading.
        const bool spaced = entry.key_size + entry.value_size + 3 <= kMaxLineBytes;
        text.append(text_, entry.key_at, entry.key_size)
            .append(spaced ? " = " : "=")
            .append(text_, entry.value_at, entry.value_size)
            .push_back('\n');
    }

    // The temporary file: "<target>.tmp.<pid>.<n>", created only where no file is (O_EXCL), so that no
    // writer ever writes into another's. A name already taken (left behind by a process that died
    // with the same number) moves on to the next number, a bounded number of times.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        temp = TempName(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        BL_SYS_LOG("Open Config file failed: %s", path_.c_str());
        return false;
    }
    if (exists) {
        // The new file takes the place of the old one with the same owner and permissions. It was made
        // with this process's owner (the directory's group in a set-group-ID directory) and 0666 less
        // the umask: what it already has needs no call.
        struct stat made {};
        const bool known = ::fstat(fd, &made) == 0;
        if (!known || made.st_uid != old.st_uid || made.st_gid != old.st_gid) {
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
                // Only root may give a file away; the permissions below still hold.
            }
        }
        // A change of owner leaves a file without set-user/group-ID bits (which the new file never has)
        // as it was: the mode read above is still its mode.
        if (!known || (made.st_mode & 07777) != (old.st_mode & 07777)) ::fchmod(fd, old.st_mode & 07777);
    }
    bool written = BlFileWriteAll(fd, text) && ::fsync(fd) == 0;
    written = (::close(fd) == 0) && written;
    if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        BL_SYS_LOG("Write Config file failed: %s", path_.c_str());
        return false;
    }
    return true;
}

bool BlConfigFile::UnInit(int) {
    return true;
}

std::string BlConfigFile::TrimLeft(const std::string& text) {
    size_t begin = text.find_first_not_of(kTrimSet);
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

std::string BlConfigFile::TrimRight(const std::string& text) {
    size_t end = text.find_last_not_of(kTrimSet);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string BlConfigFile::Trim(const std::string& text) {
    return std::string(TrimmedView(text.data(), text.size()));
}

BlConfigService::BlConfigService() : file_(new BlConfigFile()) {}

BlConfigService::~BlConfigService() {
    delete file_;
}

bool BlConfigService::Init(const char* path) {
    return file_ != nullptr && file_->Init(path);
}

bool BlConfigService::UnInit(int ignored) {
    return file_ != nullptr && file_->UnInit(ignored);
}

bool BlConfigService::GetValue(const std::string& key, std::string& value) {
    return file_ != nullptr && file_->GetValue(key, value);
}

bool BlConfigService::SetValue(const std::string& key, const std::string& value) {
    return file_ != nullptr && file_->SetValue(key, value);
}

bool BlConfigService::Sync(int direction) {
    return file_ != nullptr && file_->Sync(direction);
}

}  // namespace bl
