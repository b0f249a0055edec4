#pragma once
// Helpers of the agent on the Windows host: connections of drive letters to a share on the management
// server, for the mount points of a net file-system task, and one disk-name helper.
#include <string>

#include "agent/messages/qov_message_records.h"

// One connection to check, make or remove.
struct QovNetStorageMountInfo {
    std::string mount_path;   // a drive letter followed by ":"
    std::string remote_path;  // the share's UNC path
};

// The number that starts at the first decimal digit of a disk name ("\\?\PhysicalDrive12" gives 12); -1 for
// an empty name (with a line on standard output) and for a name without a digit.
int GetDiskNumberByDiskName(std::string disk_name);

// "\\" + the shared settings' ServerIP + the record's share_samba_path. The share path must name a share of
// that server ("\share..."): a path that does not start with one backslash, or that holds "/" or a "." or
// ".." part, could lead the host to another server and gives "" (logged).
std::string GetRemotPathForClientFsInfo(const QovTaskNetFsClientInfo* info);

// 1 the mount path is connected to the remote path (compared exactly); 2 not connected or the query failed;
// 4 connected to another path.
int GetNetStorageStatus(const QovNetStorageMountInfo* info);

// 1 connected (new, or already to the right path); 3 the mount path is in use, not by the remote path;
// 0 the connection failed. No credentials are given.
int MountNetStorage(QovNetStorageMountInfo info);

// 5 disconnected, or was not connected; 6 failure. The disconnection is forced.
int UnMountNetStorage(QovNetStorageMountInfo info);

class QOvNetStorageUtil {
  public:
    // 1 every mount point connected (or none listed); 2 a bad record; otherwise the first status other than
    // 1. Sets cur_status: 1 connected, 2 not connected, 3 connected to another share.
    static int HaNetStroageIsMounted(QovTaskNetFsClientInfo* info);
    // 1 every mount point connected (or none listed); 2 a bad record; otherwise the first result of
    // MountNetStorage other than 1 (cur_status then 2).
    static int HaNetStroageMountPoint(QovTaskNetFsClientInfo* info);
    // 5 every mount point disconnected (or none listed); 6 a bad record or a failure. cur_status untouched.
    static int HaNetStroageUnMountNPoint(QovTaskNetFsClientInfo* info);
};
