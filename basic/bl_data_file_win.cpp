/*
 * Implements BlDataFile over POSIX descriptors. Open either opens an existing file or exclusively
 * creates a missing one. Read and Write take the object's mutex when the lock flag is set and then
 * delegate to _DoRead/_DoWrite. Those seek to the offset and then loop in chunks of at most
 * INT_MAX bytes until the length is moved. Seeking and transfer are separate calls on one shared
 * file position, so only the mutex keeps them together across threads. Interrupted calls are
 * retried, and other failures go to the system log.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "basic/bl_console.h"
#include "basic/bl_data_file.h"
#include "basic/bl_file.h"
#include "basic/bl_log.h"

namespace bl {
namespace {

// One system call moves at most this many bytes; longer transfers loop, so that every byte of a length of
// 2 GiB or more is moved (or the failure is reported).
constexpr uint64_t kMaxChunk = INT_MAX;

}  // namespace

BlDataFile::BlDataFile() = default;

BlDataFile::~BlDataFile() {
    Close();
}

bool BlDataFile::Open(const std::string& path, bool lock) {
    if (_fd >= 0) return false;  // would leak the open file
    _path = path;
    if (BlFileIsExist(path)) {
        _fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } else {
        BlConsole::Out("Open new file " + path + "\n");
        // O_EXCL makes the create fail, rather than open someone else's file, if the file appeared
        // after the existence check.
        _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (_fd < 0) {
        // errno is saved before logging, since the logging call may overwrite it.
        int error = errno;
        BL_SYS_LOG("CreateFile %s failed with error %d", path.c_str(), error);
        return false;
    }
    _size = BlFileGetSize(path);
    _lock = lock;
    return true;
}

bool BlDataFile::Close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    return true;
}

bool BlDataFile::Read(void* buffer, int64_t offset, uint64_t length, uint64_t* count) {
    if (_lock) {
        BlAutoLock guard(&_mutex);
        return _DoRead(buffer, offset, length, count);
    }
    return _DoRead(buffer, offset, length, count);
}

bool BlDataFile::Write(const void* data, int64_t offset, uint64_t length, uint64_t* count) {
    if (_lock) {
        BlAutoLock guard(&_mutex);
        return _DoWrite(data, offset, length, count);
    }
    return _DoWrite(data, offset, length, count);
}

int64_t BlDataFile::GetFileSize() {
    _size = BlFileGetSize(_path);
    return _size;
}

bool BlDataFile::_DoRead(void* buffer, int64_t offset, uint64_t length, uint64_t* count) {
    if (::lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        BL_SYS_LOG("failed to lseek offset = %lld", static_cast<long long>(offset));
        return false;
    }
    // The count is reset only after a successful seek, so a failed seek leaves *count as the
    // caller left it.
    if (count != nullptr) *count = 0;
    char* position = static_cast<char*>(buffer);
    uint64_t remaining = length;
    while (remaining > 0) {
        size_t chunk = static_cast<size_t>(std::min(remaining, kMaxChunk));
        ssize_t moved = ::read(_fd, position, chunk);
        if (moved < 0) {
            int error = errno;
            // The same chunk is retried at the same position, because an interrupted read moved
            // nothing.
            if (error == EINTR) continue;
            BL_SYS_LOG("failed to read offset =%lld, read_len =%d error = %d", static_cast<long long>(offset),
                       static_cast<int>(chunk), error);
            return false;
        }
        // Hitting the end returns true with *count below length, so callers must compare the count
        // to detect a short read.
        if (moved == 0) break;  // end of file
        remaining -= static_cast<uint64_t>(moved);
        position += moved;
        if (count != nullptr) *count += static_cast<uint64_t>(moved);
    }
    return true;
}

bool BlDataFile::_DoWrite(const void* data, int64_t offset, uint64_t length, uint64_t* count) {
    if (::lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        BL_SYS_LOG("failed to lseek offset = %lld", static_cast<long long>(offset));
        return false;
    }
    if (count != nullptr) *count = 0;
    const char* position = static_cast<const char*>(data);
    uint64_t remaining = length;
    while (remaining > 0) {
        size_t chunk = static_cast<size_t>(std::min(remaining, kMaxChunk));
        ssize_t moved = ::write(_fd, position, chunk);
        // A zero-byte write sets no errno, so ENOSPC is the code that gets logged for it.
        int error = moved < 0 ? errno : ENOSPC;
        if (moved < 0 && error == EINTR) continue;
        if (moved <= 0) {
            // A write that moves nothing would otherwise report a short write as success.
            BL_SYS_LOG("failed to write: offset =%lld, write_len =%d error = %d",
                       static_cast<long long>(offset), static_cast<int>(chunk), error);
            return false;
        }
        remaining -= static_cast<uint64_t>(moved);
        position += moved;
        if (count != nullptr) *count += static_cast<uint64_t>(moved);
    }
    return true;
}

}  // namespace bl
