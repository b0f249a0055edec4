#include "winhost/wh_device_file.h"

#include <cctype>

#include "winhost/wh_error.h"
#include "winhost/wh_message.h"

namespace winhost {

int ParsePhysicalDriveName(const std::string& name) {
    static const char* const kPrefixes[] = {"\\\\?\\PhysicalDrive", "\\\\.\\PhysicalDrive"};
    for (const char* prefix : kPrefixes) {
        std::string p(prefix);
        if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0) continue;
        std::string digits = name.substr(p.size());
        if (digits.size() > 9) return -1;
        for (char c : digits)
            if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        return std::stoi(digits);
    }
    return -1;
}

HANDLE CreateFileA(const char*, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL CloseHandle(HANDLE hObject) {
    if (CloseTimerHandle(hObject)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}


// Not built yet: every call fails with ERROR_NOT_SUPPORTED.
namespace {
BOOL Unsupported() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
}  // namespace

BOOL ReadFile(HANDLE, void*, DWORD, DWORD* n, OVERLAPPED*) {
    if (n) *n = 0;
    return Unsupported();
}
BOOL WriteFile(HANDLE, const void*, DWORD, DWORD* n, OVERLAPPED*) {
    if (n) *n = 0;
    return Unsupported();
}
BOOL SetFilePointerEx(HANDLE, LARGE_INTEGER, LARGE_INTEGER*, DWORD) {
    return Unsupported();
}
BOOL FlushFileBuffers(HANDLE) {
    return Unsupported();
}
BOOL DeviceIoControl(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD* n, OVERLAPPED*) {
    if (n) *n = 0;
    return Unsupported();
}
DWORD GetLogicalDrives() {
    Unsupported();
    return 0;
}
UINT GetDriveTypeA(const char*) {
    return DRIVE_NO_ROOT_DIR;
}
BOOL GetDiskFreeSpaceA(const char*, DWORD*, DWORD*, DWORD*, DWORD*) {
    return Unsupported();
}
BOOL GetDiskFreeSpaceExA(const char*, uint64_t*, uint64_t*, uint64_t*) {
    return Unsupported();
}
BOOL GetVolumeInformationA(const char*, char*, DWORD, DWORD*, DWORD*, DWORD*, char*, DWORD) {
    return Unsupported();
}
BOOL GetVolumeNameForVolumeMountPointA(const char*, char*, DWORD) {
    return Unsupported();
}
BOOL GetVolumePathNamesForVolumeNameA(const char*, char*, DWORD, DWORD*) {
    return Unsupported();
}
BOOL SetVolumeMountPointA(const char*, const char*) {
    return Unsupported();
}
BOOL DeleteVolumeMountPointA(const char*) {
    return Unsupported();
}
HANDLE FindFirstVolumeA(char*, DWORD) {
    Unsupported();
    return INVALID_HANDLE_VALUE;
}
BOOL FindNextVolumeA(HANDLE, char*, DWORD) {
    return Unsupported();
}
BOOL FindVolumeClose(HANDLE) {
    return Unsupported();
}

int OpenDeviceHandles() {
    return 0;
}

}  // namespace winhost
