// Preparation of the disks an iSCSI login brought to the host.
//
// The preparation works through the storage manager (scan, online, signature, active flag, offline). Until
// that manager is part of the build, a target that brings disks cannot be prepared: the call fails as a
// scan that could not run (6058), so the login is reported as failed instead of leaving unprepared disks
// behind a success.
#include "agent/resources/qov_agent_iscsi_node_mgr.h"
#include "basic/bl_log.h"

int QovISCSINodeMgr::_modifyDiskInfoAndOffline(std::vector<int>& disk_numbers) {
    if (disk_numbers.empty()) {
        BL_MODULE_LOG(4, 4, "", "General success", "the iscsi disk list is null");
        return 0;
    }
    BL_MODULE_LOG(4, 4, "", "General success", "get local disk info list failed");
    return kScanLocalDiskFailed;
}
