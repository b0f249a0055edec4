// Text work on paths, and the recursive file listing.
#include "basic/bl_directory.h"

#include "basic/bl_log.h"

namespace bl {
namespace {

// Backslash counts as a separator too, so Windows-style paths are trimmed and split the same way.
bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Position of the separator before the last component: the last "/", else the last "\".
size_t LastSeparator(const std::string& path) {
    // A "/" is preferred even when a "\" comes after it: for "a/b\c" the file name is "b\c".
    size_t slash = path.rfind('/');
    return slash != std::string::npos ? slash : path.rfind('\\');
}

}  // namespace

std::string BlDirectory::BlAddSlash(const std::string& path) {
    // An empty path stays empty, so it never becomes "/".
    if (path.empty() || IsSeparator(path.back())) return path;
    return path + "/";
}

std::string BlDirectory::BlRemoveSlash(const std::string& path) {
    // Only one trailing separator is removed: "a//" becomes "a/", and BlGetFileName("a//")
    // therefore returns "".
    if (path.empty() || !IsSeparator(path.back())) return path;
    return path.substr(0, path.size() - 1);
}

std::string BlDirectory::BlGetFileName(const std::string& path) {
    std::string trimmed = BlRemoveSlash(path);
    size_t separator = LastSeparator(trimmed);
    return separator == std::string::npos ? trimmed : trimmed.substr(separator + 1);
}

std::string BlDirectory::BlGetParentPath(const std::string& path) {
    std::string trimmed = BlRemoveSlash(path);
    size_t separator = LastSeparator(trimmed);
    // A path with no separator has an empty parent, and so does "/a", whose separator sits at
    // index 0.
    return separator == std::string::npos ? std::string() : trimmed.substr(0, separator);
}

// Appends to list without clearing it, with each directory's files ahead of its subdirectories,
// which are walked depth-first.
bool BlDirectory::BlGetFileNameList(const std::string& dir, std::vector<std::string>& list) {
    std::string base = BlAddSlash(dir);
    std::vector<std::string> sub_dirs;
    std::vector<std::string> files;
    if (!BlDirGetSubDirsAndFiles(base, sub_dirs, files)) {
        BL_SYS_LOG("BlDirGetSubDirsAndFiles failed: dir_path =%s", base.c_str());
        return false;
    }
    for (const std::string& name : files) list.push_back(base + name);
    for (const std::string& name : sub_dirs) {
        std::string sub_dir = base + name;
        // A subdirectory that cannot be listed is logged and skipped, and the walk goes on. Only a
        // failure at the top directory returns false.
        if (!BlGetFileNameList(sub_dir, list)) {
            BL_SYS_LOG("BlDirGetAllFiles failed: dir_path = %s", sub_dir.c_str());
        }
    }
    return true;
}

}  // namespace bl
