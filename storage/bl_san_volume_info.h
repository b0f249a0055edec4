#pragma once
// bl::BlSanVolumeInfo: one volume, or one special partition shown as a volume, of a disk; with
// bl::BlSanVolumePlexInfo, one disk extent of the volume.
#include <cstdint>
#include <string>
#include <vector>

#include "winhost/wh_types.h"

namespace bl {

struct BlSanVolumePlexInfo {
    winhost::GUID diskId{};  // the disk-service id of the disk the extent lies on
    uint64_t offset = 0;     // byte offset on that disk
    uint64_t size = 0;       // bytes
    std::string diskName;    // `name` of that disk, or empty when the scan did not list it
};

struct BlSanVolumeInfo {
    // The drive letter as one character ("C"); "unkown" (spelled so) without a drive-letter access path;
    // "4" for a volume or active MBR partition the computer starts from that does not hold the operating
    // system; "1", "2", "3" for the GPT EFI system, Microsoft reserved and recovery partitions.
    std::string name;
    std::string devPath;                      // device path ("dev_path"); no scan fills it
    std::string mountPath;                    // mount path ("mountpath", "mount_dir"); no scan fills it
    uint64_t diskOffset = 0;                  // byte offset on the disk of the volume's first extent
    uint64_t totalSize = 0;                   // bytes
    uint64_t freeSize = 0;                    // free bytes of the file system
    int isSystem = 0;                         // the volume holds the running operating system
    int isBoot = 0;                           // the computer starts from this volume or partition
    std::string ntPath;                       // the volume's device name as the disk service reports it
    int volumeType = 0;                       // BlSanVolumeType
    uint32_t stripeSize = 0;                  // stripe size of the volume's last plex
    int fsType = 0;                           // BlSanFsType
    std::vector<std::string> accessPaths;     // the disk-service scan keeps at most one: the drive letter
    std::vector<BlSanVolumePlexInfo> plexes;  // every disk extent of every plex, in the service's order
};

}  // namespace bl
