#pragma once
// QovAgentStorageMgr: the failover resource manager of SAN disks and their volumes (resource type 2). It
// keeps the task list of disks the server assigned to this host, brings the disks of a start request online
// with their volumes at the requested drive letters, takes the disks of a stop request offline, reports the
// disks whose state differs from the expected one, and answers the three volume requests (mount, dismount,
// check that the letters are free). Every disk and volume operation goes through the storage door: the
// manager's own (its base) or a temporary one made for one call.
//
// The periodic check looks at the storage only after the disk service told the change sink that something
// changed; the flag stays set while any task disk is abnormal, so such a disk is reported on every tick.
//
// Request texts choose which volumes are dismounted and mounted, so in every request that reads them (start,
// add, status and the three volume requests) an access path must be one drive letter A-Z (the request is
// refused with 250 otherwise), and a volume that holds the system or the boot files is never dismounted. A
// stop and a delete read no access path and refuse none.
#include <atomic>
#include <string>
#include <vector>

#include "agent/messages/qov_agent_res_mgr.h"
#include "agent/messages/qov_message_records.h"
#include "storage/bl_san_disk_info.h"
#include "storage/bl_storage_mgr.h"
#include "storage/bl_storage_monitor.h"

namespace qov {

// The change sink: the disk service calls it on a thread of its own for every disk or volume change.
class QovAgentStorageMonitor : public bl::BLStorageMonitor {
  public:
    QovAgentStorageMonitor() = default;
    ~QovAgentStorageMonitor() override = default;

    int notifyStorageChange(int object_type, void* detail) override;
    bool getChangeFlag() const { return changed_.load(); }
    void setChangeFlag(bool changed) { changed_.store(changed); }
    // Takes the flag: its value, leaving it false.
    bool takeChangeFlag() { return changed_.exchange(false); }

  private:
    std::atomic<bool> changed_{false};
};

}  // namespace qov

class QovAgentStorageMgr : public qov::QovAgentResMgr, public bl::BLStorageMgr {
  public:
    QovAgentStorageMgr() = default;
    // Unregisters the sink (when registered) and ends the pump.
    ~QovAgentStorageMgr() override;

    int scanAllRes(QovMessage* msg) override;
    int StartRes(QovMessage* msg) override;
    int StopRes(QovMessage* msg) override;
    void clearTaskRes() override;
    int addTaskRes(QovMessage* msg) override;
    int delTaskRes(QovMessage* msg) override;
    int checkResIsNormal(QovMessage* msg) override;
    int checkLoaclResIsNormal(QovMessage* msg) override;
    int stopAllRes() override;
    bool initRes() override;

    // Volume requests (control codes 12, 11 and 13).
    int mountSelectVolume(QovMessage* msg);
    int deleteSelectVolume(QovMessage* msg);
    int checkVolumeList(QovMessage* msg);

    // Serial mapping: a request disk whose serial is a local disk's non-empty second identification takes
    // that disk's LUN id.
    void ResetStorageSerailToSanSerail(std::vector<QovStorageInfo>& disks);
    void ResetStorageNodeSerailToSanSerail(QovStorageInfo& disk, std::vector<bl::BlSanDiskInfo>& local);
    void _ConvertTaskToSanDiskList(std::vector<QovStorageInfo>& disks, std::vector<bl::BlSanDiskInfo>& out);
    // Up to `attempts` scans, 5000 ms apart, until every record's disk is on the host.
    bool _FindTaskDiskInLocalSanDisk(std::vector<bl::BlSanDiskInfo>& records, int attempts);
    bool _IsTaskDiskInLcalSanDisk(std::vector<bl::BlSanDiskInfo>& records, std::vector<bl::BlSanDiskInfo>& local);
    int _UmountTaskDriveLetter(bl::BlSanDiskInfo record);
    int _UpdateStorageInfo(QovStorageInfo entry);
    int _UpdateVolumeList(std::vector<QovVolumeInfo>& added, std::vector<QovVolumeInfo>& task);
    int _delStorageInfo(QovStorageInfo& entry);
    int _delStorageVolInfo(std::vector<QovVolumeInfo> removed, std::vector<QovVolumeInfo>& task);
    int _GetDiskNumberByName(std::string name);

    // Status rules.
    int requestStorageStatus(std::vector<QovStorageInfo>& disks);
    int CheckStorageStatus(std::vector<QovStorageInfo>& abnormal);
    int checkOnlineDiskIsNormal(std::vector<bl::BlSanDiskInfo>& local, QovStorageInfo& disk);
    int checkOfflineDiskIsNormal(std::vector<bl::BlSanDiskInfo>& local, QovStorageInfo& disk);
    int checkOnlineVolumeIsNormal(std::vector<bl::BlSanVolumeInfo>& local, QovVolumeInfo& volume);
    int checkAccessPathIsUse(QovVolumeInfo& volume, std::vector<bl::BlSanDiskInfo>& local);
    int findDiskInLocalSanList(std::vector<bl::BlSanDiskInfo>& local, QovStorageInfo& disk,
                               bl::BlSanDiskInfo** found);
    int _FindVolumeByPartOffset(std::vector<bl::BlSanVolumeInfo>& local, QovVolumeInfo& volume,
                                bl::BlSanVolumeInfo** found);
    int _FindAccessPathInList(std::vector<std::string>& list, const std::string& text);
    bool isStorageChanged();
    void setStorageChanged(bool changed);

    // Volume-request helpers.
    int _CheckDiskStatus(std::vector<QovStorageInfo>& disks, std::vector<bl::BlSanDiskInfo>* local = nullptr);
    int _CheckVolumeStatus(std::vector<bl::BlSanVolumeInfo>& local, std::vector<QovVolumeInfo>& volumes);
    int _CheckAcessPathStatus(std::vector<std::string>& local, std::vector<std::string>& paths);
    int _CheckDiskVolumeStatus(std::vector<QovStorageInfo>& disks);
    int _CheckVolumeNameUseStatus(std::vector<bl::BlSanVolumeInfo>& local, std::vector<QovVolumeInfo>& volumes);
    int _CheckAcessPathUseStatus(std::vector<std::string>& local, std::vector<std::string>& paths);
    int _MountTaskVolumeList(std::vector<QovVolumeInfo>& volumes, std::string& disk_name);
    int _MountVolumeAccessPath(QovVolumeInfo& volume, std::string& disk_name, bl::BLStorageMgr& door);
    int _UMountLocalDiskTagergetVolume(std::vector<QovVolumeInfo>& volumes, std::string& disk_name);
    int _UmountVolumeByPartOffset(QovVolumeInfo& volume, bl::BlSanDiskInfo& local);
    int _UmountTaskVolumeList(std::vector<QovVolumeInfo>& volumes, std::string& disk_name);

    // A copy of the task list (taken under the lock).
    std::vector<QovStorageInfo> TaskList();
    qov::QovAgentStorageMonitor& Sink() { return *sink_; }

  private:
    // The request's "storage" section, with its access paths checked when `check_paths`; 0 or 250.
    int ReadStorage(QovMessage* msg, std::vector<QovStorageInfo>& disks, bool check_paths = true);

    // The local disks of one evaluation looked up by their identifications and volumes' access paths
    // (defined in the source); the status rules above with it give the same answers without walking every
    // local disk for each disk evaluated.
    struct LocalIndex;
    int FindLocalDisk(std::vector<bl::BlSanDiskInfo>& local, const LocalIndex& index, QovStorageInfo& disk,
                      bl::BlSanDiskInfo** found);
    int checkOnlineDiskIsNormal(std::vector<bl::BlSanDiskInfo>& local, const LocalIndex* index,
                                QovStorageInfo& disk);
    int checkOfflineDiskIsNormal(std::vector<bl::BlSanDiskInfo>& local, const LocalIndex* index,
                                 QovStorageInfo& disk);
    int checkAccessPathIsUse(QovVolumeInfo& volume, std::vector<bl::BlSanDiskInfo>& local,
                             const LocalIndex* index);
    int EvaluateDisk(std::vector<bl::BlSanDiskInfo>& local, const LocalIndex& index, QovStorageInfo& disk);

    std::vector<QovStorageInfo> task_list_;
    // Reference counted by the disk service; released in the destructor.
    qov::QovAgentStorageMonitor* sink_ = new qov::QovAgentStorageMonitor();
    winhost::DWORD cookie_ = 0;
    bool advised_ = false;
};
