/*
 * Answers the simulated host's system queries and its run-time module loading from the shared host
 * state. Each query first consumes any staged call fault under its own name through Facts. It then
 * copies one snapshot of SysFacts under ReadHost and fills the caller's Windows-shaped record,
 * following the platform's size-probe and last-error conventions. Module handles are pointers into
 * a fixed table that is built on first use and never freed, and GetProcAddress returns the
 * addresses of the functions here and of the IP Helper ones. File paths are the exception:
 * GetModuleFileNameA reads the real executable link.
 */
#include "winhost/wh_sysinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "winhost/wh_error.h"
#include "winhost/wh_host.h"
#include "winhost/wh_iphlpapi.h"
#include "winhost/wh_state.h"

namespace winhost {

namespace {

// Records code as the last error and yields FALSE, so a BOOL function can report failure in one
// return statement.
BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Reads the facts after consuming a staged fault of `function`; the staged code, or 0.
DWORD Facts(const char* function, SysFacts* facts) {
    // A staged fault wins and skips the read entirely. Otherwise the result is whatever ReadHost
    // returns, so a host that cannot be read also fails the call.
    if (DWORD fault = CheckCallFault(function)) return fault;
    DWORD rc = ReadHost([&](const HostState& s) { *facts = s.system; });
    return rc;
}

// Creates each prefix that ends before a '/' and then the full path, accepting directories that
// already exist. For "/a/b" the loop makes "/a" and then "/a/b". Searching from pos + 1 skips a
// leading slash, so no empty prefix is tried.
bool MakeDirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        // Stops at the first mkdir failure other than EEXIST, and directories already made stay.
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) {
    if (!info) return;
    // The record is zeroed first, so on a fault or an unreadable host the caller gets all zeros
    // and no last error is set.
    std::memset(info, 0, sizeof *info);
    SysFacts f;
    if (Facts("GetSystemInfo", &f) != 0) return;
    uint32_t mask = 0;
    // Only core records (relationship 0) count. For cores with masks 0x3 and 0xC the mask becomes
    // 0xF and the processor count is its popcount, 4.
    for (const auto& p : f.processors)
        if (p.relationship == 0) mask |= p.mask;
    info->wProcessorArchitecture = f.architecture;
    // Page size and allocation granularity are fixed values, not host facts.
    info->dwPageSize = 4096;
    info->dwActiveProcessorMask = mask;
    info->dwNumberOfProcessors = static_cast<DWORD>(__builtin_popcount(mask));
    info->dwAllocationGranularity = 65536;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    SysFacts f;
    if (Facts("RtlGetVersion", &f) != 0) return STATUS_INVALID_PARAMETER;
    // The caller's size field is saved across the memset, so the record still carries it on
    // return.
    ULONG size = info->dwOSVersionInfoSize;
    std::memset(info, 0, sizeof *info);
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = f.major;
    info->dwMinorVersion = f.minor;
    info->dwBuildNumber = f.build;
    info->dwPlatformId = f.platform_id;
    // Each byte of the service-pack name widens to one UTF-16 unit. Stopping at 127 leaves the
    // last of the 128 units zero from the memset, so the text is always terminated.
    for (size_t i = 0; i < f.service_pack.size() && i < 127; ++i)
        info->szCSDVersion[i] = static_cast<WCHAR>(static_cast<unsigned char>(f.service_pack[i]));
    info->wSuiteMask = static_cast<uint16_t>(f.suite_mask);
    info->wProductType = static_cast<uint8_t>(f.product_type);
    return STATUS_SUCCESS;
}

int GetSystemMetrics(int index) {
    SysFacts f;
    if (Facts("GetSystemMetrics", &f) != 0) return 0;
    // Every index but SM_SERVERR2 answers 0, the same value a staged fault gives.
    return index == SM_SERVERR2 ? f.sm_serverr2 : 0;
}

BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION* buffer, DWORD* length) {
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    SysFacts f;
    if (DWORD rc = Facts("GetLogicalProcessorInformation", &f)) return Fail(rc);
    // Bytes needed are one record per host entry; with 24-byte records, 4 entries need 96.
    DWORD needed = static_cast<DWORD>(f.processors.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // A null buffer acts as a size probe: the caller learns needed and calls again.
    if (!buffer || *length < needed) {
        *length = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    for (size_t i = 0; i < f.processors.size(); ++i) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION rec;
        std::memset(&rec, 0, sizeof rec);
        rec.ProcessorMask = f.processors[i].mask;
        rec.Relationship = f.processors[i].relationship;
        // Records are copied byte-wise at each offset, and Reserved stays zero.
        std::memcpy(reinterpret_cast<char*>(buffer) + i * sizeof rec, &rec, sizeof rec);
    }
    *length = needed;
    return TRUE;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) return Fail(ERROR_INVALID_PARAMETER);
    SysFacts f;
    if (DWORD rc = Facts("GlobalMemoryStatusEx", &f)) return Fail(rc);
    std::memset(status, 0, sizeof *status);
    status->dwLength = sizeof *status;
    status->ullTotalPhys = f.memory_total;
    // Available memory is clamped to the total, so the load below never goes under 0.
    status->ullAvailPhys = std::min(f.memory_available, f.memory_total);
    status->dwMemoryLoad =
        f.memory_total ? static_cast<DWORD>(100 - status->ullAvailPhys * 100 / f.memory_total) : 0;
    // The page file is modelled as twice physical memory, and its free part is free physical
    // memory plus one total.
    status->ullTotalPageFile = f.memory_total * 2;
    status->ullAvailPageFile = status->ullAvailPhys + f.memory_total;
    status->ullTotalVirtual = 0x7FFE0000ull;  // a 32-bit program's user space
    // ullAvailExtendedVirtual stays zero from the memset.
    status->ullAvailVirtual = 0x7F000000ull;
    return TRUE;
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    SysFacts f;
    if (DWORD rc = Facts("GetComputerNameA", &f)) return Fail(rc);
    const std::string& name = f.computer_name;
    // The buffer must hold the name and its terminator. For "HOST", *size must be at least 5; a
    // short or null buffer gets 5 back with ERROR_BUFFER_OVERFLOW.
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        return Fail(ERROR_BUFFER_OVERFLOW);
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

UINT GetSystemDirectoryA(char* buffer, UINT size) {
    SysFacts f;
    if (DWORD rc = Facts("GetSystemDirectoryA", &f)) {
        SetLastError(rc);
        return 0;
    }
    const std::string& dir = f.system_directory;
    // A short buffer returns the room needed, which is larger than size, without setting a last
    // error. Callers tell it from success because success returns less than size.
    if (!buffer || size < dir.size() + 1) return static_cast<UINT>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<UINT>(dir.size());
}

HRESULT SHGetFolderPathA(void*, int csidl, void*, DWORD, char* path) {
    if (!path) return E_INVALIDARG;
    // Only the low byte names the folder, so CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE is accepted.
    // Any other folder fails before a staged fault is consumed.
    if ((csidl & 0xFF) != CSIDL_COMMON_APPDATA) return E_INVALIDARG;
    SysFacts f;
    if (DWORD rc = Facts("SHGetFolderPathA", &f)) return HRESULT_FROM_WIN32(rc);
    const std::string& folder = f.common_appdata;
    // The folder must fit MAX_PATH characters with its terminator, the room path is required to
    // have.
    if (folder.empty() || folder.size() >= MAX_PATH) return E_FAIL;
    if (csidl & CSIDL_FLAG_CREATE) {
        // Creation works on the host-side mapping of the folder. An unmappable path or a failed
        // mkdir reports ERROR_PATH_NOT_FOUND and leaves path unwritten.
        std::string mapped = MapHostPath(folder);
        if (mapped.empty() || !MakeDirs(mapped)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    // The Windows form is returned, not the mapped one.
    std::memcpy(path, folder.c_str(), folder.size() + 1);
    return S_OK;
}

DWORD GetModuleFileNameA(void*, char* buffer, DWORD size) {
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char real[4096];
    // readlink does not terminate its output, and reserving one byte caps the link at 4095
    // characters. A failure or an empty link ends in ERROR_GEN_FAILURE.
    ssize_t n = readlink("/proc/self/exe", real, sizeof real - 1);
    if (n <= 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    size_t length = static_cast<size_t>(n);
    // A path exactly as long as the buffer is also truncated, since the terminator needs a slot.
    // With size 10 and a 20-character path, 9 characters and a NUL are written and 10 is returned.
    if (length >= size) {  // truncated and terminated, as Windows does
        std::memcpy(buffer, real, size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, real, length);
    buffer[length] = '\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(length);
}

DWORD GetProcessImageFileNameA(void*, char* buffer, DWORD size) {
    return GetModuleFileNameA(nullptr, buffer, size);
}

std::string CommonAppDataPath() {
    std::string folder;
    // No call fault is consumed here, and ReadHost's result is ignored, so folder stays empty when
    // the host cannot be read.
    ReadHost([&](const HostState& s) { folder = s.system.common_appdata; });
    return folder;
}

std::string CommonAppDataDir() {
    std::string folder = CommonAppDataPath();
    // An empty folder is not mapped, so both functions return "" together.
    return folder.empty() ? "" : MapHostPath(folder);
}

// ---------------------------------------------------------------- modules

struct HINSTANCE__ {
    // A module handle is a pointer to one of these records: name is matched by SameModule and
    // exports are searched by GetProcAddress.
    const char* name;
    struct Export {
        const char* name;
        FARPROC address;
    };
    std::vector<Export> exports;
};

namespace {

// Any function pointer becomes FARPROC, and callers must cast it back to the exact type before
// calling.
template <typename F>
FARPROC Proc(F f) {
    return reinterpret_cast<FARPROC>(f);
}

const std::vector<HINSTANCE__*>& Modules() {
    // The table is built on the first call and never deleted, so every handle handed out stays
    // valid for the rest of the process.
    static auto* modules = new std::vector<HINSTANCE__*>{
        new HINSTANCE__{"iphlpapi.dll",
                        {{"GetAdaptersInfo", Proc(&GetAdaptersInfo)},
                         {"GetAdaptersAddresses", Proc(&GetAdaptersAddresses)},
                         {"GetIpAddrTable", Proc(&GetIpAddrTable)},
                         {"GetIpForwardTable", Proc(&GetIpForwardTable)},
                         {"CreateIpForwardEntry", Proc(&CreateIpForwardEntry)},
                         {"DeleteIpForwardEntry", Proc(&DeleteIpForwardEntry)},
                         {"AddIPAddress", Proc(&AddIPAddress)},
                         {"DeleteIPAddress", Proc(&DeleteIPAddress)},
                         {"GetRTTAndHopCount", Proc(&GetRTTAndHopCount)}}},
        new HINSTANCE__{"ntdll.dll", {{"RtlGetVersion", Proc(&RtlGetVersion)}}},
        new HINSTANCE__{"kernel32.dll",
                        {{"GetLogicalProcessorInformation", Proc(&GetLogicalProcessorInformation)},
                         {"GlobalMemoryStatusEx", Proc(&GlobalMemoryStatusEx)},
                         {"GetSystemInfo", Proc(&GetSystemInfo)},
                         {"GetComputerNameA", Proc(&GetComputerNameA)},
                         {"GetSystemDirectoryA", Proc(&GetSystemDirectoryA)}}},
        new HINSTANCE__{"user32.dll", {{"GetSystemMetrics", Proc(&GetSystemMetrics)}}},
    };
    return *modules;
}

bool SameModule(const std::string& given, const std::string& known) {
    if (EqualNoCase(given, known)) return true;
    // Lets a name given without its extension match, so "KERNEL32" matches "kernel32.dll".
    return EqualNoCase(given + ".dll", known);
}

HMODULE FindModule(const char* name, const char* function) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string wanted = name;
    // Directory parts with either separator are dropped, so C:\Windows\System32\ntdll.dll looks up
    // "ntdll.dll".
    size_t slash = wanted.find_last_of("\\/");
    if (slash != std::string::npos) wanted = wanted.substr(slash + 1);
    HINSTANCE__* found = nullptr;
    // The whole table is scanned and the last match is kept.
    for (HINSTANCE__* m : Modules())
        if (SameModule(wanted, m->name)) found = m;
    if (!found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    bool missing = false;
    // The missing-module list is read first. An unreadable host fails with ERROR_NOT_READY before
    // any staged fault is consumed.
    if (ReadHost([&](const HostState& s) {
            for (const auto& m : s.faults.missing_modules)
                if (SameModule(m, found->name)) missing = true;
        }) != ERROR_SUCCESS) {
        SetLastError(ERROR_NOT_READY);
        return nullptr;
    }
    // A staged fault for the calling function outranks the missing-module check, while an unknown
    // module name never consumes it.
    if (DWORD fault = CheckCallFault(function)) {
        SetLastError(fault);
        return nullptr;
    }
    if (missing) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return found;
}

}  // namespace

HMODULE LoadLibraryA(const char* name) {
    return FindModule(name, "LoadLibraryA");
}

HMODULE GetModuleHandleA(const char* name) {
    return FindModule(name, "GetModuleHandleA");
}

BOOL FreeLibrary(HMODULE module) {
    // There are no reference counts: any handle from the table frees successfully any number of
    // times, and every other handle gets ERROR_INVALID_HANDLE.
    for (HINSTANCE__* m : Modules())
        if (m == module) return TRUE;
    return Fail(ERROR_INVALID_HANDLE);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const HINSTANCE__* found = nullptr;
    for (HINSTANCE__* m : Modules())
        if (m == module) found = m;
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    bool missing = false;
    // missing_functions is matched by name alone, whatever module is asked. ReadHost's result is
    // ignored, so missing stays false when the host cannot be read, and no call fault is consumed
    // here.
    ReadHost([&](const HostState& s) {
        missing = std::find(s.faults.missing_functions.begin(), s.faults.missing_functions.end(), name) !=
                  s.faults.missing_functions.end();
    });
    for (const auto& e : found->exports) {
        // Export names compare with case, unlike module names. A withheld name falls through to
        // ERROR_PROC_NOT_FOUND just like an unknown one.
        if (std::strcmp(e.name, name) != 0 || missing) continue;
        SetLastError(ERROR_SUCCESS);
        return e.address;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

}  // namespace winhost
