/*
 * Implements the platform's file, raw-device, control-code and volume-mount calls on Linux. A
 * handle is a pointer to a heap Device and is valid only while that pointer sits in the global set
 * guarded by g_mutex. CreateFileA sorts a name into one of three kinds: an ordinary file, a Linux
 * block device named by path, or a device of the host's disk model (physical drive, partition,
 * drive letter or volume GUID name). Model devices take a per-disk flock sharing lock and open the
 * disk's image or block device. Reads, writes and seeks move a per-handle position, with Prepare
 * re-reading the disk from the host state on each transfer. DeviceIoControl answers from a fresh
 * copy of the model and writes changes back through UpdateHost; the drive and mount-point calls
 * read and edit the model's volumes and their access paths.
 */
#include "winhost/wh_device_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "winhost/wh_com.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_error.h"
#include "winhost/wh_write_stall.h"
#include "winhost/wh_host.h"
#include "winhost/wh_message.h"
#include "winhost/wh_state.h"

namespace winhost {

namespace {

// Block: a Linux block device named by its path, outside the disk model.
enum class Kind { Disk, Volume, Partition, File, Block, VolumeFind };

// One open handle of any kind. Which fields matter depends on `kind`, and the others keep their
// defaults.
struct Device {
    Kind kind = Kind::File;
    uint32_t disk = 0;        // Disk, Volume (the disk of its extent), Partition
    uint32_t partition = 0;   // Partition; for a Volume the partition it lies on (0: dynamic)
    GUID volume{};            // Volume
    uint64_t base = 0;        // byte offset of the device on the disk (Volume, Partition)
    // A volume spread over several extents also gets 0. Prepare then bounds it by the disk size
    // minus base.
    uint64_t length = 0;      // its length (0 for a whole disk: the disk's size is read per call)
    int fd = -1;              // the image file, or the ordinary file
    int lock_fd = -1;         // the sharing lock of the disk
    // FILE_FLAG_NO_BUFFERING: every transfer must pass Unaligned's checks, and block devices are
    // opened with O_DIRECT.
    bool unbuffered = false;
    // fd is a Linux block device (Block, or a disk of the model that stands for one): its own size and
    // logical sector size bound and align every transfer.
    bool block = false;
    uint64_t block_length = 0;
    uint32_t block_sector = 0;
    // Set from the access mask at open. GENERIC_ALL grants both, and an ordinary file opened with
    // neither still reads.
    bool can_read = false;
    bool can_write = false;
    // Byte offset from `base`, moved by reads, writes and SetFilePointerEx. It may lie past the
    // end: reads there move 0 bytes and writes fail.
    int64_t position = 0;
    std::vector<std::string> volume_names;  // VolumeFind
    // Index into volume_names of the next name FindNextVolumeA hands out; FindFirstVolumeA has
    // already given index 0.
    size_t next = 0;
};

// Never destroyed: a thread may still close a handle while the process exits (a write that hung on a
// stalled disk and was given up on).
std::mutex& g_mutex = *new std::mutex;
// A pointer is used only once found here, so a closed or unknown handle is refused without
// touching the memory behind it.
std::set<Device*>& g_devices = *new std::set<Device*>;
// Counts registered handles for OpenDeviceHandles. It changes only under g_mutex and is atomic so
// it can be read without the lock.
std::atomic<int> g_open{0};

// Gives the registered Device or null; the lock covers the membership test.
Device* Lookup(HANDLE h) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto* d = static_cast<Device*>(h);
    return g_devices.count(d) ? d : nullptr;
}

// Sets the last error and returns FALSE, which also reads as false in the bool helpers that use
// it.
BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// A staged fault for the function, for "<function>@disk<N>" first when a disk is involved.
DWORD Staged(const std::string& function, int disk = -1) {
    if (disk >= 0) {
        DWORD code = CheckCallFault(function + "@disk" + std::to_string(disk));
        if (code && code != ERROR_NOT_READY) return code;
    }
    DWORD code = CheckCallFault(function);
    return code == ERROR_NOT_READY ? 0 : code;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "\\?\Volume{guid}\" (lower case, as the platform writes it).
std::string VolumeName(const GUID& id) {
    return "\\\\?\\Volume" + Lower(GuidToText(id)) + "\\";
}

// Accepts the name with or without its final separator. The length must be 48: the 11 characters
// up to and including the brace, 36 GUID characters and the closing brace. TextToGuid then parses
// from the brace on.
bool ParseVolumeName(const std::string& name, GUID* id) {
    std::string n = name;
    if (!n.empty() && n.back() == '\\') n.pop_back();
    if (!StartsWithNoCase(n, "\\\\?\\Volume{") || n.size() != 11 + 37) return false;
    return TextToGuid(n.substr(10), id);
}

// Parses "\\?\HarddiskNPartitionM" and "\\.\HarddiskNPartitionM".
bool ParsePartitionName(const std::string& name, uint32_t* disk, uint32_t* partition) {
    std::string rest;
    // Both prefixes are 12 characters long, so one substr serves either.
    if (StartsWithNoCase(name, "\\\\?\\Harddisk"))
        rest = name.substr(12);
    else if (StartsWithNoCase(name, "\\\\.\\Harddisk"))
        rest = name.substr(12);
    else
        return false;
    size_t at = 0;
    // Reads at most 9 digits from `at`, so the value always fits in 32 bits. A tenth digit stays
    // unread and then fails the "Partition" check or the end check. Example:
    // "\\.\Harddisk1Partition2" gives disk 1, partition 2.
    auto digits = [&](uint32_t* out) {
        size_t start = at;
        uint64_t v = 0;
        while (at < rest.size() && std::isdigit(static_cast<unsigned char>(rest[at])) && at - start < 9)
            v = v * 10 + static_cast<uint64_t>(rest[at++] - '0');
        *out = static_cast<uint32_t>(v);
        return at > start;
    };
    if (!digits(disk)) return false;
    if (!StartsWithNoCase(rest.substr(at), "Partition")) return false;
    // Skips the nine letters of "Partition". Any text after the partition number makes the name
    // invalid.
    at += 9;
    return digits(partition) && at == rest.size();
}

// "\\.\X:" or "\\?\X:" (optionally with a trailing separator): the letter, else 0.
char ParseVolumeLetter(const std::string& name) {
    // Example: "\\.\c:" (6 characters) and "\\.\c:\" (7) both give 'C'. "\\.\c:\x" fails the
    // length check.
    if (name.size() < 6 || name.size() > 7) return 0;
    if (!(StartsWithNoCase(name, "\\\\.\\") || StartsWithNoCase(name, "\\\\?\\"))) return 0;
    if (!std::isalpha(static_cast<unsigned char>(name[4])) || name[5] != ':') return 0;
    if (name.size() == 7 && name[6] != '\\') return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(name[4])));
}

// stat follows symbolic links, so a link to a block device counts as one.
bool IsBlockDevice(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Takes the sharing lock of a disk: exclusive for share mode 0, shared otherwise. Works across processes
// and between handles of one process (each open has a lock of its own).
int LockDisk(const std::string& dir, uint32_t disk, bool exclusive) {
    // One lock file per disk number, kept beside the disk images and created on first use. Every
    // process using the host directory meets the same file.
    std::string path = dir + "/disks/disk" + std::to_string(disk) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Returns -2 when the lock file cannot be opened. CreateFileA stops only on -1, so the open
    // then goes on without a sharing lock.
    if (fd < 0) return -2;
    // LOCK_NB makes a conflict fail at once instead of waiting. Either one exclusive holder or any
    // number of shared ones can hold the lock.
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

HANDLE Register(Device* d) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_devices.insert(d);
    ++g_open;
    return d;
}

// The caller must already have removed the pointer from g_devices. Descriptors below 0 were never
// opened and are skipped.
void Release(Device* d) {
    if (d->fd >= 0) close(d->fd);
    if (d->lock_fd >= 0) close(d->lock_fd);
    delete d;
}

// Any errno not listed becomes ERROR_GEN_FAILURE.
DWORD ErrnoToError(int e) {
    switch (e) {
        case ENOENT:
        case ENXIO:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EBUSY:
            return ERROR_SHARING_VIOLATION;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EIO:
            return ERROR_IO_DEVICE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Opens a Linux block device for the handle. Share mode 0 opens it exclusively: O_EXCL on a block device
// fails with EBUSY while another exclusive open (of any process) or a mount holds it. Unbuffered handles
// bypass the page cache (O_DIRECT), so the unbuffered rules are the kernel's as well as ours.
DWORD OpenBlockDevice(const std::string& path, bool exclusive, Device* dev) {
    int flags = O_CLOEXEC | (dev->can_write ? O_RDWR : O_RDONLY);
    if (exclusive) flags |= O_EXCL;
    if (dev->unbuffered) flags |= O_DIRECT;
    int fd = open(path.c_str(), flags);
    if (fd < 0) return ErrnoToError(errno);
    uint64_t length = 0;
    int sector = 0;
    // The size and the logical sector size must both be readable, and the sector size must be
    // positive. Otherwise the descriptor is closed, dev is left untouched and the device counts as
    // not ready.
    if (ioctl(fd, BLKGETSIZE64, &length) != 0 || ioctl(fd, BLKSSZGET, &sector) != 0 || sector <= 0) {
        close(fd);
        return ERROR_NOT_READY;
    }
    dev->fd = fd;
    dev->block = true;
    dev->block_length = length;
    dev->block_sector = static_cast<uint32_t>(sector);
    return ERROR_SUCCESS;
}

// Opens a plain Linux file as a Kind::File handle. Access with neither read nor write opens
// read-only, and GENERIC_ALL counts as both.
HANDLE OpenOrdinaryFile(const std::string& path, DWORD access, DWORD disposition) {
    int flags = O_CLOEXEC;
    bool rd = access & (GENERIC_READ | GENERIC_ALL), wr = access & (GENERIC_WRITE | GENERIC_ALL);
    flags |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    // An unknown disposition fails before anything is opened.
    switch (disposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        SetLastError(ErrnoToError(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto* d = new Device;
    d->kind = Kind::File;
    d->fd = fd;
    d->can_read = rd || !wr;
    d->can_write = wr;
    return Register(d);
}

// The disk of a device handle as the model holds it now; false (with the last error) when it is gone.
bool CurrentDisk(const Device& dev, DiskRecord* disk, DiskModel* whole = nullptr) {
    bool found = false;
    if (ReadHost([&](const HostState& s) {
            const DiskRecord* d = s.storage.FindDisk(dev.disk);
            if (d) {
                *disk = *d;
                found = true;
                // The whole model is copied only when asked, for DeviceIoControl, which also looks
                // up volumes.
                if (whole) *whole = s.storage;
            }
        }) != ERROR_SUCCESS) {
        SetLastError(ERROR_NOT_READY);
        return false;
    }
    if (!found) SetLastError(ERROR_DEV_NOT_EXIST);
    return found;
}

}  // namespace

// Gives the drive number or -1. A matching prefix must be followed by one to nine characters, all
// digits, so stoi cannot overflow. Example: "\\.\PhysicalDrive0" gives 0, while
// "\\.\PhysicalDrive" and "\\.\PhysicalDrive1a" give -1.
int ParsePhysicalDriveName(const std::string& name) {
    static const char* const kPrefixes[] = {"\\\\?\\PhysicalDrive", "\\\\.\\PhysicalDrive"};
    for (const char* prefix : kPrefixes) {
        std::string p(prefix);
        if (name.size() <= p.size() || !StartsWithNoCase(name, p)) continue;
        std::string digits = name.substr(p.size());
        if (digits.size() > 9) return -1;
        for (char c : digits)
            if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        return std::stoi(digits);
    }
    return -1;
}

HANDLE CreateFileA(const char* lpFileName, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags, HANDLE) {
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::string name = lpFileName;
    int drive = ParsePhysicalDriveName(name);
    uint32_t pdisk = 0, ppart = 0;
    bool is_partition = ParsePartitionName(name, &pdisk, &ppart);
    char letter = ParseVolumeLetter(name);
    GUID volume_id{};
    bool is_volume_name = ParseVolumeName(name, &volume_id);
    bool device = drive >= 0 || is_partition || letter || is_volume_name || StartsWithNoCase(name, "\\\\.\\") ||
                  StartsWithNoCase(name, "\\\\?\\");
    if (!device) {
        // Ordinary paths check only the plain "CreateFileA" fault, with no disk suffix.
        if (DWORD e = Staged("CreateFileA")) {
            SetLastError(e);
            return INVALID_HANDLE_VALUE;
        }
        // Host paths are mapped into the host directory. An empty mapping means the path has no
        // place there.
        std::string path = IsHostPath(name) ? MapHostPath(name) : name;
        if (path.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // The block-device test comes after mapping, so a mapped host path can also lead to raw
        // access.
        if (!IsBlockDevice(path)) return OpenOrdinaryFile(path, access, disposition);
        // A real block device named by its path: raw access as to a drive.
        if (disposition != OPEN_EXISTING) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        auto dev = std::make_unique<Device>();
        dev->kind = Kind::Block;
        dev->can_read = access & (GENERIC_READ | GENERIC_ALL);
        dev->can_write = access & (GENERIC_WRITE | GENERIC_ALL);
        dev->unbuffered = flags & FILE_FLAG_NO_BUFFERING;
        // Share mode 0 asks for an exclusive open. These handles take no flock lock, so the
        // kernel's O_EXCL is their only sharing check.
        if (DWORD e = OpenBlockDevice(path, share == 0, dev.get())) {
            SetLastError(e);
            return INVALID_HANDLE_VALUE;
        }
        return Register(dev.release());
    }
    if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_ACCESS_DENIED);  // devices are opened, never created
        return INVALID_HANDLE_VALUE;
    }
    std::string dir = HostDir();
    auto dev = std::make_unique<Device>();
    dev->can_read = access & (GENERIC_READ | GENERIC_ALL);
    dev->can_write = access & (GENERIC_WRITE | GENERIC_ALL);
    dev->unbuffered = flags & FILE_FLAG_NO_BUFFERING;
    DWORD error = ERROR_FILE_NOT_FOUND;
    bool found = false;
    // The lookup fills `dev` inside ReadHost. A missing disk, partition or volume leaves `found`
    // false and gives ERROR_FILE_NOT_FOUND; a host that cannot be read gives ERROR_NOT_READY.
    if (ReadHost([&](const HostState& s) {
            const DiskModel& m = s.storage;
            if (drive >= 0) {
                if (!m.FindDisk(static_cast<uint32_t>(drive))) return;
                dev->kind = Kind::Disk;
                dev->disk = static_cast<uint32_t>(drive);
                found = true;
            } else if (is_partition) {
                const DiskRecord* d = m.FindDisk(pdisk);
                if (!d) return;
                for (const auto& p : d->partitions)
                    if (p.number == ppart && ppart != 0) {
                        dev->kind = Kind::Partition;
                        dev->disk = pdisk;
                        dev->partition = ppart;
                        dev->base = p.offset;
                        dev->length = p.size;
                        found = true;
                    }
            } else if (letter || is_volume_name) {
                const VolumeRecord* v = nullptr;
                if (letter) {
                    std::string root = std::string(1, letter) + ":\\";
                    // A letter picks among mounted, visible volumes only. If several list the same
                    // root, the last in the model wins.
                    for (const auto& vol : m.volumes)
                        if (vol.mounted && m.VolumeVisible(vol))
                            for (const auto& p : vol.access_paths)
                                if (EqualNoCase(DriveRoot(p), root)) v = &vol;
                } else {
                    v = m.FindVolume(volume_id);
                    // A GUID name also finds an unmounted volume, as long as it is visible.
                    if (v && !m.VolumeVisible(*v)) v = nullptr;
                }
                // Only the first extent of the first plex places the device. A volume with no
                // extents is treated as not found.
                if (!v || v->plexes.empty() || v->plexes[0].extents.empty()) return;
                const VolumeExtentRecord& e = v->plexes[0].extents[0];
                dev->kind = Kind::Volume;
                dev->volume = v->id;
                dev->disk = e.disk;
                dev->base = e.offset;
                // Example: a simple volume of one 10 GiB extent gets length 10 GiB. A spanned
                // volume gets 0, and transfers on it then run from base to the end of that first
                // disk only.
                dev->length = v->plexes[0].extents.size() == 1 ? e.size : 0;
                if (const DiskRecord* d = m.FindDisk(e.disk))
                    for (const auto& p : d->partitions)
                        if (p.offset == e.offset && !m.IsDynamic(*d)) dev->partition = p.number;
                found = true;
            }
        }) != ERROR_SUCCESS)
        error = ERROR_NOT_READY;
    if (!found) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The disk-specific fault is checked only after the device is found, so a missing device
    // reports not found even with a fault staged.
    if (DWORD e = Staged("CreateFileA", static_cast<int>(dev->disk))) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    // The lock is taken before the image is opened and held for the handle's life, until Release
    // closes it.
    dev->lock_fd = LockDisk(dir, dev->disk, share == 0);
    if (dev->lock_fd == -1) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    // The image path comes from a second ReadHost whose result is not checked. An empty path ends
    // as ERROR_NOT_READY below.
    ReadHost([&](const HostState& s) { path = DiskImagePathIn(dir, s.storage, dev->disk); });
    DWORD rc = ERROR_NOT_READY;
    // A disk of the model may stand for a real block device. Its kernel size and sector size then
    // also bound transfers, as Prepare shows.
    if (IsBlockDevice(path)) {
        rc = OpenBlockDevice(path, share == 0, dev.get());
    } else if (!path.empty()) {
        // Image files open without O_DIRECT, so for them the unbuffered flag adds only the
        // alignment checks.
        dev->fd = open(path.c_str(), (dev->can_write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (dev->fd >= 0) rc = ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        if (dev->lock_fd >= 0) close(dev->lock_fd);
        // A disk whose block device is missing is not ready; one held exclusively elsewhere is shared.
        SetLastError(rc == ERROR_SHARING_VIOLATION ? rc : ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    return Register(dev.release());
}

// Device handles are checked first, under g_mutex, and freed while it is still held, so no Lookup
// can return them afterwards. Any other pointer is offered to CloseTimerHandle before the call
// fails.
BOOL CloseHandle(HANDLE hObject) {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        auto* d = static_cast<Device*>(hObject);
        if (g_devices.erase(d)) {
            --g_open;
            Release(d);
            return TRUE;
        }
    }
    if (CloseTimerHandle(hObject)) return TRUE;
    return Fail(ERROR_INVALID_HANDLE);
}

int OpenDeviceHandles() {
    return g_open.load();
}

// ---------------------------------------------------------------- raw I/O

namespace {

// The unbuffered rules: the position, the length and the buffer's address are multiples of the sector size.
bool Unaligned(const Device& dev, DWORD count, const void* buffer, uint32_t sector) {
    // Example with 512-byte sectors: position 1024 with count 4096 and a buffer address divisible
    // by 512 passes. Position 100 fails, and so does count 700.
    return dev.position % sector != 0 || count % sector != 0 || reinterpret_cast<uintptr_t>(buffer) % sector != 0;
}

// Checks a transfer on a device and gives its byte range on the image (or block device): the offset and
// the bytes that may move (a read stops at the end of the device).
bool Prepare(Device* dev, DWORD count, bool write, const void* buffer, uint64_t* offset, DWORD* moving) {
    // Ordinary files are not bounded here. The read or write loop itself ends at the end of the
    // file.
    if (dev->kind == Kind::File) {
        *offset = static_cast<uint64_t>(dev->position);
        *moving = count;
        return true;
    }
    uint64_t length = 0;
    // Block devices use the kernel figures stored at open. No staged faults or model state apply
    // to them.
    if (dev->kind == Kind::Block) {
        if (dev->unbuffered && Unaligned(*dev, count, buffer, dev->block_sector)) return Fail(ERROR_INVALID_PARAMETER);
        length = dev->block_length;
    } else {
        DiskRecord disk;
        // Model devices re-read the disk on every transfer. A disk removed, taken offline or made
        // read-only after the open affects the very next call.
        if (!CurrentDisk(*dev, &disk)) return false;
        // A sector size of 0 in the record counts as 512. On a real block device the larger of the
        // two sizes sets the alignment.
        uint32_t sector = disk.bytes_per_sector ? disk.bytes_per_sector : 512;
        if (dev->block) sector = std::max(sector, dev->block_sector);
        if (dev->unbuffered && Unaligned(*dev, count, buffer, sector)) return Fail(ERROR_INVALID_PARAMETER);
        // Only status 1 lets a transfer through. The alignment check runs first, so an unaligned
        // unbuffered call fails with ERROR_INVALID_PARAMETER even on a disk that is not ready.
        if (disk.status != 1) return Fail(ERROR_NOT_READY);
        if (write && disk.read_only) return Fail(ERROR_WRITE_PROTECT);
        if (DWORD e = Staged(write ? "WriteFile" : "ReadFile", static_cast<int>(dev->disk))) return Fail(e);
        // Example: a partition's own length bounds it, a whole disk uses the record's size, and a
        // multi-extent volume at base 1 GiB on a 20 GiB disk gets 19 GiB.
        length = dev->length ? dev->length : (dev->kind == Kind::Disk ? disk.size : disk.size - dev->base);
        // A block device smaller than the disk's record ends the disk where the device ends.
        if (dev->block) length = std::min(length, dev->block_length > dev->base ? dev->block_length - dev->base : 0);
    }
    uint64_t pos = static_cast<uint64_t>(dev->position);
    // At or past the end, a read moves 0 bytes and still succeeds, but a write of any bytes fails.
    // Writes are never cut short: with length 4096, position 3584 and count 1024, a read moves 512
    // bytes and a write fails.
    if (pos >= length) {
        if (write && count > 0) return Fail(ERROR_SECTOR_NOT_FOUND);
        *moving = 0;
    } else {
        uint64_t room = length - pos;
        if (write && count > room) return Fail(ERROR_SECTOR_NOT_FOUND);
        *moving = static_cast<DWORD>(std::min<uint64_t>(count, room));
    }
    *offset = dev->base + pos;
    return true;
}

// After a write to the first sector of an MBR disk, the model takes the signature the bytes now hold.
void FollowSignature(const Device& dev, uint64_t offset, DWORD count) {
    // Triggers only for a whole-disk handle on an image file whose write overlaps bytes 440 to
    // 443. A 512-byte write at offset 0 triggers it; a write starting at 444 does not.
    if (dev.kind != Kind::Disk || dev.block || offset > 443 || offset + count <= 440) return;
    std::string dir = HostDir();
    uint32_t signature = 0;
    // The signature is read back from the image, so a write that covers only some of those bytes
    // is seen as the bytes now stand.
    if (!ReadImageSignature(dir, dev.disk, &signature)) return;
    UpdateHost([&](HostState& s) {
        DiskRecord* d = s.storage.FindDisk(dev.disk);
        // Only disks with partition style 1 follow the bytes, and an unchanged signature leaves
        // the state untouched.
        if (!d || d->partition_style != 1 || d->signature == signature) return false;
        d->signature = signature;
        s.storage.NoteChange(13, 10, d->id);
        return true;
    });
}

}  // namespace

BOOL ReadFile(HANDLE hFile, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    // Cleared first, so every failure reports 0 bytes moved.
    if (done) *done = 0;
    Device* dev = Lookup(hFile);
    if (!dev) return Fail(ERROR_INVALID_HANDLE);
    // Only synchronous calls are served; any OVERLAPPED is refused.
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    if (!buffer && count) return Fail(ERROR_INVALID_PARAMETER);
    if (!dev->can_read) return Fail(ERROR_ACCESS_DENIED);
    uint64_t offset = 0;
    DWORD moving = 0;
    if (!Prepare(dev, count, false, buffer, &offset, &moving)) return FALSE;
    DWORD total = 0;
    // pread may return fewer bytes than asked, so the loop continues from where it stopped. EINTR
    // retries the same call.
    while (total < moving) {
        ssize_t n = pread(dev->fd, static_cast<char*>(buffer) + total, moving - total,
                          static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Errors on a real block device map errno. On an image or ordinary file, any read
            // error is ERROR_GEN_FAILURE.
            return Fail(dev->block ? ErrnoToError(errno) : ERROR_GEN_FAILURE);
        }
        if (n == 0) {
            // Past the end of a short image: the disk reads zeros there.
            if (dev->kind == Kind::File) break;
            std::memset(static_cast<char*>(buffer) + total, 0, moving - total);
            total = moving;
            break;
        }
        total += static_cast<DWORD>(n);
    }
    // The position moves by the bytes reported, zero-filled ones included.
    dev->position += total;
    if (done) *done = total;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    if (done) *done = 0;
    Device* dev = Lookup(hFile);
    if (!dev) return Fail(ERROR_INVALID_HANDLE);
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    if (!buffer && count) return Fail(ERROR_INVALID_PARAMETER);
    if (!dev->can_write) return Fail(ERROR_ACCESS_DENIED);
    uint64_t offset = 0;
    DWORD moving = 0;
    // Prepare runs before the stall wait, so the disk checks use the state from when the write was
    // issued, not from when it is released.
    if (!Prepare(dev, count, true, buffer, &offset, &moving)) return FALSE;
    // A stalled disk (wh_write_stall.h) holds the write until the stall is lifted.
    if (dev->kind != Kind::File && dev->kind != Kind::Block) WaitWhileWriteStalled(dev->disk);
    DWORD total = 0;
    while (total < moving) {
        ssize_t n = pwrite(dev->fd, static_cast<const char*>(buffer) + total, moving - total,
                           static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full image file is reported the same way as a write past the end of the disk.
            if (errno == ENOSPC) return Fail(ERROR_SECTOR_NOT_FOUND);
            return Fail(dev->block ? ErrnoToError(errno) : ERROR_GEN_FAILURE);
        }
        total += static_cast<DWORD>(n);
    }
    dev->position += total;
    if (done) *done = total;
    // Runs only after the whole write succeeded, using the offset on the image.
    FollowSignature(*dev, offset, total);
    return TRUE;
}

// The new position is not checked against the end. The next transfer's Prepare deals with a
// position past it.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER distance, LARGE_INTEGER* newPointer, DWORD method) {
    Device* dev = Lookup(hFile);
    if (!dev) return Fail(ERROR_INVALID_HANDLE);
    int64_t base = 0;
    switch (method) {
        case FILE_BEGIN:
            base = 0;
            break;
        case FILE_CURRENT:
            base = dev->position;
            break;
        case FILE_END: {
            if (dev->kind == Kind::File) {
                struct stat st;
                if (fstat(dev->fd, &st) != 0) return Fail(ERROR_GEN_FAILURE);
                base = st.st_size;
            } else if (dev->kind == Kind::Block) {
                base = static_cast<int64_t>(dev->block_length);
            } else {
                DiskRecord disk;
                if (!CurrentDisk(*dev, &disk)) return FALSE;
                // For a model device, FILE_END is the device length, or the disk size minus base
                // when that length is 0. For a whole disk, base is 0, so this is the disk size.
                base = static_cast<int64_t>(dev->length ? dev->length : disk.size - dev->base);
            }
            break;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    int64_t target = base + distance.QuadPart;
    // Example: FILE_CURRENT at 100 with distance -200 gives -100, which fails and leaves the
    // position at 100.
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    // Only model devices check a staged fault, and only once the target is known not to be
    // negative.
    if (dev->kind != Kind::File && dev->kind != Kind::Block) {
        if (DWORD e = Staged("SetFilePointerEx", static_cast<int>(dev->disk))) return Fail(e);
    }
    dev->position = target;
    if (newPointer) newPointer->QuadPart = target;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    Device* dev = Lookup(hFile);
    if (!dev) return Fail(ERROR_INVALID_HANDLE);
    fsync(dev->fd);
    return TRUE;
}

// ---------------------------------------------------------------- device I/O controls

namespace {

// Partition style 1 maps to MBR, 2 to GPT, and any other value to RAW.
DWORD LayoutStyle(const DiskRecord& d) {
    return d.partition_style == 1 ? PARTITION_STYLE_MBR : d.partition_style == 2 ? PARTITION_STYLE_GPT
                                                                                   : PARTITION_STYLE_RAW;
}

// Entries of a RAW disk are written in MBR form. A GPT name copies at most 36 characters, and the
// memset leaves the rest zero.
void FillEntry(const DiskRecord& d, const DiskPartitionRecord& p, PARTITION_INFORMATION_EX* e) {
    std::memset(e, 0, sizeof *e);
    e->PartitionStyle = LayoutStyle(d) == PARTITION_STYLE_GPT ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
    e->StartingOffset.QuadPart = static_cast<int64_t>(p.offset);
    e->PartitionLength.QuadPart = static_cast<int64_t>(p.size);
    e->PartitionNumber = p.number;
    if (e->PartitionStyle == PARTITION_STYLE_GPT) {
        e->Gpt.PartitionType = p.gpt_type;
        e->Gpt.PartitionId = p.gpt_id;
        e->Gpt.Attributes = p.gpt_attributes;
        for (size_t i = 0; i < p.gpt_name.size() && i < 36; ++i) e->Gpt.Name[i] = p.gpt_name[i];
    } else {
        e->Mbr.PartitionType = p.mbr_type;
        e->Mbr.BootIndicator = p.active ? 1 : 0;
        e->Mbr.RecognizedPartition = p.recognized ? 1 : 0;
        e->Mbr.HiddenSectors = p.hidden_sectors;
    }
}

// Sizes of the fixed parts in front of each variable array. They are used both for buffer checks
// and to find where the entries start.
constexpr DWORD kLayoutHeader = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
constexpr DWORD kGeometryExSize = offsetof(DISK_GEOMETRY_EX, Data);
constexpr DWORD kExtentsHeader = offsetof(VOLUME_DISK_EXTENTS, Extents);

BOOL Out(DWORD* returned, DWORD n) {
    if (returned) *returned = n;
    return TRUE;
}

}  // namespace

// Every code works from snapshots taken once per call: the disk record and the whole model, read
// after the kind check and before the staged fault. Codes that change state apply the change to
// the live host state through UpdateHost.
BOOL DeviceIoControl(HANDLE hDevice, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped) {
    if (returned) *returned = 0;
    Device* dev = Lookup(hDevice);
    if (!dev) return Fail(ERROR_INVALID_HANDLE);
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    // Only model devices (disk, partition and volume) take control codes.
    if (dev->kind == Kind::File || dev->kind == Kind::Block || dev->kind == Kind::VolumeFind)
        return Fail(ERROR_INVALID_FUNCTION);
    DiskRecord disk;
    DiskModel model;
    if (!CurrentDisk(*dev, &disk, &model)) return FALSE;
    if (DWORD e = Staged("DeviceIoControl", static_cast<int>(dev->disk))) return Fail(e);
    // Geometry and layout codes need this. Other device types answer only the general queries.
    bool is_disk = disk.device_type == 7;
    switch (code) {
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            if (!out || out_size < sizeof(STORAGE_DEVICE_NUMBER)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            // A volume is answered only when all its extents lie on one disk. The disk number
            // reported comes from the handle's own disk.
            if (dev->kind == Kind::Volume) {
                const VolumeRecord* v = model.FindVolume(dev->volume);
                std::set<uint32_t> disks;
                if (v)
                    for (const auto& p : v->plexes)
                        for (const auto& e : p.extents) disks.insert(e.disk);
                if (disks.size() != 1) return Fail(ERROR_INVALID_FUNCTION);  // a volume over several disks
            }
            auto* n = static_cast<STORAGE_DEVICE_NUMBER*>(out);
            n->DeviceType = disk.device_type;
            n->DeviceNumber = disk.number;
            // A whole disk reports partition 0. A volume on a dynamic disk also reports 0, since
            // its partition field was left at 0 at open.
            n->PartitionNumber = dev->kind == Kind::Disk ? 0 : dev->partition;
            return Out(returned, sizeof(STORAGE_DEVICE_NUMBER));
        }
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            // The 8 bytes checked are the property id and the query type read just below.
            if (!in || in_size < 8) return Fail(ERROR_INVALID_PARAMETER);
            auto* q = static_cast<const STORAGE_PROPERTY_QUERY*>(in);
            if (q->PropertyId != StorageDeviceProperty || q->QueryType != PropertyStandardQuery)
                return Fail(ERROR_NOT_SUPPORTED);
            if (!out || out_size < 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
            // The descriptor and its texts, built whole and then cut to the caller's buffer.
            std::vector<uint8_t> buf(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
            // Appends a NUL-terminated text after the header and returns its offset from the
            // buffer's start, which is the form the descriptor's offset fields take.
            auto text = [&](const std::string& t) {
                DWORD at = static_cast<DWORD>(buf.size());
                buf.insert(buf.end(), t.begin(), t.end());
                buf.push_back(0);
                return at;
            };
            DWORD vendor = text(disk.vendor), product = text(disk.product), revision = text(disk.revision);
            // Offset 0 means the disk has no serial number.
            DWORD serial = disk.has_serial ? text(disk.serial) : 0;
            STORAGE_DEVICE_DESCRIPTOR h;
            std::memset(&h, 0, sizeof h);
            h.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
            h.Size = static_cast<DWORD>(buf.size());
            h.DeviceType = is_disk ? 0 : 5;
            h.RemovableMedia = disk.removable ? 1 : 0;
            h.VendorIdOffset = vendor;
            h.ProductIdOffset = product;
            h.ProductRevisionOffset = revision;
            h.SerialNumberOffset = serial;
            h.BusType = disk.bus_type;
            std::memcpy(buf.data(), &h, sizeof h);
            // The copy is cut to the caller's buffer. A caller with an 8-byte buffer gets only
            // Version and Size, and Size holds the full length needed.
            DWORD n = std::min<DWORD>(out_size, static_cast<DWORD>(buf.size()));
            std::memcpy(out, buf.data(), n);
            return Out(returned, n);
        }
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
            if (!is_disk) return Fail(ERROR_INVALID_FUNCTION);
            DWORD need = code == IOCTL_DISK_GET_DRIVE_GEOMETRY ? sizeof(DISK_GEOMETRY) : kGeometryExSize;
            if (!out || out_size < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
            DISK_GEOMETRY g;
            std::memset(&g, 0, sizeof g);
            g.MediaType = disk.removable ? RemovableMedia : FixedMedia;
            g.TracksPerCylinder = 255;
            g.SectorsPerTrack = 63;
            g.BytesPerSector = disk.bytes_per_sector;
            // Cylinders come from a fixed 255 heads by 63 sectors. Example: a 1 GiB disk with
            // 512-byte sectors gives 1073741824 / (255 × 63 × 512) = 130 cylinders, rounded down.
            g.Cylinders.QuadPart = static_cast<int64_t>(disk.size / (255ull * 63 * disk.bytes_per_sector));
            std::memcpy(out, &g, sizeof g);
            // The EX form repeats the geometry and adds the disk size. Only the part before its
            // Data field is filled and reported.
            if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX)
                static_cast<DISK_GEOMETRY_EX*>(out)->DiskSize.QuadPart = static_cast<int64_t>(disk.size);
            return Out(returned, need);
        }
        case IOCTL_DISK_GET_LENGTH_INFO: {
            if (!out || out_size < sizeof(GET_LENGTH_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            // Partitions report their own length. A volume over several extents reports the 0
            // stored in its handle.
            uint64_t length = dev->kind == Kind::Disk ? disk.size : dev->length;
            static_cast<GET_LENGTH_INFORMATION*>(out)->Length.QuadPart = static_cast<int64_t>(length);
            return Out(returned, sizeof(GET_LENGTH_INFORMATION));
        }
        case IOCTL_DISK_IS_WRITABLE:
            // On success no data is returned. A read-only disk fails with ERROR_WRITE_PROTECT.
            return disk.read_only ? Fail(ERROR_WRITE_PROTECT) : Out(returned, 0);
        case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
            if (!is_disk) return Fail(ERROR_INVALID_FUNCTION);
            DWORD style = LayoutStyle(disk);
            DWORD count = static_cast<DWORD>(disk.partitions.size());
            // MBR layouts report at least four entries, with unused slots padded; RAW reports
            // none. Example: an MBR disk with 2 partitions needs the header plus 4 entries.
            if (style == PARTITION_STYLE_MBR) count = std::max<DWORD>(count, 4);
            if (style == PARTITION_STYLE_RAW) count = 0;
            DWORD need = kLayoutHeader + count * sizeof(PARTITION_INFORMATION_EX);
            if (!out || out_size < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
            std::memset(out, 0, need);
            auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(out);
            layout->PartitionStyle = style;
            layout->PartitionCount = count;
            if (style == PARTITION_STYLE_MBR) {
                layout->Mbr.Signature = disk.signature;
            } else if (style == PARTITION_STYLE_GPT) {
                layout->Gpt.DiskId = disk.gpt_disk_id;
                layout->Gpt.StartingUsableOffset.QuadPart = static_cast<int64_t>(disk.gpt_first_usable);
                layout->Gpt.UsableLength.QuadPart = static_cast<int64_t>(disk.gpt_usable_length);
                layout->Gpt.MaxPartitionCount = disk.gpt_max_partitions;
            }
            auto* entries = reinterpret_cast<PARTITION_INFORMATION_EX*>(static_cast<uint8_t*>(out) + kLayoutHeader);
            for (DWORD i = 0; i < count; ++i) {
                if (i < disk.partitions.size()) {
                    FillEntry(disk, disk.partitions[i], &entries[i]);
                } else {
                    entries[i].PartitionStyle = PARTITION_STYLE_MBR;  // an unused MBR slot
                }
            }
            return Out(returned, need);
        }
        case IOCTL_DISK_SET_DRIVE_LAYOUT_EX: {
            // Works only on a whole-disk handle opened for writing. The style must match the
            // current one, so this never converts between MBR and GPT.
            if (!is_disk || dev->kind != Kind::Disk) return Fail(ERROR_INVALID_FUNCTION);
            if (!in || in_size < kLayoutHeader) return Fail(ERROR_INVALID_PARAMETER);
            if (!dev->can_write) return Fail(ERROR_ACCESS_DENIED);
            if (disk.read_only) return Fail(ERROR_WRITE_PROTECT);
            const auto* layout = static_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(in);
            if (layout->PartitionStyle != LayoutStyle(disk)) return Fail(ERROR_NOT_SUPPORTED);
            // The buffer must hold every entry the header announces.
            if (in_size < kLayoutHeader + layout->PartitionCount * sizeof(PARTITION_INFORMATION_EX))
                return Fail(ERROR_INVALID_PARAMETER);
            // The disk's identity (MBR signature or GPT disk id) and the MBR boot flags take the new layout;
            // partitions are created and deleted through the disk service.
            std::string dir = HostDir();
            DWORD rc = ERROR_SUCCESS;
            if (UpdateHost([&](HostState& s) {
                    DiskRecord* d = s.storage.FindDisk(dev->disk);
                    if (!d) {
                        rc = ERROR_DEV_NOT_EXIST;
                        return false;
                    }
                    if (layout->PartitionStyle == PARTITION_STYLE_MBR) {
                        // From an MBR layout only the signature and the boot flags are taken, and
                        // a flag only for a partition matched by both number and starting offset.
                        // Sizes, types and added or missing entries are ignored.
                        d->signature = layout->Mbr.Signature;
                        const auto* entries = reinterpret_cast<const PARTITION_INFORMATION_EX*>(
                            static_cast<const uint8_t*>(in) + kLayoutHeader);
                        for (DWORD i = 0; i < layout->PartitionCount; ++i)
                            for (auto& p : d->partitions)
                                if (entries[i].PartitionNumber == p.number &&
                                    static_cast<uint64_t>(entries[i].StartingOffset.QuadPart) == p.offset)
                                    p.active = entries[i].Mbr.BootIndicator != 0;
                    } else {
                        d->gpt_disk_id = layout->Gpt.DiskId;
                    }
                    s.storage.NoteChange(13, 10, d->id);
                    // The new MBR signature is also written into the image, so the bytes and the
                    // model agree. FollowSignature handles the opposite direction for raw writes.
                    if (d->partition_style == 1) WriteImageSignature(dir, d->number, d->signature);
                    return true;
                }) != ERROR_SUCCESS)
                rc = ERROR_NOT_READY;
            if (rc != ERROR_SUCCESS) return Fail(rc);
            return Out(returned, 0);
        }
        case IOCTL_DISK_GET_PARTITION_INFO_EX: {
            if (!out || out_size < sizeof(PARTITION_INFORMATION_EX)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            auto* e = static_cast<PARTITION_INFORMATION_EX*>(out);
            // A whole disk answers as one partition spanning it from offset 0.
            if (dev->kind == Kind::Disk) {
                std::memset(e, 0, sizeof *e);
                e->PartitionStyle = LayoutStyle(disk) == PARTITION_STYLE_GPT ? PARTITION_STYLE_GPT
                                                                              : PARTITION_STYLE_MBR;
                e->PartitionLength.QuadPart = static_cast<int64_t>(disk.size);
                return Out(returned, sizeof(PARTITION_INFORMATION_EX));
            }
            // The handle's partition is found by matching its base against partition starting
            // offsets.
            for (const auto& p : disk.partitions)
                if (p.offset == dev->base) {
                    FillEntry(disk, p, e);
                    return Out(returned, sizeof(PARTITION_INFORMATION_EX));
                }
            return Fail(ERROR_INVALID_FUNCTION);  // a dynamic volume has no partition of its own
        }
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
            if (dev->kind != Kind::Volume) return Fail(ERROR_INVALID_FUNCTION);
            const VolumeRecord* v = model.FindVolume(dev->volume);
            if (!v) return Fail(ERROR_DEV_NOT_EXIST);
            std::vector<DISK_EXTENT> extents;
            for (const auto& p : v->plexes)
                for (const auto& e : p.extents) {
                    DISK_EXTENT x;
                    std::memset(&x, 0, sizeof x);
                    x.DiskNumber = e.disk;
                    x.StartingOffset.QuadPart = static_cast<int64_t>(e.offset);
                    x.ExtentLength.QuadPart = static_cast<int64_t>(e.size);
                    extents.push_back(x);
                }
            // Extents from every plex are gathered before the size check. A buffer that fits only
            // the fixed structure gets the extent count with ERROR_MORE_DATA, which tells the
            // caller how many entries to make room for.
            if (!out || out_size < sizeof(VOLUME_DISK_EXTENTS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            auto* r = static_cast<VOLUME_DISK_EXTENTS*>(out);
            r->NumberOfDiskExtents = static_cast<DWORD>(extents.size());
            DWORD need = kExtentsHeader + static_cast<DWORD>(extents.size() * sizeof(DISK_EXTENT));
            if (out_size < need) {
                if (returned) *returned = sizeof(VOLUME_DISK_EXTENTS);
                return Fail(ERROR_MORE_DATA);
            }
            if (!extents.empty())
                std::memcpy(r->Extents, extents.data(), extents.size() * sizeof(DISK_EXTENT));
            return Out(returned, need);
        }
        case IOCTL_DISK_GET_DISK_ATTRIBUTES: {
            if (!out || out_size < sizeof(GET_DISK_ATTRIBUTES)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            auto* a = static_cast<GET_DISK_ATTRIBUTES*>(out);
            std::memset(a, 0, sizeof *a);
            a->Version = sizeof(GET_DISK_ATTRIBUTES);
            // Status 4 reads as offline, and read_only sets the read-only bit.
            a->Attributes = (disk.status == 4 ? DISK_ATTRIBUTE_OFFLINE : 0) |
                            (disk.read_only ? DISK_ATTRIBUTE_READ_ONLY : 0);
            return Out(returned, sizeof(GET_DISK_ATTRIBUTES));
        }
        case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
            if (dev->kind != Kind::Disk) return Fail(ERROR_INVALID_FUNCTION);
            if (!in || in_size < sizeof(SET_DISK_ATTRIBUTES)) return Fail(ERROR_INVALID_PARAMETER);
            const auto* a = static_cast<const SET_DISK_ATTRIBUTES*>(in);
            DWORD rc = ERROR_SUCCESS;
            // The system-disk rule reads the status from the snapshot taken at the start of the
            // call, while the changes go to the live model.
            if (UpdateHost([&](HostState& s) {
                    // As on Windows, the disk that holds the system or the boot volume stays online.
                    if ((a->AttributesMask & DISK_ATTRIBUTE_OFFLINE) && (a->Attributes & DISK_ATTRIBUTE_OFFLINE) &&
                        disk.status != 4 && s.storage.HoldsSystemOrBootVolume(dev->disk)) {
                        rc = ERROR_ACCESS_DENIED;
                        return false;
                    }
                    bool ok = true;
                    // Offline is applied before read-only. If a step fails, the later one is
                    // skipped and the call fails with ERROR_INVALID_FUNCTION.
                    if (a->AttributesMask & DISK_ATTRIBUTE_OFFLINE)
                        ok = SetDiskOnline(s.storage, dev->disk, !(a->Attributes & DISK_ATTRIBUTE_OFFLINE));
                    if (ok && (a->AttributesMask & DISK_ATTRIBUTE_READ_ONLY))
                        ok = SetDiskReadOnly(s.storage, dev->disk, a->Attributes & DISK_ATTRIBUTE_READ_ONLY);
                    if (!ok) rc = ERROR_INVALID_FUNCTION;
                    return ok;
                }) != ERROR_SUCCESS)
                rc = ERROR_NOT_READY;
            if (rc != ERROR_SUCCESS) return Fail(rc);
            return Out(returned, 0);
        }
        // Accepted for any model device and succeed without changing anything.
        case IOCTL_DISK_UPDATE_PROPERTIES:
        case FSCTL_LOCK_VOLUME:
        case FSCTL_UNLOCK_VOLUME:
            return Out(returned, 0);
        case FSCTL_DISMOUNT_VOLUME: {
            if (dev->kind != Kind::Volume) return Fail(ERROR_INVALID_FUNCTION);
            // The UpdateHost result is not checked, so dismounting a volume that is already
            // unmounted or gone still succeeds.
            UpdateHost([&](HostState& s) {
                VolumeRecord* v = s.storage.FindVolume(dev->volume);
                if (!v || !v->mounted) return false;
                v->mounted = false;
                s.storage.NoteChange(11, 6, v->id);
                return true;
            });
            return Out(returned, 0);
        }
        default:
            return Fail(ERROR_INVALID_FUNCTION);
    }
}

// ---------------------------------------------------------------- drives and mount points

namespace {

// The mounted, visible volume holding the drive root of the text ("X", "X:", "X:\..."), or false.
bool VolumeOfRoot(const char* text, VolumeRecord* out) {
    // Example: "c", "C:" and "c:\data" all resolve to the root C:\, while "cd" is refused. A host
    // that cannot be read also gives false.
    if (!text || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    if (text[1] != 0 && text[1] != ':') return false;
    std::string root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])))) + ":\\";
    bool found = false;
    ReadHost([&](const HostState& s) {
        for (const auto& v : s.storage.volumes) {
            if (!v.mounted || !s.storage.VolumeVisible(v)) continue;
            for (const auto& p : v.access_paths)
                if (EqualNoCase(DriveRoot(p), root)) {
                    *out = v;
                    // If several volumes hold the same root, the last one in the model wins.
                    found = true;
                }
        }
    });
    return found;
}

// Any fs_type not listed reads as "RAW".
const char* FileSystemName(int32_t type) {
    switch (type) {
        case 2:
            return "FAT";
        case 3:
            return "FAT32";
        case 4:
            return "NTFS";
        case 7:
            return "exFAT";
        case 9:
            return "ReFS";
        default:
            return "RAW";
    }
}

// Needs room for the text and its NUL, so a 3-character label needs a size of at least 4.
// Otherwise ERROR_MORE_DATA is set and nothing is written.
bool CopyOut(const std::string& text, char* buffer, DWORD size) {
    if (!buffer || size <= text.size()) return Fail(ERROR_MORE_DATA);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

DWORD GetLogicalDrives() {
    if (DWORD e = Staged("GetLogicalDrives")) {
        SetLastError(e);
        return 0;
    }
    DWORD mask = 0;
    if (ReadHost([&](const HostState& s) {
            for (const auto& v : s.storage.volumes) {
                if (!v.mounted || !s.storage.VolumeVisible(v)) continue;
                for (const auto& p : v.access_paths) {
                    std::string root = DriveRoot(p);
                    if (!root.empty()) mask |= 1u << (root[0] - 'A');
                }
            }
            // The system drive is always there.
            const std::string& sys = s.system.system_directory;
            if (!sys.empty() && std::isalpha(static_cast<unsigned char>(sys[0])))
                mask |= 1u << (std::toupper(static_cast<unsigned char>(sys[0])) - 'A');
        }) != ERROR_SUCCESS) {
        SetLastError(ERROR_NOT_READY);
        return 0;
    }
    return mask;
}

// A null root gives DRIVE_UNKNOWN. Any other root is either DRIVE_FIXED, via a mounted volume or
// the logical-drive mask, or DRIVE_NO_ROOT_DIR, which also covers a failed GetLogicalDrives.
UINT GetDriveTypeA(const char* root) {
    if (!root) return DRIVE_UNKNOWN;
    VolumeRecord v;
    if (VolumeOfRoot(root, &v)) return DRIVE_FIXED;
    std::string r(1, root[0]);
    // The mask also catches the system drive, which it includes even with no volume at that root.
    DWORD mask = GetLogicalDrives();
    if (std::isalpha(static_cast<unsigned char>(root[0])) &&
        (mask & (1u << (std::toupper(static_cast<unsigned char>(root[0])) - 'A'))))
        return DRIVE_FIXED;
    return DRIVE_NO_ROOT_DIR;
}

BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector, DWORD* free_clusters,
                       DWORD* total_clusters) {
    if (DWORD e = Staged("GetDiskFreeSpaceA")) return Fail(e);
    VolumeRecord v;
    if (!VolumeOfRoot(root, &v)) return Fail(ERROR_PATH_NOT_FOUND);
    uint32_t unit = v.allocation_unit ? v.allocation_unit : 4096;
    // Example: an allocation unit of 4096 gives 8 sectors of 512 bytes per cluster, and a unit of
    // 0 counts as 4096. Cluster counts are capped at 0xFFFFFFFF.
    if (sectors_per_cluster) *sectors_per_cluster = std::max<uint32_t>(1, unit / 512);
    if (bytes_per_sector) *bytes_per_sector = std::min<uint32_t>(512, unit);
    if (free_clusters) *free_clusters = static_cast<DWORD>(std::min<uint64_t>(v.free_bytes / unit, 0xFFFFFFFFull));
    if (total_clusters) *total_clusters = static_cast<DWORD>(std::min<uint64_t>(v.size / unit, 0xFFFFFFFFull));
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(const char* directory, uint64_t* available, uint64_t* total, uint64_t* total_free) {
    if (DWORD e = Staged("GetDiskFreeSpaceExA")) return Fail(e);
    VolumeRecord v;
    if (!VolumeOfRoot(directory, &v)) return Fail(ERROR_PATH_NOT_FOUND);
    // Available and total free are the same figure, since there are no per-user quotas.
    if (available) *available = v.free_bytes;
    if (total) *total = v.size;
    if (total_free) *total_free = v.free_bytes;
    return TRUE;
}

BOOL GetVolumeInformationA(const char* root, char* label, DWORD label_size, DWORD* serial, DWORD* max_component,
                           DWORD* fs_flags, char* fs_name, DWORD fs_name_size) {
    VolumeRecord v;
    if (!VolumeOfRoot(root, &v)) return Fail(ERROR_PATH_NOT_FOUND);
    if (label && !CopyOut(v.label, label, label_size)) return FALSE;
    if (fs_name && !CopyOut(FileSystemName(v.fs_type), fs_name, fs_name_size)) return FALSE;
    // The serial number is the first 32 bits of the volume's GUID.
    if (serial) *serial = v.id.Data1;
    if (max_component) *max_component = 255;
    if (fs_flags) *fs_flags = 0x3;  // case-sensitive search, case-preserved names
    return TRUE;
}

BOOL GetVolumeNameForVolumeMountPointA(const char* mount_point, char* name, DWORD size) {
    if (!mount_point) return Fail(ERROR_INVALID_PARAMETER);
    std::string path = mount_point;
    // The mount point must end in a separator, as on the platform.
    if (path.empty() || path.back() != '\\') return Fail(ERROR_INVALID_NAME);
    std::string root = DriveRoot(path);
    GUID id{};
    bool found = false;
    ReadHost([&](const HostState& s) {
        for (const auto& v : s.storage.volumes) {
            if (!v.mounted || !s.storage.VolumeVisible(v)) continue;
            for (const auto& p : v.access_paths) {
                // When DriveRoot finds a drive root in the path, volumes match by root. Otherwise
                // the path is compared with each access path, with or without that path's trailing
                // separator.
                bool same = !root.empty() ? EqualNoCase(DriveRoot(p), root)
                                          : EqualNoCase(p, path) || EqualNoCase(p + "\\", path);
                if (same) {
                    id = v.id;
                    found = true;
                }
            }
        }
    });
    if (!found) return Fail(ERROR_FILE_NOT_FOUND);
    return CopyOut(VolumeName(id), name, size) ? TRUE : FALSE;
}

// A visible but unmounted volume still succeeds, with a list holding only the final NUL.
BOOL GetVolumePathNamesForVolumeNameA(const char* volume_name, char* names, DWORD size, DWORD* needed) {
    GUID id{};
    if (!volume_name || !ParseVolumeName(volume_name, &id)) return Fail(ERROR_INVALID_NAME);
    std::vector<std::string> paths;
    bool found = false;
    ReadHost([&](const HostState& s) {
        const VolumeRecord* v = s.storage.FindVolume(id);
        if (!v || !s.storage.VolumeVisible(*v)) return;
        found = true;
        if (v->mounted) paths = v->access_paths;
    });
    if (!found) return Fail(ERROR_FILE_NOT_FOUND);
    std::string list;
    for (const auto& p : paths) {
        list += p;
        if (p.back() != '\\') list += '\\';
        list += '\0';
    }
    list += '\0';
    if (needed) *needed = static_cast<DWORD>(list.size());
    // `needed` is set before the size check, so a caller with a short buffer learns the size to
    // pass.
    if (!names || size < list.size()) return Fail(ERROR_MORE_DATA);
    std::memcpy(names, list.data(), list.size());
    return TRUE;
}

BOOL SetVolumeMountPointA(const char* mount_point, const char* volume_name) {
    GUID id{};
    if (!mount_point || !volume_name || !ParseVolumeName(volume_name, &id)) return Fail(ERROR_INVALID_NAME);
    std::string path = mount_point;
    if (path.empty() || path.back() != '\\') return Fail(ERROR_INVALID_NAME);
    if (DWORD e = Staged("SetVolumeMountPointA")) return Fail(e);
    std::string root = DriveRoot(path);
    // A drive letter is stored as its bare root, and any other mount point as given, trailing
    // separator included.
    std::string stored = root.empty() ? path : root;
    DWORD rc = ERROR_SUCCESS;
    if (UpdateHost([&](HostState& s) {
            DiskModel& m = s.storage;
            VolumeRecord* v = m.FindVolume(id);
            if (!v || !m.VolumeVisible(*v)) {
                rc = ERROR_FILE_NOT_FOUND;
                return false;
            }
            // Every visible volume is checked, the target included, so mounting a volume twice at
            // one point also fails.
            for (const auto& other : m.volumes) {
                if (!m.VolumeVisible(other)) continue;
                for (const auto& p : other.access_paths)
                    if (root.empty() ? EqualNoCase(p, stored) : EqualNoCase(DriveRoot(p), root)) {
                        rc = ERROR_DIR_NOT_EMPTY;  // the mount point is in use
                        return false;
                    }
            }
            v->access_paths.push_back(stored);
            // Drive letters and folder mount points are noted as different changes, and a letter
            // change carries the letter.
            if (!root.empty())
                m.NoteChange(61, 202, v->id, 0, static_cast<char16_t>(root[0]));
            else
                m.NoteChange(63, 205, v->id);
            return true;
        }) != ERROR_SUCCESS)
        rc = ERROR_NOT_READY;
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL DeleteVolumeMountPointA(const char* mount_point) {
    if (!mount_point) return Fail(ERROR_INVALID_PARAMETER);
    std::string path = mount_point;
    if (path.empty() || path.back() != '\\') return Fail(ERROR_INVALID_NAME);
    if (DWORD e = Staged("DeleteVolumeMountPointA")) return Fail(e);
    std::string root = DriveRoot(path);
    // Starts as not found, so a path held by no visible volume fails with ERROR_FILE_NOT_FOUND.
    DWORD rc = ERROR_FILE_NOT_FOUND;
    if (UpdateHost([&](HostState& s) {
            DiskModel& m = s.storage;
            for (auto& v : m.volumes) {
                if (!m.VolumeVisible(v)) continue;
                auto it = std::find_if(v.access_paths.begin(), v.access_paths.end(), [&](const std::string& p) {
                    return root.empty() ? (EqualNoCase(p, path) || EqualNoCase(p + "\\", path))
                                        : EqualNoCase(DriveRoot(p), root);
                });
                if (it == v.access_paths.end()) continue;
                v.access_paths.erase(it);
                if (!root.empty())
                    m.NoteChange(61, 201, v.id, 0, static_cast<char16_t>(root[0]));
                else
                    m.NoteChange(63, 205, v.id);
                rc = ERROR_SUCCESS;
                // Only the first matching path on the first matching volume is removed.
                return true;
            }
            return false;
        }) != ERROR_SUCCESS)
        rc = ERROR_NOT_READY;
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

// Names are collected once, so later model changes are not seen by this search. Volumes need only
// be visible, not mounted.
HANDLE FindFirstVolumeA(char* name, DWORD size) {
    auto dev = std::make_unique<Device>();
    dev->kind = Kind::VolumeFind;
    if (ReadHost([&](const HostState& s) {
            for (const auto& v : s.storage.volumes)
                if (s.storage.VolumeVisible(v)) dev->volume_names.push_back(VolumeName(v.id));
        }) != ERROR_SUCCESS) {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    if (dev->volume_names.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    // A short buffer fails before registration, so no search handle is left open.
    if (!CopyOut(dev->volume_names[0], name, size)) return INVALID_HANDLE_VALUE;
    dev->next = 1;
    return Register(dev.release());
}

BOOL FindNextVolumeA(HANDLE handle, char* name, DWORD size) {
    Device* dev = Lookup(handle);
    if (!dev || dev->kind != Kind::VolumeFind) return Fail(ERROR_INVALID_HANDLE);
    if (dev->next >= dev->volume_names.size()) return Fail(ERROR_NO_MORE_FILES);
    // On a short buffer the position stays put, so a retry with a larger buffer gets the same
    // name.
    if (!CopyOut(dev->volume_names[dev->next], name, size)) return FALSE;
    ++dev->next;
    return TRUE;
}

BOOL FindVolumeClose(HANDLE handle) {
    Device* dev = Lookup(handle);
    if (!dev || dev->kind != Kind::VolumeFind) return Fail(ERROR_INVALID_HANDLE);
    // Goes through CloseHandle, which frees the search like any other device handle.
    return CloseHandle(handle);
}

}  // namespace winhost
