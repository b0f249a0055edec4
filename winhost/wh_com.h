// COM apartment state per thread, GUID creation and parsing, and WMI-style queries of the simulated host.
//
// COM: CoInitializeEx keeps a count and a model per thread: S_OK the first time, S_FALSE when the thread is
// already initialised in the same model, RPC_E_CHANGED_MODE for the other model (the count is not raised
// then); CoUninitialize undoes one successful call.
//
// WMI: a query "SELECT * FROM <class> [WHERE <property> = <value>]" on the namespace "ROOT\CIMV2" returns
// rows of properties. The classes Win32_DiskDrive (Index, SerialNumber, Model, Size, InterfaceType) and
// Win32_DiskPartition (DiskIndex, Index, Bootable, BootPartition, Size, StartingOffset) come from the
// host's disks; any class can be given rows of its own under "wmi" in the state, which then take the
// class's place. Steps can be failed by name with a staged call fault: "CoCreateInstance",
// "ConnectServer", "CoSetProxyBlanket", "ExecQuery" (the HRESULT is HRESULT_FROM_WIN32 of the staged code,
// or the staged code itself when it already has the failure bit).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winhost/wh_types.h"

namespace winhost {

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();
// How often the calling thread's COM is initialised (tests).
int CoInitializeCount();

// A new random GUID (version 4). SetGuidSeed makes the sequence repeatable for tests (0: random again).
HRESULT CoCreateGuid(GUID* guid);
void SetGuidSeed(uint64_t seed);
// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces required, case-insensitive); CO_E_CLASSSTRING
// otherwise.
HRESULT CLSIDFromString(const WCHAR* text, GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToText(const GUID& guid);

// One property value of a WMI row.
struct WbemValue {
    enum class Kind { Null, Text, Number, Bool } kind = Kind::Null;
    std::string text;
    int64_t number = 0;
    bool flag = false;
};

class WbemObject {
  public:
    // WBEM_E_NOT_FOUND for a property the row does not have.
    HRESULT Get(const std::string& name, WbemValue* value) const;
    std::vector<std::pair<std::string, WbemValue>> properties;
};

class WbemEnumerator {
  public:
    // The next row: S_OK with *returned 1, or S_FALSE with *returned 0 at the end.
    HRESULT Next(std::unique_ptr<WbemObject>* object, ULONG* returned);
    std::vector<WbemObject> rows;
    size_t position = 0;
};

class WbemServices {
  public:
    HRESULT SetProxyBlanket();
    // WBEM_E_INVALID_QUERY for a text this host does not understand.
    HRESULT ExecQuery(const std::string& language, const std::string& query,
                      std::unique_ptr<WbemEnumerator>* result);
};

class WbemLocator {
  public:
    // Only "ROOT\CIMV2" (case-insensitive) exists: WBEM_E_INVALID_NAMESPACE otherwise.
    HRESULT ConnectServer(const std::string& name_space, std::unique_ptr<WbemServices>* services);
};

// Creates the locator. The calling thread must have COM initialised (CO_E_NOTINITIALIZED otherwise).
HRESULT CoCreateWbemLocator(std::unique_ptr<WbemLocator>* locator);

}  // namespace winhost
