#pragma once
// bl::BlSanDiskInfo: one physical disk with its partitions and volumes, as a disk scan found it. A full scan
// gives a vector of them; the failover managers, the quorum disk, the agent's messages and the platform
// client's host facts read them. Records are plain values: a caller that wants current facts scans again.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/bl_san_codes.h"
#include "storage/bl_san_partition_info.h"
#include "storage/bl_san_volume_info.h"

namespace bl {

struct BlSanDiskInfo {
    std::string name;      // "\\?\PhysicalDrive<n>" (disk service) or "HardDisk<n>" (device control)
    std::string serialId;  // LUN identification: serial number, or the port name of a Fibre-Channel disk
    std::string
        scsiSerial;      // second identification text a storage task may be compared with; no scan fills it
    std::string diskId;  // the LUN's disk-signature GUID as lower-case text without braces
    int driveType = 0;   // BlSanDriveType
    int busType = 0;     // BlSanBusType
    uint64_t totalSize = 0;  // bytes
    int partitionStyle = 0;  // BlSanPartitionStyle
    int status = 0;          // BlSanDiskStatus
    bool isDynamic = false;
    bool isLvm = false;                          // no scan sets it
    bool isBoot = false;                         // one of the disk's volumes holds the operating system
    uint32_t sectorSize = 0;                     // bytes per sector
    bool inPack = false;                         // the disk-service scan found the disk in a pack
    std::vector<BlSanPartitionInfo> partitions;  // partitions and free extents, in scan order
    std::vector<BlSanVolumeInfo> volumes;        // volumes and special partitions, by ascending diskOffset
};

}  // namespace bl
