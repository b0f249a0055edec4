/*
 * Carries out the storage side of failover on this host: SAN disks named in a request are brought
 * online or offline, drive letters on them are dismounted and mounted, and a task list of disks
 * with their expected status is kept and checked. Requests arrive as messages that ReadStorage
 * turns into disk records, and serials are moved to the LUN id a local scan reports before a disk
 * is matched. Status is always judged against a fresh scan of the host, indexed once per check by
 * LocalIndex. The task list is read and changed only under the manager's lock; the periodic check
 * only tries that lock, and re-evaluates the list only when it can take the sink's change flag.
 * initRes registers the sink before monitoring starts, and the destructor removes that
 * registration only when it was made.
 */
#include "agent/resources/qov_agent_storage_mgr.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agent/messages/qov_agent_log.h"
#include "agent/messages/qov_message.h"
#include "basic/bl_convert.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "basic/bl_log_manager.h"
#include "client/jx_error_code.h"

namespace {

// The status values that both expected_status and current_status are compared against: 1 online, 2
// offline, 3 unavailable.
constexpr int kOnline = 1;
constexpr int kOffline = 2;
constexpr int kUnavailable = 3;

// Only one upper-case letter counts: "E" passes, while "e", "E:" and "E:\" are all refused.
bool IsDriveLetter(const std::string& path) {
    return path.size() == 1 && path[0] >= 'A' && path[0] <= 'Z';
}

// An exact, case-sensitive comparison against each item in turn.
bool Contains(const std::vector<std::string>& list, const std::string& text) {
    for (const std::string& item : list)
        if (item == text) return true;
    return false;
}

// The volume of a disk that holds a drive letter, or null.
const bl::BlSanVolumeInfo* VolumeOnDiskWithLetter(const bl::BlSanDiskInfo& disk, const std::string& letter) {
    // Returns the first volume of the disk whose access paths include the letter, so a letter
    // listed on two volumes resolves to the earlier one.
    for (const bl::BlSanVolumeInfo& volume : disk.volumes)
        if (Contains(volume.accessPaths, letter)) return &volume;
    return nullptr;
}

// The local volume that holds a drive letter, or null.
const bl::BlSanVolumeInfo* VolumeWithLetter(const std::vector<bl::BlSanDiskInfo>& local, const std::string& letter) {
    // Disks are searched in scan order, and the first holder found is returned.
    for (const bl::BlSanDiskInfo& disk : local)
        if (const bl::BlSanVolumeInfo* volume = VolumeOnDiskWithLetter(disk, letter)) return volume;
    return nullptr;
}

// The first of a request disk's access paths that a volume of its local disk holds, or null.
const std::string* LetterHeldOnDisk(const std::vector<bl::BlSanDiskInfo>& local, const QovStorageInfo& disk) {
    // The local disk is matched by name, not by serial, and every local disk with that name is
    // searched. The pointer returned points into the request disk's own path list, so it is valid
    // only while `disk` is alive and unchanged.
    for (const bl::BlSanDiskInfo& l : local) {
        if (l.name != disk.disk_name) continue;
        for (const QovVolumeInfo& volume : disk.vol_list)
            for (const std::string& path : volume.access_path_list)
                if (VolumeOnDiskWithLetter(l, path)) return &path;
    }
    return nullptr;
}

// A volume counts as protected when either flag is nonzero.
bool Protected(const bl::BlSanVolumeInfo& volume) {
    return volume.isSystem != 0 || volume.isBoot != 0;
}

// The volumes to dismount of those requested (each named by its drive letter): the ones whose letter a volume
// holds, as `holder_of` finds it. A letter held by a system or boot volume refuses the whole list: false, and
// that letter in *refused.
template <typename HolderOf>
bool DismountList(const std::vector<bl::BlSanVolumeInfo>& requested, HolderOf holder_of,
                  std::vector<bl::BlSanVolumeInfo>* list, std::string* refused) {
    // The list is built in request order. A letter that no volume holds is skipped, because there
    // is nothing to free. On a refusal, the entries already pushed stay in *list, and callers then
    // return without using it. The requested record is pushed, not the holder found.
    for (const bl::BlSanVolumeInfo& volume : requested) {
        const bl::BlSanVolumeInfo* holder = holder_of(volume.name);
        if (!holder) continue;
        if (Protected(*holder)) {
            *refused = volume.name;
            return false;
        }
        list->push_back(volume);
    }
    return true;
}

// Whether the info lines (level 2) are written now: the searches that log a line per disk compared keep their
// walk then, line for line.
bool InfoLinesWritten() {
    // This is true when the configured level is at or below the info level. For example, with the
    // level set to 2, the index is bypassed so that each comparison is still logged.
    return kQovLogInfo >= bl::BlLogManager::Instance().GetLogLevel();
}

// A scan into an empty list with a door made for it.
int ScanWithTemporaryDoor(std::vector<bl::BlSanDiskInfo>& local) {
    // The list is cleared first so that a repeated scan, as in the retry loop, never mixes with
    // the results of an earlier one. The door exists only for this scan.
    local.clear();
    bl::BLStorageMgr door;
    return door.ScanAllStorage(local, false, false);
}

}  // namespace

namespace qov {

// The detail is not read. The atomic store lets the notifying thread and the checking thread share
// the flag without a lock.
int QovAgentStorageMonitor::notifyStorageChange(int object_type, void* /*detail*/) {
    QOV_LOG(kQovLogWarn, "get storage notify info,type=%d", object_type);
    changed_.store(true);
    return 0;
}

}  // namespace qov

QovAgentStorageMgr::~QovAgentStorageMgr() {
    // cookie_ holds a registration only after initRes has advised successfully, and advised_
    // records exactly that.
    if (advised_) unadvise(cookie_);
    // The pump must end before the sink goes: the door's own destructor would do it only after ours.
    RequestStop();
    Join();
    sink_->Release();
}

// A null message fails with kErrParameter. On any failure the list is cleared, so callers never
// see half a message. With check_paths set, every access path of every volume must be a single
// drive letter: for example, one "E:" rejects the whole request.
int QovAgentStorageMgr::ReadStorage(QovMessage* msg, std::vector<QovStorageInfo>& disks, bool check_paths) {
    int rc = msg ? msg->praseStorageInfo(disks) : kErrParameter;
    if (rc != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the storage task message.\n");
        disks.clear();
        return rc;
    }
    if (!check_paths) return 0;
    for (const QovStorageInfo& disk : disks)
        for (const QovVolumeInfo& volume : disk.vol_list)
            for (const std::string& path : volume.access_path_list)
                if (!IsDriveLetter(path)) {
                    QOV_LOG(kQovLogError, "the access path [%s] of disk[%s] is not one drive letter A-Z\n",
                            path.c_str(), disk.serial_id.c_str());
                    disks.clear();
                    return kErrParameter;
                }
    return 0;
}

// The storage manager adds nothing to the handshake inventory.
int QovAgentStorageMgr::scanAllRes(QovMessage* /*msg*/) {
    return 0;
}

// ---- serials and records ----

void QovAgentStorageMgr::ResetStorageSerailToSanSerail(std::vector<QovStorageInfo>& disks) {
    // One scan serves every disk. If the scan fails, every serial stays as the message gave it.
    std::vector<bl::BlSanDiskInfo> local;
    if (ScanAllStorage(local, false, false) != 0) {
        QOV_LOG(kQovLogError, "get local disk list failed\n");
        return;
    }
    for (QovStorageInfo& disk : disks) ResetStorageNodeSerailToSanSerail(disk, local);
}

void QovAgentStorageMgr::ResetStorageNodeSerailToSanSerail(QovStorageInfo& disk,
                                                           std::vector<bl::BlSanDiskInfo>& local) {
    // Local disks are taken in scan order. A disk already carrying a local LUN id is kept as it
    // is. A serial equal to a local disk's non-empty second identification is replaced by that
    // disk's LUN id: if serial "X" is the scsiSerial of a disk whose serialId is "Y", it becomes
    // "Y".
    for (const bl::BlSanDiskInfo& l : local) {
        QOV_LOG(kQovLogInfo, "local disk serail[%s],id scsi serial[%s]", l.serialId.c_str(),
                l.scsiSerial.c_str());
        if (l.serialId == disk.serial_id) return;
        if (!l.scsiSerial.empty() && l.scsiSerial == disk.serial_id) {
            disk.serial_id = l.serialId;
            return;
        }
    }
}

void QovAgentStorageMgr::_ConvertTaskToSanDiskList(std::vector<QovStorageInfo>& disks,
                                                   std::vector<bl::BlSanDiskInfo>& out) {
    // Each record carries only the serial and, per volume, its name, offset and access paths. It
    // is the shape the lookup and dismount helpers expect.
    for (const QovStorageInfo& disk : disks) {
        bl::BlSanDiskInfo record;
        record.serialId = disk.serial_id;
        for (const QovVolumeInfo& volume : disk.vol_list) {
            bl::BlSanVolumeInfo v;
            v.name = volume.vol_name;
            v.diskOffset = static_cast<uint64_t>(volume.offset);
            v.accessPaths = volume.access_path_list;
            record.volumes.push_back(v);
        }
        out.push_back(record);
    }
}

// Each attempt scans afresh; a failed scan counts as an attempt. A 5 s pause follows every attempt
// that does not succeed, including the last, so 5 attempts can take about 25 s. The method returns
// true at the first scan in which every record is found.
bool QovAgentStorageMgr::_FindTaskDiskInLocalSanDisk(std::vector<bl::BlSanDiskInfo>& records, int attempts) {
    std::vector<bl::BlSanDiskInfo> local;
    for (int i = 0; i < attempts; ++i) {
        if (ScanWithTemporaryDoor(local) != 0) {
            QOV_LOG(kQovLogError, "get local disk list info failed");
        } else if (_IsTaskDiskInLcalSanDisk(records, local)) {
            return true;
        }
        bl::BlFunction::BlSleep(5000);
    }
    return false;
}

// Only the LUN id is matched here, not the second identification. An empty record list is found at
// once. The views point into `local`, which outlives the set.
bool QovAgentStorageMgr::_IsTaskDiskInLcalSanDisk(std::vector<bl::BlSanDiskInfo>& records,
                                                  std::vector<bl::BlSanDiskInfo>& local) {
    // The LUN ids of the host's disks, looked up once per record rather than walked for each.
    std::unordered_set<std::string_view> serials;
    serials.reserve(local.size());
    for (const bl::BlSanDiskInfo& l : local) serials.insert(l.serialId);
    for (const bl::BlSanDiskInfo& record : records) {
        if (!serials.count(record.serialId)) {
            QOV_LOG(kQovLogError, "disk[%s][%s] is not find by scan local disk", record.serialId.c_str(),
                    record.name.c_str());
            return false;
        }
    }
    return true;
}

// The scan's result is not checked. With an empty list, no letter is found held, and the method
// returns 0 without dismounting anything.
int QovAgentStorageMgr::_UmountTaskDriveLetter(bl::BlSanDiskInfo record) {
    std::vector<bl::BlSanDiskInfo> local;
    ScanAllStorage(local, false, false);
    std::vector<bl::BlSanVolumeInfo> requested;
    for (const bl::BlSanVolumeInfo& v : record.volumes) {
        // A volume with exactly one one-character access path is looked up by that letter, for
        // example {"E"} becomes "E". Otherwise its own name is searched for among the host's
        // access paths.
        bl::BlSanVolumeInfo& u = requested.emplace_back();
        u.accessPaths = v.accessPaths;
        u.name = v.name;
        if (v.accessPaths.size() == 1 && v.accessPaths[0].size() == 1) u.name = v.accessPaths[0];
    }
    // Only a letter that some volume holds is to be freed; never the system's or the boot volume's.
    std::vector<bl::BlSanVolumeInfo> volumes;
    std::string refused;
    auto holder_of = [&](const std::string& letter) { return VolumeWithLetter(local, letter); };
    if (!DismountList(requested, holder_of, &volumes, &refused)) {
        QOV_LOG(kQovLogError, "the drive letter %s is held by a system or boot volume, not dismounted\n",
                refused.c_str());
        return -1;
    }
    // When no requested letter is held, success is returned without calling the dismount.
    if (volumes.empty()) return 0;
    return umountVolume(volumes);
}

// ---- start, stop and the task list ----

int QovAgentStorageMgr::StartRes(QovMessage* msg) {
    // The order is: read with the path check, move serials to LUN ids, wait up to 5 scans for the
    // disks, then for each disk free its letters and bring it online.
    std::vector<QovStorageInfo> disks;
    int rc = ReadStorage(msg, disks);
    if (rc != 0) return rc;
    // An empty request succeeds; it is logged at the error level.
    if (disks.empty()) {
        QOV_LOG(kQovLogError, "Warn: the storage info is null in the task message.\n");
        return 0;
    }
    ResetStorageSerailToSanSerail(disks);
    std::vector<bl::BlSanDiskInfo> records;
    _ConvertTaskToSanDiskList(disks, records);
    // A disk still missing after the waits does not stop the start. After a 2 s pause the onlining
    // is tried anyway, and onlineDisk's result decides.
    if (!_FindTaskDiskInLocalSanDisk(records, 5)) {
        QOV_LOG(kQovLogError, "at least one disk is not found in local san disk list");
        bl::BlFunction::BlSleep(2000);
    }
    for (bl::BlSanDiskInfo& record : records) {
        QOV_LOG(kQovLogWarn, "Warn: Online disk:%s.\n", record.serialId.c_str());
        // Failing to free a letter is only logged; the disk is still brought online.
        if (_UmountTaskDriveLetter(record) != 0) QOV_LOG(kQovLogWarn, "UMOUNT volume failed");
        bl::BLStorageMgr door;
        int result = door.onlineDisk(record);
        // The first disk that fails ends the request. Disks brought online before it stay online.
        if (result != 0) {
            QOV_LOG(kQovLogError, "Warn: Online disk is failed and the error is:%d.\n", result);
            return kErrClientMountStorage;
        }
        QOV_LOG(kQovLogWarn, "Warn: Online disk is success");
    }
    return 0;
}

// Disks go offline in request order. The first failure returns kErrClientUmountStorage, and disks
// already offline stay offline. An empty request succeeds.
int QovAgentStorageMgr::StopRes(QovMessage* msg) {
    std::vector<QovStorageInfo> disks;
    // The volumes of a stop play no part: a disk goes offline with whatever its volumes are.
    int rc = ReadStorage(msg, disks, false);
    if (rc != 0) return rc;
    std::vector<bl::BlSanDiskInfo> local;
    // If the scan fails, serials cannot be moved to LUN ids, so each disk is taken offline by the
    // serial the message gave.
    if (ScanAllStorage(local, false, false) != 0) QOV_LOG(kQovLogError, "get local disk list failed");
    for (QovStorageInfo& disk : disks) {
        ResetStorageNodeSerailToSanSerail(disk, local);
        if (offlineDisk(disk.serial_id, false) != 0) {
            QOV_LOG(kQovLogError, "ERROR: the storage disk offline failed.\n");
            return kErrClientUmountStorage;
        }
        QOV_LOG(kQovLogWarn, "the storage disk offline success.\n");
    }
    return 0;
}

// The list is emptied under the lock, so a concurrent check sees it either full or empty.
void QovAgentStorageMgr::clearTaskRes() {
    Lock();
    task_list_.clear();
    Unlock();
}

// A message that fails to read leaves the task list untouched. Every disk is merged under one hold
// of the lock, and the serials are used as given.
int QovAgentStorageMgr::addTaskRes(QovMessage* msg) {
    std::vector<QovStorageInfo> disks;
    int rc = ReadStorage(msg, disks);
    if (rc != 0) return rc;
    Lock();
    for (const QovStorageInfo& disk : disks) {
        QOV_LOG(kQovLogInfo, "source add disk serial[%s]", disk.serial_id.c_str());
        _UpdateStorageInfo(disk);
        QOV_LOG(kQovLogWarn, "Update:update storage disk succeed\n");
    }
    Unlock();
    return 0;
}

// A disk already listed under the same serial takes the new expected status and merges its
// volumes; its current status is left alone. An unknown serial is appended whole.
int QovAgentStorageMgr::_UpdateStorageInfo(QovStorageInfo entry) {
    for (QovStorageInfo& task : task_list_) {
        QOV_LOG(kQovLogInfo, "task disk serail[%s]", task.serial_id.c_str());
        if (task.serial_id == entry.serial_id) {
            task.expected_status = entry.expected_status;
            _UpdateVolumeList(entry.vol_list, task.vol_list);
            return 0;
        }
    }
    task_list_.push_back(entry);
    return 0;
}

// Volumes are matched by their whole access-path list, in order: {"E"} does not match {"E","F"},
// so it is appended. Every matching task volume takes the new expected status, but its name and
// offset are not changed.
int QovAgentStorageMgr::_UpdateVolumeList(std::vector<QovVolumeInfo>& added, std::vector<QovVolumeInfo>& task) {
    for (const QovVolumeInfo& volume : added) {
        bool found = false;
        for (QovVolumeInfo& t : task)
            if (t.access_path_list == volume.access_path_list) {
                t.expected_status = volume.expected_status;
                found = true;
            }
        if (!found) task.push_back(volume);
    }
    return 0;
}

int QovAgentStorageMgr::delTaskRes(QovMessage* msg) {
    std::vector<QovStorageInfo> disks;
    // A disk leaves the task list with all its volumes: the request's volumes play no part.
    int rc = ReadStorage(msg, disks, false);
    if (rc != 0) return rc;
    std::vector<bl::BlSanDiskInfo> local;
    if (ScanAllStorage(local, false, false) != 0) QOV_LOG(kQovLogError, "get local disk list failed\n");
    Lock();
    for (QovStorageInfo& disk : disks) {
        ResetStorageNodeSerailToSanSerail(disk, local);
        _delStorageInfo(disk);
    }
    Unlock();
    return 0;
}

// Only the first entry with the serial is removed. A serial not in the list is not an error.
int QovAgentStorageMgr::_delStorageInfo(QovStorageInfo& entry) {
    for (auto it = task_list_.begin(); it != task_list_.end(); ++it)
        if (it->serial_id == entry.serial_id) {
            task_list_.erase(it);
            return 0;
        }
    return 0;
}

// This returns -1 when there are volumes to remove but the task has none. Each removal erases the
// first volume whose path list is equal. A volume not found returns -1, and the removals before it
// stay done.
int QovAgentStorageMgr::_delStorageVolInfo(std::vector<QovVolumeInfo> removed, std::vector<QovVolumeInfo>& task) {
    if (removed.empty()) return 0;
    if (task.empty()) return -1;
    for (const QovVolumeInfo& volume : removed) {
        auto it = task.begin();
        while (it != task.end() && it->access_path_list != volume.access_path_list) ++it;
        if (it == task.end()) {
            QOV_LOG(kQovLogError, "Error: can not find the storage vol in task list.\n");
            return -1;
        }
        task.erase(it);
    }
    return 0;
}

// Leading non-digits are skipped and the rest is converted, so "Disk12" gives 12. What a name
// without any digit yields is up to bl::FromString. An empty name is reported on standard output,
// not in the log.
int QovAgentStorageMgr::_GetDiskNumberByName(std::string name) {
    if (name.empty()) {
        std::printf("the disk name is empty , please check your input disk_name");
        return -1;
    }
    size_t at = 0;
    while (at < name.size() && !std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
    return bl::FromString<int>(name.substr(at));
}

// The first disk that fails to go offline returns with the task list unchanged. Disks already
// offline stay offline.
int QovAgentStorageMgr::stopAllRes() {
    Lock();
    QOV_LOG(kQovLogInfo, "Info: start offline disk in task.storage resource size[%d]\n",
            static_cast<int>(task_list_.size()));
    for (QovStorageInfo& disk : task_list_) {
        if (offlineDisk(disk.serial_id, false) != 0) {
            QOV_LOG(kQovLogError, "Error: failed to offline storage.\n");
            Unlock();
            return kErrClientUmountStorage;
        }
    }
    // The lock is released before clearTaskRes, which takes it again itself. An entry added in
    // that gap is cleared too.
    Unlock();
    clearTaskRes();
    QOV_LOG(kQovLogWarn, "stop storage resource success");
    return 0;
}

// If advising fails, monitoring never starts and the method returns false. advised_ is set only on
// success, so that the destructor can unadvise.
bool QovAgentStorageMgr::initRes() {
    if (advise(sink_, &cookie_) != 0) return false;
    advised_ = true;
    return monitorStorage();
}

// The copy lets callers walk the disks without holding the lock.
std::vector<QovStorageInfo> QovAgentStorageMgr::TaskList() {
    Lock();
    std::vector<QovStorageInfo> copy = task_list_;
    Unlock();
    return copy;
}

// ---- status ----

struct QovAgentStorageMgr::LocalIndex {
    // The views point into the scanned list, so the index is valid only while that list is alive
    // and unchanged. The status checks use both together.
    explicit LocalIndex(const std::vector<bl::BlSanDiskInfo>& local) {
        serial.reserve(local.size());
        for (size_t k = 0; k < local.size(); ++k) {
            // emplace keeps the first entry for a key, which is the same disk a front-to-back walk
            // would reach first.
            serial.emplace(local[k].serialId, k);  // the first disk of each id stays
            if (!local[k].scsiSerial.empty()) scsi.emplace(local[k].scsiSerial, k);
            for (const bl::BlSanVolumeInfo& volume : local[k].volumes)
                for (const std::string& path : volume.accessPaths) paths.insert(path);
        }
    }
    // A later duplicate key is ignored by emplace.
    std::unordered_map<std::string_view, size_t> serial;  // LUN id -> first local disk with it
    std::unordered_map<std::string_view, size_t> scsi;    // non-empty second identification -> first disk
    std::unordered_set<std::string_view> paths;           // every access path a local volume holds
};

// Local disks are walked in order. The first disk whose LUN id, or non-empty second
// identification, equals the serial is the match.
int QovAgentStorageMgr::findDiskInLocalSanList(std::vector<bl::BlSanDiskInfo>& local, QovStorageInfo& disk,
                                               bl::BlSanDiskInfo** found) {
    QOV_LOG(kQovLogInfo, "task storage serail[%s]", disk.serial_id.c_str());
    // An empty LUN id names no disk: a local disk whose LUN carries no serial would otherwise match it.
    if (disk.serial_id.empty()) return -1;
    for (bl::BlSanDiskInfo& l : local) {
        QOV_LOG(kQovLogInfo, "local  storage serail[%s]id scsi serail[%s]", l.serialId.c_str(),
                l.scsiSerial.c_str());
        if (l.serialId == disk.serial_id || (!l.scsiSerial.empty() && l.scsiSerial == disk.serial_id)) {
            if (found) *found = &l;
            return 0;
        }
    }
    return -1;
}

// findDiskInLocalSanList through the index: the first local disk whose LUN id, or non-empty second
// identification, is the disk's serial. With the info lines written, the walk logs each disk compared.
int QovAgentStorageMgr::FindLocalDisk(std::vector<bl::BlSanDiskInfo>& local, const LocalIndex& index,
                                      QovStorageInfo& disk, bl::BlSanDiskInfo** found) {
    // While info lines are written, the linear walk is used so that its per-disk log lines stay.
    if (InfoLinesWritten()) return findDiskInLocalSanList(local, disk, found);
    if (disk.serial_id.empty()) return -1;  // names no disk, as above
    size_t first = local.size();
    const auto by_serial = index.serial.find(disk.serial_id);
    if (by_serial != index.serial.end()) first = by_serial->second;
    const auto by_scsi = index.scsi.find(disk.serial_id);
    // Taking the smaller index gives the disk the walk would meet first. For example, if disk 2's
    // LUN id and disk 0's second identification both equal the serial, disk 0 is returned, as in
    // the walk.
    if (by_scsi != index.scsi.end()) first = std::min(first, by_scsi->second);
    if (first == local.size()) return -1;
    if (found) *found = &local[first];
    return 0;
}

// The first volume whose offset equals the request's is chosen. A negative request offset is
// compared as its unsigned value.
int QovAgentStorageMgr::_FindVolumeByPartOffset(std::vector<bl::BlSanVolumeInfo>& local, QovVolumeInfo& volume,
                                                bl::BlSanVolumeInfo** found) {
    for (bl::BlSanVolumeInfo& l : local)
        if (l.diskOffset == static_cast<uint64_t>(volume.offset)) {
            if (found) *found = &l;
            return 0;
        }
    return -1;
}

int QovAgentStorageMgr::_FindAccessPathInList(std::vector<std::string>& list, const std::string& text) {
    return Contains(list, text) ? 0 : -1;
}

// A volume not found by offset is unavailable (3). A found volume that lacks any requested letter
// is offline (2). A volume with no requested letters counts as online once found.
int QovAgentStorageMgr::checkOnlineVolumeIsNormal(std::vector<bl::BlSanVolumeInfo>& local, QovVolumeInfo& volume) {
    bl::BlSanVolumeInfo* found = nullptr;
    if (_FindVolumeByPartOffset(local, volume, &found) != 0) {
        QOV_LOG(kQovLogError, "don't find vol[%s] to local san disk list", volume.vol_name.c_str());
        return kUnavailable;
    }
    for (const std::string& path : volume.access_path_list)
        if (_FindAccessPathInList(found->accessPaths, path) != 0) return kOffline;
    return kOnline;
}

int QovAgentStorageMgr::checkOnlineDiskIsNormal(std::vector<bl::BlSanDiskInfo>& local, QovStorageInfo& disk) {
    return checkOnlineDiskIsNormal(local, nullptr, disk);
}

int QovAgentStorageMgr::checkOnlineDiskIsNormal(std::vector<bl::BlSanDiskInfo>& local,
                                                const LocalIndex* index, QovStorageInfo& disk) {
    bl::BlSanDiskInfo* found = nullptr;
    const int where =
        index ? FindLocalDisk(local, *index, disk, &found) : findDiskInLocalSanList(local, disk, &found);
    if (where != 0) {
        QOV_LOG(kQovLogError, "don't find disk[%s] to local san disk list", disk.serial_id.c_str());
        return kUnavailable;
    }
    // Any local status other than online, including unknown, reads as offline here.
    if (found->status != kOnline) return kOffline;
    // The first volume that is not online decides the disk's status: 3 if the volume is missing, 2
    // if a letter is not held.
    for (QovVolumeInfo& volume : disk.vol_list) {
        int status = checkOnlineVolumeIsNormal(found->volumes, volume);
        if (status != kOnline) return status;
    }
    return kOnline;
}

int QovAgentStorageMgr::checkAccessPathIsUse(QovVolumeInfo& volume, std::vector<bl::BlSanDiskInfo>& local) {
    return checkAccessPathIsUse(volume, local, nullptr);
}

int QovAgentStorageMgr::checkAccessPathIsUse(QovVolumeInfo& volume, std::vector<bl::BlSanDiskInfo>& local,
                                             const LocalIndex* index) {
    for (const std::string& path : volume.access_path_list)
        if (index ? index->paths.count(path) != 0 : VolumeWithLetter(local, path) != nullptr) {
            QOV_LOG(kQovLogError, "find vol[%s] to local san disk list is success", volume.vol_name.c_str());
            return kUnavailable;
        }
    return kOffline;
}

int QovAgentStorageMgr::checkOfflineDiskIsNormal(std::vector<bl::BlSanDiskInfo>& local, QovStorageInfo& disk) {
    return checkOfflineDiskIsNormal(local, nullptr, disk);
}

int QovAgentStorageMgr::checkOfflineDiskIsNormal(std::vector<bl::BlSanDiskInfo>& local,
                                                 const LocalIndex* index, QovStorageInfo& disk) {
    bl::BlSanDiskInfo* found = nullptr;
    const int where =
        index ? FindLocalDisk(local, *index, disk, &found) : findDiskInLocalSanList(local, disk, &found);
    if (where != 0) {
        QOV_LOG(kQovLogError, "don't find disk[%s] to local san disk list", disk.serial_id.c_str());
        return kUnavailable;
    }
    // A disk expected offline but found online reports 1, so its status differs from the expected
    // 2 and it is counted abnormal.
    if (found->status == kOnline) return kOnline;
    if (found->status == kOffline) {
        // An offline disk is normal only while none of its volumes' letters is taken anywhere on
        // the host.
        for (QovVolumeInfo& volume : disk.vol_list)
            if (checkAccessPathIsUse(volume, local, index) == kUnavailable) {
                QOV_LOG(kQovLogError, "vol [%s] status is available ", volume.vol_name.c_str());
                return kUnavailable;
            }
        return kOffline;
    }
    // Any local status other than 1 or 2 makes the disk unavailable.
    QOV_LOG(kQovLogError, "disk [%s] status is unknown status[%d]", disk.serial_id.c_str(), found->status);
    return kUnavailable;
}

// The current status of a disk by its expected one; a disk expected neither online nor offline keeps its own.
int QovAgentStorageMgr::EvaluateDisk(std::vector<bl::BlSanDiskInfo>& local, const LocalIndex& index,
                                     QovStorageInfo& disk) {
    if (disk.expected_status == kOnline) return checkOnlineDiskIsNormal(local, &index, disk);
    if (disk.expected_status == kOffline) return checkOfflineDiskIsNormal(local, &index, disk);
    return static_cast<int>(disk.current_status);
}

int QovAgentStorageMgr::requestStorageStatus(std::vector<QovStorageInfo>& disks) {
    // The 2 s pause comes before the scan. If the scan fails, evaluation goes on with what it
    // left, and a disk that is not found reads as unavailable.
    bl::BlFunction::BlSleep(2000);
    std::vector<bl::BlSanDiskInfo> local;
    if (ScanWithTemporaryDoor(local) != 0) QOV_LOG(kQovLogError, "scan local disk list is failed");
    const LocalIndex index(local);
    for (QovStorageInfo& disk : disks) {
        // A disk expected neither online nor offline is set to unavailable (3). The method returns
        // 0 whatever the statuses are.
        if (disk.expected_status == kOnline || disk.expected_status == kOffline) {
            disk.current_status = EvaluateDisk(local, index, disk);
        } else {
            QOV_LOG(kQovLogError, "set stoage[%s] status to not available", disk.serial_id.c_str());
            disk.current_status = kUnavailable;
        }
    }
    return 0;
}

// The result is the status of each requested disk, written back into the message. The method
// returns 0 even when some disk is abnormal, and an empty request is written back empty.
int QovAgentStorageMgr::checkResIsNormal(QovMessage* msg) {
    std::vector<QovStorageInfo> disks;
    int rc = ReadStorage(msg, disks);
    if (rc != 0) return rc;
    if (disks.empty()) {
        QOV_LOG(kQovLogWarn, "check resource list is empty,so return now");
        msg->setStorageInfo(disks);
        return 0;
    }
    requestStorageStatus(disks);
    msg->setStorageInfo(disks);
    return 0;
}

// This works on the live task list, so the caller must hold the lock. It writes each disk's
// current status into the list and appends copies of the disks whose current status differs from
// their expected one.
int QovAgentStorageMgr::CheckStorageStatus(std::vector<QovStorageInfo>& abnormal) {
    bl::BlFunction::BlSleep(2000);
    std::vector<bl::BlSanDiskInfo> local;
    if (ScanWithTemporaryDoor(local) != 0) QOV_LOG(kQovLogError, "scan local disk list is failed");
    const LocalIndex index(local);
    for (QovStorageInfo& disk : task_list_) {
        disk.current_status = EvaluateDisk(local, index, disk);
        if (disk.current_status != disk.expected_status) abnormal.push_back(disk);
    }
    return 0;
}

bool QovAgentStorageMgr::isStorageChanged() {
    // With an empty task list the flag is reported as false, and it is left as it is.
    if (TaskList().empty()) return false;
    return sink_->getChangeFlag();
}

void QovAgentStorageMgr::setStorageChanged(bool changed) {
    sink_->setChangeFlag(changed);
}

int QovAgentStorageMgr::checkLoaclResIsNormal(QovMessage* msg) {
    std::vector<QovStorageInfo> abnormal;
    // The task list is copied under a try-lock only; the search's pauses run without the lock.
    std::vector<QovStorageInfo> tasks;
    // The try-lock may fail; then nothing is evaluated, the flag is not taken, and the result is
    // empty and normal.
    bool have_tasks = TryWithTaskList([&] { tasks = task_list_; });
    // The flag is taken before the evaluation, so a notification during it starts the next one; it is set
    // again when the evaluation cannot run or finds an abnormal disk.
    if (have_tasks && !tasks.empty() && sink_->takeChangeFlag()) {
        std::vector<bl::BlSanDiskInfo> records;
        _ConvertTaskToSanDiskList(tasks, records);
        // Up to 3 scans with 5 s pauses run here without the lock. A disk still missing afterwards
        // is only logged.
        if (!_FindTaskDiskInLocalSanDisk(records, 3))
            QOV_LOG(kQovLogError, "task disk node is not in local disk list");
        QOV_LOG(kQovLogInfo, "INFO: check storage is abnormal,need to check\n");
        // The second try-lock evaluates the live list, which may differ from the copy taken above.
        // If the lock is busy, the flag is raised again so that the next check retries.
        if (!TryWithTaskList([&] { CheckStorageStatus(abnormal); })) {
            sink_->setChangeFlag(true);
        } else {
            if (abnormal.empty())
                QOV_LOG(kQovLogError, "INFO: check storage is normal,no need to check\n");
            else
                sink_->setChangeFlag(true);
        }
    }
    if (msg) msg->setStorageInfo(abnormal);
    // The message gets the abnormal disks, or an empty list. The result is -1 when any disk is
    // abnormal.
    return abnormal.empty() ? 0 : -1;
}

// ---- volume requests ----

int QovAgentStorageMgr::_CheckAcessPathStatus(std::vector<std::string>& local, std::vector<std::string>& paths) {
    // Every requested path must be in the local list; the first one missing returns -1.
    for (const std::string& path : paths)
        if (!Contains(local, path)) {
            QOV_LOG(kQovLogError, "the acess path:%s is not in the machine", path.c_str());
            return -1;
        }
    return 0;
}

int QovAgentStorageMgr::_CheckVolumeStatus(std::vector<bl::BlSanVolumeInfo>& local,
                                           std::vector<QovVolumeInfo>& volumes) {
    // A volume is matched by name. Every local volume with that name must hold all the requested
    // paths, or the result is 1. No local volume of that name gives 2. The first problem returns.
    for (QovVolumeInfo& volume : volumes) {
        bool named = false;
        for (bl::BlSanVolumeInfo& l : local) {
            if (l.name != volume.vol_name) continue;
            named = true;
            if (_CheckAcessPathStatus(l.accessPaths, volume.access_path_list) != 0) {
                QOV_LOG(kQovLogWarn, "the volume has at least one volume not in local machine");
                return 1;
            }
        }
        if (!named) {
            QOV_LOG(kQovLogWarn, "the volume name:%s is not in the machine", volume.vol_name.c_str());
            return 2;
        }
    }
    return 0;
}

// The result is 0; -1 when a volume of a matching disk fails its check (either volume code); 2
// when no local disk has the name; or kErrScanLocalDisk. An empty list returns 0 without a scan
// and leaves *scanned as it was.
int QovAgentStorageMgr::_CheckDiskStatus(std::vector<QovStorageInfo>& disks, std::vector<bl::BlSanDiskInfo>* scanned) {
    if (disks.empty()) {
        QOV_LOG(kQovLogWarn, "the disk list is null");
        return 0;
    }
    bl::BlFunction::BlSleep(2000);
    std::vector<bl::BlSanDiskInfo> local;
    if (ScanWithTemporaryDoor(local) != 0) {
        QOV_LOG(kQovLogError, "scan local disk list is failed");
        return kErrScanLocalDisk;
    }
    // The scan is handed to the caller only when it succeeded.
    if (scanned) *scanned = local;
    for (QovStorageInfo& disk : disks) {
        bool named = false;
        for (bl::BlSanDiskInfo& l : local) {
            if (l.name != disk.disk_name) continue;
            named = true;
            if (_CheckVolumeStatus(l.volumes, disk.vol_list) != 0) {
                QOV_LOG(kQovLogWarn, "the disk has at least one volume not in local machine");
                return -1;
            }
        }
        if (!named) {
            QOV_LOG(kQovLogWarn, "the disk name:%s is not in the machine", disk.disk_name.c_str());
            return 2;
        }
    }
    return 0;
}

int QovAgentStorageMgr::_UmountTaskVolumeList(std::vector<QovVolumeInfo>& volumes, std::string& disk_name) {
    if (volumes.empty()) {
        QOV_LOG(kQovLogWarn, "the disk vol list is null");
        return 0;
    }
    std::vector<bl::BlSanDiskInfo> local;
    // This uses the manager's own scan. When several local disks share the name, the last one is
    // used.
    if (ScanAllStorage(local, false, false) != 0) return kErrScanLocalDisk;
    const bl::BlSanDiskInfo* disk = nullptr;
    for (const bl::BlSanDiskInfo& l : local)
        if (l.name == disk_name) disk = &l;
    // A disk not on the host is not an error; nothing is dismounted.
    if (!disk) return 0;
    // Every requested letter that a volume of this disk holds is dismounted.
    std::vector<bl::BlSanVolumeInfo> requested;
    // Each requested letter becomes one entry named by that letter, so the volume is looked up by
    // its letter on this disk only.
    for (const QovVolumeInfo& volume : volumes)
        for (const std::string& path : volume.access_path_list) {
            bl::BlSanVolumeInfo& u = requested.emplace_back();
            u.name = path;
            u.accessPaths = {path};
        }
    std::vector<bl::BlSanVolumeInfo> dismount;
    std::string refused;
    auto holder_of = [&](const std::string& letter) { return VolumeOnDiskWithLetter(*disk, letter); };
    if (!DismountList(requested, holder_of, &dismount, &refused)) {
        QOV_LOG(kQovLogError, "the volume %s holds the system or boot files, not dismounted",
                refused.c_str());
        return kErrClientUmountStorage;
    }
    if (dismount.empty()) return 0;
    return umountVolume(dismount);
}

int QovAgentStorageMgr::deleteSelectVolume(QovMessage* msg) {
    std::vector<QovStorageInfo> disks;
    int rc = ReadStorage(msg, disks);
    if (rc != 0) return rc;
    if (disks.empty()) {
        QOV_LOG(kQovLogError, "Warn: the storage info is null in the task message.\n");
        return 0;
    }
    std::vector<bl::BlSanDiskInfo> local;
    // Only a failed scan stops the request; a disk or volume not found is logged and the dismount
    // is still tried.
    int presence = _CheckDiskStatus(disks, &local);
    if (presence == kErrScanLocalDisk) return kErrScanLocalDisk;
    if (presence != 0) QOV_LOG(kQovLogError, "Warn: the storage volume  is not in the local machine.\n");
    // Disks are handled in order, each one dismounted, scanned again and checked. The first
    // failure returns, and the disks before it stay dismounted.
    for (QovStorageInfo& disk : disks) {
        int result = _UmountTaskVolumeList(disk.vol_list, disk.disk_name) != 0 ? kErrClientUmountStorage : 0;
        // A requested letter still held on the disk afterwards is a failed dismount.
        if (result == 0) result = ScanWithTemporaryDoor(local) != 0 ? kErrScanLocalDisk : 0;
        // The check is by disk name. If no local disk has that name, no letter is found held and
        // the disk counts as done.
        const std::string* held = result == 0 ? LetterHeldOnDisk(local, disk) : nullptr;
        if (held) {
            QOV_LOG(kQovLogError, "the access path %s is still mounted", held->c_str());
            result = kErrClientUmountStorage;
        }
        if (result != 0) {
            QOV_LOG(kQovLogError, "ERROR: the storage disk offline failed.\n");
            return result;
        }
        QOV_LOG(kQovLogWarn, "the storage disk offline success.\n");
    }
    return 0;
}

// The volume is found by its offset on the given disk. A system or boot volume is refused. Each
// successful dismount is followed by a 2 s pause.
int QovAgentStorageMgr::_UmountVolumeByPartOffset(QovVolumeInfo& volume, bl::BlSanDiskInfo& local) {
    bl::BlSanVolumeInfo* found = nullptr;
    if (_FindVolumeByPartOffset(local.volumes, volume, &found) != 0) return -1;
    if (Protected(*found)) {
        QOV_LOG(kQovLogError, "the volume %s holds the system or boot files, not dismounted",
                found->name.c_str());
        return kErrClientUmountStorage;
    }
    // The door dismounts a volume without a letter by its extent on the disk.
    std::vector<bl::BlSanVolumeInfo> one{*found};
    bl::BLStorageMgr door;
    if (door.umountVolume(one) != 0) {
        QOV_LOG(kQovLogError, "umount volume %s failed ", found->name.c_str());
        return kErrClientUmountStorage;
    }
    bl::BlFunction::BlSleep(2000);
    return 0;
}

// This uses the first local disk with the name. Any failure for a volume, whether it was not
// found, was protected or did not dismount, returns kErrMatchLocalStorage, and volumes dismounted
// before it stay so.
int QovAgentStorageMgr::_UMountLocalDiskTagergetVolume(std::vector<QovVolumeInfo>& volumes, std::string& disk_name) {
    std::vector<bl::BlSanDiskInfo> local;
    int rc = ScanWithTemporaryDoor(local);
    if (rc != 0) {
        QOV_LOG(kQovLogError, "scan local disk info by bl failed , the error code is:%d", rc);
        return kErrScanLocalDisk;
    }
    bl::BlSanDiskInfo* disk = nullptr;
    for (bl::BlSanDiskInfo& l : local)
        if (!disk && l.name == disk_name) disk = &l;
    if (!disk) {
        QOV_LOG(kQovLogError, "can't find the disk info in local disk list ");
        return kErrMatchLocalStorage;
    }
    for (QovVolumeInfo& volume : volumes)
        if (_UmountVolumeByPartOffset(volume, *disk) != 0) {
            QOV_LOG(kQovLogError, "the target vol :%s is not find in the local disk",
                    volume.vol_name.c_str());
            return kErrMatchLocalStorage;
        }
    return 0;
}

int QovAgentStorageMgr::_MountVolumeAccessPath(QovVolumeInfo& volume, std::string& disk_name,
                                               bl::BLStorageMgr& door) {
    for (const std::string& path : volume.access_path_list) {
        // A letter becomes a mount point: "E" gives "E:\".
        std::string at = path + ":\\";
        // A volume name without '-' is mounted through the disk name and offset; a name containing
        // '-' is mounted by the volume name itself.
        int rc = volume.vol_name.find('-') == std::string::npos
                     ? door.mountVolume(at, disk_name, static_cast<uint64_t>(volume.offset))
                     : door.mountVolumeByName(at, volume.vol_name);
        if (rc != 0) {
            QOV_LOG(kQovLogError, "mount volume failed , the volume name is:%s , the disk name is:%s",
                    volume.vol_name.c_str(), disk_name.c_str());
            return kErrClientMountStorage;
        }
    }
    return 0;
}

int QovAgentStorageMgr::_MountTaskVolumeList(std::vector<QovVolumeInfo>& volumes, std::string& disk_name) {
    // One door serves both scans and every mount of this disk.
    bl::BLStorageMgr door;
    std::vector<bl::BlSanDiskInfo> local;
    int rc = door.ScanAllStorage(local, false, false);
    if (rc != 0) {
        QOV_LOG(kQovLogError, "scan local disk info by bl failed , the error code is:%d", rc);
        return kErrScanLocalDisk;
    }
    bool present = false;
    for (const bl::BlSanDiskInfo& l : local)
        if (l.name == disk_name) present = true;
    if (!present) {
        QOV_LOG(kQovLogError, "can't find the disk info in local disk list ");
        return kErrMatchLocalStorage;
    }
    for (QovVolumeInfo& volume : volumes)
        if (_MountVolumeAccessPath(volume, disk_name, door) != 0) {
            QOV_LOG(kQovLogError, "mount volume failed");
            return kErrClientMountStorage;
        }
    // Success means the volume at each offset now holds each of its letters.
    local.clear();
    // Only local disks with the name are verified. If the rescan shows none, the mounts stand as
    // successful.
    if (door.ScanAllStorage(local, false, false) != 0) return kErrScanLocalDisk;
    for (bl::BlSanDiskInfo& l : local) {
        if (l.name != disk_name) continue;
        for (QovVolumeInfo& volume : volumes)
            if (checkOnlineVolumeIsNormal(l.volumes, volume) != kOnline) {
                QOV_LOG(kQovLogError, "the volume %s is not mounted at its access paths",
                        volume.vol_name.c_str());
                return kErrClientMountStorage;
            }
    }
    return 0;
}

int QovAgentStorageMgr::mountSelectVolume(QovMessage* msg) {
    std::vector<QovStorageInfo> disks;
    int rc = ReadStorage(msg, disks);
    if (rc != 0) return rc;
    if (disks.empty()) {
        QOV_LOG(kQovLogError, "Warn: the storage info is null in the task message.\n");
        return 0;
    }
    int presence = _CheckDiskStatus(disks);
    // A missing disk or a failed scan refuses the mount. A -1, meaning a volume whose letters are
    // not held yet, does not, because those letters are what this request mounts.
    if (presence == 2 || presence == kErrScanLocalDisk) {
        QOV_LOG(kQovLogError, "Warn: the storage volume  is not in the local machine.\n");
        return kErrClientMountStorage;
    }
    // First every target volume on every disk is dismounted, with failures only logged. Then
    // everything is mounted, so no letter is mounted while an old mount of a target is still in
    // place.
    for (QovStorageInfo& disk : disks) {
        if (_UMountLocalDiskTagergetVolume(disk.vol_list, disk.disk_name) != 0)
            QOV_LOG(kQovLogWarn, "ERROR: the target volume  offline failed.\n");
        else
            QOV_LOG(kQovLogWarn, "the target volume  offline success.\n");
    }
    for (QovStorageInfo& disk : disks) {
        // The first disk that fails to mount returns, and the disks mounted before it stay
        // mounted.
        if (_MountTaskVolumeList(disk.vol_list, disk.disk_name) != 0) {
            QOV_LOG(kQovLogError, "ERROR: the target volume  online failed.\n");
            return kErrClientMountStorage;
        }
        QOV_LOG(kQovLogWarn, "the target volume  online success.\n");
    }
    return 0;
}

// This returns 0 as soon as any path is in the local list, meaning it is in use, and -1 when none
// is.
int QovAgentStorageMgr::_CheckAcessPathUseStatus(std::vector<std::string>& local, std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (Contains(local, path)) {
            QOV_LOG(kQovLogWarn, "the acess path:%s is in the machine", path.c_str());
            return 0;
        }
    return -1;
}

int QovAgentStorageMgr::_CheckVolumeNameUseStatus(std::vector<bl::BlSanVolumeInfo>& local,
                                                  std::vector<QovVolumeInfo>& volumes) {
    // A letter held by any local volume of the disk marks the request as in use (1).
    for (QovVolumeInfo& volume : volumes)
        for (bl::BlSanVolumeInfo& l : local)
            if (_CheckAcessPathUseStatus(l.accessPaths, volume.access_path_list) == 0) {
                QOV_LOG(kQovLogError, "the volume has at least one volume is in use");
                return 1;
            }
    QOV_LOG(kQovLogWarn, "the volume is not in use");
    return 0;
}

int QovAgentStorageMgr::_CheckDiskVolumeStatus(std::vector<QovStorageInfo>& disks) {
    if (disks.empty()) {
        QOV_LOG(kQovLogWarn, "the disk list is null");
        return 0;
    }
    bl::BlFunction::BlSleep(2000);
    std::vector<bl::BlSanDiskInfo> local;
    if (ScanWithTemporaryDoor(local) != 0) {
        // Without a view of the host the letters cannot be called free.
        QOV_LOG(kQovLogError, "scan local disk list is failed");
        return kErrScanLocalDisk;
    }
    for (QovStorageInfo& disk : disks) {
        // Each local disk found free sets the status: a host without disks leaves the request's own.
        for (bl::BlSanDiskInfo& l : local) {
            // Every local disk is searched for the letters, not only the disk with the same
            // serial. The first letter in use stops the check, and disks after it keep their
            // statuses.
            if (_CheckVolumeNameUseStatus(l.volumes, disk.vol_list) != 0) {
                QOV_LOG(kQovLogError, "disk [%s] status is available ", disk.serial_id.c_str());
                disk.current_status = kUnavailable;
                return kErrTaskResourceNotAvailable;
            }
            disk.current_status = kOffline;
        }
    }
    return 0;
}

int QovAgentStorageMgr::checkVolumeList(QovMessage* msg) {
    std::vector<QovStorageInfo> disks;
    int rc = ReadStorage(msg, disks);
    if (rc != 0) return rc;
    if (disks.empty()) {
        QOV_LOG(kQovLogWarn, "Warn: the storage info is null in the task message.\n");
        return 0;
    }
    // The statuses are written back into the message even when the check fails. After a failed
    // scan, they are the request's own.
    rc = _CheckDiskVolumeStatus(disks);
    msg->setStorageInfo(disks);
    return rc;
}
