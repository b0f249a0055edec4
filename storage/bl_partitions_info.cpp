/*
 * Builds per-disk records of physical drives, their partitions and their lettered volumes from
 * Windows disk device controls. BlParitionsInfo drives the scan: BlHardDisk::BlGetAllDrivers lists
 * fixed, non-USB drives, then each BlHardDisk reads geometry and layout in BlScanPartionInfo and
 * turns them into records in BlSaveToXml. BlSaveToXml must come after a successful scan, because
 * it reads the sector size, entries and letter map that the scan stores. The system disk number is
 * cached once per process in g_system_disk_number, and the system-disk and boot flags compare
 * against it. The other static look-ups open partitions by "\\?\HarddiskNPartitionM" names and are
 * independent of the scan.
 */
#include "storage/bl_partitions_info.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "basic/bl_code_page.h"
#include "basic/bl_console_print.h"
#include "basic/bl_convert.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "storage/bl_san_codes.h"
#include "winhost/wh_error.h"
#include "winhost/wh_registry.h"
#include "winhost/wh_state.h"
#include "winhost/wh_sysinfo.h"
#include "winhost/wh_vds.h"

using namespace winhost;

namespace bl {

namespace {

constexpr DWORD kDescriptorBufferSize = 1024;
constexpr DWORD kGeometryBufferSize = 1064;
constexpr DWORD kLayoutBufferSize = 18624;  // the layout header and 129 entries

// Process-wide cache of the disk holding drive C, with -1 meaning not yet known. It is filled by
// _BlGetSystemDiskNumber and cleared only by ResetSystemDiskNumber, so every BlHardDisk shares it.
std::atomic<int> g_system_disk_number{-1};

// Compares all 16 bytes of the two GUIDs, so field layout and byte order do not matter.
bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Maps the three special GPT types to the same marker characters '1' to '3' that
// BlGetSpecialPartitionPath accepts. For any other type it returns false and leaves the marker
// unwritten.
bool IsSpecialGpt(const GUID& type, char* marker) {
    if (SameGuid(type, PARTITION_SYSTEM_GUID)) {
        *marker = '1';
    } else if (SameGuid(type, PARTITION_MSFT_RESERVED_GUID)) {
        *marker = '2';
    } else if (SameGuid(type, PARTITION_MSFT_RECOVERY_GUID)) {
        *marker = '3';
    } else {
        return false;
    }
    return true;
}

// The partition types of the GPT name table, with their names; any other type is "Raw".
struct GptTypeName {
    const GUID* type;
    const char* name;
};
// The all-zero GUID, listed so that an entry with no type gets its own name instead of "Raw".
constexpr GUID kNoPartitionType{};
const GptTypeName kGptTypeNames[] = {
    {&PARTITION_BASIC_DATA_GUID, "Basic Data Partition"},
    {&kNoPartitionType, "Unknow Partition"},
    {&PARTITION_SYSTEM_GUID, "EFI System Partition"},
    {&PARTITION_MSFT_RESERVED_GUID, "Microsoft Reserved Partition"},
    {&PARTITION_LDM_METADATA_GUID, "LDM Metadata Partition"},
    {&PARTITION_LDM_DATA_GUID, "LDM Data Partition"},
    {&PARTITION_MSFT_RECOVERY_GUID, "Microsoft Recovery Partition"},
};

// The number of disks the disk driver has enumerated; 64 when the registry does not say.
int EnumeratedDiskCount() {
    // Any failure here falls back to 64, the same bound BlGetAllDrivers uses.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return 64;
    DWORD count = 0;
    DWORD type = 0;
    DWORD size = sizeof count;
    LONG status = RegQueryValueExA(key, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size);
    RegCloseKey(key);
    // The value must be a DWORD of exactly four bytes; otherwise `count` may hold a partial or
    // foreign value, so the fallback is used.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof count) return 64;
    return static_cast<int>(count);
}

// Name is a fixed array of 36 UTF-16 units that is not required to end in zero. The loop stops at
// the first zero or at 36, whichever comes first.
std::string GptNameText(const PARTITION_INFORMATION_GPT& gpt) {
    size_t length = 0;
    while (length < 36 && gpt.Name[length] != 0) ++length;
    return BlWideToAnsi(std::u16string(gpt.Name, length));
}

}  // namespace

// Builds a new BlHardDisk for each listed path, so each disk starts with empty entries and
// letters. A disk whose volumes all lack names is dropped silently by BlSaveToXml rather than
// failing the scan.
bool BlParitionsInfo::BlGetDisksPartInfo(std::vector<BlSanDiskInfo>& disks) {
    std::vector<BlString> paths;
    BlHardDisk::BlGetAllDrivers(paths);
    disks.clear();
    for (const BlString& path : paths) {
        BlHardDisk disk(path);
        if (!disk.BlScanPartionInfo()) {
            BL_SYS_LOG("%s failed", "hardDisk.BlScanPartionInfo()");
            return false;
        }
        if (!disk.BlSaveToXml(disks)) {
            BL_SYS_LOG("%s failed", "hardDisk.BlSaveToXml(disk_info_set)");
            return false;
        }
    }
    return true;
}

// 512 is the smallest buffer accepted, enough for one sector at offset 0. The scan runs on each
// disk only to learn whether it is the system disk.
bool BlParitionsInfo::BlGetMBRData(char* buffer, int size) {
    if (size < 512) {
        BL_SYS_LOG("Input buffer is too small: %d", size);
        return false;
    }
    std::vector<BlString> paths;
    BlHardDisk::BlGetAllDrivers(paths);
    for (const BlString& path : paths) {
        BlHardDisk disk(path);
        if (!disk.BlScanPartionInfo()) {
            BL_SYS_LOG("%s failed", "hardDisk.BlScanPartionInfo()");
            return false;
        }
        // Only an MBR disk with an active partition that is also the disk holding C sets the
        // system flag. If no disk qualifies (for example, a GPT system disk), the loop ends and
        // true is returned with the buffer untouched.
        if (disk.BlIsSystemDisk()) return disk.BlGetDiskData(buffer, 0, size);
    }
    return true;
}

// Querying the device number opens the drive for reading and writing; on failure diskNumber stays
// -1 and matches no volume. The system disk number is looked up only while the cache is still
// unknown.
BlHardDisk::BlHardDisk(const BlString& drive_path) : path(drive_path) {
    diskNumber = _BlGetDiskNumber(path);
    if (g_system_disk_number.load() == -1) _BlGetSystemDiskNumber();
}

void BlHardDisk::ResetSystemDiskNumber() {
    g_system_disk_number.store(-1);
}

// Probes "\\?\PhysicalDrive0" to "\\?\PhysicalDrive63" in order. If drive 2 cannot be opened,
// drives 3 and up are never looked at even when they exist.
void BlHardDisk::BlGetAllDrivers(std::vector<BlString>& paths) {
    for (int index = 0; index < 64; ++index) {
        BlString path;
        path.Format("%s%d", "\\\\?\\PhysicalDrive", index);
        HANDLE handle = _BlOpenDiskHandle(path);
        if (handle == nullptr) break;  // a gap in the numbering ends the listing
        STORAGE_PROPERTY_QUERY query;
        std::memset(&query, 0, sizeof query);
        query.PropertyId = StorageDeviceProperty;
        query.QueryType = PropertyStandardQuery;
        // The buffer is zero-filled, so a failed query leaves RemovableMedia false and BusType
        // zero. Such a drive is still listed as fixed and non-USB.
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDescriptorBufferSize]());
        DWORD returned = 0;
        // 12 is the byte size of the query structure passed in.
        if (!DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, buffer.get(),
                             kDescriptorBufferSize, &returned, nullptr)) {
            BL_SYS_LOG("DeviceIoControl failed");
        }
        _BlCloseDiskHandle(handle);
        auto* descriptor = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(buffer.get());
        if (!descriptor->RemovableMedia && descriptor->BusType != BusTypeUsb) {
            BL_SYS_LOG("Scan disk:%s", path.GetString());
            paths.push_back(path);
        }
    }
}

// Opens with read access only and full sharing, so other users of the drive are not blocked.
// Failure is mapped to nullptr so callers test a single value.
HANDLE BlHardDisk::_BlOpenDiskHandle(const BlString& path) {
    HANDLE handle =
        CreateFileA(path.GetString(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void BlHardDisk::_BlCloseDiskHandle(HANDLE handle) {
    if (handle != nullptr) CloseHandle(handle);
}

// Works for both physical drives and volume names such as "\\.\E:". The handle is closed whether
// or not the control succeeds.
bool BlHardDisk::_BlGetDeviceStorageNumber(const BlString& device, STORAGE_DEVICE_NUMBER* number) {
    HANDLE handle = CreateFileA(device.GetString(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        BL_SYS_LOG("CreateFile() Error: %ld\n", static_cast<long>(GetLastError()));
        return false;
    }
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof *number,
                              &returned, nullptr);
    if (!ok) BL_SYS_LOG("IOCTL_STORAGE_GET_DEVICE_NUMBER Error: %ld\n", static_cast<long>(GetLastError()));
    CloseHandle(handle);
    return ok != 0;
}

int BlHardDisk::_BlGetDiskNumber(const BlString& device) {
    STORAGE_DEVICE_NUMBER number{};
    if (!_BlGetDeviceStorageNumber(device, &number)) {
        BL_SYS_LOG("_GetDeviceStorageNumber failed");
        return -1;
    }
    return static_cast<int>(number.DeviceNumber);
}

int BlHardDisk::_BlGetVolumeDiskNumber(const BlString& text) {
    // Index 4 is the 'c' in "\\.\c:", so "E:\" becomes "\\.\E:". Only the first character of the
    // text is used.
    char device[] = "\\\\.\\c:";
    device[4] = text.IsEmpty() ? 'c' : text.GetString()[0];
    STORAGE_DEVICE_NUMBER number{};
    if (text.IsEmpty() || !_BlGetDeviceStorageNumber(BlString(device), &number)) {
        BL_SYS_LOG("_GetDeviceStorageNumber failed");
        return -1;
    }
    return static_cast<int>(number.DeviceNumber);
}

// Same device name as _BlGetVolumeDiskNumber, but returns the partition number within the disk.
// This is the key that partitionLetters uses.
int BlHardDisk::_BlGetVolumeNumber(const BlString& text) {
    char device[] = "\\\\.\\c:";
    device[4] = text.IsEmpty() ? 'c' : text.GetString()[0];
    STORAGE_DEVICE_NUMBER number{};
    if (text.IsEmpty() || !_BlGetDeviceStorageNumber(BlString(device), &number)) {
        BL_SYS_LOG("_GetDeviceStorageNumber failed");
        return -1;
    }
    return static_cast<int>(number.PartitionNumber);
}

// Returns the cached value when known; otherwise it asks the volume of C which disks it lies on.
int BlHardDisk::_BlGetSystemDiskNumber() {
    if (g_system_disk_number.load() != -1) return g_system_disk_number.load();
    HANDLE handle = CreateFileA("\\\\?\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // Without drive C the system disk stays unknown (-1) and is asked again next time.
    if (handle == INVALID_HANDLE_VALUE) return -1;
    DWORD size = 128;
    // Starts at 128 bytes and grows by 16 after each ERROR_MORE_DATA or ERROR_INSUFFICIENT_BUFFER,
    // for at most 1024 tries. Any other error stops the loop with the cache unchanged.
    for (int attempt = 0; attempt < 1024; ++attempt, size += 16) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]());
        DWORD returned = 0;
        if (DeviceIoControl(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.get(), size,
                            &returned, nullptr)) {
            auto* extents = reinterpret_cast<VOLUME_DISK_EXTENTS*>(buffer.get());
            // A volume spanning several disks counts as lying on the disk of its first extent.
            // With zero extents the cache stays -1.
            if (extents->NumberOfDiskExtents > 0)
                g_system_disk_number.store(static_cast<int>(extents->Extents[0].DiskNumber));
            break;
        }
        DWORD error = GetLastError();
        if (error != ERROR_MORE_DATA && error != ERROR_INSUFFICIENT_BUFFER) break;
    }
    CloseHandle(handle);
    return g_system_disk_number.load();
}

// Geometry is read before layout, and the handle is closed on every exit. After a failure the
// object may hold geometry but no entries.
bool BlHardDisk::BlScanPartionInfo() {
    HANDLE handle = _BlOpenDiskHandle(path);
    if (handle == nullptr) {
        BL_SYS_LOG("OpenDiskHandle failed");
        return false;
    }
    if (!_BlGetDiskSpaceInfo(handle)) {
        BL_SYS_LOG("GetDiskSpaceInfo failed");
        _BlCloseDiskHandle(handle);
        return false;
    }
    if (!_BlGetDiskPartInfo(handle)) {
        BL_SYS_LOG("GetDiskPartInfo failed");
        _BlCloseDiskHandle(handle);
        return false;
    }
    _BlCloseDiskHandle(handle);
    return true;
}

bool BlHardDisk::_BlGetDiskSpaceInfo(HANDLE handle) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kGeometryBufferSize]());
    DWORD returned = 0;
    // The fixed buffer must hold the whole geometry record. ERROR_INSUFFICIENT_BUFFER is only
    // logged with the size returned, and no retry is made with a larger buffer.
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, buffer.get(),
                         kGeometryBufferSize, &returned, nullptr)) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
            BL_SYS_LOG("DeviceIoControl: real size= %d", static_cast<int>(returned));
        return false;
    }
    auto* geometry = reinterpret_cast<DISK_GEOMETRY_EX*>(buffer.get());
    diskSize = static_cast<uint64_t>(geometry->DiskSize.QuadPart);
    // bytesPerSector becomes non-zero only here, and BlSaveToXml treats zero as "not scanned".
    bytesPerSector = geometry->Geometry.BytesPerSector;
    return true;
}

bool BlHardDisk::_BlGetDiskPartInfo(HANDLE handle) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kLayoutBufferSize]());
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.get(), kLayoutBufferSize,
                         &returned, nullptr)) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
            BL_SYS_LOG("DeviceIoControl: realsize= %d", static_cast<int>(returned));
        return false;
    }
    // Letters are gathered before the entries are parsed so that later lookups by partition number
    // find them. Its false result, when no logical drives are reported, leaves the map empty and
    // the scan goes on.
    _BlScanPartitionLabel();
    _BlParsePartitionInfo(reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get()));
    return true;
}

bool BlHardDisk::_BlGetDiskVolumeNames(std::vector<BlString>& roots) {
    // Bit 0 is A and bit 25 is Z. Each present letter is kept only when its volume lies on this
    // disk, so roots come out in alphabetical order.
    DWORD drives = GetLogicalDrives();
    if (drives == 0) return false;
    for (int bit = 0; bit < 26; ++bit) {
        if ((drives & (1u << bit)) == 0) continue;
        BlString root;
        root.Format("%c:\\", 'A' + bit);
        if (_BlGetVolumeDiskNumber(root) == diskNumber) roots.push_back(root);
    }
    return true;
}

bool BlHardDisk::_BlScanPartitionLabel() {
    std::vector<BlString> roots;
    if (!_BlGetDiskVolumeNames(roots)) {
        BL_SYS_LOG("_GetDiskVolumeNames failed");
        return false;
    }
    // insert does not overwrite an existing key, so if two letters report the same partition
    // number the earlier letter is kept. A letter whose number cannot be read goes under key -1.
    for (const BlString& root : roots) partitionLetters.insert({_BlGetVolumeNumber(root), root});
    return true;
}

// Returns only the letter, for example "E" from "E:\", or empty when the partition has no letter.
BlString BlHardDisk::_BlGetPartitionLetter(int number) {
    auto it = partitionLetters.find(number);
    if (it == partitionLetters.end()) return BlString();
    char letter[2] = {it->second.GetString()[0], 0};
    return BlString(letter);
}

void BlHardDisk::_BlParsePartitionInfo(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    // Stores the raw style value, 0 for MBR and 1 for GPT, which BlSaveToXml maps back to record
    // styles.
    partitionStyle = static_cast<int>(layout->PartitionStyle);
    if (layout->PartitionStyle == PARTITION_STYLE_MBR) {
        mbrSignature = layout->Mbr.Signature;
    } else if (layout->PartitionStyle == PARTITION_STYLE_GPT) {
        gptLayout = layout->Gpt;
    } else {
        BL_SYS_LOG("Raw disk");
    }
    DWORD count = layout->PartitionCount;
    // Entries past 129 lie beyond kLayoutBufferSize, so the count is capped to what the buffer
    // holds.
    if (count > 129) count = 129;  // what the buffer holds
    BlConsolePrintf("Partition Number : %d\n", static_cast<int>(count));
    for (DWORD i = 0; i < count; ++i) {
        const PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[i];
        partitionEntries.push_back(entry);
        // Integer division drops fractions, so a 500 MiB partition prints as size 0 and a 1.5 GiB
        // partition as 1.
        long long gib = entry.PartitionLength.QuadPart / 1024 / 1024 / 1024;
        if (layout->PartitionStyle == PARTITION_STYLE_MBR) {
            BlConsolePrintf("Part %d: Offset=%lld, Size=%lld, Number=%d, type=%d,hidden sector=%lu\n",
                            static_cast<int>(i), static_cast<long long>(entry.StartingOffset.QuadPart), gib,
                            static_cast<int>(entry.PartitionNumber),
                            static_cast<int>(entry.Mbr.PartitionType),
                            static_cast<unsigned long>(entry.Mbr.HiddenSectors));
            // Only MBR layouts set isSystemDisk, and only on the disk holding C when some entry is
            // active. A GPT disk never sets it.
            if (diskNumber == g_system_disk_number.load() && entry.Mbr.BootIndicator) isSystemDisk = true;
        } else if (layout->PartitionStyle == PARTITION_STYLE_GPT) {
            BlConsolePrintf("Part %d: Offset=%lld, Size=%lld, Number=%d\n", static_cast<int>(i),
                            static_cast<long long>(entry.StartingOffset.QuadPart), gib,
                            static_cast<int>(entry.PartitionNumber));
            BlConsolePrintf("Name: %s ,Type = %s, Attr:%x \n", GptNameText(entry.Gpt).c_str(),
                            BlFunction::BlGuidToString(entry.Gpt.PartitionType).c_str(),
                            static_cast<unsigned>(entry.Gpt.Attributes & 0xFFFFFFFFu));
        }
    }
}

bool BlHardDisk::BlSaveToXml(std::vector<BlSanDiskInfo>& disks) {
    // Refuses to build a record unless a scan has filled in the geometry.
    if (bytesPerSector == 0) {
        BL_SYS_LOG("Not Inited");
        return false;
    }
    BlSanDiskInfo disk;
    // For example, disk number 1 gives the name "HardDisk1".
    disk.name = "HardDisk" + ToString<int>(diskNumber);
    disk.serialId = "";
    disk.driveType = BlSanDriveLocal;
    disk.totalSize = diskSize;
    disk.status = BlSanDiskOnline;
    disk.isDynamic = false;
    disk.sectorSize = bytesPerSector;
    disk.partitionStyle = partitionStyle == static_cast<int>(PARTITION_STYLE_MBR)   ? BlSanPartitionMbr
                          : partitionStyle == static_cast<int>(PARTITION_STYLE_GPT) ? BlSanPartitionGpt
                                                                                    : BlSanPartitionUnknown;
    if (partitionStyle == static_cast<int>(PARTITION_STYLE_MBR)) {
        _BlSaveVolumeMbr(disk.volumes);
        _BlSavePartMbr(disk.partitions);
    } else if (partitionStyle == static_cast<int>(PARTITION_STYLE_GPT)) {
        _BlSaveVolumeGpt(disk.volumes);
        _BlSavePartGpt(disk.partitions);
    } else {
        // A raw disk adds no volumes, so the named check below always drops it.
        _BlSaveVolumeRaw(disk.volumes);
        _BlSavePartRaw(disk.partitions);
    }
    bool named = false;
    for (BlSanVolumeInfo& volume : disk.volumes) {
        volume.volumeType = BlSanVolumeSimple;
        if (!volume.name.empty()) named = true;
    }
    // The disk is added only when at least one volume has a name: a letter, a GPT marker or the
    // MBR "4".
    if (named) disks.push_back(disk);
    return true;
}

void BlHardDisk::_BlSavePartMbr(std::vector<BlSanPartitionInfo>& parts) {
    for (const PARTITION_INFORMATION_EX& entry : partitionEntries) {
        // Number 0 and type 0 skip layout slots that hold no partition, so only real partitions
        // produce records.
        if (entry.PartitionNumber == 0 || entry.Mbr.PartitionType == 0) continue;
        BlString letter = _BlGetPartitionLetter(static_cast<int>(entry.PartitionNumber));
        BlSanPartitionInfo part;
        part.offset = static_cast<uint64_t>(entry.StartingOffset.QuadPart);
        part.style = BlSanPartitionMbr;
        part.size = static_cast<uint64_t>(entry.PartitionLength.QuadPart);
        part.hiddenSectors = entry.Mbr.HiddenSectors;
        part.number = static_cast<int>(entry.PartitionNumber);
        // Boot is set only for an active partition on disk number 0, regardless of which disk
        // holds C.
        part.isBoot = entry.Mbr.BootIndicator && diskNumber == 0;
        part.isSystem = BlIsSystemVolume(letter);
        part.mbrType = entry.Mbr.PartitionType;
        BlConsolePrintf("partition number %d +++++++++++++++++\n", part.number);
        BlConsolePrintf("partition hidden sector %lu\n", static_cast<unsigned long>(entry.Mbr.HiddenSectors));
        parts.push_back(part);
    }
}

void BlHardDisk::_BlSaveVolumeMbr(std::vector<BlSanVolumeInfo>& volumes) {
    for (const PARTITION_INFORMATION_EX& entry : partitionEntries) {
        if (entry.PartitionNumber == 0 || entry.Mbr.PartitionType == 0) continue;
        BlString letter = _BlGetPartitionLetter(static_cast<int>(entry.PartitionNumber));
        bool active = entry.Mbr.BootIndicator != 0;
        BlSanVolumeInfo volume;
        // An unlettered active partition is named "4", matching the '4' of
        // BlGetSpecialPartitionPath. Other unlettered partitions get an empty name.
        volume.name = !letter.IsEmpty() ? std::string(letter.GetString()) : (active ? "4" : "");
        volume.ntPath = "";
        volume.isBoot = active && diskNumber == 0 ? 1 : 0;
        // "4" or an empty name never matches the system directory's drive, and free space for them
        // comes out as 0.
        volume.isSystem = BlIsSystemVolume(BlString(volume.name.c_str())) ? 1 : 0;
        volume.totalSize = static_cast<uint64_t>(entry.PartitionLength.QuadPart);
        volume.diskOffset = static_cast<uint64_t>(entry.StartingOffset.QuadPart);
        volume.freeSize = _BlGetVolumeFreeSpace(BlString(volume.name.c_str()));
        int type = entry.Mbr.PartitionType;
        // Only type 7 maps to NTFS and type 11 to FAT32. Types 5, 12 and 15 pass without a log
        // line but still get BlSanFsUnknown.
        volume.fsType = type == 11 ? BlSanFsFat32 : type == 7 ? BlSanFsNtfs : BlSanFsUnknown;
        if (type != 5 && type != 7 && type != 11 && type != 12 && type != 15)
            BL_SYS_LOG("Unknown Type: %d", type);
        BlConsolePrintf("partition number %d +++++++++++++++++\n", static_cast<int>(entry.PartitionNumber));
        BlConsolePrintf("partition hidden sector %lu\n", static_cast<unsigned long>(entry.Mbr.HiddenSectors));
        volumes.push_back(volume);
    }
}

// Precedence: the drive letter comes first. Next comes the '1' to '3' marker for a special type on
// the disk holding C, and otherwise the result is empty.
BlString BlHardDisk::GptEntryName(const PARTITION_INFORMATION_EX& entry) {
    BlString letter = _BlGetPartitionLetter(static_cast<int>(entry.PartitionNumber));
    if (!letter.IsEmpty()) return letter;
    char marker = 0;
    if (diskNumber != g_system_disk_number.load() || !IsSpecialGpt(entry.Gpt.PartitionType, &marker))
        return BlString();
    char text[2] = {marker, 0};
    return BlString(text);
}

void BlHardDisk::_BlSavePartGpt(std::vector<BlSanPartitionInfo>& parts) {
    // Both numbers are fetched again here, so a cache left at -1 earlier gets a second chance
    // before entries are compared with it.
    diskNumber = _BlGetDiskNumber(path);
    _BlGetSystemDiskNumber();
    for (const PARTITION_INFORMATION_EX& entry : partitionEntries) {
        BlString name = GptEntryName(entry);
        if (name.IsEmpty()) continue;
        BlSanPartitionInfo part;
        part.number = static_cast<int>(entry.PartitionNumber);
        // Boot means an EFI system partition on the disk holding C.
        part.isBoot = SameGuid(entry.Gpt.PartitionType, PARTITION_SYSTEM_GUID) &&
                      diskNumber == g_system_disk_number.load();
        part.isSystem = BlIsSystemVolume(name);
        part.size = static_cast<uint64_t>(entry.PartitionLength.QuadPart);
        part.offset = static_cast<uint64_t>(entry.StartingOffset.QuadPart);
        part.hiddenSectors = 0;
        part.style = BlSanPartitionGpt;
        std::string gpt_name = GptNameText(entry.Gpt);
        // Copies at most size minus one bytes, so a longer name or type text is cut short.
        std::strncpy(part.gptName, gpt_name.c_str(), sizeof part.gptName - 1);
        std::string type = BlFunction::BlGuidToString(entry.Gpt.PartitionType);
        std::strncpy(part.gptType, type.c_str(), sizeof part.gptType - 1);
        parts.push_back(part);
    }
}

void BlHardDisk::_BlSaveVolumeGpt(std::vector<BlSanVolumeInfo>& volumes) {
    diskNumber = _BlGetDiskNumber(path);
    _BlGetSystemDiskNumber();
    for (const PARTITION_INFORMATION_EX& entry : partitionEntries) {
        BlString name = GptEntryName(entry);
        if (name.IsEmpty()) continue;
        BlSanVolumeInfo volume;
        volume.name = name.GetString();
        volume.ntPath = "";
        volume.isBoot = SameGuid(entry.Gpt.PartitionType, PARTITION_SYSTEM_GUID) &&
                        diskNumber == g_system_disk_number.load();
        volume.isSystem = BlIsSystemVolume(name) ? 1 : 0;
        volume.totalSize = static_cast<uint64_t>(entry.PartitionLength.QuadPart);
        volume.diskOffset = static_cast<uint64_t>(entry.StartingOffset.QuadPart);
        volume.freeSize = _BlGetVolumeFreeSpace(name);
        // GPT volumes carry no file system type; 0 is stored for all of them.
        volume.fsType = 0;
        volumes.push_back(volume);
    }
}

void BlHardDisk::_BlSavePartRaw(std::vector<BlSanPartitionInfo>&) {
    BL_SYS_LOG("call function SavePartRaw , failed to save info");
}

void BlHardDisk::_BlSaveVolumeRaw(std::vector<BlSanVolumeInfo>&) {
    BL_SYS_LOG("call function SaveVolumeRaw , no volume saved for a raw disk");
}

bool BlHardDisk::BlGetSpecialPartitionPath(char type, BlString* path) {
    // For '4' the wanted GUID stays all zeros.
    GUID wanted{};
    switch (type) {
        case '1':
            wanted = PARTITION_SYSTEM_GUID;
            break;
        case '2':
            wanted = PARTITION_MSFT_RESERVED_GUID;
            break;
        case '3':
            wanted = PARTITION_MSFT_RECOVERY_GUID;
            break;
        case '4':
            break;  // no partition type: only an active MBR partition answers it
        default:
            return false;
    }
    // A null path only checks that the character is one of '1' to '4'.
    if (path == nullptr) return true;
    const int disks = EnumeratedDiskCount();
    for (int disk = 0; disk < disks; ++disk) {
        BlString drive;
        drive.Format("%s%d", "\\\\?\\PhysicalDrive", disk);
        HANDLE handle = _BlOpenDiskHandle(drive);
        // One drive that cannot be opened ends the whole search with false, even if later drives
        // exist.
        if (handle == nullptr) return false;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kLayoutBufferSize]());
        DWORD returned = 0;
        BOOL read = DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.get(),
                                    kLayoutBufferSize, &returned, nullptr);
        _BlCloseDiskHandle(handle);
        // Every drive's layout is read, but only the disk holding C is searched. If that number is
        // unknown (-1), nothing matches.
        if (!read || disk != _BlGetSystemDiskNumber()) continue;
        const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
        // Every entry of the layout is looked at, the last one too: a recovery partition often is the last.
        const int entries = static_cast<int>(layout->PartitionCount > 129 ? 129 : layout->PartitionCount);
        for (int number = 1; number <= entries; ++number) {
            PARTITION_INFORMATION_EX info{};
            // Partitions are opened by number, 1 up to the entry count. A number that cannot be
            // opened is skipped, not fatal.
            if (!_BlGetPartitionInfo(disk, number, &info)) continue;
            // On MBR any active partition matches whichever character was given. On GPT the
            // partition's type must equal the wanted GUID.
            const bool match =
                info.PartitionStyle == PARTITION_STYLE_MBR
                    ? info.Mbr.BootIndicator != 0
                    : info.PartitionStyle == PARTITION_STYLE_GPT && SameGuid(info.Gpt.PartitionType, wanted);
            if (!match) continue;
            // For example, disk 0 with a match at number 4 gives "\\?\Harddisk0Partition4".
            path->Format("\\\\?\\Harddisk%dPartition%d", disk, number);
            return true;
        }
    }
    return false;
}

BlString BlHardDisk::GetGptPartitionName(const GUID& type) {
    // Linear search over the seven named types, where the first equal GUID wins.
    for (const GptTypeName& entry : kGptTypeNames) {
        if (SameGuid(*entry.type, type)) return BlString(entry.name);
    }
    return BlString("Raw");
}

// Same result as GetGptPartitionName, under the second name.
BlString BlHardDisk::_BlGetGptPartitionName(const GUID& type) {
    return GetGptPartitionName(type);
}

int BlHardDisk::_BlGetPartitionNumber(const BlString& text) {
    // An empty text names no drive: its volume cannot be opened (it is not drive C's).
    HANDLE handle = nullptr;
    if (!text.IsEmpty()) {
        BlString volume;
        // Only the first character is used, so "E" and "E:\" both open "\\.\E:". A failed open
        // returns 0, just as a failed read does.
        volume.Format("\\\\.\\%c:", text.GetString()[0]);
        handle = _BlOpenDiskHandle(volume);
    }
    if (handle == nullptr) {
        BL_SYS_LOG("OpenDiskHandle failed");
        return 0;
    }
    PARTITION_INFORMATION_EX info{};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info,
                              &returned, nullptr);
    _BlCloseDiskHandle(handle);
    if (!ok) {
        BL_SYS_LOG("DeviceIoControl failed");
        return 0;
    }
    return static_cast<int>(info.PartitionNumber);
}

HANDLE BlHardDisk::_BlGetPartitionHandle(int disk, int partition) {
    BlString name;
    name.Format("\\\\?\\Harddisk%dPartition%d", disk, partition);
    // Opened for reading and writing with full sharing. The caller owns the handle and must close
    // it with CloseHandle.
    return CreateFileA(name.GetString(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

bool BlHardDisk::_BlGetPartitionInfo(int disk, int partition, PARTITION_INFORMATION_EX* info) {
    HANDLE handle = _BlGetPartitionHandle(disk, partition);
    // The check is against INVALID_HANDLE_VALUE, not nullptr, because this handle does not pass
    // through _BlOpenDiskHandle.
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, info, sizeof *info,
                              &returned, nullptr);
    CloseHandle(handle);
    return ok != 0;
}

bool BlHardDisk::_BlCreateNewFile(const BlString& path) {
    // Share mode 0 means no other opener while the handle is held; CREATE_NEW fails when the path
    // already exists.
    HANDLE handle =
        CreateFileA(path.GetString(), GENERIC_ALL, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

uint64_t BlHardDisk::_BlGetVolumeFreeSpace(const BlString& text) {
    // The drive is taken from the first character, as root "X:\". An empty text or a failed query
    // gives 0.
    if (text.IsEmpty()) return 0;
    char root[] = "x:\\";
    root[0] = text.GetString()[0];
    DWORD sectors = 0, bytes = 0, free_clusters = 0, total = 0;
    if (!GetDiskFreeSpaceA(root, &sectors, &bytes, &free_clusters, &total)) return 0;
    // Computed as free clusters times sectors per cluster times bytes per sector, widened to 64
    // bits first. For example, 1000 × 8 × 512 gives 4,096,000 bytes.
    return static_cast<uint64_t>(free_clusters) * sectors * bytes;
}

bool BlHardDisk::BlIsSystemVolume(const BlString& letter) {
    char directory[260] = {};
    GetSystemDirectoryA(directory, sizeof directory);
    // Compares only the first character of the letter with that of the system directory,
    // case-sensitively, so "c" does not match a directory on "C:".
    return !letter.IsEmpty() && letter.GetString()[0] == directory[0];
}

// Seeks to the byte offset and reads `length` bytes, cut to 32 bits, through a read-only handle
// that is closed before returning.
bool BlHardDisk::BlGetDiskData(char* buffer, uint64_t offset, int64_t length) {
    HANDLE handle = _BlOpenDiskHandle(path);
    if (handle == nullptr) {
        BL_SYS_LOG("OpenDiskHandle failed");
        return false;
    }
    LARGE_INTEGER position;
    position.QuadPart = static_cast<int64_t>(offset);
    SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    DWORD read = 0;
    BOOL ok = ReadFile(handle, buffer, static_cast<DWORD>(length), &read, nullptr);
    if (!ok) BL_SYS_LOG("ReadFile failed");
    _BlCloseDiskHandle(handle);
    return ok != 0;
}

}  // namespace bl
