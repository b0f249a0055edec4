#pragma once
// bl::BlDataFile: a file opened for reading and writing at explicit 64-bit offsets. With the lock on, each
// Read or Write (positioning and transfer together) is one indivisible step for the threads sharing the
// object; with it off the caller serialises, because the file position is shared.
#include <cstdint>
#include <string>

#include "basic/bl_thread.h"

namespace bl {

class BlDataFile {
  public:
    BlDataFile();
    virtual ~BlDataFile();
    BlDataFile(const BlDataFile&) = delete;
    BlDataFile& operator=(const BlDataFile&) = delete;

    // Opens an existing file, or creates a missing one (printing "Open new file <path>" on standard output);
    // existing content is never truncated. The path is kept even when the open fails. False, with the object
    // untouched, when it is already open.
    bool Open(const std::string& path, bool lock);
    // Closes the file; path, size and lock flag stay. Always true.
    bool Close();
    // Reads up to length bytes at offset. A read that meets the end of the file succeeds with a smaller
    // count; count (may be null) receives the bytes moved, also on a failure part-way.
    bool Read(void* buffer, int64_t offset, uint64_t length, uint64_t* count);
    // Writes length bytes at offset; true only when every byte was written.
    bool Write(const void* data, int64_t offset, uint64_t length, uint64_t* count);
    // The size as BlFileGetSize reports it (-1), also stored in the object.
    int64_t GetFileSize();
    std::string GetPath() const { return _path; }
    bool IsOpen() const { return _fd >= 0 && !_path.empty(); }

  private:
    bool _DoRead(void* buffer, int64_t offset, uint64_t length, uint64_t* count);
    bool _DoWrite(const void* data, int64_t offset, uint64_t length, uint64_t* count);

    int _fd = -1;  // -1 when closed
    int64_t _size = 0;
    std::string _path;
    bool _lock = false;
    BlMutex _mutex;
};

}  // namespace bl
