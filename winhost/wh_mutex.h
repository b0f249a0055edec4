// Named mutexes of the simulated host, as far as the programs use them: a name that exists while some
// handle to it is open, in this process or in any other process on the same host directory.
//
// "Global\" and "Local\" names (a name without a prefix is a "Local\" one) belong to the simulated host:
// two programs on different host directories never see each other's names, two on one host directory
// always do. Each name is a file below <hostdir>/mutexes/ on which every open handle holds a shared
// flock; the name exists while one is held. The kernel drops the locks of a process that ends (also on a
// crash), so no name outlives its holders, and the descriptors are close-on-exec, so a program started by
// a holder never keeps a name alive.
//
// Only existence is simulated: waiting for and releasing ownership are not offered (no caller needs them).
#pragma once

#include "winhost/wh_types.h"

namespace winhost {

struct MutexObject;
using HMUTEX = MutexObject*;

constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// Creates the named mutex, or opens it when it exists already; a handle either way, with the last error
// ERROR_ALREADY_EXISTS (183) when it existed and ERROR_SUCCESS when it was created. A null name gives a
// mutex of this handle alone. Null with the last error set when the name exists but this user may not open
// it (ERROR_ACCESS_DENIED, as for another user's object; also when the host's mutex files cannot be read, so
// that whether the name exists cannot be told), when the name cannot be made or the host directory cannot be
// used (ERROR_NOT_READY), or when the name is longer than MAX_PATH (ERROR_FILENAME_EXCED_RANGE). The files
// behind the names need only be readable by the host's other users (they are made so, never writable by
// them). `security` and `initial_owner` are accepted and not used.
HMUTEX CreateMutexA(const void* security, BOOL initial_owner, const char* name);

// Opens an existing named mutex: a handle, or null with ERROR_FILE_NOT_FOUND (2) when no handle to the
// name is open anywhere on the host (ERROR_INVALID_PARAMETER for a null or empty name, ERROR_NOT_READY when
// the host directory cannot be used). `access` and `inherit` are accepted and not used.
HMUTEX OpenMutexA(DWORD access, BOOL inherit, const char* name);

// Closes a mutex handle; the name goes away with its last handle. FALSE with ERROR_INVALID_HANDLE for a
// handle that is not open.
BOOL CloseHandle(HMUTEX handle);

}  // namespace winhost
