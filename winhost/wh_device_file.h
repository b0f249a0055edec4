// Device files of the simulated host: physical drives, volumes and partitions opened by name, raw I/O on
// them, the device I/O controls disk code sends, and the drive and mount-point calls.
//
// What it models:
// - CreateFileA on "\\?\PhysicalDriveN" and "\\.\PhysicalDriveN" (disk N of the disk model, wh_disk_model.h),
//   on a volume by drive letter "\\.\X:" or "\\?\X:" (the volume of an online disk holding "X:\"), and on a
//   partition "\\?\HarddiskNPartitionM" (also "\\.\..."). A name that is none of these but a drive path
//   ("E:\data\f.dat") opens the mapped file below the host directory (wh_host.h), and any other name opens
//   that Linux file; both as ordinary files, except that a Linux block device ("/dev/loop3") opens for
//   raw access as a drive does. A device that does not exist gives ERROR_FILE_NOT_FOUND; a
//   disk that is not a disk device opens but answers the disk controls with ERROR_INVALID_FUNCTION.
// - Raw I/O on a drive (ReadFile/WriteFile/SetFilePointerEx) reads and writes the disk's sparse image file,
//   or the real block device the disk stands for (wh_disk_model.h). With FILE_FLAG_NO_BUFFERING the
//   unbuffered rules hold: the position, the length and the buffer's address of every transfer are
//   multiples of the sector size (ERROR_INVALID_PARAMETER otherwise, nothing moved); a block device is
//   then opened with O_DIRECT and its own logical sector size counts too. A read stops at
//   the end of the disk; a write beyond it fails with ERROR_SECTOR_NOT_FOUND. A read-only disk refuses
//   writes (ERROR_WRITE_PROTECT), an offline disk refuses reads and writes (ERROR_NOT_READY), writes to
//   the first sector of an MBR disk keep the model's signature in step with the image.
// - Sharing: an open with share mode 0 (exclusive) fails with ERROR_SHARING_VIOLATION while any handle of
//   this process or another is open on the same disk, and while it is open every other open of the disk
//   fails the same way (other processes see the exclusive open through a lock file in the host directory).
//   A block device is in addition opened with O_EXCL, the kernel's exclusive open: it fails with
//   ERROR_SHARING_VIOLATION while anyone else holds the device exclusively (or has it mounted). Those who
//   open the device without O_EXCL, as the outside party on the SAN does, still read and write it.
// - DeviceIoControl answers from the disk model: layout get/set (IOCTL_DISK_GET_DRIVE_LAYOUT_EX, set writes
//   the MBR signature into the model and the image), geometry (IOCTL_DISK_GET_DRIVE_GEOMETRY_EX), partition
//   information (IOCTL_DISK_GET_PARTITION_INFO_EX), device number (IOCTL_STORAGE_GET_DEVICE_NUMBER), the
//   storage device descriptor (IOCTL_STORAGE_QUERY_PROPERTY, StorageDeviceProperty), volume disk extents
//   (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS), and the online/offline and attribute controls. An output buffer
//   too small for the layout or the geometry gives ERROR_INSUFFICIENT_BUFFER, for the extents
//   ERROR_MORE_DATA with the header filled (as Windows does).
// - GetLogicalDrives, GetDriveTypeA, GetDiskFreeSpaceA/ExA, GetVolumeInformationA: the drive letters of
//   mounted volumes of online disks ("X:\" access paths), plus C: always. An offline disk's volumes vanish
//   from them and come back when it is online again.
// - GetVolumeNameForVolumeMountPointA, GetVolumePathNamesForVolumeNameA, FindFirstVolumeA/FindNextVolumeA/
//   FindVolumeClose, SetVolumeMountPointA, DeleteVolumeMountPointA: volumes named
//   "\\?\Volume{GUID}\" by their id in the model; setting and deleting change the volume's access paths.
// - Faults: each function can be failed by name with a staged call fault (e.g. "DeviceIoControl",
//   "CreateFileA", "ReadFile", "WriteFile"), also per disk as "<Function>@disk<N>"; the staged code is the
//   last error.
#pragma once

#include <cstdint>
#include <string>

#include "winhost/wh_types.h"

namespace winhost {

using BOOLEAN = uint8_t;
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    int64_t QuadPart;
};

struct OVERLAPPED;           // overlapped I/O is not supported: pass null
struct SECURITY_ATTRIBUTES;  // ignored: pass null

// More system error codes of the device calls.
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_IO_DEVICE = 1117;

// CreateFileA.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped);
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                      DWORD dwMoveMethod);
BOOL FlushFileBuffers(HANDLE hFile);
// Closes a handle of this file (device or file) layer; ERROR_INVALID_HANDLE for anything else.
BOOL CloseHandle(HANDLE hObject);

// ---------------------------------------------------------------- device I/O controls

constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT_EX = 0x0007C054;
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
constexpr DWORD IOCTL_DISK_IS_WRITABLE = 0x00070024;
constexpr DWORD IOCTL_DISK_GET_DISK_ATTRIBUTES = 0x000700F0;
constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x0007C0F4;
constexpr DWORD IOCTL_DISK_UPDATE_PROPERTIES = 0x00070140;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
constexpr DWORD IOCTL_VOLUME_OFFLINE = 0x0056C00C;
constexpr DWORD IOCTL_VOLUME_ONLINE = 0x0056C008;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;

// Partition styles of the layout controls (not the disk service's numbering).
constexpr DWORD PARTITION_STYLE_MBR = 0;
constexpr DWORD PARTITION_STYLE_GPT = 1;
constexpr DWORD PARTITION_STYLE_RAW = 2;

using MEDIA_TYPE = int32_t;
constexpr MEDIA_TYPE RemovableMedia = 11;
constexpr MEDIA_TYPE FixedMedia = 12;

struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};

// The control answers with the geometry and the size (the detection data that follows on Windows is not
// written; its room may be asked for).
struct DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    BYTE Data[1];
};

struct PARTITION_INFORMATION_MBR {
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    DWORD HiddenSectors;
};

struct PARTITION_INFORMATION_GPT {
    GUID PartitionType;
    GUID PartitionId;
    uint64_t Attributes;
    WCHAR Name[36];
};

struct PARTITION_INFORMATION_EX {
    DWORD PartitionStyle;  // PARTITION_STYLE_*
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD PartitionNumber;
    BOOLEAN RewritePartition;
    BOOLEAN IsServicePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
    };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144, "a partition entry is 144 bytes");

struct DRIVE_LAYOUT_INFORMATION_MBR {
    DWORD Signature;
    DWORD CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
    GUID DiskId;
    LARGE_INTEGER StartingUsableOffset;
    LARGE_INTEGER UsableLength;
    DWORD MaxPartitionCount;
};

// The layout: a 48-byte header followed by PartitionCount entries of 144 bytes. An MBR layout lists four
// entries at least (unused ones have type 0 and number 0), as Windows does; a buffer that cannot hold the
// whole layout gives ERROR_INSUFFICIENT_BUFFER.
struct DRIVE_LAYOUT_INFORMATION_EX {
    DWORD PartitionStyle;  // PARTITION_STYLE_*
    DWORD PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
    };
    PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 48 + 144, "the layout header is 48 bytes");

struct STORAGE_DEVICE_NUMBER {
    DWORD DeviceType;       // FILE_DEVICE_DISK (7)
    DWORD DeviceNumber;     // the disk number
    DWORD PartitionNumber;  // 0 for a whole disk, the partition number for a volume or partition
};

// IOCTL_STORAGE_QUERY_PROPERTY input (12 bytes): StorageDeviceProperty with PropertyStandardQuery.
constexpr int32_t StorageDeviceProperty = 0;
constexpr int32_t PropertyStandardQuery = 0;
struct STORAGE_PROPERTY_QUERY {
    int32_t PropertyId;
    int32_t QueryType;
    BYTE AdditionalParameters[1];
};

// Bus types of the device descriptor (the same numbers as the disk service's VDSBusType*).
using STORAGE_BUS_TYPE = int32_t;
constexpr STORAGE_BUS_TYPE BusTypeUsb = 7;

// The descriptor, followed in the buffer by the vendor, product, revision and serial texts (NUL-ended;
// their offsets count from the start of the descriptor, 0 when absent).
struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;  // the whole descriptor with its texts
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
};

struct DISK_EXTENT {
    DWORD DiskNumber;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER ExtentLength;
};

// The extents of a volume: a buffer with room for fewer than NumberOfDiskExtents entries gives
// ERROR_MORE_DATA with NumberOfDiskExtents filled in.
struct VOLUME_DISK_EXTENTS {
    DWORD NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
};

struct GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
};

// IOCTL_DISK_GET/SET_DISK_ATTRIBUTES: the offline and read-only attributes of a disk.
constexpr uint64_t DISK_ATTRIBUTE_OFFLINE = 0x1;
constexpr uint64_t DISK_ATTRIBUTE_READ_ONLY = 0x2;
struct GET_DISK_ATTRIBUTES {
    DWORD Version;
    DWORD Reserved1;
    uint64_t Attributes;
};
struct SET_DISK_ATTRIBUTES {
    DWORD Version;
    BOOLEAN Persist;
    BYTE Reserved1[3];
    uint64_t Attributes;
    uint64_t AttributesMask;
    DWORD Reserved2[4];
};

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* lpInBuffer, DWORD nInBufferSize,
                     void* lpOutBuffer, DWORD nOutBufferSize, DWORD* lpBytesReturned, OVERLAPPED* lpOverlapped);

// ---------------------------------------------------------------- drives and mount points

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;

// Bit 0 'A' .. bit 25 'Z': the letters of mounted volumes of online disks.
DWORD GetLogicalDrives();
// DRIVE_FIXED for a present letter, DRIVE_NO_ROOT_DIR otherwise ("X:\" or "X:" or "X").
UINT GetDriveTypeA(const char* lpRootPathName);
// Free space from the volume's file-system facts: 4096-byte clusters of 8 sectors of 512 bytes.
BOOL GetDiskFreeSpaceA(const char* lpRootPathName, DWORD* lpSectorsPerCluster, DWORD* lpBytesPerSector,
                       DWORD* lpNumberOfFreeClusters, DWORD* lpTotalNumberOfClusters);
BOOL GetDiskFreeSpaceExA(const char* lpDirectoryName, uint64_t* lpFreeBytesAvailableToCaller,
                         uint64_t* lpTotalNumberOfBytes, uint64_t* lpTotalNumberOfFreeBytes);
// Label, serial (the low 32 bits of the volume id), maximum component length 255, flags, file-system name
// ("NTFS", "FAT32", "FAT", "ReFS", "RAW").
BOOL GetVolumeInformationA(const char* lpRootPathName, char* lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           DWORD* lpVolumeSerialNumber, DWORD* lpMaximumComponentLength,
                           DWORD* lpFileSystemFlags, char* lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
// "\\?\Volume{GUID}\" of the volume mounted at the path ("X:\" or a folder with its trailing separator).
BOOL GetVolumeNameForVolumeMountPointA(const char* lpszVolumeMountPoint, char* lpszVolumeName,
                                       DWORD cchBufferLength);
// The volume's access paths as a list of NUL-ended texts with a final NUL (ERROR_MORE_DATA with the size
// needed in *lpcchReturnLength when the buffer is short).
BOOL GetVolumePathNamesForVolumeNameA(const char* lpszVolumeName, char* lpszVolumePathNames,
                                      DWORD cchBufferLength, DWORD* lpcchReturnLength);
// Adds (Set) or removes (Delete) an access path of a volume, as the disk service's AddAccessPath and
// DeleteAccessPath do.
BOOL SetVolumeMountPointA(const char* lpszVolumeMountPoint, const char* lpszVolumeName);
BOOL DeleteVolumeMountPointA(const char* lpszVolumeMountPoint);
// The volumes of online disks, one by one; ERROR_NO_MORE_FILES at the end.
HANDLE FindFirstVolumeA(char* lpszVolumeName, DWORD cchBufferLength);
BOOL FindNextVolumeA(HANDLE hFindVolume, char* lpszVolumeName, DWORD cchBufferLength);
BOOL FindVolumeClose(HANDLE hFindVolume);

// ---------------------------------------------------------------- test support

// Handles of this layer open now in this process.
int OpenDeviceHandles();
// The disk number in "\\?\PhysicalDrive<digits>" or "\\.\PhysicalDrive<digits>"; -1 for anything else.
int ParsePhysicalDriveName(const std::string& name);

}  // namespace winhost
