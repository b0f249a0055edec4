#pragma once
// The device-control disk scan, for systems without the disk service (Windows XP, 2000, unknown): lists the
// fixed, non-USB physical drives ("\\?\PhysicalDrive0" upwards, stopping at the first gap), reads each
// drive's geometry and partition layout and the drive letters on its partitions, and fills one record per
// disk that has a named volume. bl::BlHardDisk does the work for one drive.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "basic/bl_string.h"
#include "storage/bl_san_disk_info.h"
#include "winhost/wh_device_file.h"

namespace bl {

class BlParitionsInfo {
  public:
    // The scan; false when a disk's geometry or layout cannot be read (earlier disks stay in the vector).
    static bool BlGetDisksPartInfo(std::vector<BlSanDiskInfo>& disks);
    // Reads the first `size` bytes of the system disk into the buffer.
    static bool BlGetMBRData(char* buffer, int size);
};

class BlHardDisk {
  public:
    explicit BlHardDisk(const BlString& path);
    ~BlHardDisk() = default;

    static void BlGetAllDrivers(std::vector<BlString>& paths);
    bool BlScanPartionInfo();
    bool BlSaveToXml(std::vector<BlSanDiskInfo>& disks);
    bool BlGetDiskData(char* buffer, uint64_t offset, int64_t length);
    bool BlIsSystemDisk() const { return isSystemDisk; }
    static bool BlIsSystemVolume(const BlString& letter);

    // The process-wide system disk number (-1 until known); tests reset it.
    static void ResetSystemDiskNumber();

    // Look-ups for a person looking into a host; the scan does not use them.
    // The partition of the system disk that holds the partition type the character selects ('1' EFI system,
    // '2' Microsoft reserved, '3' recovery, '4' none: on an MBR layout the active partition answers every
    // one), as "\\?\HarddiskNPartitionM". False for another character or when no partition matches; true
    // without a look-up when `path` is null.
    static bool BlGetSpecialPartitionPath(char type, BlString* path);
    // The name of a GPT partition type ("Basic Data Partition", ...; "Raw" for a type not in the table).
    static BlString GetGptPartitionName(const winhost::GUID& type);
    static BlString _BlGetGptPartitionName(const winhost::GUID& type);
    // The partition number of the volume of a drive letter ("E", "E:\"); 0 when it cannot be read.
    static int _BlGetPartitionNumber(const BlString& text);
    // "\\?\HarddiskNPartitionM" opened for reading and writing; INVALID_HANDLE_VALUE when it cannot be.
    static winhost::HANDLE _BlGetPartitionHandle(int disk, int partition);
    // The partition's information record; false when the partition cannot be opened or read.
    static bool _BlGetPartitionInfo(int disk, int partition, winhost::PARTITION_INFORMATION_EX* info);
    // Creates the file, unshared; false when it exists already or cannot be made. The file stays.
    static bool _BlCreateNewFile(const BlString& path);

  private:
    static winhost::HANDLE _BlOpenDiskHandle(const BlString& path);
    static void _BlCloseDiskHandle(winhost::HANDLE handle);
    static bool _BlGetDeviceStorageNumber(const BlString& path, winhost::STORAGE_DEVICE_NUMBER* number);
    static int _BlGetDiskNumber(const BlString& path);
    static int _BlGetVolumeDiskNumber(const BlString& text);
    static int _BlGetVolumeNumber(const BlString& text);
    static int _BlGetSystemDiskNumber();
    bool _BlGetDiskSpaceInfo(winhost::HANDLE handle);
    bool _BlGetDiskPartInfo(winhost::HANDLE handle);
    bool _BlScanPartitionLabel();
    bool _BlGetDiskVolumeNames(std::vector<BlString>& roots);
    void _BlParsePartitionInfo(const winhost::DRIVE_LAYOUT_INFORMATION_EX* layout);
    BlString _BlGetPartitionLetter(int number);
    static uint64_t _BlGetVolumeFreeSpace(const BlString& text);
    void _BlSavePartMbr(std::vector<BlSanPartitionInfo>& parts);
    void _BlSavePartGpt(std::vector<BlSanPartitionInfo>& parts);
    void _BlSavePartRaw(std::vector<BlSanPartitionInfo>& parts);
    void _BlSaveVolumeMbr(std::vector<BlSanVolumeInfo>& volumes);
    void _BlSaveVolumeGpt(std::vector<BlSanVolumeInfo>& volumes);
    void _BlSaveVolumeRaw(std::vector<BlSanVolumeInfo>& volumes);
    // The letter text or marker of a GPT entry; empty when the entry is skipped.
    BlString GptEntryName(const winhost::PARTITION_INFORMATION_EX& entry);

    int diskNumber = -1;
    BlString path;
    uint64_t diskSize = 0;
    uint32_t bytesPerSector = 0;
    bool isSystemDisk = false;
    int partitionStyle = 2;  // as the layout control numbers it: 0 MBR, 1 GPT, 2 raw
    uint32_t mbrSignature = 0;
    winhost::DRIVE_LAYOUT_INFORMATION_GPT gptLayout{};
    std::vector<winhost::PARTITION_INFORMATION_EX> partitionEntries;
    std::map<int, BlString> partitionLetters;
};

}  // namespace bl
