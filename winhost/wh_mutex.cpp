#include "winhost/wh_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "winhost/wh_error.h"
#include "winhost/wh_handles.h"
#include "winhost/wh_host.h"
#include "winhost/wh_sysinfo.h"

namespace winhost {

struct MutexObject {
    int fd = -1;  // holds a shared flock on the name's file; -1 for an unnamed mutex
    ~MutexObject() {
        if (fd >= 0) close(fd);
    }
};

namespace {

HandleTable<MutexObject>& Handles() {
    static HandleTable<MutexObject>* table = new HandleTable<MutexObject>;  // never destroyed
    return *table;
}

// "Local\X" and "X" are one name; "Global\X" is another.
std::string Normalise(const std::string& name) {
    const std::string local = "Local\\";
    if (name.compare(0, local.size(), local) == 0) return name.substr(local.size());
    return name;
}

// A file name for the mutex name: its readable characters (others as '_'), at most 100 of them, then a
// 64-bit FNV-1a digest of the whole name, so that names differing only in the replaced characters differ.
std::string FileName(const std::string& name) {
    std::string readable;
    uint64_t digest = 14695981039346656037ull;
    for (unsigned char c : name) {
        digest = (digest ^ c) * 1099511628211ull;
        if (readable.size() < 100) {
            const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              c == '-' || c == '.';
            readable.push_back(keep ? static_cast<char>(c) : '_');
        }
    }
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(digest));
    return readable + "." + hex;
}

// A failed open or creation as the host's answer: a file that exists (or may exist: its directory cannot be
// searched) but that this user may not open is ERROR_ACCESS_DENIED, anything else ERROR_NOT_READY.
DWORD OpenError(int error) {
    return error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_NOT_READY;
}

// Opens `path` for reading, making it when missing. A lock can be taken through a read-only descriptor, so
// the host's other users need only read the files, never write them: they are made readable by everyone
// and writable by their maker alone, whatever the maker's umask. -1 with `*error` set when it fails: a file
// that exists but cannot be opened is ERROR_ACCESS_DENIED; one that cannot be made is ERROR_NOT_READY.
int OpenOrMake(const std::string& path, DWORD* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) {
        *error = OpenError(errno);
        return -1;
    }
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        fchmod(fd, 0644);
        return fd;
    }
    if (errno == EEXIST) {  // another process made it meanwhile
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        *error = OpenError(errno);
        return -1;
    }
    *error = ERROR_NOT_READY;
    return -1;
}

// Every create and open of a name holds this exclusive lock, so that their probes never meet.
class Guard {
  public:
    explicit Guard(const std::string& dir) {
        fd_ = OpenOrMake(dir + "/.guard", &error_);
        if (fd_ < 0) return;
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                error_ = ERROR_NOT_READY;
                return;
            }
        }
    }
    ~Guard() {
        if (fd_ >= 0) close(fd_);
    }
    bool Held() const { return fd_ >= 0; }
    // Why the guard is not held.
    DWORD Error() const { return error_; }

  private:
    int fd_ = -1;
    DWORD error_ = ERROR_NOT_READY;
};

// The host's mutex directory, made when missing (searchable by the host's other users, writable by its
// maker alone); "" when the host cannot be used.
std::string MutexDir() {
    if (EnsureHost() != ERROR_SUCCESS) return "";
    std::string dir = HostDir() + "/mutexes";
    if (mkdir(dir.c_str(), 0755) == 0) {
        chmod(dir.c_str(), 0755);
    } else if (errno != EEXIST) {
        return "";
    }
    return dir;
}

// True when some open handle holds the name's file (fd is an open descriptor of it, holding nothing).
bool Held(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

HMUTEX Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

HMUTEX Keep(int fd) {
    MutexObject* object = new MutexObject;
    object->fd = fd;
    return Handles().Add(object);
}

}  // namespace

HMUTEX CreateMutexA(const void* /*security*/, BOOL /*initial_owner*/, const char* name) {
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_SUCCESS);
        return Keep(-1);
    }
    const std::string text = Normalise(name);
    if (text.size() > MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
    const std::string dir = MutexDir();
    if (dir.empty()) return Fail(ERROR_NOT_READY);
    Guard guard(dir);
    if (!guard.Held()) return Fail(guard.Error());
    DWORD error = ERROR_NOT_READY;
    int fd = OpenOrMake(dir + "/" + FileName(text), &error);
    if (fd < 0) return Fail(error);
    const bool existed = Held(fd);
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        return Fail(ERROR_NOT_READY);
    }
    HMUTEX handle = Keep(fd);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HMUTEX OpenMutexA(DWORD /*access*/, BOOL /*inherit*/, const char* name) {
    if (name == nullptr || *name == '\0') return Fail(ERROR_INVALID_PARAMETER);
    const std::string text = Normalise(name);
    if (text.size() > MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
    const std::string dir = MutexDir();
    if (dir.empty()) return Fail(ERROR_NOT_READY);
    Guard guard(dir);
    if (!guard.Held()) return Fail(ERROR_NOT_READY);
    int fd = open((dir + "/" + FileName(text)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ERROR_FILE_NOT_FOUND);
    if (!Held(fd) || flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    SetLastError(ERROR_SUCCESS);
    return Keep(fd);
}

BOOL CloseHandle(HMUTEX handle) {
    if (!Handles().Close(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace winhost
