// The Virtual Disk Service of the simulated host, in the COM shape that disk code written for Windows uses.
//
// What it models:
// - The COM runtime pieces the disk code calls: IUnknown (QueryInterface/AddRef/Release), HRESULT results,
//   CoCreateInstance of the service loader, task memory (CoTaskMemAlloc/CoTaskMemFree) for every string and
//   array the service hands out. CoInitializeEx/CoUninitialize/CLSIDFromString are those of wh_com.h.
// - The service objects: the loader, the service, software providers (one "Basic Provider", one "Dynamic
//   Provider"), one hardware provider (IVdsHwProvider, with no subsystems and no packs), packs, disks
//   (IVdsDisk, IVdsAdvancedDisk, IVdsDiskOnline), volumes (IVdsVolume, IVdsVolumeMF), plexes
//   (IVdsVolumePlex), enumerators (IEnumVdsObject: S_FALSE at the end, never a failure) and asynchronous
//   operations (IVdsAsync: Wait returns the operation's result and output).
//   Every object is a live view of the disk model in the host state (wh_disk_model.h): each call reads the
//   current model, and every change is one locked step on it (so other processes see it at once).
// - Advise sinks: IVdsService::Advise keeps a reference to the sink until Unadvise; a thread of the service
//   (one per process, started with the first Advise) watches the model's disk-change counter and calls
//   IVdsAdviseSink::OnNotify with the changes, also when another process (the host tool) made them.
// - Threads: CoCreateInstance needs COM initialised on the calling thread (CO_E_NOTINITIALIZED otherwise);
//   calls on service objects work from any thread afterwards. A thread in a single-threaded apartment gets
//   RPC_E_CHANGED_MODE from CoInitializeEx(COINIT_MULTITHREADED) (wh_com.h).
// - Faults: every method can be failed per call with a staged fault (FaultSet::calls in the state,
//   ScopedHost::SetCallFault, `winhost_tool fault call`), named "<Interface>::<Method>" for any object, or
//   "<Interface>::<Method>@<object>" for one object, where <object> is "disk<N>" for a disk, the volume's
//   or pack's id as GuidToText gives it, or the provider's kind ("basic", "dynamic" or "hardware"). The
//   staged code is returned as the HRESULT exactly as given, so positive codes such as
//   VDS_S_PROPERTIES_INCOMPLETE (0x00042715) or S_FALSE work: a method failed with a positive code still
//   does its work and fills its output, then answers that code.
//   "CoCreateInstance" fails the loader's creation.
// - A journal of the calls (VdsJournal below, and `winhost_tool disk journal`).
// - Counters that tests read: live objects and references the service handed out, and task memory not yet
//   freed, so a leak shows.
//
// Wide text is char16_t (WCHAR), as on Windows; wchar_t is 4 bytes on Linux and is never used here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "winhost/wh_com.h"
#include "winhost/wh_types.h"

namespace winhost {

using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using SHORT = int16_t;
using BOOLEAN = uint8_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using VDS_OBJECT_ID = GUID;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a == b;
}
inline bool IsEqualIID(const GUID& a, const GUID& b) {
    return a == b;
}

// ---------------------------------------------------------------- COM runtime

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;

constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

class IUnknown {
  public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    virtual ~IUnknown() = default;
};

// The service loader is the only class this host registers (CLSID_VdsLoader). Needs COM initialised on
// the calling thread; an outer object gives CLASS_E_NOAGGREGATION, another class REGDB_E_CLASSNOTREG, an
// interface the loader lacks E_NOINTERFACE. A staged "CoCreateInstance" fault fails it.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

// Task memory: every string and array the service hands out comes from here and is freed by the caller.
// Null for a zero size (and CoTaskMemFree(nullptr) does nothing), as on Windows.
void* CoTaskMemAlloc(size_t cb);
void CoTaskMemFree(void* pv);

// ---------------------------------------------------------------- interface and class ids

constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID CLSID_VdsLoader = {0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};
constexpr GUID IID_IVdsServiceLoader = {0xE0393303, 0x90D4, 0x4A97,
                                        {0xAB, 0x71, 0xE9, 0xB6, 0x71, 0xEE, 0x27, 0x29}};
constexpr GUID IID_IVdsService = {0x0818A8EF, 0x9BA9, 0x40D8, {0xA6, 0xF9, 0xE2, 0x28, 0x33, 0xCC, 0x77, 0x1E}};
constexpr GUID IID_IEnumVdsObject = {0x118610B7, 0x8D94, 0x4030,
                                     {0xB5, 0xB8, 0x50, 0x08, 0x89, 0x78, 0x8E, 0x4E}};
constexpr GUID IID_IVdsProvider = {0x10C5E575, 0x7984, 0x4E81, {0xA5, 0x6B, 0x43, 0x1F, 0x5F, 0x92, 0xAE, 0x42}};
constexpr GUID IID_IVdsSwProvider = {0x9AA58360, 0xCE33, 0x4F92,
                                     {0xB6, 0x58, 0xED, 0x24, 0xB1, 0x44, 0x25, 0xB8}};
constexpr GUID IID_IVdsHwProvider = {0xD99BDAAE, 0xB13A, 0x4178,
                                     {0x9F, 0xDB, 0xE2, 0x7F, 0x16, 0xB4, 0x60, 0x3E}};
constexpr GUID IID_IVdsPack = {0x3B69D7F5, 0x9D94, 0x4648, {0x91, 0xCA, 0x79, 0x93, 0x9B, 0xA2, 0x63, 0xBF}};
constexpr GUID IID_IVdsDisk = {0x07E5C822, 0xF00C, 0x47A1, {0x8F, 0xCE, 0xB2, 0x44, 0xDA, 0x56, 0xFD, 0x06}};
constexpr GUID IID_IVdsAdvancedDisk = {0x6E6F6B40, 0x977C, 0x4069,
                                       {0xBD, 0xDD, 0xAC, 0x71, 0x00, 0x59, 0xF2, 0x55}};
constexpr GUID IID_IVdsDiskOnline = {0x90681B1D, 0x6A7F, 0x48E8,
                                     {0x90, 0x61, 0x31, 0xB7, 0xAA, 0x12, 0x53, 0x22}};
constexpr GUID IID_IVdsVolume = {0x88306BB2, 0xE71F, 0x478C, {0x86, 0xA2, 0x79, 0xDA, 0x20, 0x0A, 0x0F, 0x11}};
constexpr GUID IID_IVdsVolumeMF = {0xEE2D5DED, 0x6236, 0x4169, {0x93, 0x1D, 0xB9, 0x77, 0x8C, 0xE0, 0x3D, 0xC6}};
constexpr GUID IID_IVdsVolumePlex = {0x4DAA0135, 0xE1D1, 0x40F1,
                                     {0xAA, 0xA5, 0x3C, 0xC1, 0xE5, 0x32, 0x21, 0xC3}};
constexpr GUID IID_IVdsAsync = {0xD5D23B6D, 0x5A55, 0x4492, {0x98, 0x89, 0x39, 0x7A, 0x3C, 0x2D, 0x2D, 0xBC}};
constexpr GUID IID_IVdsAdviseSink = {0x8326CD1D, 0xCF59, 0x4936,
                                     {0xB7, 0x86, 0x5E, 0xFC, 0x08, 0x79, 0x8E, 0x25}};

// ---------------------------------------------------------------- constants

// Result codes of the service.
constexpr HRESULT VDS_S_PROPERTIES_INCOMPLETE = 0x00042715;  // success: some properties are missing
constexpr HRESULT VDS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042405u);
constexpr HRESULT VDS_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80042400u);
constexpr HRESULT VDS_E_INITIALIZED_FAILED = static_cast<HRESULT>(0x80042401u);
constexpr HRESULT VDS_E_OPERATION_DENIED = static_cast<HRESULT>(0x8004240Bu);
constexpr HRESULT VDS_E_OBJECT_STATUS_FAILED = static_cast<HRESULT>(0x80042431u);
constexpr HRESULT VDS_E_VOLUME_NOT_MOUNTED = static_cast<HRESULT>(0x8004245Du);  // already dismounted
constexpr HRESULT VDS_E_DISK_NOT_EMPTY = static_cast<HRESULT>(0x8004251Du);  // migrate: counted as success
constexpr HRESULT VDS_E_ACCESS_PATH_EXISTS = static_cast<HRESULT>(0x80042459u);
constexpr HRESULT VDS_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80042430u);
constexpr HRESULT VDS_E_PARTITION_NOT_FOUND = static_cast<HRESULT>(0x80042432u);
constexpr HRESULT VDS_E_EXTENT_SIZE_LESS_THAN_MIN = static_cast<HRESULT>(0x80042442u);
constexpr HRESULT VDS_E_DRIVE_LETTER_NOT_FREE = static_cast<HRESULT>(0x80042447u);
constexpr HRESULT VDS_E_DISK_NOT_ONLINE = static_cast<HRESULT>(0x8004245Bu);
constexpr HRESULT VDS_E_VOLUME_NOT_ONLINE = static_cast<HRESULT>(0x80042474u);
constexpr HRESULT VDS_E_DISK_IS_READ_ONLY = static_cast<HRESULT>(0x80042576u);
constexpr HRESULT VDS_E_NO_DISKS_FOUND = static_cast<HRESULT>(0x8004255Cu);  // a create result the caller accepts

// Query masks (IVdsService::QueryProviders).
using DWORD_MASK = DWORD;
constexpr DWORD VDS_QUERY_SOFTWARE_PROVIDERS = 0x1;
constexpr DWORD VDS_QUERY_HARDWARE_PROVIDERS = 0x2;

// Object types (IVdsService::GetObject) and notification target types.
using VDS_OBJECT_TYPE = int32_t;
constexpr VDS_OBJECT_TYPE VDS_OT_UNKNOWN = 0;
constexpr VDS_OBJECT_TYPE VDS_OT_PROVIDER = 1;
constexpr VDS_OBJECT_TYPE VDS_OT_PACK = 10;
constexpr VDS_OBJECT_TYPE VDS_OT_VOLUME = 11;
constexpr VDS_OBJECT_TYPE VDS_OT_VOLUME_PLEX = 12;
constexpr VDS_OBJECT_TYPE VDS_OT_DISK = 13;
constexpr VDS_OBJECT_TYPE VDS_OT_SUB_SYSTEM = 30;
constexpr VDS_OBJECT_TYPE VDS_OT_ASYNC = 100;
using VDS_NOTIFICATION_TARGET_TYPE = int32_t;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_UNKNOWN = 0;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_PACK = 10;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_VOLUME = 11;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_DISK = 13;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_SUB_SYSTEM = 30;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_PARTITION = 60;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_DRIVE_LETTER = 61;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_FILE_SYSTEM = 62;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_MOUNT_POINT = 63;
constexpr VDS_NOTIFICATION_TARGET_TYPE VDS_NTT_SERVICE = 200;

// Notification events.
constexpr ULONG VDS_NF_PACK_ARRIVE = 1;
constexpr ULONG VDS_NF_PACK_DEPART = 2;
constexpr ULONG VDS_NF_PACK_MODIFY = 3;
constexpr ULONG VDS_NF_VOLUME_ARRIVE = 4;
constexpr ULONG VDS_NF_VOLUME_DEPART = 5;
constexpr ULONG VDS_NF_VOLUME_MODIFY = 6;
constexpr ULONG VDS_NF_DISK_ARRIVE = 8;
constexpr ULONG VDS_NF_DISK_DEPART = 9;
constexpr ULONG VDS_NF_DISK_MODIFY = 10;
constexpr ULONG VDS_NF_PARTITION_ARRIVE = 11;
constexpr ULONG VDS_NF_PARTITION_DEPART = 12;
constexpr ULONG VDS_NF_PARTITION_MODIFY = 13;
constexpr ULONG VDS_NF_DRIVE_LETTER_FREE = 201;
constexpr ULONG VDS_NF_DRIVE_LETTER_ASSIGN = 202;
constexpr ULONG VDS_NF_FILE_SYSTEM_MODIFY = 203;
constexpr ULONG VDS_NF_MOUNT_POINTS_CHANGE = 205;

// Provider types and flags.
using VDS_PROVIDER_TYPE = int32_t;
constexpr VDS_PROVIDER_TYPE VDS_PT_UNKNOWN = 0;
constexpr VDS_PROVIDER_TYPE VDS_PT_SOFTWARE = 1;
constexpr VDS_PROVIDER_TYPE VDS_PT_HARDWARE = 2;
constexpr ULONG VDS_PF_DYNAMIC = 0x1;

// Pack status.
using VDS_PACK_STATUS = int32_t;
constexpr VDS_PACK_STATUS VDS_PS_UNKNOWN = 0;
constexpr VDS_PACK_STATUS VDS_PS_ONLINE = 1;
constexpr VDS_PACK_STATUS VDS_PS_OFFLINE = 4;

// Disk status, flags, partition styles.
using VDS_DISK_STATUS = int32_t;
constexpr VDS_DISK_STATUS VDS_DS_UNKNOWN = 0;
constexpr VDS_DISK_STATUS VDS_DS_ONLINE = 1;
constexpr VDS_DISK_STATUS VDS_DS_NOT_READY = 2;
constexpr VDS_DISK_STATUS VDS_DS_NO_MEDIA = 3;
constexpr VDS_DISK_STATUS VDS_DS_OFFLINE = 4;
constexpr VDS_DISK_STATUS VDS_DS_FAILED = 5;
constexpr VDS_DISK_STATUS VDS_DS_MISSING = 6;
using VDS_HEALTH = int32_t;
constexpr VDS_HEALTH VDS_H_UNKNOWN = 0;
constexpr VDS_HEALTH VDS_H_HEALTHY = 1;
constexpr VDS_HEALTH VDS_H_FAILED = 8;
using VDS_LUN_RESERVE_MODE = int32_t;
constexpr ULONG VDS_DF_AUDIO_CD = 0x1;
constexpr ULONG VDS_DF_HOTSPARE = 0x2;
constexpr ULONG VDS_DF_RESERVE_CAPABLE = 0x4;
constexpr ULONG VDS_DF_MASKED = 0x8;
constexpr ULONG VDS_DF_STYLE_CONVERTIBLE = 0x10;
constexpr ULONG VDS_DF_CLUSTERED = 0x20;
constexpr ULONG VDS_DF_READ_ONLY = 0x40;
constexpr ULONG VDS_DF_SYSTEM_DISK = 0x80;
constexpr ULONG VDS_DF_BOOT_DISK = 0x100;
constexpr ULONG VDS_DF_DYNAMIC = 0x2000;
using VDS_PARTITION_STYLE = int32_t;
constexpr VDS_PARTITION_STYLE VDS_PST_UNKNOWN = 0;
constexpr VDS_PARTITION_STYLE VDS_PST_MBR = 1;
constexpr VDS_PARTITION_STYLE VDS_PST_GPT = 2;
constexpr ULONG VDS_PTF_SYSTEM = 0x1;
constexpr DWORD FILE_DEVICE_CD_ROM = 0x2;
constexpr DWORD FILE_DEVICE_DISK = 0x7;

// Bus types (the storage numbering: the same values on the disk and in the LUN information).
using VDS_STORAGE_BUS_TYPE = int32_t;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeUnknown = 0;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeScsi = 1;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeAtapi = 2;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeAta = 3;
constexpr VDS_STORAGE_BUS_TYPE VDSBusType1394 = 4;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeSsa = 5;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeFibre = 6;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeUsb = 7;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeRAID = 8;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeiScsi = 9;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeSas = 10;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeSata = 11;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeSd = 12;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeMmc = 13;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeVirtual = 14;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeFileBackedVirtual = 15;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeSpaces = 16;
constexpr VDS_STORAGE_BUS_TYPE VDSBusTypeNVMe = 17;

// LUN identifiers.
using VDS_STORAGE_IDENTIFIER_CODE_SET = int32_t;
constexpr VDS_STORAGE_IDENTIFIER_CODE_SET VDSStorageIdCodeSetReserved = 0;
constexpr VDS_STORAGE_IDENTIFIER_CODE_SET VDSStorageIdCodeSetBinary = 1;
constexpr VDS_STORAGE_IDENTIFIER_CODE_SET VDSStorageIdCodeSetAscii = 2;
constexpr VDS_STORAGE_IDENTIFIER_CODE_SET VDSStorageIdCodeSetUtf8 = 3;
using VDS_STORAGE_IDENTIFIER_TYPE = int32_t;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypeVendorSpecific = 0;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypeVendorId = 1;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypeEUI64 = 2;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypeFCPHName = 3;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypePortRelative = 4;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypeTargetPortGroup = 5;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypeLogicalUnitGroup = 6;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypeMD5LogicalUnitIdentifier = 7;
constexpr VDS_STORAGE_IDENTIFIER_TYPE VDSStorageIdTypeScsiNameString = 8;

// Disk extent types.
using VDS_DISK_EXTENT_TYPE = int32_t;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_UNKNOWN = 0;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_FREE = 1;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_DATA = 2;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_OEM = 3;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_ESP = 4;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_MSR = 5;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_LDM = 6;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_CLUSTER = 7;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_UNUSABLE = 0x7FFF;

// Volumes, plexes, file systems.
using VDS_VOLUME_TYPE = int32_t;
constexpr VDS_VOLUME_TYPE VDS_VT_UNKNOWN = 0;
constexpr VDS_VOLUME_TYPE VDS_VT_SIMPLE = 10;
constexpr VDS_VOLUME_TYPE VDS_VT_SPAN = 11;
constexpr VDS_VOLUME_TYPE VDS_VT_STRIPE = 12;
constexpr VDS_VOLUME_TYPE VDS_VT_MIRROR = 13;
constexpr VDS_VOLUME_TYPE VDS_VT_PARITY = 14;
using VDS_VOLUME_STATUS = int32_t;
constexpr VDS_VOLUME_STATUS VDS_VS_UNKNOWN = 0;
constexpr VDS_VOLUME_STATUS VDS_VS_ONLINE = 1;
constexpr VDS_VOLUME_STATUS VDS_VS_NO_MEDIA = 3;
constexpr VDS_VOLUME_STATUS VDS_VS_OFFLINE = 4;
constexpr VDS_VOLUME_STATUS VDS_VS_FAILED = 5;
using VDS_TRANSITION_STATE = int32_t;
constexpr VDS_TRANSITION_STATE VDS_TS_UNKNOWN = 0;
constexpr VDS_TRANSITION_STATE VDS_TS_STABLE = 1;
constexpr ULONG VDS_VF_SYSTEM_VOLUME = 0x1;
constexpr ULONG VDS_VF_BOOT_VOLUME = 0x2;
constexpr ULONG VDS_VF_ACTIVE = 0x4;
constexpr ULONG VDS_VF_READONLY = 0x8;
constexpr ULONG VDS_VF_HIDDEN = 0x10;
using VDS_VOLUME_PLEX_TYPE = int32_t;
constexpr VDS_VOLUME_PLEX_TYPE VDS_VPT_UNKNOWN = 0;
constexpr VDS_VOLUME_PLEX_TYPE VDS_VPT_SIMPLE = 10;
constexpr VDS_VOLUME_PLEX_TYPE VDS_VPT_SPAN = 11;
constexpr VDS_VOLUME_PLEX_TYPE VDS_VPT_STRIPE = 12;
constexpr VDS_VOLUME_PLEX_TYPE VDS_VPT_PARITY = 14;
using VDS_VOLUME_PLEX_STATUS = int32_t;
constexpr VDS_VOLUME_PLEX_STATUS VDS_VPS_ONLINE = 1;
using VDS_FILE_SYSTEM_TYPE = int32_t;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_UNKNOWN = 0;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_RAW = 1;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_FAT = 2;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_FAT32 = 3;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_NTFS = 4;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_CDFS = 5;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_UDF = 6;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_EXFAT = 7;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_CSVFS = 8;
constexpr VDS_FILE_SYSTEM_TYPE VDS_FST_REFS = 9;

// Asynchronous output types.
using VDS_ASYNC_OUTPUT_TYPE = int32_t;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_UNKNOWN = 0;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_CREATEVOLUME = 1;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_EXTENDVOLUME = 2;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_SHRINKVOLUME = 3;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_ADDVOLUMEPLEX = 4;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_BREAKVOLUMEPLEX = 5;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_REMOVEVOLUMEPLEX = 6;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_REPAIRVOLUMEPLEX = 7;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_RECOVERPACK = 8;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_REPLACEDISK = 9;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_CREATEPARTITION = 10;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_CLEAN = 11;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_CREATELUN = 50;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_FORMAT = 101;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_CREATE_VDISK = 200;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_CREATETARGET = 62;
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_CREATEPORTALGROUP = 63;

// GPT partition attributes.
constexpr ULONGLONG GPT_ATTRIBUTE_PLATFORM_REQUIRED = 0x0000000000000001ull;
constexpr ULONGLONG GPT_BASIC_DATA_ATTRIBUTE_NO_DRIVE_LETTER = 0x8000000000000000ull;
constexpr ULONGLONG GPT_BASIC_DATA_ATTRIBUTE_HIDDEN = 0x4000000000000000ull;
constexpr ULONGLONG GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY = 0x2000000000000000ull;
constexpr ULONGLONG GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY = 0x1000000000000000ull;

// Published partition-type GUIDs.
constexpr GUID PARTITION_SYSTEM_GUID = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr GUID PARTITION_MSFT_RESERVED_GUID = {0xE3C9E316, 0x0B5C, 0x4DB8,
                                               {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
constexpr GUID PARTITION_BASIC_DATA_GUID = {0xEBD0A0A2, 0xB9E5, 0x4433,
                                            {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
constexpr GUID PARTITION_LDM_METADATA_GUID = {0x5808C8AA, 0x7E8F, 0x42E0,
                                              {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
constexpr GUID PARTITION_LDM_DATA_GUID = {0xAF9B60A0, 0x1431, 0x4F62,
                                          {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
constexpr GUID PARTITION_MSFT_RECOVERY_GUID = {0xDE94BBA4, 0x06D1, 0x4D40,
                                               {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
constexpr GUID PARTITION_ENTRY_UNUSED_GUID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---------------------------------------------------------------- structures

// Strings marked "task memory" are the caller's to free with CoTaskMemFree.
struct VDS_PROVIDER_PROP {
    VDS_OBJECT_ID id;
    LPWSTR pwszName;  // task memory; a software provider's holds "Basic Provider" or "Dynamic Provider"
    GUID guidVersionId;
    LPWSTR pwszVersion;  // task memory
    VDS_PROVIDER_TYPE type;
    ULONG ulFlags;
    ULONG ulStripeSizeFlags;
    SHORT sRebuildPriority;
};

struct VDS_PACK_PROP {
    VDS_OBJECT_ID id;
    LPWSTR pwszName;  // task memory
    VDS_PACK_STATUS status;
    ULONG ulFlags;
};

struct VDS_DISK_PROP {
    VDS_OBJECT_ID id;
    VDS_DISK_STATUS status;
    VDS_LUN_RESERVE_MODE ReserveMode;
    VDS_HEALTH health;
    DWORD dwDeviceType;  // FILE_DEVICE_DISK for a disk
    DWORD dwMediaType;
    ULONGLONG ullSize;
    ULONG ulBytesPerSector;
    ULONG ulSectorsPerTrack;
    ULONG ulTracksPerCylinder;
    ULONG ulFlags;
    VDS_STORAGE_BUS_TYPE BusType;
    VDS_PARTITION_STYLE PartitionStyle;
    union {
        DWORD dwSignature;  // MBR
        GUID DiskGuid;      // GPT
    };
    LPWSTR pwszDiskAddress;   // task memory
    LPWSTR pwszName;          // task memory: "\\?\PhysicalDriveN"
    LPWSTR pwszFriendlyName;  // task memory
    LPWSTR pwszAdaptorName;   // task memory
    LPWSTR pwszDevicePath;    // task memory
};

struct VDS_STORAGE_IDENTIFIER {
    VDS_STORAGE_IDENTIFIER_CODE_SET m_CodeSet;
    VDS_STORAGE_IDENTIFIER_TYPE m_Type;
    ULONG m_cbIdentifier;
    BYTE* m_rgbIdentifier;  // m_cbIdentifier bytes, not terminated
};

struct VDS_STORAGE_DEVICE_ID_DESCRIPTOR {
    ULONG m_version;
    ULONG m_cIdentifiers;
    VDS_STORAGE_IDENTIFIER* m_rgIdentifiers;
};

struct VDS_INTERCONNECT {
    int32_t m_addressType;
    ULONG m_cbPort;
    BYTE* m_pbPort;
    ULONG m_cbAddress;
    BYTE* m_pbAddress;
};

// Identification data of a disk (IVdsDisk::GetIdentificationData). The four strings and everything the
// descriptor and interconnects point at are task memory; the caller frees the strings (the disk code frees
// vendor, product, revision and serial), and the service frees the rest itself when the disk object goes,
// so callers need not free the identifier arrays (they count as the service's memory, not the caller's).
struct VDS_LUN_INFORMATION {
    ULONG m_version;
    BYTE m_DeviceType;
    BYTE m_DeviceTypeModifier;
    BOOL m_bCommandQueueing;
    VDS_STORAGE_BUS_TYPE m_BusType;
    char* m_szVendorId;         // task memory or null
    char* m_szProductId;        // task memory or null
    char* m_szProductRevision;  // task memory or null
    char* m_szSerialNumber;     // task memory or null (a disk may have none)
    GUID m_diskSignature;
    VDS_STORAGE_DEVICE_ID_DESCRIPTOR m_deviceIdDescriptor;
    ULONG m_cInterconnects;
    VDS_INTERCONNECT* m_rgInterconnects;
};

struct VDS_PARTITION_INFO_MBR {
    BYTE partitionType;
    BOOLEAN bootIndicator;
    BOOLEAN recognizedPartition;
    DWORD hiddenSectors;
};

struct VDS_PARTITION_INFO_GPT {
    GUID partitionType;
    GUID partitionId;
    ULONGLONG attributes;
    WCHAR name[36];  // UTF-16, not necessarily terminated
};

struct VDS_PARTITION_PROP {
    VDS_PARTITION_STYLE PartitionStyle;
    ULONG ulFlags;  // VDS_PTF_SYSTEM
    ULONG ulPartitionNumber;
    ULONGLONG ullOffset;
    ULONGLONG ullSize;
    union {
        VDS_PARTITION_INFO_MBR Mbr;
        VDS_PARTITION_INFO_GPT Gpt;
    };
};

struct VDS_DISK_EXTENT {
    VDS_OBJECT_ID diskId;
    VDS_DISK_EXTENT_TYPE type;
    ULONGLONG ullOffset;
    ULONGLONG ullSize;
    VDS_OBJECT_ID volumeId;  // zero for free space
    VDS_OBJECT_ID plexId;
    ULONG memberIdx;
};

struct VDS_VOLUME_PROP {
    VDS_OBJECT_ID id;
    VDS_VOLUME_TYPE type;
    VDS_VOLUME_STATUS status;
    VDS_HEALTH health;
    VDS_TRANSITION_STATE TransitionState;
    ULONGLONG ullSize;
    ULONG ulFlags;  // VDS_VF_SYSTEM_VOLUME, VDS_VF_BOOT_VOLUME
    VDS_FILE_SYSTEM_TYPE RecommendedFileSystemType;
    LPWSTR pwszName;  // task memory: the volume's device name
};

struct VDS_FILE_SYSTEM_PROP {
    VDS_FILE_SYSTEM_TYPE type;
    VDS_OBJECT_ID volumeId;
    ULONG ulFlags;
    ULONGLONG ullTotalAllocationUnits;
    ULONGLONG ullAvailableAllocationUnits;
    ULONG ulAllocationUnitSize;
    LPWSTR pwszLabel;  // task memory
};

struct VDS_VOLUME_PLEX_PROP {
    VDS_OBJECT_ID id;
    VDS_VOLUME_PLEX_TYPE type;
    VDS_VOLUME_PLEX_STATUS status;
    VDS_HEALTH health;
    VDS_TRANSITION_STATE TransitionState;
    ULONGLONG ullSize;
    ULONG ulStripeSize;
    ULONG ulNumberOfMembers;
};

struct VDS_INPUT_DISK {
    VDS_OBJECT_ID diskId;
    ULONGLONG ullSize;
    VDS_OBJECT_ID plexId;
    ULONG memberIdx;
};

struct VDS_DRIVE_LETTER_PROP {
    WCHAR wcLetter;
    VDS_OBJECT_ID volumeId;  // zero for a free letter
    ULONG ulFlags;
    BOOL bUsed;
};

struct VDS_ASYNC_OUTPUT {
    VDS_ASYNC_OUTPUT_TYPE type;
    union {
        struct {
            ULONGLONG ullOffset;
            VDS_OBJECT_ID volumeId;
        } cp;  // create partition
        struct {
            IUnknown* pVolumeUnk;  // the caller's reference
        } cv;  // create volume
        struct {
            IUnknown* pVolumeUnk;
        } bvp;  // break volume plex
        struct {
            ULONGLONG ullReclaimedBytes;
        } sv;  // shrink volume
        struct {
            IUnknown* pLunUnk;
        } cl;
        struct {
            IUnknown* pTargetUnk;
        } ct;
        struct {
            IUnknown* pPortalGroupUnk;
        } cpg;
        struct {
            IUnknown* pVDiskUnk;
        } cvd;
    };
};

struct CREATE_PARTITION_PARAMETERS {
    VDS_PARTITION_STYLE style;
    union {
        struct {
            BYTE partitionType;
            BOOLEAN bootIndicator;
        } MbrPartInfo;
        struct {
            GUID partitionType;
            GUID partitionId;
            ULONGLONG attributes;
            WCHAR name[24];
        } GptPartInfo;
    };
};

struct CHANGE_ATTRIBUTES_PARAMETERS {
    VDS_PARTITION_STYLE style;
    union {
        struct {
            BOOLEAN bootIndicator;
        } MbrPartInfo;
        struct {
            ULONGLONG attributes;
        } GptPartInfo;
    };
};

// Notifications: 48-byte records whose first field is the target type.
struct VDS_PACK_NOTIFICATION {
    ULONG ulEvent;
    VDS_OBJECT_ID packId;
};
struct VDS_DISK_NOTIFICATION {
    ULONG ulEvent;
    VDS_OBJECT_ID diskId;
};
struct VDS_VOLUME_NOTIFICATION {
    ULONG ulEvent;
    VDS_OBJECT_ID volumeId;
    VDS_OBJECT_ID plexId;
    ULONG ulPercentCompleted;
};
struct VDS_PARTITION_NOTIFICATION {
    ULONG ulEvent;
    VDS_OBJECT_ID diskId;
    ULONGLONG ullOffset;
};
struct VDS_DRIVE_LETTER_NOTIFICATION {
    ULONG ulEvent;
    WCHAR wcLetter;
    VDS_OBJECT_ID volumeId;
};
struct VDS_FILE_SYSTEM_NOTIFICATION {
    ULONG ulEvent;
    VDS_OBJECT_ID volumeId;
    DWORD dwPercentCompleted;
};
struct VDS_MOUNT_POINT_NOTIFICATION {
    ULONG ulEvent;
    VDS_OBJECT_ID volumeId;
};
struct VDS_NOTIFICATION {
    VDS_NOTIFICATION_TARGET_TYPE objectType;
    union {
        VDS_PACK_NOTIFICATION Pack;
        VDS_DISK_NOTIFICATION Disk;
        VDS_VOLUME_NOTIFICATION Volume;
        VDS_PARTITION_NOTIFICATION Partition;
        VDS_DRIVE_LETTER_NOTIFICATION Letter;
        VDS_FILE_SYSTEM_NOTIFICATION FileSystem;
        VDS_MOUNT_POINT_NOTIFICATION MountPoint;
    };
};
static_assert(sizeof(VDS_NOTIFICATION) == 48, "a notification record is 48 bytes");

// ---------------------------------------------------------------- interfaces

class IVdsService;
class IVdsPack;
class IVdsProvider;
class IVdsVolume;

// An enumeration: Next gives up to celt objects (each with one reference for the caller) and S_OK when it
// gave celt of them, S_FALSE when fewer (the end; *pcFetched tells how many, 0 at the end).
class IEnumVdsObject : public IUnknown {
  public:
    virtual HRESULT Next(ULONG celt, IUnknown** ppObjectArray, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVdsObject** ppEnum) = 0;
};

// An operation running in the service. Operations of this host finish at once; Wait returns S_OK and gives
// the operation's own result in *pHrResult and its output (an interface in the output is the caller's to
// release). A staged fault of "IVdsAsync::Wait" fails the wait; one of "IVdsAsync::Result@<Method>" (for
// example "IVdsAsync::Result@IVdsAdvancedDisk::CreatePartition") is the operation's result instead.
class IVdsAsync : public IUnknown {
  public:
    virtual HRESULT Cancel() = 0;
    virtual HRESULT Wait(HRESULT* pHrResult, VDS_ASYNC_OUTPUT* pAsyncOut) = 0;
    virtual HRESULT QueryStatus(HRESULT* pHrResult, ULONG* pulPercentCompleted) = 0;
};

// Implemented by the service's clients.
class IVdsAdviseSink : public IUnknown {
  public:
    virtual HRESULT OnNotify(LONG lNumberOfNotifications, VDS_NOTIFICATION* pNotificationArray) = 0;
};

class IVdsServiceLoader : public IUnknown {
  public:
    // The service of the local machine (pwszMachineName null); another machine: E_INVALIDARG.
    virtual HRESULT LoadService(LPCWSTR pwszMachineName, IVdsService** ppService) = 0;
};

class IVdsService : public IUnknown {
  public:
    virtual HRESULT IsServiceReady() = 0;
    virtual HRESULT WaitForServiceReady() = 0;
    // The software providers for VDS_QUERY_SOFTWARE_PROVIDERS, the hardware provider for
    // VDS_QUERY_HARDWARE_PROVIDERS, both (software first) for both.
    virtual HRESULT QueryProviders(DWORD masks, IEnumVdsObject** ppEnum) = 0;
    virtual HRESULT QueryUnallocatedDisks(IEnumVdsObject** ppEnum) = 0;
    // The provider, pack, disk or volume with that id; VDS_E_OBJECT_NOT_FOUND for an unknown id or one of
    // another type.
    virtual HRESULT GetObject(VDS_OBJECT_ID ObjectId, VDS_OBJECT_TYPE type, IUnknown** ppObjectUnk) = 0;
    // `count` letters from wcFirstLetter ('A'..'Z'); a letter is used when a mounted volume of an online
    // disk has the access path "X:\".
    virtual HRESULT QueryDriveLetters(WCHAR wcFirstLetter, DWORD count, VDS_DRIVE_LETTER_PROP* pDriveLetterPropArray) = 0;
    virtual HRESULT Reenumerate() = 0;
    virtual HRESULT Refresh() = 0;
    // Keeps a reference to the sink until Unadvise; the cookie is never 0.
    virtual HRESULT Advise(IVdsAdviseSink* pSink, DWORD* pdwCookie) = 0;
    // VDS_E_OBJECT_NOT_FOUND for an unknown cookie.
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
};

class IVdsProvider : public IUnknown {
  public:
    virtual HRESULT GetProperties(VDS_PROVIDER_PROP* pProviderProp) = 0;
};

class IVdsSwProvider : public IUnknown {
  public:
    virtual HRESULT QueryPacks(IEnumVdsObject** ppEnum) = 0;
    // A new, empty, online pack of this provider.
    virtual HRESULT CreatePack(IVdsPack** ppPack) = 0;
};

class IVdsHwProvider : public IUnknown {
  public:
    // The hardware provider of this host has no subsystems: an enumerator that ends at once.
    virtual HRESULT QuerySubSystems(IEnumVdsObject** ppEnum) = 0;
};

class IVdsPack : public IUnknown {
  public:
    virtual HRESULT GetProperties(VDS_PACK_PROP* pPackProp) = 0;
    virtual HRESULT GetProvider(IUnknown** ppProvider) = 0;
    // The pack's volumes: those of its online disks (an offline basic disk's volumes are not listed).
    virtual HRESULT QueryVolumes(IEnumVdsObject** ppEnum) = 0;
    virtual HRESULT QueryDisks(IEnumVdsObject** ppEnum) = 0;
    // A dynamic volume over the given disks (dynamic packs only); the async output carries the volume.
    virtual HRESULT CreateVolume(VDS_VOLUME_TYPE type, VDS_INPUT_DISK* pInputDiskArray, LONG lNumberOfDisks,
                                 ULONG ulStripeSize, IVdsAsync** ppAsync) = 0;
    virtual HRESULT AddDisk(VDS_OBJECT_ID DiskId, VDS_PARTITION_STYLE PartitionStyle, BOOL bAsHotSpare) = 0;
    // Moves the disks to the target pack (which decides basic or dynamic). A basic disk with partitions
    // that is moved to a basic pack answers VDS_E_DISK_NOT_EMPTY after moving.
    virtual HRESULT MigrateDisks(VDS_OBJECT_ID* pDiskArray, LONG lNumberOfDisks, VDS_OBJECT_ID TargetPack,
                                 BOOL bForce, BOOL bQueryOnly, HRESULT* pResults, BOOL* pbRebootNeeded) = 0;
    virtual HRESULT RemoveMissingDisk(VDS_OBJECT_ID DiskId) = 0;
};

class IVdsDisk : public IUnknown {
  public:
    virtual HRESULT GetProperties(VDS_DISK_PROP* pDiskProperties) = 0;
    // VDS_E_OBJECT_NOT_FOUND for a disk in no pack.
    virtual HRESULT GetPack(IVdsPack** ppPack) = 0;
    virtual HRESULT GetIdentificationData(VDS_LUN_INFORMATION* pLunInfo) = 0;
    // Data extents (one per partition, or per volume extent on a dynamic disk) and free gaps, in disk order;
    // the array is task memory.
    virtual HRESULT QueryExtents(VDS_DISK_EXTENT** ppExtentArray, LONG* plNumberOfExtents) = 0;
    virtual HRESULT ConvertStyle(VDS_PARTITION_STYLE NewStyle) = 0;
    virtual HRESULT SetFlags(ULONG ulFlags) = 0;    // VDS_DF_READ_ONLY
    virtual HRESULT ClearFlags(ULONG ulFlags) = 0;  // VDS_DF_READ_ONLY
};

class IVdsAdvancedDisk : public IUnknown {
  public:
    virtual HRESULT GetPartitionProperties(ULONGLONG ullOffset, VDS_PARTITION_PROP* pPartitionProp) = 0;
    // The partitions in disk order; the array is task memory.
    virtual HRESULT QueryPartitions(VDS_PARTITION_PROP** ppPartitionPropArray, LONG* plNumberOfPartitions) = 0;
    virtual HRESULT CreatePartition(ULONGLONG ullOffset, ULONGLONG ullSize, CREATE_PARTITION_PARAMETERS* para,
                                    IVdsAsync** ppAsync) = 0;
    virtual HRESULT DeletePartition(ULONGLONG ullOffset, BOOL bForce, BOOL bForceProtected) = 0;
    // MBR: sets or clears the boot indicator (and clears it on the disk's other partitions when set).
    virtual HRESULT ChangeAttributes(ULONGLONG ullOffset, CHANGE_ATTRIBUTES_PARAMETERS* para) = 0;
    virtual HRESULT AssignDriveLetter(ULONGLONG ullOffset, WCHAR wcLetter) = 0;
    virtual HRESULT DeleteDriveLetter(ULONGLONG ullOffset, WCHAR wcLetter) = 0;
    virtual HRESULT GetDriveLetter(ULONGLONG ullOffset, WCHAR* pwcLetter) = 0;
    virtual HRESULT FormatPartition(ULONGLONG ullOffset, VDS_FILE_SYSTEM_TYPE type, LPWSTR pwszLabel,
                                    DWORD dwUnitAllocationSize, BOOL bForce, BOOL bQuickFormat,
                                    BOOL bEnableCompression, IVdsAsync** ppAsync) = 0;
    // Removes every partition and volume of the disk.
    virtual HRESULT Clean(BOOL bForce, BOOL bForceOEM, BOOL bFullClean, IVdsAsync** ppAsync) = 0;
};

class IVdsDiskOnline : public IUnknown {
  public:
    virtual HRESULT Online() = 0;
    virtual HRESULT Offline() = 0;
};

class IVdsVolume : public IUnknown {
  public:
    virtual HRESULT GetProperties(VDS_VOLUME_PROP* pVolumeProperties) = 0;
    virtual HRESULT GetPack(IVdsPack** ppPack) = 0;
    virtual HRESULT QueryPlexes(IEnumVdsObject** ppEnum) = 0;
    // Adds the given disk space to the volume (to the plex named in each entry, else the first).
    virtual HRESULT Extend(VDS_INPUT_DISK* pInputDiskArray, LONG lNumberOfDisks, IVdsAsync** ppAsync) = 0;
    virtual HRESULT Shrink(ULONGLONG ullNumberOfBytesToRemove, IVdsAsync** ppAsync) = 0;
    // Moves the plexes of the given volume into this one (the given volume then has none left).
    virtual HRESULT AddPlex(VDS_OBJECT_ID VolumeId, IVdsAsync** ppAsync) = 0;
    virtual HRESULT BreakPlex(VDS_OBJECT_ID plexId, IVdsAsync** ppAsync) = 0;
    virtual HRESULT RemovePlex(VDS_OBJECT_ID plexId, IVdsAsync** ppAsync) = 0;
    virtual HRESULT Delete(BOOL bForce) = 0;
    virtual HRESULT SetFlags(ULONG ulFlags, BOOL bRevertOnClose) = 0;
    virtual HRESULT ClearFlags(ULONG ulFlags) = 0;
};

class IVdsVolumeMF : public IUnknown {
  public:
    virtual HRESULT GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* pFileSystemProp) = 0;
    virtual HRESULT Format(VDS_FILE_SYSTEM_TYPE type, LPWSTR pwszLabel, DWORD dwUnitAllocationSize, BOOL bForce,
                           BOOL bQuickFormat, BOOL bEnableCompression, IVdsAsync** ppAsync) = 0;
    // "X:\" (a drive letter) or a folder; VDS_E_ACCESS_PATH_EXISTS when the volume has it, and
    // VDS_E_DRIVE_LETTER_NOT_FREE when another volume holds the letter.
    virtual HRESULT AddAccessPath(LPWSTR pwszPath) = 0;
    // The access paths, in order; the array and each string are task memory.
    virtual HRESULT QueryAccessPaths(LPWSTR** pwszPathArray, LONG* plNumberOfAccessPaths) = 0;
    virtual HRESULT QueryReparsePoints(void** ppReparsePointProps, LONG* plNumberOfReparsePointProps) = 0;
    virtual HRESULT DeleteAccessPath(LPWSTR pwszPath, BOOL bForce) = 0;
    virtual HRESULT Mount() = 0;
    // VDS_E_VOLUME_NOT_MOUNTED for a volume already dismounted.
    virtual HRESULT Dismount(BOOL bForce, BOOL bPermanent) = 0;
    virtual HRESULT SetFileSystemFlags(ULONG ulFlags) = 0;
    virtual HRESULT ClearFileSystemFlags(ULONG ulFlags) = 0;
};

class IVdsVolumePlex : public IUnknown {
  public:
    virtual HRESULT GetProperties(VDS_VOLUME_PLEX_PROP* pPlexProperties) = 0;
    virtual HRESULT GetVolume(IVdsVolume** ppVolume) = 0;
    // The plex's extents on the disks; the array is task memory.
    virtual HRESULT QueryExtents(VDS_DISK_EXTENT** ppExtentArray, LONG* plNumberOfExtents) = 0;
    virtual HRESULT Repair(VDS_INPUT_DISK* pInputDiskArray, LONG lNumberOfDisks, IVdsAsync** ppAsync) = 0;
};

// ---------------------------------------------------------------- test support

// Objects of the service now alive in this process (each service object, enumerator, async operation) and
// the references held on them. Both return to their earlier values once a caller released everything.
int64_t VdsLiveObjects();
int64_t VdsLiveReferences();
// Task memory blocks allocated and not yet freed in this process (CoTaskMemAlloc minus CoTaskMemFree).
int64_t CoTaskMemOutstanding();

// The call journal: every method called on a service object, in order, as "<Interface>::<Method>(<args>)"
// with the object in brackets where it has one, e.g. "IVdsDiskOnline::Online[disk1]()" or
// "IVdsVolumeMF::AddAccessPath[{...}](E:\)". Kept per process (the last 2000 calls); when the host state's
// disk journal is switched on (`winhost_tool disk journal on`, DiskModel::journal) the lines are also
// appended to <hostdir>/vds_journal.log, where the host tool shows them.
std::vector<std::string> VdsJournal();
void ClearVdsJournal();

// Calls `hook` with the method's name (as in the journal: "IVdsPack::MigrateDisks") as each call of this
// process's service enters, before the call looks at the host; an empty function removes it. For tests that
// change the host between two calls of the code under test, as another process could: the hook may change
// the host, but makes no call of the service itself.
void SetVdsCallHook(std::function<void(const std::string& method)> hook);

// While the object lives, `hook` is called on the notification thread right after each of its reads of the
// host, before it looks at what it read: for tests that change the host just after the notifier read it. Its
// end waits for a call that is running. One at a time.
class VdsNotifyReadHook {
  public:
    explicit VdsNotifyReadHook(std::function<void()> hook);
    ~VdsNotifyReadHook();
    VdsNotifyReadHook(const VdsNotifyReadHook&) = delete;
    VdsNotifyReadHook& operator=(const VdsNotifyReadHook&) = delete;
};

// How many notifications this process's service delivered to sinks so far, and the advise sinks now held.
uint64_t VdsNotificationsDelivered();
int VdsAdvisedSinks();

}  // namespace winhost
