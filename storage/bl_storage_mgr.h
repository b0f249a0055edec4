#pragma once
// bl::BLStorageMgr: the one door through which the rest of the system reaches disks and volumes: the full
// scan into the shared records, disks online and offline, volumes mounted and dismounted, the active
// partition, the MBR disk signature and registration for volume-change notifications. It owns one
// disk-service manager (each construction loads the service for the calling thread, so a temporary door is
// heavyweight) and is a thread object whose thread pumps messages while notifications are wanted; asking
// it to stop (RequestStop, or destroying it) ends the pump.
//
// bl::BLStorageMgrLite: a stateless companion whose operations each load the service for one call.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "basic/bl_thread.h"
#include "storage/bl_san_disk_info.h"
#include "storage/bl_vds_mgr.h"

namespace bl {

class BLStorageMgr : public BlThread {
  public:
    BLStorageMgr();
    // Stops and joins the pump, then releases the service.
    ~BLStorageMgr() override;

    int init();
    int destory();
    // False when the disk service could not be loaded (every operation then fails with -1).
    bool isServiceReady() const;

    // Full scan into an empty vector: the disk service, or on Windows XP, 2000 and unknown systems the
    // device-control scan. The two flags are not read.
    int ScanAllStorage(std::vector<BlSanDiskInfo>& disks, bool flag1, bool flag2);
    int SetActivePartition(int number, uint64_t offset, bool active);
    int advise(winhost::IVdsAdviseSink* sink, winhost::DWORD* cookie);
    int unadvise(winhost::DWORD cookie);
    // Starts the pump thread; true.
    bool monitorStorage();
    void RequestStop() override;

    int offlineDisk(std::string& lun_id, bool flag);
    int offlineDiskByDiskName(std::string& disk_name);
    int forceOfflineDiskByDiskName(std::string& disk_name);
    int onlineDisk(BlSanDiskInfo& disk);
    int onlineDisk(int number);
    int mountVolume(std::string& path, std::string& disk_name, uint64_t offset);
    // Mounting by volume name is not supported: logs the name and returns -1.
    int mountVolumeByName(std::string& path, std::string& volume_name);
    // Dismounts each volume in order: by drive letter when its name is one ("X", "X:", "X:\"), otherwise
    // by its extent on the disk (volumes without a letter); stops at the first failure.
    int umountVolume(std::vector<BlSanVolumeInfo>& volumes);
    // Dismounts the volume with that disk-service id.
    int umountVolumeById(const winhost::GUID& volume_id);
    int createPartition(std::string& disk_name, BlVdsCreatePartitionParam& param);
    int covertToBasicDisk(int number);
    int covertToDynamicDisk(int number);
    int createDynamicVolume(BlCreateDynamicVolumeParam& param, BlSanVolumeInfo& volume);
    int deleteAllVolumebyDisk(int number);
    int extentVolume(std::vector<BlCreateDynamicVolumeDiskParam>& disks, std::string& letter);
    int getVolumeSize(std::string letter, uint64_t* size);
    int getDiskSignature(int number, uint32_t* signature, std::string& unused);
    int setDiskSignature(int number, uint32_t signature, std::string& unused);

  protected:
    bool Run() override;

  private:
    BlVdsMgr* vds_mgr_ = nullptr;
    std::atomic<unsigned long> pump_thread_{0};
};

class BLStorageMgrLite {
  public:
    int ScanAllStorage(std::vector<BlSanDiskInfo>& disks);
    int offlineDisk(std::string lun_id);
    int onlineDisk(BlSanDiskInfo& disk);
};

// "Guid = {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string storageGuidToString(winhost::GUID guid);

}  // namespace bl
