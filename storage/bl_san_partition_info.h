#pragma once
// bl::BlSanPartitionInfo: one partition or free extent of a disk, as a disk scan found it.
#include <cstdint>

namespace bl {

struct BlSanPartitionInfo {
    uint64_t offset = 0;         // byte offset on the disk
    int style = 0;               // BlSanPartitionStyle: 1 GPT entry, 2 MBR entry, 0 free extent
    uint64_t size = 0;           // bytes
    uint64_t hiddenSectors = 0;  // MBR hidden sectors; 0 for GPT entries
    int number = 0;              // partition number; -1 for a free extent
    bool isBoot = false;         // MBR: active; GPT: EFI system, Microsoft reserved or recovery partition
    bool isSystem = false;       // the service flags the partition as a system partition
    // MBR entry: the first four bytes hold the partition-type byte as an int. GPT entry: the partition name
    // (UTF-16 on the disk-service path, narrow text on the device-control path). Zero until a scan fills it.
    union {
        int mbrType;
        char gptName[1024] = {};
    };
    // GPT entry: the partition-type GUID as lower-case text without braces, zero-terminated; MBR entry: zero.
    char gptType[1024] = {};
};

}  // namespace bl
