#pragma once
// Paths and directories. Both "/" and "\" count as separators; the text functions never turn one into the
// other (only BlDirGetCurrent returns slashes only), while the functions that reach the file system read a
// "\" as "/" before they call it. Paths are Linux paths: an absolute path starts with "/". Lists are filled
// by appending, never cleared.
#include <cstdint>
#include <string>
#include <vector>

// True when the directory and all its parents exist afterwards. A prefix that exists as a file fails.
bool BlDirCreate(const std::string& path);
// Deletes the directory tree (directly, no command interpreter). False when nothing exists at the path, when
// it is not a directory, or when something could not be deleted (what was deleted stays deleted).
bool BlDirDelete(const std::string& path);
// The working directory with "/" separators and a trailing "/"; "/" when it cannot be read.
std::string BlDirGetCurrent();
// Total size in bytes of the regular files found (breadth first; symbolic links are not followed). All bits
// set when the start directory cannot be searched; a later directory that cannot be searched ends the walk
// with the total of the directories completed so far.
uint64_t BlDirGetSize(const std::string& path, bool recursive);
uint64_t BlDirGetSize(const std::string& path);
// Bare names of the sub-directories and of the other entries (files, links) of one directory, in byte order
// of the names, without "." and "..". False, lists untouched, when the directory cannot be searched.
bool BlDirGetSubDirsAndFiles(const std::string& dir, std::vector<std::string>& sub_dirs,
                             std::vector<std::string>& files);
// True when the path exists and is a directory.
bool BlDirIsExist(const std::string& path);
// Moves a file or directory (directly, no command interpreter), replacing an existing target file; a target
// that is an existing directory receives the source inside it. True on success.
bool BlDirMove(const std::string& source, const std::string& target);
// True for an absolute Linux path (starting with "/") and for a drive-rooted path of the simulated host
// ("D:\data": a letter, ":", one separator, then no second separator).
bool BlDirPathIsAbsolute(const std::string& path);

namespace bl {

class BlDirectory {
  public:
    // The path with "/" appended unless it ends in a separator; "" stays "".
    static std::string BlAddSlash(const std::string& path);
    // The path without one trailing separator; "" stays "".
    static std::string BlRemoveSlash(const std::string& path);
    // The last component (after one trailing separator is removed): "D:/a/b/" gives "b", "a\b.cpp" "b.cpp".
    static std::string BlGetFileName(const std::string& path);
    // Everything before the last component's separator; "" when there is none.
    static std::string BlGetParentPath(const std::string& path);
    // Appends the path of every file below the directory: a directory's own files first, then those of its
    // sub-directories, depth first. False only when the directory itself cannot be listed.
    static bool BlGetFileNameList(const std::string& dir, std::vector<std::string>& list);
};

}  // namespace bl
