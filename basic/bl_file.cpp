/*
 * Thin wrappers over the system's file calls; each one reports only success or failure, and
 * BlFileWriteAll loops until the whole text is written.
 */
#include "basic/bl_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

bool BlFileCreate(const std::string& path) {
    // Append mode creates a missing file but never truncates an existing one.
    std::ofstream file(path, std::ios::out | std::ios::app | std::ios::binary);
    bool opened = file.is_open();
    file.close();
    return opened;
}

bool BlFileDelete(const std::string& path) {
    // unlink refuses a directory, as deleting a "file" must.
    return ::unlink(path.c_str()) == 0;
}

bool BlFileUnlink(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool BlFileIsExist(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

int64_t BlFileGetSize(const std::string&) {
    return -1;
}

bool BlFileWriteAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t moved = ::write(fd, data, left);
        if (moved < 0 && errno == EINTR) continue;
        // A write that moves no bytes counts as failure, so the loop cannot spin forever.
        if (moved <= 0) return false;
        data += moved;
        left -= static_cast<size_t>(moved);
    }
    return true;
}
