#include "basic/bl_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_file.h"
#include "basic/bl_time.h"

namespace bl {
namespace {

// The date part of the local date-time text ("2025-1-9 9:5:33" gives "2025-1-9").
std::string LocalDate() {
    std::string now = BlTime::GetLocalTimeString();
    size_t blank = now.find(' ');
    return blank == std::string::npos ? now : now.substr(0, blank);
}

bool LookUpUser(const std::string& name, uid_t* uid, gid_t* gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return true;
}

bool LookUpGroup(const std::string& name, gid_t* gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *gid = found->gr_gid;
    return true;
}

}  // namespace

BlLog::BlLog() = default;

BlLog::~BlLog() {
    Close();
}

void BlLog::SetLogPath(const std::string& base_path, bool quiet) {
    BlAutoLock guard(&lock_);
    base_path_ = base_path;
    quiet_ = quiet;
}

void BlLog::SetOwner(const std::string& owner) {
    BlAutoLock guard(&lock_);
    owner_ = owner;
}

bool BlLog::Open() {
    BlAutoLock guard(&lock_);
    return OpenLocked();
}

bool BlLog::Close() {
    BlAutoLock guard(&lock_);
    return CloseLocked();
}

bool BlLog::IsOpen() {
    BlAutoLock guard(&lock_);
    return fd_ >= 0 && !base_path_.empty();
}

std::string BlLog::GetPath() {
    BlAutoLock guard(&lock_);
    return path_;
}

bool BlLog::OpenLocked() {
    if (base_path_.empty()) return false;
    if (fd_ >= 0 && !CloseLocked()) return false;
    std::string date = LocalDate();
    path_ = base_path_ + "_" + date + ".log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        BlConsole::Out("BlFileLogger: can not open " + path_ + "\n");
        return false;
    }
    date_ = date;
    return true;
}

bool BlLog::CloseLocked() {
    if (fd_ < 0) return true;
    int result = ::close(fd_);
    fd_ = -1;  // the descriptor is gone even when close reports an error
    return result == 0;
}

bool BlLog::Write(const std::string& line) {
    BlAutoLock guard(&lock_);
    // The whole date, not only the day of the month: a logger idle for a month must not reopen the old file.
    if (fd_ >= 0 && LocalDate() != date_) {
        CloseLocked();
        OpenLocked();
    }
    if (fd_ < 0 && !OpenLocked()) return false;
    std::string text = line + "\n";
    if (!BlFileWriteAll(fd_, text)) return false;
    // The line is in the file by now; a failed echo still makes the write a failure.
    if (!quiet_ && !BlConsole::Err(text)) return false;
    return true;
}

void BlLog::Chown() {
    BlAutoLock guard(&lock_);
    if (owner_.empty() || path_.empty()) return;
    std::string user = owner_;
    std::string group_name;
    size_t colon = owner_.find(':');
    if (colon != std::string::npos) {
        user = owner_.substr(0, colon);
        group_name = owner_.substr(colon + 1);
    }
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    gid_t user_gid = static_cast<gid_t>(-1);
    if (!user.empty() && !LookUpUser(user, &uid, &user_gid)) return;
    if (!group_name.empty() && !LookUpGroup(group_name, &gid)) return;
    if (::chown(path_.c_str(), uid, gid) != 0) {
        // Ignored, as the command's output was: the log stays usable by its current owner.
    }
}

}  // namespace bl
