// Registry of the simulated host.
//
// Functions return their result code directly (LONG), as on Windows. Key and value names compare without
// regard to case and keep the case they were created with; sub-keys enumerate in case-insensitive name
// order. Values keep their type and their raw bytes exactly: a REG_SZ stored without its terminating 0 is
// returned as stored, multi-strings are never reformatted.
//
// Codes: 2 a key or value that does not exist; 5 a key staged with `deny_access`, a write through a handle
// opened without the right, a change under HKEY_LOCAL_MACHINE while the host is not elevated
// (SysFacts::elevated), deleting a key that has sub-keys; 6 a handle that is not open; 87 a bad argument;
// 234 a buffer too small (the size needed is returned); 259 past the last sub-key; 1018 a handle whose key
// was deleted; 21 the host directory cannot be read. Each function can also be failed by name with a staged
// call fault (FaultSet::calls).
//
// Handles: the predefined roots are never closed (RegCloseKey on them succeeds and does nothing);
// RegOpenKeyA with an empty or null path returns the very handle it was given.
#pragma once

#include <cstdint>

#include "winhost/wh_state.h"
#include "winhost/wh_types.h"

namespace winhost {

struct HKEY__;
using HKEY = HKEY__*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u));

// Access rights of a key handle.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;  // accepted and ignored: the host has one view
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM desired, HKEY* result);
// Opens with all access; an empty or null path gives back `key` itself.
LONG RegOpenKeyA(HKEY key, const char* sub_key, HKEY* result);
// Creates every missing key of the path; `disposition` (may be null) tells whether the key is new.
LONG RegCreateKeyExA(HKEY key, const char* sub_key, DWORD reserved, char* key_class, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition);
LONG RegCreateKeyA(HKEY key, const char* sub_key, HKEY* result);
LONG RegCloseKey(HKEY key);
// Deletes a key that has no sub-keys (5 otherwise).
LONG RegDeleteKeyA(HKEY key, const char* sub_key);
LONG RegDeleteValueA(HKEY key, const char* value_name);

// The name of sub-key `index`. `name_length` holds the buffer's size in characters with room for the
// terminator and receives the name's length without it; 234 when the buffer is too small.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_length, DWORD* reserved, char* key_class,
                   DWORD* class_length, FILETIME* last_write);
// The older form: `name_size` characters of room including the terminator.
LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD name_size);

// Reads a value. With `data` null only its type and size are returned. `data_size` holds the buffer's size
// and receives the value's size (also on 234).
LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size);
// Stores `data_size` bytes of `data` as the value's bytes.
LONG RegSetValueExA(HKEY key, const char* value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);

// For tests: how often RegCloseKey was called on a predefined root handle in this process.
DWORD RegPredefinedCloseCount();

}  // namespace winhost
