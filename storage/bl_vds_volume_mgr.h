#pragma once
// bl::BlVdsVolumeMgr: volumes as the disk service sees them. The read side lists the volumes on one disk with
// their properties, file-system facts, access paths and plex extents; the write side mounts, dismounts,
// deletes, extends and creates volumes. Stateless; every call works with the caller's service pointer.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/bl_com_owner.h"
#include "storage/bl_vds_basic.h"

namespace bl {

// One disk extent of one plex of a volume.
struct BlVdsVolumePlexInfo {
    winhost::GUID volumeId{};
    winhost::GUID plexId{};
    winhost::GUID diskId{};
    uint64_t offset = 0;
    uint64_t size = 0;
};

// One volume, as the service reports it.
struct BlVdsVolumeInfo {
    winhost::GUID volumeId{};
    int volumeType = 0;  // BlSanVolumeType
    int status = 0;      // the service's volume status
    uint64_t totalSize = 0;
    uint64_t freeSize = 0;
    bool isSystem = false;  // flag 0x1: the volume the computer starts from
    bool isBoot = false;    // flag 0x2: the volume that holds the operating system
    std::string name;       // the volume's device path
    uint32_t stripeSize = 0;
    int fsType = 0;  // BlSanFsType
    std::vector<std::string> accessPaths;
    std::vector<BlVdsVolumePlexInfo> plexes;
};

// One disk of a creation or extension request.
struct BlVdsCreateDynamicDiskPram {
    winhost::GUID diskId{};
    winhost::GUID plexId{};
    uint64_t size = 0;
};

// One dynamic-volume creation.
struct BlVdsCreateDynamicVolumePram {
    int volumeType = 0;  // VDS volume type 10..14
    uint32_t stripeSize = 0;
    std::string accessPath;
    int fsType = 0;  // 4 FAT32 or 5 NTFS
    std::vector<BlVdsCreateDynamicDiskPram> disks;
};

class BlVdsVolumeMgr : public BlVdsBasic {
  public:
    // ---- read side ----
    int getVolumeByDisk(winhost::IVdsService* service, const winhost::GUID& disk_id,
                        std::vector<BlVdsVolumeInfo>& volumes);
    int _getVolInfobByPack(winhost::IVdsPack* pack, std::vector<BlVdsVolumeInfo>& volumes);
    int _getVolumeInfo(winhost::IVdsVolume* volume, BlVdsVolumeInfo& info);
    int fillVolumeInfo(winhost::IVdsVolume* volume, BlVdsVolumeInfo& info);
    int fillVolumeFileSystemInfo(winhost::IVdsVolume* volume, BlVdsVolumeInfo& info);
    int _getFileSystemProp(winhost::IVdsVolumeMF* volume, BlVdsVolumeInfo& info);
    int _getVolumeAccessPath(winhost::IVdsVolumeMF* volume, std::vector<std::string>& paths);
    int fillVolumePlexInfo(winhost::IVdsVolume* volume, BlVdsVolumeInfo& info);
    // The volume's interface, into the owner; 0 only with the interface there.
    int _getVdsVolumeByVolid(winhost::IVdsService* service, winhost::GUID volume_id,
                             BlComPtr<winhost::IVdsVolume>* volume);
    int vGetVolumeSize(winhost::IVdsService* service, const winhost::GUID& volume_id, uint64_t* size);
    // Prints the drive letters in use (a diagnostic).
    int showAllDriveLetter(winhost::IVdsService* service);

    // ---- write side ----
    int mountVolume(winhost::IVdsService* service, const std::string& path, const winhost::GUID& volume_id);
    int mountVolume2(winhost::IVdsService* service, const std::vector<std::string>& paths,
                     const winhost::GUID& volume_id);
    int umountVolume(winhost::IVdsService* service, const winhost::GUID& volume_id);
    int _dismountVolume(winhost::IVdsVolume* volume);
    // Dismounts the volume that holds the drive letter. Only a real drive-letter text ("X", "X:", "X:\")
    // names a letter; any other text dismounts nothing and gives -1.
    int disMountVolumeByDriveLetter(winhost::IVdsService* service, std::string letter);
    int vDeleteVolume(winhost::IVdsService* service, std::vector<BlVdsVolumeInfo>& volumes);
    int _DeleteVolume(winhost::IVdsService* service, winhost::GUID volume_id);
    int vExtendVolume(winhost::IVdsService* service, std::vector<BlVdsCreateDynamicDiskPram>& disks,
                      const winhost::GUID& volume_id);
    int _vExtendVolume(winhost::IVdsVolume* volume, std::vector<BlVdsCreateDynamicDiskPram>& disks);
    int _vExtendSimpleAndSpanVolume(winhost::IUnknown* volume,
                                    std::vector<BlVdsCreateDynamicDiskPram>& disks);
    // The new volume goes into the owner; 0 only with the volume there.
    int _vCreateDynamicVolume(winhost::IVdsPack* pack, BlVdsCreateDynamicVolumePram& param,
                              BlComPtr<winhost::IUnknown>* volume);
    int vcreateDynamicVolume(winhost::IVdsService* service, BlVdsCreateDynamicVolumePram& param,
                             BlVdsVolumeInfo& info);
    int _vFormartVolume(winhost::IVdsVolume* volume, int fs_type);
    int _vAddAccessPath(winhost::IVdsVolume* volume, const std::string& path);
    // Adds to the volume one new plex on every listed disk (a mirror per disk). A plex addition that the
    // service accepted but could not carry out is a failure, returned with its code.
    int vExtendDynamicVolume(winhost::IVdsService* service, std::vector<BlVdsCreateDynamicDiskPram>& disks,
                             const winhost::GUID& volume_id);

    // A drive letter ('A'..'Z', upper case) when the text is "X", "X:" or "X:\"; 0 otherwise.
    static char DriveLetterOf(const std::string& text);

  private:
    // The mount interface of a volume for the two mount operations: each failure is logged as a line of
    // `caller` (its __PRETTY_FUNCTION__).
    int volumeMFOf(winhost::IVdsService* service, const winhost::GUID& volume_id,
                   BlComPtr<winhost::IVdsVolumeMF>* mf, const char* caller);
};

}  // namespace bl
