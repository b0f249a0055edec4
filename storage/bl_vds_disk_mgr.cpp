/*
 * Reads the disks the disk service knows into BlVdsDiskInfo records, and changes disks: online or
 * offline, basic or dynamic, partitions created, deleted or marked active, whole disks cleaned.
 * The read side walks software providers, then each provider's packs, then each pack's disks.
 * Every accepted disk is filled in order by fillDiskInfo, fillAllPartitionInfo, fillFreeExtentInfo
 * and getLunIdentifyByDisk, with the provider's dynamic flag carried down to it. The write side
 * looks a disk up by id through the service, takes the interface it needs and makes the call;
 * basic and dynamic conversions move the disk between packs that BlVdsBasic supplies.
 */
#include "storage/bl_vds_disk_mgr.h"

#include <cstring>
#include <utility>

#include "basic/bl_code_page.h"
#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "storage/bl_com_owner.h"
#include "storage/bl_san_codes.h"
#include "winhost/wh_com.h"

using namespace winhost;

namespace bl {

namespace {

constexpr HRESULT kPropertiesIncomplete = 0x00042715;
constexpr HRESULT kMigrateAccepted = static_cast<HRESULT>(0x8004251Du);
// In bytes, 2 MiB here and 8 MiB below: fillFreeExtentInfo drops free extents under 8 MiB and, on
// a disk with no partitions, subtracts 2 MiB from each one it keeps.
constexpr uint64_t kFreeReserve = 0x200000;  // kept free on a disk without partitions
constexpr uint64_t kFreeMinimum = 0x800000;  // smaller free extents are not usable
// fillDiskInfo records only disks of this device type and rejects every other type.
constexpr DWORD kFileDeviceDisk = 7;
constexpr size_t kDisksExpected = 8;  // room for the disks of a usual host before the list regrows

// Partition type GUIDs: the EFI system, reserved and recovery types are recognised when partitions
// are read, and all six can be chosen by index when one is created.
constexpr GUID kEfiSystem = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr GUID kMsReserved = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
constexpr GUID kBasicData = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
constexpr GUID kLdmMetadata = {0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
constexpr GUID kLdmData = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
constexpr GUID kRecovery = {0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};

// Compares all 16 bytes of the two GUIDs directly.
bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Maps a bus to where the disk is attached: fibre is FC SAN and iSCSI is IP SAN, while the listed
// local buses and any unlisted value count as local, the latter also logged.
int DriveTypeOfBus(int bus) {
    switch (bus) {
        case VDSBusTypeUnknown:
        case VDSBusTypeScsi:
        case VDSBusTypeAtapi:
        case VDSBusTypeAta:
        case VDSBusTypeRAID:
        case VDSBusTypeSas:
        case VDSBusTypeSata:
            return BlSanDriveLocal;
        case VDSBusTypeFibre:
            return BlSanDriveFcSan;
        case VDSBusTypeiScsi:
            return BlSanDriveIpSan;
        default:
            BL_SYS_LOG("Not support this media bus type = %d\n", bus);
            return BlSanDriveLocal;
    }
}

// The text of one LUN identifier; its bytes are bounded by its byte count and need no terminator.
std::string IdentifierText(const VDS_STORAGE_IDENTIFIER& id) {
    // A null byte pointer is treated as zero bytes, so nothing is read through it.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(id.m_rgbIdentifier);
    size_t count = bytes != nullptr ? id.m_cbIdentifier : 0;
    switch (id.m_CodeSet) {
        case VDSStorageIdCodeSetAscii:
        case VDSStorageIdCodeSetUtf8: {
            // The text stops at the first zero byte or at the byte count, whichever comes first:
            // bytes 'A','B',0,'C' with count 4 give "AB".
            size_t length = 0;
            while (length < count && bytes[length] != 0) ++length;
            std::string text(reinterpret_cast<const char*>(bytes), length);
            BlConsolePrintf("str value is %s,len:%d\n", text.c_str(), static_cast<int>(text.size()));
            return text;
        }
        case VDSStorageIdCodeSetBinary:
            // Binary identifiers become two lower-case hex digits per byte.
            return BlVdsDiskMgr::_convertBytesToHex(bytes, count);
        default:
            // A reserved code set gives an empty text, and _getFibreLunPchName skips identifiers
            // whose text is empty.
            BL_SYS_LOG("code set is reserved %u\n", static_cast<unsigned>(id.m_CodeSet));
            return std::string();
    }
}

}  // namespace

// ---------------------------------------------------------------- read side

int BlVdsDiskMgr::getAllDisk(IVdsService* service, std::vector<BlVdsDiskInfo>& disks) {
    disks.reserve(kDisksExpected);
    BlComPtr<IEnumVdsObject> providers;
    HRESULT hr =
        BlObtained(providers, service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, providers.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS) failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return _getDiskByScanSwProvider(providers.get(), disks);
}

int BlVdsDiskMgr::_getDiskByScanSwProvider(IEnumVdsObject* providers, std::vector<BlVdsDiskInfo>& disks) {
    // Each provider's packs are scanned with that provider's dynamic flag. A provider that cannot
    // be read, or whose packs cannot be queried, gives its answer to the walk.
    return BlWalkVdsObjects(providers, BL_WALK_LOG("pEnum->Next failed ,hr = %X\n"), [&](IUnknown* unknown) {
        BlComPtr<IVdsSwProvider> provider;
        bool dynamic = false;
        HRESULT hr = _getProviderByUnk(unknown, IID_IVdsSwProvider, &provider, &dynamic);
        if (FAILED(hr)) {  // no provider is a failure
            BL_SYS_LOG("failed to _getProviderByUnk,hr = %X\n", static_cast<unsigned>(hr));
            return hr;
        }
        BlComPtr<IEnumVdsObject> packs;
        hr = BlObtained(packs, provider->QueryPacks(packs.put()));
        // The provider is no longer needed once its pack list is in hand.
        provider.reset();
        if (hr != S_OK) {
            BL_SYS_LOG("pProvider->QueryPacks failed,hr = %X\n", static_cast<unsigned>(hr));
            return hr;
        }
        hr = _getDiskByScanEnumPack(packs.get(), disks, dynamic);
        if (hr != S_OK) BL_SYS_LOG("_getDiskInfoByScanSwProvider,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    });
}

int BlVdsDiskMgr::_getDiskByScanEnumPack(IEnumVdsObject* packs, std::vector<BlVdsDiskInfo>& disks,
                                         bool dynamic) {
    return BlWalkVdsObjects(
        packs, BL_WALK_LOG_NEGATIVE("pEnum->Next faile ,hr = %X\n"), [&](IUnknown* unknown) {
            BlComPtr<IVdsPack> pack;
            HRESULT hr = BlObtained(pack, unknown->QueryInterface(IID_IVdsPack, pack.put_void()));
            if (hr != S_OK) {
                BL_SYS_LOG("IID_IVdsPack failed ,hr = %X\n", static_cast<unsigned>(hr));
                return hr;
            }
            // A pack that fails to list its disks is logged and skipped so the remaining packs are
            // still scanned; only an object that yields no pack interface gives a failure to the
            // walk.
            hr = getDiskInfoByPack(pack.get(), disks, dynamic);
            if (hr != S_OK) BL_SYS_LOG("getDiskInfoByPack failed ,hr = %X\n", static_cast<unsigned>(hr));
            return 0;  // the next pack all the same
        });
}

int BlVdsDiskMgr::getDiskInfoByPack(IVdsPack* pack, std::vector<BlVdsDiskInfo>& disks, bool dynamic) {
    BlComPtr<IEnumVdsObject> enum_disks;
    HRESULT hr = BlObtained(enum_disks, pack->QueryDisks(enum_disks.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("pPack->QueryDisks failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return BlWalkVdsObjects(
        enum_disks.get(), BL_WALK_CONSOLE("\t\t\tpEnumPack->Next() failed: hr=%X\n"), [&](IUnknown* unknown) {
            HRESULT got = _getDiskInfoByDiskUnk(unknown, disks, dynamic);
            if (got != S_OK) BL_SYS_LOG("_getDiskInfoByDiskUnk failed,hr = %X\n", static_cast<unsigned>(got));
            return got;
        });
}

int BlVdsDiskMgr::_getDiskInfoByDiskUnk(IUnknown* unknown, std::vector<BlVdsDiskInfo>& disks, bool dynamic) {
    // Both interfaces come from the same disk object: the advanced one lists partitions, while the
    // plain one gives properties, extents and LUN data.
    BlComPtr<IVdsAdvancedDisk> advanced;
    HRESULT hr = BlObtained(advanced, unknown->QueryInterface(IID_IVdsAdvancedDisk, advanced.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("IID_IVdsAdvancedDisk failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlComPtr<IVdsDisk> disk;
    hr = BlObtained(disk, unknown->QueryInterface(IID_IVdsDisk, disk.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("IID_IVdsDisk failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlVdsDiskInfo info;
    // Only disks that fillDiskInfo accepts are recorded; a rejected disk still answers 0.
    if (fillDiskInfo(disk.get(), info) == 0) {
        // Partitions must be filled before free extents, because fillFreeExtentInfo reserves space
        // only while the partition list is still empty.
        fillAllPartitionInfo(advanced.get(), info);
        hr = fillFreeExtentInfo(disk.get(), info);
        if (FAILED(hr)) {
            BL_SYS_LOG("disk(%s) fillFreeExtentInfo failed,ret = %X\n", info.name.c_str(),
                       static_cast<unsigned>(hr));
        }
        // A failed LUN query is logged and the disk is still recorded, with its serial and
        // signature left as they were.
        hr = getLunIdentifyByDisk(disk.get(), info);
        if (hr != S_OK) BL_SYS_LOG("getLunIdentifyByDisk failed: hr=%X\n", static_cast<unsigned>(hr));
        if (dynamic) BL_SYS_LOG("the disk:%s is dynamic \n", info.name.c_str());
        info.isDynamic = dynamic;
        disks.push_back(std::move(info));
    }
    return 0;
}

int BlVdsDiskMgr::fillDiskInfo(IVdsDisk* disk, BlVdsDiskInfo& info) {
    BlTaskMemRecord<VDS_DISK_PROP> owned;
    HRESULT hr = disk->GetProperties(owned.put());
    if (FAILED(hr)) {
        BL_SYS_LOG("pDisk->GetProperties failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    const VDS_DISK_PROP& prop = *owned;
    // A device of any other type is marked unknown and rejected with -1, and nothing else is
    // filled.
    if (prop.dwDeviceType != kFileDeviceDisk) {
        info.driveType = BlSanDriveUnknown;
        return -1;
    }
    // Disks that are neither online nor offline are skipped.
    if (prop.status != VDS_DS_ONLINE && prop.status != VDS_DS_OFFLINE) {
        BL_SYS_LOG("the disk status(%d) is neither online nor offline, not recorded\n",
                   static_cast<int>(prop.status));
        return -1;
    }
    // driveType and busType come from the same bus value through two different tables; e.g. a SAS
    // disk is local here but falls to Other as a bus.
    info.driveType = DriveTypeOfBus(prop.BusType);
    info.busType = _convertBusType(prop.BusType);
    info.totalSize = prop.ullSize;
    info.diskId = prop.id;
    // The wide name is converted by BlWideToAnsi; a null name gives an empty string.
    info.name = prop.pwszName != nullptr ? BlWideToAnsi(prop.pwszName) : std::string();
    info.partitionStyle = prop.PartitionStyle == VDS_PST_MBR   ? BlSanPartitionMbr
                          : prop.PartitionStyle == VDS_PST_GPT ? BlSanPartitionGpt
                                                               : BlSanPartitionUnknown;
    info.status = prop.status == VDS_DS_ONLINE ? BlSanDiskOnline : BlSanDiskOffline;
    info.sectorSize = prop.ulBytesPerSector;
    return 0;
}

int BlVdsDiskMgr::fillAllPartitionInfo(IVdsAdvancedDisk* disk, BlVdsDiskInfo& info) {
    BlTaskMem<VDS_PARTITION_PROP> props;
    LONG count = 0;
    // The partition array's task memory is freed by its owner when the method returns.
    HRESULT hr = BlObtainedArray(props, count, disk->QueryPartitions(props.put(), &count));
    if (hr != S_OK) return hr;
    // Records are built in place: each carries a 1 KiB name field. One more for the free extent a disk
    // usually has at its end (fillFreeExtentInfo).
    info.partitions.reserve(info.partitions.size() + static_cast<size_t>(count > 0 ? count : 0) + 1);
    for (LONG i = 0; i < count; ++i) {
        const VDS_PARTITION_PROP& prop = props[i];
        // Each record is built in place, and its defaults are set explicitly before the
        // style-specific fill.
        BlVdsPartitionInfo& part = info.partitions.emplace_back();
        part.typeMark = 0;
        part.isBoot = false;
        part.isSystem = false;
        part.style = 0;
        if (prop.PartitionStyle == VDS_PST_MBR) {
            part.style = BlSanPartitionMbr;
            _getMbrPartitionInfo(prop, part);
        } else if (prop.PartitionStyle == VDS_PST_GPT) {
            part.style = BlSanPartitionGpt;
            _getGptPartitionInfo(prop, part);
        }
        // The system mark requires the flags to equal the system flag alone.
        if (prop.ulFlags == VDS_PTF_SYSTEM) part.isSystem = true;
        part.offset = prop.ullOffset;
        part.size = prop.ullSize;
        // Partition numbers come from the service; the free-space records that fillFreeExtentInfo
        // adds later use -1.
        part.number = static_cast<int>(prop.ulPartitionNumber);
    }
    return 0;
}

int BlVdsDiskMgr::_getMbrPartitionInfo(const VDS_PARTITION_PROP& prop, BlVdsPartitionInfo& info) {
    // A set boot indicator marks the record '4' and boot; otherwise both are cleared.
    if (prop.Mbr.bootIndicator) {
        info.typeMark = '4';
        info.isBoot = true;
    } else {
        info.typeMark = 0;
        info.isBoot = false;
    }
    // The name field has no meaning for MBR, so it is zeroed to keep stray bytes out of it.
    std::memset(info.gptName, 0, sizeof info.gptName);
    info.mbrType = prop.Mbr.partitionType;
    info.hiddenSectors = prop.Mbr.hiddenSectors;
    return 0;
}

int BlVdsDiskMgr::_getGptPartitionInfo(const VDS_PARTITION_PROP& prop, BlVdsPartitionInfo& info) {
    info.typeMark = 0;
    // The type mark is '1' for an EFI system partition, '2' for a reserved one and '3' for a
    // recovery one; any of the three counts as boot, while basic data and all other types do not.
    if (SameGuid(prop.Gpt.partitionType, kEfiSystem)) {
        info.typeMark = '1';
    } else if (SameGuid(prop.Gpt.partitionType, kMsReserved)) {
        info.typeMark = '2';
    } else if (SameGuid(prop.Gpt.partitionType, kRecovery)) {
        info.typeMark = '3';
    }
    info.isBoot = info.typeMark != 0;
    info.hiddenSectors = 0;
    info.gptType = prop.Gpt.partitionType;
    std::memset(info.gptName, 0, sizeof info.gptName);
    static_assert(sizeof prop.Gpt.name == 72, "a GPT name is 36 UTF-16 characters");
    // The raw 72-byte UTF-16 name is copied as bytes; it is neither converted to ANSI nor required
    // to be terminated within those bytes.
    std::memcpy(info.gptName, prop.Gpt.name, sizeof prop.Gpt.name);
    return 0;
}

int BlVdsDiskMgr::fillFreeExtentInfo(IVdsDisk* disk, BlVdsDiskInfo& info) {
    // Decided once before the loop, so the free records appended below never change it: a disk
    // with no partitions has 2 MiB taken off each free extent.
    uint64_t reserve = info.partitions.empty() ? kFreeReserve : 0;
    BlTaskMem<VDS_DISK_EXTENT> extents;
    LONG count = 0;
    HRESULT hr = BlObtainedArray(extents, count, disk->QueryExtents(extents.put(), &count));
    if (FAILED(hr)) {
        BL_SYS_LOG("QueryExtents failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    for (LONG i = 0; i < count; ++i) {
        // Only free extents of at least 8 MiB become records: on an empty disk a 100 MiB free
        // extent gives a 98 MiB record, while a 6 MiB one gives none.
        if (extents[i].type != VDS_DET_FREE || extents[i].ullSize < kFreeMinimum) continue;
        BlVdsPartitionInfo& part = info.partitions.emplace_back();  // every other field zero
        part.offset = extents[i].ullOffset;
        part.style = 0;
        part.size = extents[i].ullSize - reserve;
        // -1 marks a free-space record, since real partitions carry their service number.
        part.number = -1;
    }
    return 0;
}

int BlVdsDiskMgr::getLunIdentifyByDisk(IVdsDisk* disk, BlVdsDiskInfo& info) {
    BlTaskMemRecord<VDS_LUN_INFORMATION> owned;
    HRESULT hr = disk->GetIdentificationData(owned.put());
    if (hr != S_OK) {
        BL_SYS_LOG("GetIdentificationData failed,hr = %X", static_cast<unsigned>(hr));
        return hr;
    }
    const VDS_LUN_INFORMATION& lun = *owned;
    // The serial number is the default identity; for a fibre disk, a port name found below
    // replaces it.
    if (lun.m_szSerialNumber != nullptr) info.serialId = lun.m_szSerialNumber;
    std::string port_name;
    if (_getFibreLunPchName(lun, port_name)) info.serialId = port_name;
    // Leading spaces are stripped for local and iSCSI disks only; fibre and unknown drive types
    // keep the text as read.
    if (info.driveType == BlSanDriveLocal || info.driveType == BlSanDriveIpSan)
        eraseLeadingSpaces(info.serialId);
    // The disk signature is stored as the text of the GUID field.
    info.signature = BlFunction::BlGuidToString(lun.m_diskSignature);
    return 0;
}

bool BlVdsDiskMgr::_getFibreLunPchName(const VDS_LUN_INFORMATION& lun, std::string& name) {
    // A disk not on fibre answers false and leaves name untouched.
    if (lun.m_BusType != VDSBusTypeFibre) return false;
    name.clear();
    const VDS_STORAGE_DEVICE_ID_DESCRIPTOR& descriptor = lun.m_deviceIdDescriptor;
    // A null identifier array is treated as empty; the first port-name identifier with non-empty
    // text wins.
    for (ULONG i = 0; descriptor.m_rgIdentifiers != nullptr && i < descriptor.m_cIdentifiers; ++i) {
        const VDS_STORAGE_IDENTIFIER& id = descriptor.m_rgIdentifiers[i];
        std::string text = IdentifierText(id);
        if (!text.empty() && id.m_Type == VDSStorageIdTypeFCPHName) {
            name = text;
            break;
        }
    }
    return !name.empty();
}

// Two lower-case digits per byte, high nibble first: bytes 0x0A 0xFF give "0aff", and zero bytes
// give an empty string.
std::string BlVdsDiskMgr::_convertBytesToHex(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

// A coarser bus code for reporting: ATAPI and ATA share one value, while SCSI, SAS and any
// unlisted bus fall to Other.
int BlVdsDiskMgr::_convertBusType(int vds_bus_type) {
    switch (vds_bus_type) {
        case VDSBusTypeUnknown:
            return BlSanBusUnknown;
        case VDSBusTypeAtapi:
        case VDSBusTypeAta:
            return BlSanBusAta;
        case VDSBusTypeFibre:
            return BlSanBusFibre;
        case VDSBusTypeRAID:
            return BlSanBusRaid;
        case VDSBusTypeiScsi:
            return BlSanBusIscsi;
        case VDSBusTypeSata:
            return BlSanBusSata;
        default:
            return BlSanBusOther;
    }
}

int BlVdsDiskMgr::getUnallocatedDisks(IVdsService* service, std::vector<BlVdsDiskInfo>& disks) {
    BlComPtr<IEnumVdsObject> enum_disks;
    // Unallocated disks belong to no pack, so they are recorded as basic (dynamic false).
    HRESULT hr = BlObtained(enum_disks, service->QueryUnallocatedDisks(enum_disks.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("QueryUnallocatedDisks FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return BlWalkVdsObjects(
        enum_disks.get(), BL_WALK_LOG("tpEnumPack->Next() FAILED, hr = %X\n"), [&](IUnknown* unknown) {
            HRESULT got = _getDiskInfoByDiskUnk(unknown, disks, false);
            if (got != S_OK)
                BL_SYS_LOG("_getDiskInfoByDiskUnk FAILED, hr = %X\n", static_cast<unsigned>(got));
            return got;
        });
}

int BlVdsDiskMgr::checkDiskIsDynamic(IVdsDisk* disk, bool* dynamic) {
    *dynamic = false;
    BlTaskMemRecord<VDS_DISK_PROP> prop;
    HRESULT hr = disk->GetProperties(prop.put());
    // The incomplete-properties answer is accepted, and the flags are read all the same.
    if (hr != S_OK && hr != kPropertiesIncomplete) {
        BL_SYS_LOG("GetProperties failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // The disk is dynamic only when the dynamic flag bit is set.
    if (prop->ulFlags & VDS_DF_DYNAMIC) *dynamic = true;
    return 0;
}

// *in_use is left as given when the extent query fails and is set only after it succeeds.
int BlVdsDiskMgr::checkDiskIsFree(IVdsDisk* disk, bool* in_use) {
    BlTaskMem<VDS_DISK_EXTENT> extents;
    LONG count = 0;
    HRESULT hr = BlObtainedArray(extents, count, disk->QueryExtents(extents.put(), &count));
    if (FAILED(hr)) {
        BL_SYS_LOG("QueryExtents failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    *in_use = false;
    for (LONG i = 0; i < count; ++i) {
        // The disk counts as in use when any extent holds data or belongs to a cluster; free space
        // and other extent types do not count.
        if (extents[i].type == VDS_DET_DATA || extents[i].type == VDS_DET_CLUSTER) {
            *in_use = true;
            break;
        }
    }
    // The query's answer is returned, including a positive one.
    return hr;
}

// ---------------------------------------------------------------- write side

int BlVdsDiskMgr::getIVdsDiskByDiskGuid(IVdsService* service, GUID disk_id, BlComPtr<IVdsDisk>* disk) {
    // The caller's owner is emptied first so that a failing return hands back nothing.
    disk->reset();
    BlComPtr<IUnknown> unknown;
    HRESULT hr = getObjectByService(service, disk_id, VDS_OT_DISK, &unknown);
    // A positive answer that comes without an object is passed through BlObtained so that it is
    // answered as a failure too.
    if (FAILED(hr) || !unknown) {
        BL_SYS_LOG("getObjectByService VDS_OT_DISK failed,hr = %X\n", static_cast<unsigned>(hr));
        return BlObtained(unknown, hr);
    }
    hr = unknown.QueryInterface(IID_IVdsDisk, disk);
    if (FAILED(hr)) {
        BL_SYS_LOG("IID_IVdsDisk failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return 0;  // a positive answer with the interface is success
}

int BlVdsDiskMgr::getAdvDiskByDiskGuid(IVdsService* service, GUID disk_id, BlComPtr<IVdsAdvancedDisk>* disk) {
    disk->reset();
    BlComPtr<IUnknown> unknown;
    HRESULT hr = getObjectByService(service, disk_id, VDS_OT_DISK, &unknown);
    // Unlike getIVdsDiskByDiskGuid, only an exact S_OK counts as success here.
    if (hr != S_OK) {
        BL_SYS_LOG("getObjectByService failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = unknown.QueryInterface(IID_IVdsAdvancedDisk, disk);
    if (hr != S_OK) BL_SYS_LOG("IID_IVdsAdvancedDisk failed: hr=%X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsDiskMgr::onlineDisk(IVdsService* service, GUID disk_id, int flag) {
    BlComPtr<IUnknown> unknown;
    HRESULT hr = getObjectByService(service, disk_id, VDS_OT_DISK, &unknown);
    if (hr != S_OK) {
        BL_SYS_LOG("getObjectByService failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // flag non-zero brings the disk online and zero takes it offline.
    hr = _onlineDiskByUnk(unknown.get(), flag);
    if (hr != S_OK) BL_SYS_LOG("onlineDiskByUnk failed,flag = %d,hr = %X\n", flag, static_cast<unsigned>(hr));
    return hr;
}

int BlVdsDiskMgr::_onlineDiskByUnk(IUnknown* unknown, int flag) {
    BlComPtr<IVdsDiskOnline> online;
    // The disk must offer both the online-control interface and the plain disk interface.
    HRESULT hr = BlObtained(online, unknown->QueryInterface(IID_IVdsDiskOnline, online.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("IID_IVdsDiskOnline failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlComPtr<IVdsDisk> disk;
    hr = BlObtained(disk, unknown->QueryInterface(IID_IVdsDisk, disk.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("IID_IVdsDisk failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // Any non-zero answer is returned, a positive one too; its texts are freed all the same.
    BlTaskMemRecord<VDS_DISK_PROP> prop;
    hr = disk->GetProperties(prop.put());
    if (hr != S_OK) {
        BL_SYS_LOG("pDisk->GetProperties failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    int result = 0;
    // A disk already in the wanted state is left alone and the answer is 0. Before going online
    // the read-only flag is cleared, and a failure to clear it is only logged so the online
    // attempt still runs.
    if (flag != 0) {
        if (prop->status != VDS_DS_ONLINE) {
            HRESULT clear = disk->ClearFlags(VDS_DF_READ_ONLY);
            if (clear != S_OK) {
                BL_SYS_LOG("ClearFlags VDS_DF_READ_ONLY failed,flag(%d),hr = %X\n", flag,
                           static_cast<unsigned>(clear));
            }
            result = online->Online();
            BL_SYS_LOG("set diskOnline flag(%d),hr = %X\n", flag, static_cast<unsigned>(result));
        }
    } else if (prop->status != VDS_DS_OFFLINE) {
        result = online->Offline();
        BL_SYS_LOG("set diskOnline flag(%d),hr = %X\n", flag, static_cast<unsigned>(result));
    }
    return result;
}

int BlVdsDiskMgr::DSetDiskBasic(IVdsService* service, GUID disk_id) {
    BlComPtr<IVdsDisk> disk;
    bool dynamic = false;
    // The caller's function name is passed so that log lines point at it rather than at
    // diskAndKind.
    HRESULT hr = diskAndKind(service, disk_id, &disk, &dynamic, __PRETTY_FUNCTION__);
    if (hr != S_OK) return hr;
    // A disk that is already basic needs nothing done.
    if (!dynamic) return 0;
    bool in_use = false;
    // Checked before a pack is created, so a refused disk leaves no new empty pack behind.
    hr = checkDiskIsFree(disk.get(), &in_use);
    if (FAILED(hr) || in_use) {
        BL_SYS_LOG("checkDiskIsFree failed: hr=%X\n", static_cast<unsigned>(hr));
        // A disk in use stays dynamic: that is a refusal, not a conversion, whatever the query answered.
        return FAILED(hr) ? hr : -1;
    }
    BlComPtr<IVdsPack> basic;
    hr = createBasicVdsPack(service, &basic);
    if (hr != S_OK) {
        // No new pack (its answer is 0 only with one): there is nothing to move the disk to.
        BL_SYS_LOG("createBasicVdsPack failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // The disk moves from its current pack into the newly created basic one.
    return moveDiskToPack(disk.get(), disk_id, basic.get());
}

int BlVdsDiskMgr::DSetDiskDynamic2(IVdsService* service, GUID disk_id) {
    BlComPtr<IVdsDisk> disk;
    bool dynamic = false;
    HRESULT hr = diskAndKind(service, disk_id, &disk, &dynamic, __PRETTY_FUNCTION__);
    if (hr != S_OK) return hr;
    if (dynamic) {
        BL_SYS_LOG("the disk is already dynamic disk\n");
        return 0;
    }
    BlComPtr<IVdsPack> target;
    // The target is the first online dynamic pack, or a new one.
    hr = getDynamicVdsPack(service, &target);
    if (hr != S_OK) {
        // No target pack (its answer is 0 only with one): there is nothing to move the disk to.
        BL_SYS_LOG("getDynamicVdsPack failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return moveDiskToPack(disk.get(), disk_id, target.get());
}

int BlVdsDiskMgr::diskAndKind(IVdsService* service, GUID disk_id, BlComPtr<IVdsDisk>* disk, bool* dynamic,
                              const char* caller) {
    HRESULT hr = getIVdsDiskByDiskGuid(service, disk_id, disk);
    if (hr != S_OK) {
        // Logged under the caller's name through BlSysLogAt.
        BlSysLogAt(__FILE__, __LINE__, caller, "getIVdsDiskByDiskGuid failed: hr=%X\n",
                   static_cast<unsigned>(hr));
        return hr;
    }
    hr = checkDiskIsDynamic(disk->get(), dynamic);
    if (hr != S_OK)
        BlSysLogAt(__FILE__, __LINE__, caller, "checkDiskIsDynamic failed: hr=%X\n",
                   static_cast<unsigned>(hr));
    return hr;
}

int BlVdsDiskMgr::moveDiskToPack(IVdsDisk* disk, GUID disk_id, IVdsPack* target) {
    BlComPtr<IVdsPack> current;
    // The disk's current pack is the source of the migration.
    HRESULT hr = BlObtained(current, disk->GetPack(current.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("GetBasicPack failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = migrateDiskToOtherPack(disk_id, current.get(), target);
    if (hr != S_OK) BL_SYS_LOG("migrateDiskToOtherPack failed: hr=%X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsDiskMgr::migrateDiskToOtherPack(GUID disk_id, IVdsPack* source, IVdsPack* target) {
    if (source == nullptr || target == nullptr) return E_POINTER;  // no pack to move from or into
    BlTaskMemRecord<VDS_PACK_PROP> prop;
    // MigrateDisks takes the target by id, which is read here from the target's properties.
    HRESULT hr = target->GetProperties(prop.put());
    if (hr != S_OK) {
        BL_SYS_LOG("Get pack Properties failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    HRESULT results[1] = {0};
    BOOL reboot = FALSE;
    // Moves one disk, forced and not as a query only; the reboot-needed answer is not used
    // afterwards.
    hr = source->MigrateDisks(&disk_id, 1, prop->id, TRUE, FALSE, results, &reboot);
    // This answer is turned into 0 so that the per-disk result below decides the outcome.
    if (hr == kMigrateAccepted) {
        BL_SYS_LOG("pPack->MigrateDisks failed ,hr = %X\n", static_cast<unsigned>(hr));
        hr = 0;
    } else if (FAILED(hr)) {
        BL_SYS_LOG("pPack->MigrateDisks failed ,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // The call's own answer covers the call; whether this disk moved is its entry of the per-disk results (a
    // disk no longer in the source pack, moved away meanwhile, is not found there and stays where it is).
    if (FAILED(results[0])) {
        BL_SYS_LOG("pPack->MigrateDisks did not move the disk ,hr = %X\n", static_cast<unsigned>(results[0]));
        return results[0];
    }
    // A positive answer from the call itself is passed on.
    return hr;
}

int BlVdsDiskMgr::DsetActivePartition(IVdsService* service, GUID disk_id, uint64_t offset, bool active) {
    BlComPtr<IVdsAdvancedDisk> disk;
    HRESULT hr = getAdvDiskByDiskGuid(service, disk_id, &disk);
    if (hr != S_OK) {
        BL_SYS_LOG("getAdvDiskByDiskGuid failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // Zeroed so that unset members carry no stray values; only the MBR boot indicator is set, so
    // this applies to MBR partitions.
    CHANGE_ATTRIBUTES_PARAMETERS params;
    std::memset(&params, 0, sizeof params);
    params.style = VDS_PST_MBR;
    params.MbrPartInfo.bootIndicator = active ? TRUE : FALSE;
    // The partition is picked by its byte offset on the disk.
    hr = disk->ChangeAttributes(offset, &params);
    if (hr != S_OK) BL_SYS_LOG("ChangeAttributes failed: hr=%X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsDiskMgr::getGptPartitionParam(CREATE_PARTITION_PARAMETERS& out,
                                       const BlVdsCreatePartitionParam& param) {
    // Indexed by param.partitionType; the check below keeps the index within the seven entries.
    static const GUID kTypes[] = {GUID{},       kEfiSystem, kMsReserved, kBasicData,
                                  kLdmMetadata, kLdmData,   kRecovery};
    if (param.partitionType < 0 || param.partitionType > 6) {
        BL_SYS_LOG("the gpt type(%d) is not correct\n", param.partitionType);
        return -1;
    }
    out.style = VDS_PST_GPT;
    // The name need not be terminated, because strnlen stops at the field's size.
    std::string name(param.name, strnlen(param.name, sizeof param.name));
    std::u16string wide = BlAnsiToWide(name);
    constexpr size_t kNameChars = sizeof out.GptPartInfo.name / sizeof out.GptPartInfo.name[0];
    std::memset(out.GptPartInfo.name, 0, sizeof out.GptPartInfo.name);
    // The wide name is cut at the field's capacity, and the rest of the field stays zero.
    for (size_t i = 0; i < wide.size() && i < kNameChars; ++i) out.GptPartInfo.name[i] = wide[i];
    out.GptPartInfo.partitionType = kTypes[param.partitionType];
    uint64_t attributes = 0;
    // Each of the five low option bits maps to one attribute bit: 0x1 to bit 0, and 0x2 through
    // 0x10 to bits 63 down to 60. E.g. 0x3 gives 0x8000000000000001, and higher option bits are
    // ignored.
    if (param.gptAttributes & 0x1) attributes |= 1ull << 0;
    if (param.gptAttributes & 0x2) attributes |= 1ull << 63;
    if (param.gptAttributes & 0x4) attributes |= 1ull << 62;
    if (param.gptAttributes & 0x8) attributes |= 1ull << 61;
    if (param.gptAttributes & 0x10) attributes |= 1ull << 60;
    out.GptPartInfo.attributes = attributes;
    return 0;
}

int BlVdsDiskMgr::getMbrPartitionParam(CREATE_PARTITION_PARAMETERS& out,
                                       const BlVdsCreatePartitionParam& param) {
    // Indexed by param.partitionType, with fifteen entries: index 7 gives 0x07 and index 8 gives
    // 0x0A.
    static const uint8_t kTypes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x0A, 0x0B, 0x41, 0x42, 0x63, 0xC0, 0x17};
    if (param.partitionType < 0 || param.partitionType > 14) {
        BL_SYS_LOG("the mbr type(%d) is not correct\n", param.partitionType);
        return -1;
    }
    out.style = VDS_PST_MBR;
    out.MbrPartInfo.bootIndicator = param.bootIndicator ? TRUE : FALSE;
    out.MbrPartInfo.partitionType = kTypes[param.partitionType];
    return 0;
}

int BlVdsDiskMgr::bl_createPartition(IVdsService* service, GUID disk_id,
                                     const BlVdsCreatePartitionParam* param) {
    BlComPtr<IUnknown> unknown;
    HRESULT hr = getObjectByService(service, disk_id, VDS_OT_DISK, &unknown);
    if (hr != S_OK) {
        BL_SYS_LOG("getObjectByService failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlComPtr<IVdsAdvancedDisk> disk;
    hr = unknown.QueryInterface(IID_IVdsAdvancedDisk, &disk);
    unknown.reset();
    if (hr != S_OK) {
        BL_SYS_LOG("IID_IVdsAdvancedDisk failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    CREATE_PARTITION_PARAMETERS params;
    std::memset(&params, 0, sizeof params);
    int built = 0;
    // Style 1 builds GPT parameters and 2 builds MBR ones; a builder failure or any other style
    // answers -1 before anything is created.
    if (param->style == 1) {
        built = getGptPartitionParam(params, *param);
        if (built != 0) BL_SYS_LOG("createGptPartition failed: hr=%X\n", static_cast<unsigned>(built));
    } else if (param->style == 2) {
        built = getMbrPartitionParam(params, *param);
        if (built != 0) BL_SYS_LOG("createMbrPartition failed: hr=%X\n", static_cast<unsigned>(built));
    } else {
        BL_SYS_LOG("the ptt type is %d\n", param->style);
        built = -1;
    }
    if (built != 0) return -1;
    BlComPtr<IVdsAsync> async;
    // The call starts an asynchronous operation; its start answer, the wait and the operation's
    // own result are checked in turn.
    hr = BlObtained(async, disk->CreatePartition(param->offset, param->size, &params, async.put()));
    if (FAILED(hr)) return hr;
    HRESULT operation = S_OK;
    VDS_ASYNC_OUTPUT output;
    std::memset(&output, 0, sizeof output);
    HRESULT waited = async->Wait(&operation, &output);
    if (FAILED(waited)) return waited;
    // Any non-zero operation result is returned, including a positive one; otherwise the answer to
    // starting the call is returned.
    if (operation != 0) return operation;
    return hr;
}

int BlVdsDiskMgr::dCleanDisk(IVdsService* service, GUID disk_id) {
    BlComPtr<IVdsAdvancedDisk> disk;
    HRESULT hr = getAdvDiskByDiskGuid(service, disk_id, &disk);
    if (hr != S_OK) {
        BL_SYS_LOG("getAdvDiskByDiskGuid failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlComPtr<IVdsAsync> async;
    // A forced clean that does not force OEM partitions and is not a full clean.
    hr = BlObtained(async, disk->Clean(TRUE, FALSE, FALSE, async.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("clean disk failed: hr=%X\n", static_cast<unsigned>(hr));
    } else {
        HRESULT operation = S_OK;
        VDS_ASYNC_OUTPUT output;
        std::memset(&output, 0, sizeof output);
        // The wait only holds the call until the clean ends; the answer returned is the one from
        // starting it.
        async->Wait(&operation, &output);
    }
    return hr;
}

int BlVdsDiskMgr::dDeletePartition(IVdsService* service, GUID disk_id, uint64_t offset) {
    BlComPtr<IVdsAdvancedDisk> disk;
    HRESULT hr = getAdvDiskByDiskGuid(service, disk_id, &disk);
    if (hr != S_OK) {
        BL_SYS_LOG("getAdvDiskByDiskGuid failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // Both force flags are set, protected partitions included.
    hr = disk->DeletePartition(offset, TRUE, TRUE);
    if (hr != S_OK) BL_SYS_LOG("DeletePartition failed: hr=%X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsDiskMgr::_getDeviceIdDescriptor(const VDS_LUN_INFORMATION* lun) {
    // Logs each identifier of the descriptor; a null LUN answers -1 and anything else 0.
    if (lun == nullptr) return -1;
    const VDS_STORAGE_DEVICE_ID_DESCRIPTOR& descriptor = lun->m_deviceIdDescriptor;
    for (ULONG i = 0; descriptor.m_rgIdentifiers != nullptr && i < descriptor.m_cIdentifiers; ++i) {
        const VDS_STORAGE_IDENTIFIER& id = descriptor.m_rgIdentifiers[i];
        if (id.m_CodeSet == VDSStorageIdCodeSetAscii || id.m_CodeSet == VDSStorageIdCodeSetUtf8) {
            // The identifier's bytes are not terminated: only its own byte count is text.
            const std::string data(reinterpret_cast<const char*>(id.m_rgbIdentifier),
                                   id.m_rgbIdentifier != nullptr ? id.m_cbIdentifier : 0);
            BL_SYS_LOG("set(%d),type(%d),data:%s\n", static_cast<int>(id.m_CodeSet),
                       static_cast<int>(id.m_Type), data.c_str());
        } else {
            BL_SYS_LOG("set(%d),type(%d)\n", static_cast<int>(id.m_CodeSet), static_cast<int>(id.m_Type));
        }
    }
    return 0;
}

int BlVdsDiskMgr::getDiskExtents(IVdsDisk* disk) {
    BlTaskMem<VDS_DISK_EXTENT> extents;
    LONG count = 0;
    HRESULT hr = BlObtainedArray(extents, count, disk->QueryExtents(extents.put(), &count));
    if (hr != S_OK) {
        BlConsolePrintf("failed to QueryExtents \n");
        return hr;
    }
    // Prints each extent's type number, offset, size and member index; a null array prints
    // nothing.
    for (LONG i = 0; extents && i < count; ++i) {
        BlConsolePrintf("%d\n", static_cast<int>(extents[i].type));
        BlConsolePrintf(
            "offset: %lld Size: %lld memberIdx:%u\n", static_cast<long long>(extents[i].ullOffset),
            static_cast<long long>(extents[i].ullSize), static_cast<unsigned>(extents[i].memberIdx));
    }
    return 0;
}

int BlVdsDiskMgr::partitionAssignDriveLetter(IVdsAdvancedDisk* disk, uint64_t offset, WCHAR letter) {
    // The partition is chosen by its starting offset, and the letter is a single wide character.
    HRESULT hr = disk->AssignDriveLetter(offset, letter);
    if (hr != S_OK) BlConsolePrintf("failed to AssignDriveLetter hr= %X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsDiskMgr::partitionGetDriveLetter(IVdsAdvancedDisk* disk, uint64_t offset, WCHAR* letter) {
    // The partition is chosen by its starting offset, and the service writes the letter through
    // the pointer.
    HRESULT hr = disk->GetDriveLetter(offset, letter);
    if (hr != S_OK) BlConsolePrintf("failed to GetDriveLetter ret = %X\n", static_cast<unsigned>(hr));
    return hr;
}

}  // namespace bl
