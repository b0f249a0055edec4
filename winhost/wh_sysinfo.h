// System facts of the simulated host, the common application-data folder, and run-time loading of the
// host's modules.
//
// Every fact comes from the host state ("system" in wh_state.h), never from the Linux machine: the version
// codes and names describe Windows releases. Each function can be failed by name with a staged call fault
// (FaultSet::calls), e.g. {"GlobalMemoryStatusEx": 5} or {"SHGetFolderPathA": 5}; RtlGetVersion then
// answers STATUS_INVALID_PARAMETER. A function or module listed in FaultSet::missing_functions /
// missing_modules cannot be loaded (GetProcAddress 127, LoadLibraryA 126).
//
// Processes and files stay real: GetModuleFileNameA gives the real path of the running executable.
#pragma once

#include <string>

#include "winhost/wh_types.h"

namespace winhost {

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr int SM_SERVERR2 = 89;
constexpr uint8_t VER_NT_WORKSTATION = 1;
constexpr uint16_t VER_SUITE_EMBEDDEDNT = 0x40;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;
constexpr size_t MAX_PATH = 260;
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    uintptr_t dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

// The extended version record; dwOSVersionInfoSize must be sizeof (284 bytes) before the call.
struct RTL_OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};

// One record of the logical-processor list: 24 bytes, as the 32-bit programs know it.
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    uint32_t ProcessorMask;
    uint32_t Relationship;  // 0 processor core, 1 NUMA node, 2 cache, 3 package
    uint64_t Reserved[2];   // the relationship's details, which nothing here reads
};

struct MEMORYSTATUSEX {
    DWORD dwLength;  // must be sizeof (64) before the call
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
};

void GetSystemInfo(SYSTEM_INFO* info);
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* info);
int GetSystemMetrics(int index);
// The buffer-size protocol: FALSE with 122 and the bytes needed in *length when the buffer is too small.
BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION* buffer, DWORD* length);
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
// `size`: in, the buffer's characters with room for the terminator; out, the name's length (or, on 111,
// the room needed).
BOOL GetComputerNameA(char* buffer, DWORD* size);
// The length copied without the terminator; the room needed when `size` is too small; 0 on failure.
UINT GetSystemDirectoryA(char* buffer, UINT size);
// Only CSIDL_COMMON_APPDATA is known (E_INVALIDARG otherwise). The folder is given in its Windows form
// (SysFacts::common_appdata, e.g. "C:\ProgramData"); with CSIDL_FLAG_CREATE it is also made below the host
// directory (MapHostPath). `path` must have room for MAX_PATH characters.
HRESULT SHGetFolderPathA(void* window, int csidl, void* token, DWORD flags, char* path);
// The running executable's real path (truncated like Windows when `size` is short, with 122).
DWORD GetModuleFileNameA(void* module, char* buffer, DWORD size);
// The same real path (the image name of the current process; `process` is ignored).
DWORD GetProcessImageFileNameA(void* process, char* buffer, DWORD size);

// The common application-data folder in Windows form ("" when the host cannot be read), and mapped below
// the host directory.
std::string CommonAppDataPath();
std::string CommonAppDataDir();

// ---- Modules ----
// Known modules: "IPHLPAPI.DLL" (the IP Helper functions of wh_iphlpapi.h), "ntdll.dll" (RtlGetVersion),
// "kernel32.dll" (GetLogicalProcessorInformation, GlobalMemoryStatusEx, GetSystemInfo, GetComputerNameA,
// GetSystemDirectoryA), "user32.dll" (GetSystemMetrics). Names compare without case; ".dll" may be left off.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

HMODULE LoadLibraryA(const char* name);
HMODULE GetModuleHandleA(const char* name);
BOOL FreeLibrary(HMODULE module);
// The function's address; cast it to the function's own type (e.g. decltype(&winhost::GetAdaptersInfo)).
FARPROC GetProcAddress(HMODULE module, const char* name);

}  // namespace winhost
