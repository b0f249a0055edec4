// The SetupAPI device installer of the simulated host, as far as network adapters go: a device list taken
// from the host's adapters (each one a device of the "Net" class, with its description and driver key),
// with one non-network device beside them, and the property-change installer function that disables or
// enables a device, which takes its adapter down or up (oper status). OutputDebugStringA keeps the debugger
// output of this process.
//
// Codes (GetLastError after FALSE): 6 a list handle that is not open, 259 no device at that index, 87 a bad
// argument or size, 122 a buffer too small for a property (the size needed is returned), 13 a property the
// device does not have, 21 the host cannot be read, or a call fault staged under the function's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winhost/wh_types.h"

namespace winhost {

using HDEVINFO = void*;
inline HDEVINFO const INVALID_DEVINFO_HANDLE = reinterpret_cast<HDEVINFO>(static_cast<intptr_t>(-1));

constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
constexpr DWORD SPDRP_DRIVER = 0x00000009;
constexpr DWORD DIF_PROPERTYCHANGE = 0x00000012;
constexpr DWORD DICS_ENABLE = 0x00000001;
constexpr DWORD DICS_DISABLE = 0x00000002;
constexpr DWORD DICS_FLAG_GLOBAL = 0x00000001;
constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 0x00000002;
constexpr DWORD DI_NEEDRESTART = 0x00000080;
constexpr DWORD DI_NEEDREBOOT = 0x00000100;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    uintptr_t Reserved;
};

struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DWORD InstallFunction;
};

struct SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
};

struct SP_DEVINSTALL_PARAMS_A {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    void* hwndParent;
    void* InstallMsgHandler;
    void* InstallMsgHandlerContext;
    void* FileQueue;
    uintptr_t ClassInstallReserved;
    DWORD Reserved;
    char DriverPath[260];
};

// A snapshot of the present devices (only DIGCF_PRESENT | DIGCF_ALLCLASSES lists anything);
// INVALID_DEVINFO_HANDLE on failure.
HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, const char* enumerator, void* parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO devices, DWORD index, SP_DEVINFO_DATA* data);
// The class name ("Net" for an adapter) with its terminator in `name` of `size` characters.
BOOL SetupDiClassNameFromGuidA(const GUID* class_guid, char* name, DWORD size, DWORD* required);
// SPDRP_DEVICEDESC (the adapter's description) and SPDRP_DRIVER (its network-class driver key) as REG_SZ.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO devices, SP_DEVINFO_DATA* data, DWORD property, DWORD* type,
                                       BYTE* buffer, DWORD size, DWORD* required);
// Keeps SP_PROPCHANGE_PARAMS (size 20) for the device, for the next class installer call.
BOOL SetupDiSetClassInstallParamsA(HDEVINFO devices, SP_DEVINFO_DATA* data, SP_CLASSINSTALL_HEADER* params,
                                   DWORD size);
// DIF_PROPERTYCHANGE: DICS_DISABLE takes the device's adapter down, DICS_ENABLE brings it up.
BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO devices, SP_DEVINFO_DATA* data);
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO devices, SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS_A* params);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO devices);

// The debugger output of this process.
void OutputDebugStringA(const char* text);
// The texts written so far, oldest first (the last 200); cleared by the call.
std::vector<std::string> TakeDebugOutput();

}  // namespace winhost
