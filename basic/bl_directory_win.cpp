// The directory functions that reach the file system. Nothing here goes through a command interpreter, so no
// path text can change what is done.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <system_error>

#include "basic/bl_directory.h"
#include "basic/bl_file.h"

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// "\" is a separator of ours but an ordinary byte for the kernel.
std::string NativePath(const std::string& path) {
    // Only the copy changes: "a\b/c" becomes "a/b/c", and the caller's text keeps its "\".
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// One directory's entries, byte order of the names, "." and ".." left out. Directories are told apart
// without following symbolic links, so no walk can loop.
bool ListDirectory(const std::string& native_dir, std::vector<std::string>& sub_dirs,
                   std::vector<std::string>& files) {
    // Returning before anything is appended is what leaves the caller's lists untouched on
    // failure.
    DIR* dir = ::opendir(native_dir.c_str());
    if (dir == nullptr) return false;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems do not report a type; lstat then decides, and a link to a directory
        // lands among the files.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            std::string full =
                native_dir + (native_dir.empty() || native_dir.back() == '/' ? "" : "/") + name;
            is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(std::move(name), is_dir);
    }
    ::closedir(dir);
    // Pairs sort by name bytes first; names are unique within one directory, so the flag never
    // decides the order.
    std::sort(entries.begin(), entries.end());
    for (auto& entry : entries) (entry.second ? sub_dirs : files).push_back(entry.first);
    return true;
}

}  // namespace

// Each "/" ends a prefix to create: "a/b" becomes "a/b/", giving "a" and then "a/b"; for "/x/y"
// the empty prefix before the first "/" is skipped.
bool BlDirCreate(const std::string& path) {
    if (path.empty()) return false;
    std::string walk = NativePath(path);
    if (walk.back() != '/') walk += '/';
    for (size_t i = 0; i < walk.size(); ++i) {
        if (walk[i] != '/') continue;
        std::string prefix = walk.substr(0, i);
        if (prefix.empty()) continue;  // the root of an absolute path
        if (BlDirIsExist(prefix)) continue;
        // A prefix that exists as a file fails here, because BlDirIsExist only accepts
        // directories.
        if (::mkdir(prefix.c_str(), 0777) != 0) {
            // Someone else may have created it since the test above.
            if (errno == EEXIST && BlDirIsExist(prefix)) continue;
            return false;
        }
    }
    return true;
}

bool BlDirDelete(const std::string& path) {
    std::string native = NativePath(path);
    if (!BlFileIsExist(native)) return false;
    std::error_code error;
    // symlink_status does not follow links, so a link to a directory is refused and its target is
    // never walked.
    if (!fs::is_directory(fs::symlink_status(native, error))) return false;
    fs::remove_all(native, error);
    return !error;
}

std::string BlDirGetCurrent() {
    std::error_code error;
    std::string current = fs::current_path(error).string();
    // On failure the empty text becomes "/" below.
    if (error) current.clear();
    std::replace(current.begin(), current.end(), '\\', '/');
    if (current.empty() || current.back() != '/') current += '/';
    return current;
}

uint64_t BlDirGetSize(const std::string& path, bool recursive) {
    // The result moves from all bits set to the running total only when a directory has been read
    // completely: start directory 10 bytes, then an unreadable sub-directory, gives 10.
    uint64_t result = ~uint64_t{0};
    uint64_t total = 0;
    std::deque<std::string> queue{NativePath(path)};
    while (!queue.empty()) {
        std::string dir_path = queue.front();
        queue.pop_front();
        DIR* dir = ::opendir(dir_path.c_str());
        if (dir == nullptr) return result;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            std::string full = dir_path + (dir_path.back() == '/' ? "" : "/") + name;
            struct stat st {};
            // lstat keeps links from being sized or descended.
            if (::lstat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (name == "." || name == ".." || name == "System Volume Information" ||
                    name == "RECYCLER") {
                    continue;
                }
                // Without recursion only the start directory's own files are counted.
                if (recursive) queue.push_back(full);
            } else if (S_ISREG(st.st_mode)) {
                total += static_cast<uint64_t>(st.st_size);
            }
        }
        ::closedir(dir);
        result = total;
    }
    return result;
}

uint64_t BlDirGetSize(const std::string& path) {
    return BlDirGetSize(path, true);
}

bool BlDirGetSubDirsAndFiles(const std::string& dir, std::vector<std::string>& sub_dirs,
                             std::vector<std::string>& files) {
    return ListDirectory(NativePath(bl::BlDirectory::BlAddSlash(dir)), sub_dirs, files);
}

bool BlDirIsExist(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as a directory.
    return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BlDirMove(const std::string& source, const std::string& target) {
    // The trailing separator is dropped so that filename() is not empty: "a/b/" gives "a/b" and
    // filename "b".
    fs::path from = NativePath(bl::BlDirectory::BlRemoveSlash(source));
    fs::path to = NativePath(target);
    std::error_code error;
    // Existing directory "t" and source "a/b" give target "t/b".
    if (fs::is_directory(to, error)) to /= from.filename();
    fs::rename(from, to, error);
    // rename cannot cross file systems; the tree is copied instead, and the source is removed only
    // after the copy succeeded.
    if (error == std::errc::cross_device_link) {
        error.clear();
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
        if (!error) fs::remove_all(from, error);
    }
    return !error;
}

bool BlDirPathIsAbsolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return true;
    if (path.size() < 3) return false;
    unsigned char letter = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(path[0])));
    if (letter < 'A' || letter > 'Z' || path[1] != ':' || !IsSeparator(path[2])) return false;
    // "D:/" and "D:\x" pass; "D:\\x" fails on its second separator, and "D:" is too short.
    return path.size() == 3 || !IsSeparator(path[3]);
}
