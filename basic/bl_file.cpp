#include "basic/bl_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

bool BlFileCreate(const std::string& path) {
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
