/*
 * Implements directory search on the simulated host's drives. FindFirstFileA maps the drive path
 * to a folder below the host directory, resolving each folder part without regard to case. It then
 * lists the folder, keeps the names the wildcard pattern matches and sorts them. Finally it takes
 * each entry's attributes once into a search object registered in a handle table. FindNextFileA
 * hands out that fixed list by position, and FindClose takes the object out of the table and
 * deletes it.
 */
#include "winhost/wh_find_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "winhost/wh_error.h"
#include "winhost/wh_handles.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"
#include "winhost/wh_sysinfo.h"

namespace winhost {

// The entries taken when the search started, already sorted; `next` is the index of the entry the
// next FindNextFileA returns.
struct FIND_HANDLE__ {
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

namespace {

HandleTable<FIND_HANDLE__>& Handles() {
    static auto* table = new HandleTable<FIND_HANDLE__>();  // never destroyed: handles may outlive statics
    return *table;
}

char Fold(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Characters compare after tolower, and "?" takes any one character. On a mismatch after a "*",
// the star swallows one more name character and matching resumes. Example: "ini*.ora*" against
// "init.ora.1" first fails at "." against "t", then restarts one character on, where ".ora"
// matches and the last "*" absorbs the rest.
bool MatchPlain(const char* p, const char* n) {
    // Greedy match with one backtracking point: the last "*" seen.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*n) {
        if (*p == '*') {
            star = p++;
            resume = n;
        } else if (*p == '?' || (*p && Fold(*p) == Fold(*n))) {
            ++p;
            ++n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

// Resolves a folder below the drive without regard to case: each part is taken as written when it exists,
// else the first entry whose name equals it without regard to case. "" when a part is missing.
std::string ResolveFolder(const std::string& windows_folder) {
    // MapHostPath has already dropped "." and ".." parts, so `rest` holds only real folder names.
    // Example: "E:\app\Oracle" maps to "<dir>/drives/E/app/Oracle", the root to "<dir>/drives/E",
    // and `rest` is "/app/Oracle".
    std::string mapped = MapHostPath(windows_folder);
    if (mapped.empty()) return "";
    std::string drive_root = MapHostPath(windows_folder.substr(0, 2));
    std::string rest = mapped.substr(drive_root.size());
    std::string path = drive_root;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    size_t at = 0;
    while (at < rest.size()) {
        if (rest[at] == '/') {
            ++at;
            continue;
        }
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(at, end - at);
        at = end;
        std::string exact = path + "/" + part;
        // The name as written is tried first, so the common case costs one stat. The scan below
        // takes the first directory in readdir order whose name equals the part without regard to
        // case.
        if (stat(exact.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            path = exact;
            continue;
        }
        std::string found;
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string name = e->d_name;
                std::string candidate = path + "/" + name;
                if (EqualNoCase(name, part) && stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    found = candidate;
                    break;
                }
            }
            closedir(d);
        }
        if (found.empty()) return "";
        path = found;
    }
    return path;
}

WIN32_FIND_DATAA Entry(const std::string& folder, const std::string& name) {
    WIN32_FIND_DATAA data;
    std::memset(&data, 0, sizeof data);
    struct stat st;
    std::string full = folder + "/" + name;
    if (stat(full.c_str(), &st) == 0) {
        data.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        if (!S_ISDIR(st.st_mode)) {
            uint64_t size = static_cast<uint64_t>(st.st_size);
            data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
            data.nFileSizeLow = static_cast<DWORD>(size);
        }
        // Seconds since 1970 to 100-ns units since 1601.
        uint64_t units = (static_cast<uint64_t>(st.st_mtime) + 11644473600ull) * 10000000ull;
        data.ftLastWriteTime = {static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
        data.ftCreationTime = data.ftLastWriteTime;
        data.ftLastAccessTime = data.ftLastWriteTime;
    }
    // The zeroed struct and the limit of size-1 keep the name terminated; longer names are cut at
    // 259 bytes.
    std::strncpy(data.cFileName, name.c_str(), sizeof data.cFileName - 1);
    return data;
}

HFIND Fail(DWORD code) {
    SetLastError(code);
    return INVALID_FIND_HANDLE;
}

}  // namespace

bool WildcardMatch(const char* pattern, const char* name) {
    if (!pattern || !name) return false;
    if (std::strcmp(pattern, "*.*") == 0) return true;
    if (MatchPlain(pattern, name)) return true;
    size_t len = std::strlen(pattern);
    // A pattern ending in ".*" is tried again without it, so "init.*" also matches "init".
    if (len >= 2 && pattern[len - 2] == '.' && pattern[len - 1] == '*') {
        std::string shorter(pattern, len - 2);
        return MatchPlain(shorter.c_str(), name);
    }
    return false;
}

HFIND FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
    if (!pattern || !data) return Fail(ERROR_INVALID_PARAMETER);
    // A fault staged for this function fails the call with its code before the path is looked at.
    if (DWORD staged = CheckCallFault("FindFirstFileA")) return Fail(staged);
    std::string text = pattern;
    if (text.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
    if (!IsHostPath(text)) return Fail(ERROR_PATH_NOT_FOUND);
    // With no separator, as in "E:ini*", the folder is the drive itself. A two-character folder
    // gets a "\" so that it maps to the drive root.
    size_t cut = text.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? text.substr(0, 2) : text.substr(0, cut);
    std::string name_pattern = cut == std::string::npos ? text.substr(2) : text.substr(cut + 1);
    if (folder.size() == 2) folder += "\\";
    std::string local = ResolveFolder(folder);
    if (local.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    // A pattern ending in a separator has no name part and matches nothing.
    if (name_pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND);
    // The mapped paths are compared, so "E:\app\.." also counts as the root, where "." and ".."
    // are left out.
    bool at_root = MapHostPath(folder) == MapHostPath(folder.substr(0, 2));

    std::vector<std::string> names;
    if (DIR* d = opendir(local.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (at_root && (name == "." || name == "..")) continue;
            if (WildcardMatch(name_pattern.c_str(), name.c_str())) names.push_back(name);
        }
        closedir(d);
    } else {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    if (names.empty()) return Fail(ERROR_FILE_NOT_FOUND);
    // Case-insensitive order first; names equal without regard to case fall back to byte order, so
    // "A" comes before "a".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return LessNoCase(a, b) || (!LessNoCase(b, a) && a < b);
    });
    auto* search = new FIND_HANDLE__;
    for (const auto& name : names) search->entries.push_back(Entry(local, name));
    *data = search->entries[0];
    search->next = 1;
    return Handles().Add(search);
}

BOOL FindNextFileA(HFIND search, WIN32_FIND_DATAA* data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The table only hands out copies; take one, advance it and store the position back.
    FIND_HANDLE__ copy;
    // The handle is looked up in the table before anything behind it is read, so a closed or
    // foreign handle is refused here.
    if (!search || search == INVALID_FIND_HANDLE || !Handles().Get(search, &copy)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (copy.next >= copy.entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = copy.entries[copy.next];
    search->next = copy.next + 1;  // the handle is open, so the object is alive and ours
    return TRUE;
}

BOOL FindClose(HFIND search) {
    // Close takes the handle out of the table and deletes the search, so closing it a second time
    // fails with ERROR_INVALID_HANDLE.
    if (!search || search == INVALID_FIND_HANDLE || !Handles().Close(search)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace winhost
