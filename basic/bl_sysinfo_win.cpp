/*
 * Answers the host questions of bl_sysinfo.h on Windows through the winhost layer.
 * GetOSKernelVersion loads ntdll at each call to read the version record, and SelectOs maps that
 * record and the processor architecture to a code and a printed name. The processor count, memory,
 * folder, program name, computer name and drive each come from a fresh host call, and nothing is
 * cached between calls. The fingerprint hashes the adapter list that the bl_nic scan returns.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_log.h"
#include "basic/bl_md5.h"
#include "basic/bl_nic.h"
#include "basic/bl_sysinfo.h"
#include "winhost/wh_error.h"
#include "winhost/wh_host.h"
#include "winhost/wh_sysinfo.h"

namespace {

struct OsName {
    int code;
    const char* name;
};

// The code pair and name of a version record; `wide` selects the second code of each pair.
OsName SelectOs(const winhost::RTL_OSVERSIONINFOEXW& v, bool wide, winhost::WORD architecture) {
    // Workstation or server picks between the client and server names wherever both share a
    // major.minor pair, as 6.1 does for Windows 7 and Server 2008 R2.
    const bool workstation = v.wProductType == winhost::VER_NT_WORKSTATION;
    // Each case names its pair once: Windows 7 gives pick(7, 8), which is 8 on x64 or Itanium and
    // 7 on any other architecture.
    auto pick = [wide](int first, int second) { return wide ? second : first; };
    // Platform id 1 gives only the older family names, each with code 0, so these hosts are named
    // on the console but report no code.
    if (v.dwPlatformId == 1) {
        switch (v.dwMinorVersion) {
            case 0:
                return {0, "Windows 95"};
            case 10:
                return {0, "Windows 98"};
            case 90:
                return {0, "Windows Me"};
            default:
                return {0, "UNKNOWN"};
        }
    }
    if (v.dwPlatformId != 2) return {0, "UNKNOWN"};
    switch (v.dwMajorVersion) {
        case 3:
            return {0, "Windows NT 3.51"};
        case 4:
            return {0, "Windows NT 4.0"};
        case 5:
            switch (v.dwMinorVersion) {
                case 0:
                    return {25, "Windows 2000"};
                case 1:
                    return {pick(1, 2), (v.wSuiteMask & winhost::VER_SUITE_EMBEDDEDNT) ? "Windows XP Embedded"
                                                                                       : "Windows XP"};
                case 2:
                    // On 5.2, a workstation with an AMD64 processor gets code 2 whatever `wide`
                    // is; the other 5.2 hosts are told apart by the SM_SERVERR2 metric, and a
                    // nonzero value gives the R2 pair.
                    if (workstation && architecture == winhost::PROCESSOR_ARCHITECTURE_AMD64)
                        return {2, "Windows XP Pro x64 Edition"};
                    if (winhost::GetSystemMetrics(winhost::SM_SERVERR2) == 0)
                        return {pick(3, 4), "Windows Server 2003"};
                    return {pick(5, 6), "Windows Server 2003 R2"};
                default:
                    return {0, "UNKNOWN"};
            }
        case 6:
            switch (v.dwMinorVersion) {
                case 0:
                    return workstation ? OsName{pick(26, 27), "Windows Vista"}
                                       : OsName{pick(9, 10), "Windows Server 2008"};
                case 1:
                    return workstation ? OsName{pick(7, 8), "Windows 7"}
                                       : OsName{pick(11, 12), "Windows Server 2008 R2"};
                case 2:
                    return workstation ? OsName{pick(13, 14), "Windows 8"}
                                       : OsName{pick(17, 18), "Windows Server 2012 "};
                case 3:
                    return workstation ? OsName{pick(15, 16), "Windows 8.1"}
                                       : OsName{pick(19, 20), "Windows Server 2012 r2"};
                default:
                    return {0, "UNKNOWN"};
            }
        case 10:
            // Only 10.0 is accepted; its server branch also covers the later server releases that
            // report this same version.
            if (v.dwMinorVersion != 0) return {0, "UNKNOWN"};
            return workstation ? OsName{pick(21, 22), "Windows 10"}
                               : OsName{pick(23, 24), "Windows server 2016"};
        default:
            return {0, "UNKNOWN"};
    }
}

// The last path component without its extension ("/x/a.b.exe" gives "a.b").
std::string ProgramNameOf(const std::string& path) {
    size_t separator = path.find_last_of("/\\");
    std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

}  // namespace

int GetOSKernelVersion() {
    winhost::SYSTEM_INFO info;
    winhost::GetSystemInfo(&info);
    const winhost::WORD architecture = info.wProcessorArchitecture;
    const bool wide = architecture == winhost::PROCESSOR_ARCHITECTURE_AMD64 ||
                      architecture == winhost::PROCESSOR_ARCHITECTURE_IA64;

    // The library is loaded by name and freed before SelectOs runs, so only the copied version
    // record is used afterwards.
    winhost::HMODULE ntdll = winhost::LoadLibraryA("ntdll.dll");
    if (ntdll == nullptr) return 0;
    auto rtl_get_version =
        reinterpret_cast<decltype(&winhost::RtlGetVersion)>(winhost::GetProcAddress(ntdll, "RtlGetVersion"));
    winhost::RTL_OSVERSIONINFOEXW version;
    // The record is zeroed and its size field set, so RtlGetVersion fills the extended form, which
    // carries the product type and suite mask used by SelectOs.
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    // A missing export or a failing status makes the function return 0 before anything is printed.
    const bool read = rtl_get_version != nullptr && rtl_get_version(&version) == winhost::STATUS_SUCCESS;
    winhost::FreeLibrary(ntdll);
    if (!read) return 0;

    OsName os = SelectOs(version, wide, architecture);
    char line[128];
    std::snprintf(line, sizeof line, "[GetOSKernelVersion]:the select os version is:%s\n", os.name);
    bl::BlConsole::Out(line);
    return os.code;
}

namespace bl {

int BlSysInfo::GetCpuNumber() {
    using Glpi = decltype(&winhost::GetLogicalProcessorInformation);
    // kernel32 is looked up, not loaded, so there is no handle to free.
    winhost::HMODULE kernel32 = winhost::GetModuleHandleA("kernel32");
    auto glpi =
        kernel32 == nullptr
            ? nullptr
            : reinterpret_cast<Glpi>(winhost::GetProcAddress(kernel32, "GetLogicalProcessorInformation"));
    if (glpi == nullptr) {
        BlConsole::Out("GetLogicalProcessorInformation is not supported.\n");
        return -1;
    }
    using Record = winhost::SYSTEM_LOGICAL_PROCESSOR_INFORMATION;
    static_assert(sizeof(Record) == 24, "one record is 24 bytes");
    std::unique_ptr<Record[]> buffer;
    winhost::DWORD length = 0;
    winhost::DWORD given = 0;  // the room of the buffer passed
    // The first call passes a null buffer and length 0, so it fails and puts the needed byte count
    // in length; the loop allocates that much room and calls again until the call succeeds.
    while (!glpi(buffer.get(), &length)) {
        winhost::DWORD error = winhost::GetLastError();
        // A host that asks again for no more room than it was given would be asked for ever.
        if (error != winhost::ERROR_INSUFFICIENT_BUFFER || (buffer != nullptr && length <= given)) {
            BlConsole::Out("Error " + std::to_string(error) + "\n");
            return -1;
        }
        // Adding one record rounds the size up: a request of 52 bytes gives 52 / 24 + 1 = 3
        // records.
        buffer.reset(new (std::nothrow) Record[length / sizeof(Record) + 1]);
        if (buffer == nullptr) {
            BlConsole::Out("Error: Allocation failure\n");
            return -1;
        }
        // given keeps the byte count that the next call is told the buffer holds, and it is the
        // value checked against the next request.
        given = length;
    }
    int logical = 0;
    // Only records whose Relationship is 0 are counted, adding the set bits of each mask: masks
    // 0b11 and 0b1100 give 4.
    for (winhost::DWORD i = 0; buffer != nullptr && i < length / sizeof(Record); ++i)
        if (buffer[i].Relationship == 0) logical += __builtin_popcount(buffer[i].ProcessorMask);
    return logical;
}

bool BlSysInfo::GetMemoryInfo(uint64_t* total, uint64_t* available) {
    winhost::MEMORYSTATUSEX status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    // When the call fails, neither output is written.
    if (!winhost::GlobalMemoryStatusEx(&status)) return false;
    if (total != nullptr) *total = status.ullTotalPhys;
    if (available != nullptr) *available = status.ullAvailPhys;
    return true;
}

std::string BlSysInfo::GetCommonAppDataPath() {
    char folder[winhost::MAX_PATH] = {};
    if (winhost::FAILED(winhost::SHGetFolderPathA(nullptr, winhost::CSIDL_COMMON_APPDATA, nullptr,
                                                  winhost::SHGFP_TYPE_DEFAULT, folder)))
        return "";
    // The host names the folder in its own form; this program reaches it below the host directory.
    std::string path = winhost::MapHostPath(folder);
    if (path.empty()) return "";
    // A "/" is added only when missing, so "x/Data" and "x/Data/" both give "x/Data/".
    if (path.back() != '/') path += '/';
    return path;
}

std::string BlSysInfo::GetProcessName() {
    char path[4096] = {};
    winhost::DWORD length = winhost::GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0) return "";
    // ProgramNameOf removes the directory part and the last extension.
    return ProgramNameOf(path);
}

bool BlSysInfo::GetUname(std::string& machine, std::string& processor, std::string& system_name,
                         std::string& release, std::string& version) {
    // These are fixed values, never read from the host, so the function always returns true.
    machine = "x86_64";
    processor = "x86_64";
    system_name = "windows-x86";
    release = "Windows NT 5.2";
    version = "Build 3790 Service Pack 2";
    return true;
}

std::string BlSysInfo::GetSystemName() {
    char name[winhost::MAX_PATH] = {};
    winhost::DWORD size = sizeof name;
    // size goes in as the buffer room in bytes; when the call fails, a log line is written and the
    // caller gets an empty name.
    if (!winhost::GetComputerNameA(name, &size)) {
        BL_SYS_LOG("GetComputerName failed");
        return "";
    }
    return name;
}

std::string BlSysInfo::GetSystemDrive() {
    char directory[winhost::MAX_PATH] = {};
    winhost::UINT length = winhost::GetSystemDirectoryA(directory, sizeof directory);
    // A zero length means failure, and a length at or above the buffer room means the path did not
    // fit, so no drive letter is read in either case.
    if (length == 0 || length >= sizeof directory) return "";
    std::string drive = "C:\\";
    // Only the first byte of the system directory is used: "D:\Windows\system32" gives "D:\".
    drive[0] = directory[0];
    return drive;
}

// All three steps return true without doing anything, so the reset sequence never stops here.
bool BlSysInfo::ResetStep1() {
    return true;
}
bool BlSysInfo::ResetStep2() {
    return true;
}
bool BlSysInfo::ResetStep3() {
    return true;
}

std::string BlSysInfo::GetFingerprint() {
    return GetFingerprint(nullptr);
}

std::string BlSysInfo::GetFingerprint(bool* scanned) {
    std::vector<BlNicInfo> nics;
    bool read = ScanAllNetWorkInfo(nics);
    // The hash is made from nics whether or not the scan succeeded; only *scanned tells the two
    // cases apart.
    if (scanned != nullptr) *scanned = read;
    // Stored fingerprints were made this way: every adapter in scan order, never sorted.
    std::string text;
    // Two adapters with "A" and "B" give the text "A;B;"; with no adapters the empty text is
    // hashed all the same.
    for (const BlNicInfo& nic : nics) text += nic.macaddr + ";";
    return BlMD5Buffer(text.data(), static_cast<unsigned>(text.size()));
}

}  // namespace bl
