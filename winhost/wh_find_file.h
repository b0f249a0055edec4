// Directory search on the simulated host's drives: FindFirstFileA, FindNextFileA, FindClose.
//
// The pattern is a drive path ("E:\app\oracle\admin\ORCL\pfile\ini*.ora*") whose last part may hold the
// wildcards "*" (any run of characters, none included) and "?" (one character). As on Windows, names and
// folders compare without regard to case, "*.*" matches every name, and a pattern that ends in ".*" also
// matches the name without that ending ("init.*" matches "init"). The search lists the matching entries
// of the folder (files and folders, "." and ".." included below the drive's root) in name order, without
// regard to case; the list is taken when the search starts.
//
// Codes: ERROR_PATH_NOT_FOUND (3) for a pattern that is no drive path or whose folder does not exist,
// ERROR_FILE_NOT_FOUND (2) when nothing matches, ERROR_FILENAME_EXCED_RANGE (206) for a pattern of
// MAX_PATH characters or more, ERROR_NO_MORE_FILES (18) at the end of the list, ERROR_INVALID_HANDLE (6)
// for a handle that is not an open search, ERROR_INVALID_PARAMETER (87) for a null argument.
#pragma once

#include <cstdint>

#include "winhost/wh_registry.h"
#include "winhost/wh_types.h"

namespace winhost {


constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

// A search handle (the Windows function gives a general HANDLE; here it is a type of its own).
struct FIND_HANDLE__;
using HFIND = FIND_HANDLE__*;
inline HFIND const INVALID_FIND_HANDLE = reinterpret_cast<HFIND>(~uintptr_t{0});

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[260];
    char cAlternateFileName[14];
};

// Starts a search and gives its first entry; INVALID_FIND_HANDLE with the code in GetLastError() when
// nothing matches or the pattern is wrong.
HFIND FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);

// The next entry; FALSE with ERROR_NO_MORE_FILES after the last one.
BOOL FindNextFileA(HFIND search, WIN32_FIND_DATAA* data);

BOOL FindClose(HFIND search);

// The wildcard match used above (exposed for tests).
bool WildcardMatch(const char* pattern, const char* name);

}  // namespace winhost
