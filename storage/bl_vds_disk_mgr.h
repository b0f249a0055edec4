#pragma once
// bl::BlVdsDiskMgr: disks as the disk service sees them. The read side turns the service's disks into
// bl::BlVdsDiskInfo records (identity, size, drive class, bus, status, partition style, LUN id, partitions
// and usable free extents); the write side brings disks online and offline, moves them between the basic
// and the dynamic provider, sets the MBR active flag and creates, deletes and cleans partitions.
// Stateless; every call works with the caller's service pointer.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/bl_com_owner.h"
#include "storage/bl_vds_basic.h"

namespace bl {

// One partition or usable free extent of a disk, as the service reports it.
struct BlVdsPartitionInfo {
    uint64_t offset = 0;
    int style = 0;  // BlSanPartitionStyle: 2 MBR, 1 GPT, 0 free extent
    uint64_t size = 0;
    int number = 0;       // -1 for a free extent
    char typeMark = 0;    // '1' EFI system, '2' reserved, '3' recovery (GPT), '4' active (MBR), 0 otherwise
    bool isBoot = false;  // typeMark is not 0
    bool isSystem = false;
    uint64_t hiddenSectors = 0;
    // MBR: the type byte as an int in the first four bytes; GPT: the UTF-16 name (72 bytes); else zero.
    union {
        int mbrType;
        char gptName[1024] = {};
    };
    winhost::GUID gptType{};
};

// One disk, as the service reports it.
struct BlVdsDiskInfo {
    winhost::GUID diskId{};  // the service's object id
    std::string name;        // "\\?\PhysicalDrive<n>"
    uint64_t totalSize = 0;
    int driveType = 0;       // BlSanDriveType
    int busType = 0;         // BlSanBusType
    int status = 0;          // BlSanDiskStatus: 1 online, 2 offline
    int partitionStyle = 0;  // BlSanPartitionStyle
    std::string serialId;    // LUN id: serial number or Fibre-Channel port name
    std::string signature;   // the LUN's disk-signature GUID as text
    bool isDynamic = false;
    uint32_t sectorSize = 0;
    std::vector<BlVdsPartitionInfo> partitions;  // the partitions, then the usable free extents
};

// A partition request.
struct BlVdsCreatePartitionParam {
    int style = 0;          // 1 GPT, 2 MBR
    int partitionType = 0;  // a code of the GPT or MBR type table
    bool bootIndicator = false;
    uint64_t gptAttributes = 0;  // request bits 0..4
    char name[40] = {};          // GPT name, NUL-terminated
    uint64_t offset = 0;
    uint64_t size = 0;
};

class BlVdsDiskMgr : public BlVdsBasic {
  public:
    // ---- read side ----
    int getAllDisk(winhost::IVdsService* service, std::vector<BlVdsDiskInfo>& disks);
    int getUnallocatedDisks(winhost::IVdsService* service, std::vector<BlVdsDiskInfo>& disks);
    int _getDiskByScanSwProvider(winhost::IEnumVdsObject* providers, std::vector<BlVdsDiskInfo>& disks);
    int _getDiskByScanEnumPack(winhost::IEnumVdsObject* packs, std::vector<BlVdsDiskInfo>& disks,
                               bool dynamic);
    int getDiskInfoByPack(winhost::IVdsPack* pack, std::vector<BlVdsDiskInfo>& disks, bool dynamic);
    int _getDiskInfoByDiskUnk(winhost::IUnknown* unknown, std::vector<BlVdsDiskInfo>& disks, bool dynamic);
    int fillDiskInfo(winhost::IVdsDisk* disk, BlVdsDiskInfo& info);
    int fillAllPartitionInfo(winhost::IVdsAdvancedDisk* disk, BlVdsDiskInfo& info);
    int _getGptPartitionInfo(const winhost::VDS_PARTITION_PROP& prop, BlVdsPartitionInfo& info);
    int _getMbrPartitionInfo(const winhost::VDS_PARTITION_PROP& prop, BlVdsPartitionInfo& info);
    int fillFreeExtentInfo(winhost::IVdsDisk* disk, BlVdsDiskInfo& info);
    int getLunIdentifyByDisk(winhost::IVdsDisk* disk, BlVdsDiskInfo& info);
    bool _getFibreLunPchName(const winhost::VDS_LUN_INFORMATION& lun, std::string& name);
    // Two lower-case hex digits per byte, for every byte given.
    static std::string _convertBytesToHex(const uint8_t* bytes, size_t count);
    static int _convertBusType(int vds_bus_type);
    int checkDiskIsDynamic(winhost::IVdsDisk* disk, bool* dynamic);
    int checkDiskIsFree(winhost::IVdsDisk* disk, bool* in_use);
    // Diagnostics: every identifier of the LUN's device-id descriptor to the system log (-1 for a null
    // pointer), and the disk's extents to standard output.
    int _getDeviceIdDescriptor(const winhost::VDS_LUN_INFORMATION* lun);
    int getDiskExtents(winhost::IVdsDisk* disk);

    // ---- write side ----
    // The disk's interfaces, into the owner; 0 only with the interface there.
    int getIVdsDiskByDiskGuid(winhost::IVdsService* service, winhost::GUID disk_id,
                              BlComPtr<winhost::IVdsDisk>* disk);
    int getAdvDiskByDiskGuid(winhost::IVdsService* service, winhost::GUID disk_id,
                             BlComPtr<winhost::IVdsAdvancedDisk>* disk);
    int onlineDisk(winhost::IVdsService* service, winhost::GUID disk_id, int flag);
    int _onlineDiskByUnk(winhost::IUnknown* unknown, int flag);
    // A dynamic disk in use (it holds a volume) is not converted: -1.
    int DSetDiskBasic(winhost::IVdsService* service, winhost::GUID disk_id);
    int DSetDiskDynamic2(winhost::IVdsService* service, winhost::GUID disk_id);
    // Moves the disk from `source` into `target`: 0 only when the disk itself moved (its entry of the
    // per-disk results), else the call's failure or the disk's.
    int migrateDiskToOtherPack(winhost::GUID disk_id, winhost::IVdsPack* source, winhost::IVdsPack* target);
    int DsetActivePartition(winhost::IVdsService* service, winhost::GUID disk_id, uint64_t offset,
                            bool active);
    int bl_createPartition(winhost::IVdsService* service, winhost::GUID disk_id,
                           const BlVdsCreatePartitionParam* param);
    int getGptPartitionParam(winhost::CREATE_PARTITION_PARAMETERS& out,
                             const BlVdsCreatePartitionParam& param);
    int getMbrPartitionParam(winhost::CREATE_PARTITION_PARAMETERS& out,
                             const BlVdsCreatePartitionParam& param);
    int dCleanDisk(winhost::IVdsService* service, winhost::GUID disk_id);
    int dDeletePartition(winhost::IVdsService* service, winhost::GUID disk_id, uint64_t offset);
    // The drive letter of the partition at the offset: assigned, or read into `letter`; the call's result.
    int partitionAssignDriveLetter(winhost::IVdsAdvancedDisk* disk, uint64_t offset, winhost::WCHAR letter);
    int partitionGetDriveLetter(winhost::IVdsAdvancedDisk* disk, uint64_t offset, winhost::WCHAR* letter);

  private:
    // The first steps of both conversions: the disk and whether it is dynamic, each failure logged as a line
    // of `caller` (its __PRETTY_FUNCTION__).
    int diskAndKind(winhost::IVdsService* service, winhost::GUID disk_id, BlComPtr<winhost::IVdsDisk>* disk,
                    bool* dynamic, const char* caller);
    // The last steps of both conversions: the disk's own pack, then migrateDiskToOtherPack into `target`.
    int moveDiskToPack(winhost::IVdsDisk* disk, winhost::GUID disk_id, winhost::IVdsPack* target);
};

}  // namespace bl
