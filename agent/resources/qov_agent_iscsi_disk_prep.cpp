// Preparation of the disks an iSCSI login brought to the host: every disk of the target must be among the
// host's disks; an offline one is brought online; an MBR disk whose signature is 1 (not yet given one of its
// own) gets a new signature, its active flag, and goes offline again.
#include <set>

#include "agent/resources/qov_agent_iscsi_node_mgr.h"
#include "agent/resources/qov_util_win.h"
#include "basic/bl_clock.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "storage/bl_san_codes.h"
#include "storage/bl_storage_mgr.h"

namespace {

constexpr int kLogModule = 4;
constexpr int kLogInfo = 2;
constexpr int kLogWarn = 3;
constexpr int kLogError = 4;
constexpr const char* kGeneralSuccess = "General success";

#define PREP_LOG(level, ...) BL_MODULE_LOG(level, kLogModule, "", kGeneralSuccess, __VA_ARGS__)

std::string DiskName(int number) {
    return "\\\\?\\PhysicalDrive" + std::to_string(number);
}

}  // namespace

int QovISCSINodeMgr::_modifyDiskInfoAndOffline(std::vector<int>& disk_numbers) {
    if (disk_numbers.empty())
        PREP_LOG(kLogError, "the iscsi disk list is null");
    else
        bl::BlFunction::BlSleep(3000);
    bl::BLStorageMgr storage;
    std::vector<bl::BlSanDiskInfo> disks;
    if (storage.ScanAllStorage(disks, false, true) != 0) {
        PREP_LOG(kLogError, "get local disk info list failed");
        return kScanLocalDiskFailed;
    }
    // Signatures already on the host: a new one must not repeat any of them.
    std::set<uint32_t> used;
    for (const auto& disk : disks) {
        if (disk.partitionStyle != bl::BlSanPartitionMbr) continue;
        uint32_t signature = 0;
        std::string unused;
        int number = GetDiskNumberByDiskName(disk.name);
        if (number >= 0 && storage.getDiskSignature(number, &signature, unused) == 0) used.insert(signature);
    }
    for (size_t i = 0; i < disk_numbers.size(); ++i) {
        const int number = disk_numbers[i];
        PREP_LOG(kLogInfo, "the iscsi disk number[%d]", number);
        uint32_t signature = 0;
        const bl::BlSanDiskInfo* match = nullptr;
        for (const auto& disk : disks) {
            PREP_LOG(kLogInfo, "the disk name is %s", disk.name.c_str());
            int found = GetDiskNumberByDiskName(disk.name);
            PREP_LOG(kLogInfo, "the disk number is %d", found);
            if (found == number) {
                match = &disk;
                break;
            }
        }
        if (!match) {
            PREP_LOG(kLogError, "the disk number %d dosen't match the target ", number);
            return kMatchLocalStorageFailed;
        }
        bl::BlSanDiskInfo copy = *match;
        if (copy.status == bl::BlSanDiskOffline) {
            copy.volumes.clear();
            copy.partitions.clear();
            if (storage.onlineDisk(copy) != 0) {
                PREP_LOG(kLogError, "online disk %s failed", copy.name.c_str());
                return kMountStorageFailed;
            }
        }
        if (copy.partitionStyle != bl::BlSanPartitionMbr) {
            // A GPT or raw disk has no MBR signature to read: nothing to prepare.
            PREP_LOG(kLogWarn, "Warning: the disk %s is not an MBR disk, its signature is left alone",
                     copy.name.c_str());
            continue;
        }
        std::string unused;
        int ret = storage.getDiskSignature(number, &signature, unused);
        if (ret != 0) {
            PREP_LOG(kLogError, "Error:get disk signature failed ,disk num is:%d", number);
            return ret;
        }
        if (signature != 1) continue;
        uint32_t seconds = static_cast<uint32_t>(bl::BlClock::WallNow() / 10000000);
        uint32_t fresh = seconds | static_cast<uint32_t>(i + 1);
        while (fresh <= 1 || used.count(fresh)) ++fresh;  // never one the host has, never "unprepared"
        used.insert(fresh);
        ret = storage.SetActivePartition(number, 0, true);
        if (ret != 0) {
            PREP_LOG(kLogError, "Error: can not save partition active ,disk num is:%d", number);
            return ret;
        }
        ret = storage.setDiskSignature(number, fresh, unused);
        if (ret != 0) {
            PREP_LOG(kLogError, "Error:set disk signature failed ,disk num is:%d", number);
            return ret;
        }
        std::string name = DiskName(number);
        ret = storage.offlineDiskByDiskName(name);
        if (ret != 0) {
            PREP_LOG(kLogError, "Error:offline disk by disk name failed ,the disk name is:%s", name.c_str());
            return ret;
        }
    }
    return 0;
}
