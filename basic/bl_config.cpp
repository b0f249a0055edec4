#include "basic/bl_config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The file a rename has to replace: the target of a symbolic link, so that the link itself stays.
std::string ResolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out = real;
    std::free(real);
    return out;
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
    std::string path;
    bool stopped_early = false;
    {
        BlAutoLock guard(&lock_);
        entries_.clear();
        path = path_;
        if (path_.empty()) return false;
        std::FILE* file = std::fopen(path_.c_str(), "rbe");
        if (file == nullptr) return false;
        struct stat st {};
        if (::fstat(::fileno(file), &st) != 0 ||
            S_ISDIR(st.st_mode)) {  // a directory opens but reads nothing
            std::fclose(file);
            return false;
        }

        std::string line;
        bool too_long = false;
        unsigned line_number = 0;
        auto finish_line = [&]() {
            ++line_number;
            if (too_long) {
                long_lines.push_back(line_number);
            } else {
                // Texts are zero-terminated: a zero byte ends the line's text.
                size_t zero = line.find('\0');
                if (zero != std::string::npos) line.erase(zero);
                size_t equals = line.find('=');
                if (equals != std::string::npos) {
                    entries_.emplace(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
                }
            }
            line.clear();
            too_long = false;
        };
        int c;
        size_t read_bytes = 0;
        while ((c = std::getc(file)) != EOF) {
            if (read_bytes++ == kMaxLoadBytes) {
                stopped_early = true;
                line.clear();  // a line cut by the bound is not loaded
                too_long = false;
                break;
            }
            if (c == '\n') {
                finish_line();
            } else if (!too_long) {
                if (line.size() == kMaxLineBytes) {
                    too_long = true;  // skipped up to its line feed, without keeping its bytes
                } else {
                    line.push_back(static_cast<char>(c));
                }
            }
        }
        if (!line.empty() || too_long) finish_line();
        std::fclose(file);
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

bool BlConfigFile::GetValue(const std::string& key, std::string& value) {
    BlAutoLock guard(&lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    value = Trim(found->second);
    return true;
}

bool BlConfigFile::SetValue(const std::string& key, const std::string& value) {
    if (HasLineBreak(key) || HasLineBreak(value) || key.find('=') != std::string::npos) return false;
    BlAutoLock guard(&lock_);
    entries_[key] = value;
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
    std::string target = ResolvedPath(path_);
    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;

    static std::atomic<unsigned> sequence{0};
    std::string temp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        BL_SYS_LOG("Open Config file failed: %s", path_.c_str());
        return false;
    }
    if (exists) {
        // The new file takes the place of the old one with the same owner and permissions.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only root may give a file away; the permissions below still hold.
        }
        ::fchmod(fd, old.st_mode & 07777);
    }
    std::string text;
    for (const auto& entry : entries_) {
        // A line that was read fits the limit as "key=value"; the spaces of the usual form could push it
        // past the limit, and the entry would be lost at the next reading.
        const bool spaced = entry.first.size() + entry.second.size() + 3 <= kMaxLineBytes;
        text += entry.first + (spaced ? " = " : "=") + entry.second + "\n";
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
    return TrimLeft(TrimRight(text));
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
