/*
 * Serves the SetupAPI calls from device lists kept in a handle table, each built once from the
 * host's adapters when the list is opened. SetupDiGetClassDevsA takes a snapshot of the host into
 * a DeviceList and registers it. Every later call names a device by the list handle and the
 * DevInst index that SetupDiEnumDeviceInfo wrote, and Find checks both against a copy of the list.
 * Property-change parameters are stored on the registered list under g_lists_mutex, and
 * SetupDiCallClassInstaller applies the stored change to the host adapter of the same name. Debug
 * strings go to a separate bounded buffer with its own mutex.
 */
#include "winhost/wh_setupapi.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "winhost/wh_disk_model.h"
#include "winhost/wh_error.h"
#include "winhost/wh_handles.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace winhost {

namespace {

// The class GUID texts, parsed by ClassGuid whenever a list is built or a class is named.
// SetupDiClassNameFromGuidA maps the first to "Net" and the second to "DiskDrive".
const char kNetClass[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
const char kDiskClass[] = "{4D36E967-E325-11CE-BFC1-08002BE10318}";

// One entry of a list, fixed when the list is built except for the stored property change.
// `adapter` links the device back to a host adapter by name, which is how
// SetupDiCallClassInstaller finds what to change.
struct Device {
    GUID class_guid{};
    std::string description;
    std::string driver;
    std::string adapter;  // the adapter's name (GUID text); "" for a device that is not an adapter
    // Set when SetupDiSetClassInstallParamsA stores `change`, and never cleared, so later
    // installer calls reuse the last parameters stored.
    bool has_change = false;
    SP_PROPCHANGE_PARAMS change{};
};

struct DeviceList {
    std::vector<Device> devices;
};

std::mutex g_lists_mutex;  // serialises the kept parameters of a list with the reads of it

HandleTable<DeviceList>& Lists() {
    static auto* lists = new HandleTable<DeviceList>();  // never destroyed: handles may outlive main
    return *lists;
}

std::mutex g_debug_mutex;
std::vector<std::string>* g_debug = new std::vector<std::string>();

GUID ClassGuid(const char* text) {
    GUID guid{};
    TextToGuid(text, &guid);
    return guid;
}

// Compares bytewise, so two GUIDs match only when every field is equal.
bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The device of `data` in an open list: false (with the last error set) otherwise.
bool Find(HDEVINFO devices, const SP_DEVINFO_DATA* data, DeviceList* copy, size_t* at) {
    std::lock_guard<std::mutex> guard(g_lists_mutex);
    if (!Lists().Get(static_cast<DeviceList*>(devices), copy)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst >= copy->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *at = data->DevInst;
    return true;
}

}  // namespace

// The class, enumerator and parent are ignored. Without DIGCF_ALLCLASSES the call still succeeds,
// but with an empty list, which SetupDiEnumDeviceInfo ends at index 0 with ERROR_NO_MORE_ITEMS.
HDEVINFO SetupDiGetClassDevsA(const GUID* /*class_guid*/, const char* /*enumerator*/, void* /*parent*/,
                              DWORD flags) {
    if (DWORD fault = CheckCallFault("SetupDiGetClassDevsA")) {
        SetLastError(fault);
        return INVALID_DEVINFO_HANDLE;
    }
    auto* list = new DeviceList;
    DWORD rc = ReadHost([&](const HostState& s) {
        if ((flags & DIGCF_ALLCLASSES) == 0) return;
        // The non-adapter device always comes first, at index 0, so the adapters follow from index
        // 1 in host order.
        Device disk;
        disk.class_guid = ClassGuid(kDiskClass);
        disk.description = "Disk drive";
        disk.driver = std::string(kDiskClass) + "\\0000";
        list->devices.push_back(disk);
        int n = 0;
        for (const auto& a : s.adapters) {
            Device net;
            net.class_guid = ClassGuid(kNetClass);
            net.description = a.description;
            char number[8];
            // Driver keys number the adapters from 0000 in host order, so the third adapter gets
            // the net class text followed by \0002. The % 10000 keeps the number to four digits,
            // which fit the 8-byte buffer.
            std::snprintf(number, sizeof number, "%04d", n++ % 10000);
            net.driver = std::string(kNetClass) + "\\" + number;
            net.adapter = a.name;
            list->devices.push_back(net);
        }
    });
    // When the host read fails, the list is freed before it is registered, so no handle is handed
    // out.
    if (rc != ERROR_SUCCESS) {
        delete list;
        SetLastError(rc);
        return INVALID_DEVINFO_HANDLE;
    }
    return Lists().Add(list);
}

// The index is both the enumeration position and the DevInst handed back; the other calls look a
// device up by that DevInst alone.
BOOL SetupDiEnumDeviceInfo(HDEVINFO devices, DWORD index, SP_DEVINFO_DATA* data) {
    DeviceList copy;
    if (!Lists().Get(static_cast<DeviceList*>(devices), &copy)) return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_PARAMETER);
    // The argument checks run before the staged fault, so a bad handle or size fails with its own
    // code even when a fault is staged.
    if (DWORD fault = CheckCallFault("SetupDiEnumDeviceInfo")) return Fail(fault);
    if (index >= copy.devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
    data->ClassGuid = copy.devices[index].class_guid;
    data->DevInst = index;
    data->Reserved = 0;
    return TRUE;
}

BOOL SetupDiClassNameFromGuidA(const GUID* class_guid, char* name, DWORD size, DWORD* required) {
    if (!class_guid) return Fail(ERROR_INVALID_PARAMETER);
    std::string text;
    if (SameGuid(*class_guid, ClassGuid(kNetClass))) {
        text = "Net";
    } else if (SameGuid(*class_guid, ClassGuid(kDiskClass))) {
        text = "DiskDrive";
    } else {
        return Fail(ERROR_INVALID_DATA);
    }
    // *required is set before the size check, so a first call without a buffer learns the size: 4
    // for "Net" with its terminator.
    if (required) *required = static_cast<DWORD>(text.size() + 1);
    if (!name || size < text.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(name, text.c_str(), text.size() + 1);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO devices, SP_DEVINFO_DATA* data, DWORD property, DWORD* type,
                                       BYTE* buffer, DWORD size, DWORD* required) {
    DeviceList copy;
    size_t at = 0;
    if (!Find(devices, data, &copy, &at)) return FALSE;
    if (DWORD fault = CheckCallFault("SetupDiGetDeviceRegistryPropertyA")) return Fail(fault);
    std::string text;
    if (property == SPDRP_DEVICEDESC) {
        text = copy.devices[at].description;
    } else if (property == SPDRP_DRIVER) {
        text = copy.devices[at].driver;
    } else {
        return Fail(ERROR_INVALID_DATA);
    }
    // needed counts the terminator, so a 10-character description needs 11 bytes. type and
    // required are written even when the buffer then proves too small.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (type) *type = REG_SZ;
    if (required) *required = needed;
    if (!buffer || size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text.c_str(), needed);
    return TRUE;
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO devices, SP_DEVINFO_DATA* data, SP_CLASSINSTALL_HEADER* params,
                                   DWORD size) {
    DeviceList copy;
    size_t at = 0;
    if (!Find(devices, data, &copy, &at)) return FALSE;
    // The header must open a whole SP_PROPCHANGE_PARAMS: `size` gives the full structure, while
    // the header's own cbSize gives only the header.
    if (!params || size != sizeof(SP_PROPCHANGE_PARAMS) || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
        params->InstallFunction != DIF_PROPERTYCHANGE)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD fault = CheckCallFault("SetupDiSetClassInstallParamsA")) return Fail(fault);
    SP_PROPCHANGE_PARAMS change;
    // Reads the full structure behind the header pointer, whose size the check above has vouched
    // for.
    std::memcpy(&change, params, sizeof change);
    std::lock_guard<std::mutex> guard(g_lists_mutex);
    // Writes into the registered list rather than Find's copy, so the next Find sees the stored
    // change.
    auto* list = static_cast<DeviceList*>(devices);  // open: Find checked it
    list->devices[at].change = change;
    list->devices[at].has_change = true;
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO devices, SP_DEVINFO_DATA* data) {
    DeviceList copy;
    size_t at = 0;
    if (!Find(devices, data, &copy, &at)) return FALSE;
    // The change is read from Find's copy, which was taken under the lock, so the call uses the
    // values stored when it began.
    const Device& device = copy.devices[at];
    if (function != DIF_PROPERTYCHANGE || !device.has_change) return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD fault = CheckCallFault("SetupDiCallClassInstaller")) return Fail(fault);
    const DWORD state = device.change.StateChange;
    // The state change is checked here and not when it is stored, so storing any value succeeds
    // and only the installer call refuses it.
    if (state != DICS_ENABLE && state != DICS_DISABLE) return Fail(ERROR_INVALID_PARAMETER);
    if (device.adapter.empty()) return TRUE;  // not an adapter: nothing of the host changes
    DWORD result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        for (auto& a : s.adapters) {
            // Adapters are matched by exact, case-sensitive name. Setting the oper status is the
            // only change made to the host.
            if (a.name != device.adapter) continue;
            a.oper_status = state == DICS_DISABLE ? IfOperStatusDown : IfOperStatusUp;
            return true;
        }
        result = ERROR_NO_MORE_ITEMS;  // the adapter went away since the list was taken
        return false;
    });
    if (rc != ERROR_SUCCESS) return Fail(rc);
    if (result != ERROR_SUCCESS) return Fail(result);
    return TRUE;
}

// Every field but cbSize comes back zero, so Flags never carries DI_NEEDRESTART or DI_NEEDREBOOT.
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO devices, SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS_A* params) {
    DeviceList copy;
    size_t at = 0;
    if (!Find(devices, data, &copy, &at)) return FALSE;
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD fault = CheckCallFault("SetupDiGetDeviceInstallParamsA")) return Fail(fault);
    const DWORD size = params->cbSize;
    std::memset(params, 0, sizeof *params);
    params->cbSize = size;
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO devices) {
    std::lock_guard<std::mutex> guard(g_lists_mutex);
    // Once the list is closed, its handle fails every later call with ERROR_INVALID_HANDLE, a
    // second destroy included.
    if (!Lists().Close(static_cast<DeviceList*>(devices))) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

void OutputDebugStringA(const char* text) {
    std::lock_guard<std::mutex> guard(g_debug_mutex);
    // A null text is recorded as an empty string.
    g_debug->push_back(text ? text : "");
    // Drops the oldest text whenever a new one goes past 200, so at most the 200 newest are kept.
    if (g_debug->size() > 200) g_debug->erase(g_debug->begin());
}

std::vector<std::string> TakeDebugOutput() {
    std::lock_guard<std::mutex> guard(g_debug_mutex);
    std::vector<std::string> texts;
    // The swap hands over the whole buffer and leaves it empty for the next writes.
    texts.swap(*g_debug);
    return texts;
}

}  // namespace winhost
