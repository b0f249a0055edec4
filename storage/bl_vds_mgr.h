#pragma once
// bl::BlVdsMgr: the high-level object of the disk-service layer. Holds one service connection (made by the
// constructor, released by the destructor) with a disk and a volume manager; scans the service into the
// shared records and carries out the disk and volume operations the storage door forwards. Without a
// service every operation logs "the service is not init" and fails with -1. Used by one thread at a time.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "storage/bl_san_disk_info.h"
#include "storage/bl_vds_basic.h"
#include "storage/bl_vds_disk_mgr.h"
#include "storage/bl_vds_volume_mgr.h"

namespace bl {

// One disk of a dynamic-volume request.
struct BlCreateDynamicVolumeDiskParam {
    int diskNumber = 0;  // N of "\\?\PhysicalDrive<N>"
    uint64_t size = 0;
};

// A dynamic-volume request.
struct BlCreateDynamicVolumeParam {
    int volumeType = 0;  // BlSanVolumeType 1..5
    uint32_t stripeSize = 0;
    int fsType = 0;  // BlSanFsType 4 or 5
    std::string accessPath;
    std::vector<BlCreateDynamicVolumeDiskParam> disks;
};

class BlVdsMgr : public BlVdsBasic {
  public:
    BlVdsMgr();
    ~BlVdsMgr();
    BlVdsMgr(const BlVdsMgr&) = delete;
    BlVdsMgr& operator=(const BlVdsMgr&) = delete;

    bool HasService() const { return service_ != nullptr; }

    // ---- scan ----
    int ScanAllStroage(std::vector<BlSanDiskInfo>& disks);
    int _getDiskIDByDiskNum(int number, winhost::GUID* guid);

    // ---- disk and volume operations ----
    int onlineDisk(BlSanDiskInfo& disk);
    int onlineDisk(int number);
    int offlineDisk(std::string lun_id);
    int offlineDiskByDiskName(int number);
    int forceOfflineDiskByDiskName(int number);
    int _onlineVolByDisk(std::vector<BlSanVolumeInfo>& wanted, BlVdsDiskInfo& disk);
    int vds_mountVolume(const std::string& path, int number, uint64_t offset);
    int diskMountVolByDriveLetter(std::string letter);
    // Dismounts the volume with that service id (for volumes without a drive letter).
    int diskUmountVolumeById(const winhost::GUID& volume_id);
    // Dismounts the volume that has an extent at `offset` of the disk with that service id.
    int diskUmountVolumeByExtent(const winhost::GUID& disk_id, uint64_t offset);
    int setActivePartition(int number, uint64_t offset, bool active);
    int covertToBasicDisk(int number);
    int covertToDynamicDisk(int number);
    int createPartition(const std::string& disk_name, BlVdsCreatePartitionParam& param);
    int createDynamicVolume(BlCreateDynamicVolumeParam& param, BlSanVolumeInfo& volume);
    int extentVolume(std::vector<BlCreateDynamicVolumeDiskParam>& disks, const std::string& letter);
    int deleteAllVolumebyDisk(int number);
    int getVolumeSize(std::string letter, uint64_t* size);
    int advise(winhost::IVdsAdviseSink* sink, winhost::DWORD* cookie);
    int unadvise(winhost::DWORD cookie);

    // ---- notification ----
    int pumpMessages();
    int testNotify();

    // The disk number of "\\?\PhysicalDrive<digits>" (nothing before or after); -1 for any other text.
    static int DiskNumberFromName(const std::string& name);

  private:
    // A disk's volumes in the order of their offsets on it: a before b when a's offset is smaller.
    static bool compareVolumeOffset(const BlSanVolumeInfo& a, const BlSanVolumeInfo& b);
    void getSanDiskInfo(BlSanDiskInfo& disk, BlVdsDiskInfo& vds_disk);
    void fillSpecialPartitionVolume(BlSanDiskInfo& disk, BlVdsDiskInfo& vds_disk);
    void getPartitionInfo(BlSanDiskInfo& disk, BlVdsDiskInfo& vds_disk);
    void getVolumeInfoByDisk(std::vector<BlSanVolumeInfo>& volumes, std::vector<BlVdsVolumeInfo>& vds_volumes,
                             std::vector<BlVdsDiskInfo>& vds_disks, const winhost::GUID* disk_id);
    // `disk_id`: the disk whose record the volume goes into; its offset is that disk's extent.
    void getSanVolumeInfo(BlSanVolumeInfo& volume, BlVdsVolumeInfo& vds_volume, const winhost::GUID* disk_id);
    void getVolumePlexInfo(std::vector<BlSanVolumePlexInfo>& plexes,
                           std::vector<BlVdsVolumePlexInfo>& vds_plexes,
                           std::vector<BlVdsDiskInfo>& vds_disks);
    std::string getDiskNameByGuid(const winhost::GUID& guid, std::vector<BlVdsDiskInfo>& vds_disks);
    int getDriveLetterByAccessPath(std::vector<std::string>& paths, std::string& letter);
    bool checkService();
    // The id of disk `number` for an operation on it: the service check and the look-up, whose failure is
    // logged "can not get the disk number(%d), ret:%X\n" as a line of `caller` (its __PRETTY_FUNCTION__).
    int diskIdOfNumber(int number, winhost::GUID* guid, const char* caller);
    // The two offline operations on a disk number: its volumes dismounted, then the disk offline. Not forced,
    // the first failure to list or dismount a volume is returned; forced, it is logged and the disk goes
    // offline all the same. Failures are logged as lines of `caller`.
    int offlineDiskOfNumber(int number, bool force, const char* caller);

    winhost::IVdsService* service_ = nullptr;
    bool com_initialised_ = false;
    std::thread::id com_thread_;  // COM is per thread: only the initialising thread undoes it
    BlVdsDiskMgr disk_mgr;
    BlVdsVolumeMgr vol_mgr;
};

}  // namespace bl
