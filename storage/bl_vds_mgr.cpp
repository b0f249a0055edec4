/*
 * Turns the Windows Virtual Disk Service, reached through the IVdsService that BlVdsMgr holds,
 * into disk, volume and partition records, and into operations on disks named by number, LUN id,
 * device name or drive letter. A scan lists every disk through disk_mgr and asks vol_mgr for the
 * volumes of each online disk. It converts those volumes and their extents, naming each extent's
 * disk through a per-thread GUID index of the scanned list. It then adds special partitions as
 * volumes, sorts by offset, appends partition records, and finally adds the unallocated disks.
 * Most operations resolve a disk number to its GUID from a freshly fetched disk list, then make
 * one disk_mgr or vol_mgr call. Nearly every method first checks that the constructor obtained the
 * service.
 */
#include "storage/bl_vds_mgr.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "basic/bl_clock.h"
#include "basic/bl_code_page.h"
#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "storage/bl_com_owner.h"
#include "storage/bl_storage_monitor.h"
#include "winhost/wh_host.h"
#include "winhost/wh_wait_clock.h"

using namespace winhost;

namespace bl {

namespace {

// The device-name prefix of a physical disk; DiskNumberFromName reads the digits that follow it.
constexpr const char* kDiskPrefix = "\\\\?\\PhysicalDrive";
// The character count of kDiskPrefix: four for the leading escape-free "\\?\" form plus thirteen
// for the word after it; the two constants must change together.
constexpr size_t kDiskPrefixLength = 17;
// A result of creating a dynamic volume that createDynamicVolume does not treat as a failure.
constexpr HRESULT kNoDisksFound = static_cast<HRESULT>(0x8004255Cu);

// Byte-wise equality of the two GUIDs.
bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The extent of the volume on the disk, or null.
const BlVdsVolumePlexInfo* ExtentOnDisk(const BlVdsVolumeInfo& volume, const GUID& disk_id) {
    for (const BlVdsVolumePlexInfo& plex : volume.plexes) {
        if (SameGuid(plex.diskId, disk_id)) return &plex;
    }
    return nullptr;
}

// A total order on the raw bytes of GUIDs, consistent with SameGuid; it serves only sorting and
// binary search, so it need not match any textual GUID order.
bool GuidBefore(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) < 0;
}

// The disks of the list a scan is making records from, by GUID (the first disk of each), while that scan
// runs on this thread: the scan names the disk of every extent of every volume, and a walk of every disk for
// each extent made a scan grow with the square of the number of disks. Another list is walked as before.
class ScanDiskIndex {
  public:
    // Pairs each GUID with its position and sorts by GUID, then by position, so among disks
    // sharing a GUID the lowest position comes first and Find returns the same disk a
    // front-to-back walk would. Saving the previous t_current before registering itself lets
    // indexes nest on one thread.
    explicit ScanDiskIndex(const std::vector<BlVdsDiskInfo>& disks) : disks_(disks), outer_(t_current) {
        by_id_.reserve(disks.size());
        for (size_t k = 0; k < disks.size(); ++k) by_id_.emplace_back(disks[k].diskId, k);
        std::sort(by_id_.begin(), by_id_.end(), [](const auto& a, const auto& b) {
            return GuidBefore(a.first, b.first) || (!GuidBefore(b.first, a.first) && a.second < b.second);
        });
        t_current = this;
    }
    // Restores the index that was current before this one, so indexes must end in reverse order of
    // creation, which automatic objects give.
    ~ScanDiskIndex() { t_current = outer_; }
    // Copying is refused because the registration in t_current is tied to this object's address.
    ScanDiskIndex(const ScanDiskIndex&) = delete;
    ScanDiskIndex& operator=(const ScanDiskIndex&) = delete;

    // The index of `disks` when a scan on this thread holds one, else null.
    static const ScanDiskIndex* Of(const std::vector<BlVdsDiskInfo>& disks) {
        // Matches by the vector's address, not its contents: a copy of the scanned list, or any
        // other list, gets null and falls back to the linear walk.
        return t_current && &t_current->disks_ == &disks ? t_current : nullptr;
    }
    // The first disk with the GUID, or null.
    const BlVdsDiskInfo* Find(const GUID& id) const {
        // lower_bound stops at the first entry whose GUID is not before id; with ties ordered by
        // position, that is the list's first disk with this GUID. For example, with entries (A,0),
        // (B,1), (B,3), Find(B) stops at (B,1) and returns disks_[1].
        auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id, [](const auto& entry, const GUID& g) {
            return GuidBefore(entry.first, g);
        });
        return it != by_id_.end() && SameGuid(it->first, id) ? &disks_[it->second] : nullptr;
    }

  private:
    // The innermost index alive on this thread, or null; each thread has its own, so a scan on
    // another thread neither sees nor disturbs it.
    static thread_local const ScanDiskIndex* t_current;
    // A reference: the list must outlive the index and must not be resized while it lives, since
    // Find returns pointers into it.
    const std::vector<BlVdsDiskInfo>& disks_;
    // The index that was current when this one was made, put back by the destructor.
    const ScanDiskIndex* outer_;
    // Pairs of a GUID and its position in disks_, sorted as the constructor sets out.
    std::vector<std::pair<GUID, size_t>> by_id_;
};

thread_local const ScanDiskIndex* ScanDiskIndex::t_current = nullptr;

}  // namespace

// Records the constructing thread so the destructor can tell whether it runs where COM was set up.
// On failure service_ is left null, and every method that checks it then returns -1.
BlVdsMgr::BlVdsMgr() : com_thread_(std::this_thread::get_id()) {
    int hr = getIVdsService(&service_, &com_initialised_);
    if (hr != 0) {
        BL_SYS_LOG("failed to load service,hr = %X\n", static_cast<unsigned>(hr));
        service_ = nullptr;
    }
}

BlVdsMgr::~BlVdsMgr() {
    // The second argument is true only when the constructor initialised COM and the destructor
    // runs on that same thread.
    releaseIVdsService(service_, com_initialised_ && std::this_thread::get_id() == com_thread_);
    service_ = nullptr;
}

// The gate at the top of nearly every operation: with no service, they log and return -1 instead
// of calling through a null pointer.
bool BlVdsMgr::checkService() {
    if (service_ != nullptr) return true;
    BL_SYS_LOG("the service is not init\n");
    return false;
}

// A strict ordering by disk offset for stable_sort; volumes at equal offsets keep their existing
// order.
bool BlVdsMgr::compareVolumeOffset(const BlSanVolumeInfo& a, const BlSanVolumeInfo& b) {
    return a.diskOffset < b.diskOffset;
}

// Parses the trailing disk number; for example, the prefix followed by "12" gives 12. Any other
// prefix, no digits, a non-digit or more than nine digits gives -1; the nine-digit cap keeps
// std::stoi within int range, since the largest accepted value is 999999999.
int BlVdsMgr::DiskNumberFromName(const std::string& name) {
    if (name.size() <= kDiskPrefixLength || name.compare(0, kDiskPrefixLength, kDiskPrefix) != 0) return -1;
    std::string digits = name.substr(kDiskPrefixLength);
    if (digits.size() > 9) return -1;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
    }
    return std::stoi(digits);
}

// ---------------------------------------------------------------- scan

int BlVdsMgr::ScanAllStroage(std::vector<BlSanDiskInfo>& disks) {
    // Records are appended to `disks`, which is not cleared. A failure part-way returns the
    // service's result and leaves the records made so far in place.
    if (!checkService()) return -1;
    // The scan reads the disk service as one view of the host: its many calls (several per disk and
    // volume) then neither look for a newer host state nor find one half-way through a change.
    HostTransaction view;
    std::vector<BlVdsDiskInfo> vds_disks;
    int hr = disk_mgr.getAllDisk(service_, vds_disks);
    if (hr != 0) {
        BL_SYS_LOG("failed to getAllDisk,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    disks.reserve(disks.size() + vds_disks.size());
    // Must be declared after vds_disks is filled and before the loop: getDiskNameByGuid finds this
    // index only while it lives and only for this very vector.
    const ScanDiskIndex by_id(vds_disks);  // the disk names stay in vds_disks throughout the loop
    for (BlVdsDiskInfo& vds_disk : vds_disks) {
        BlSanDiskInfo disk;
        // Only online disks have their volumes read; an offline disk still gets partition records
        // and special-partition volumes, but no service volumes.
        if (vds_disk.status == BlSanDiskOnline) {
            std::vector<BlVdsVolumeInfo> vds_volumes;
            hr = vol_mgr.getVolumeByDisk(service_, vds_disk.diskId, vds_volumes);
            if (hr != 0) {
                BL_SYS_LOG("failed to getVolumeByDisk,hr = %X\n", static_cast<unsigned>(hr));
                return hr;
            }
            // The disk's own GUID is passed so each volume's offset is taken from its extent on
            // this disk.
            getVolumeInfoByDisk(disk.volumes, vds_volumes, vds_disks, &vds_disk.diskId);
            for (const BlVdsVolumeInfo& volume : vds_volumes) {
                // A disk is marked boot when any of its volumes reports isBoot.
                if (volume.isBoot) disk.isBoot = true;
            }
        }
        // Called after the volumes are in place, because it adds special-partition volumes only at
        // offsets not already taken and then sorts them all.
        getSanDiskInfo(disk, vds_disk);
        disks.push_back(std::move(disk));
    }
    std::vector<BlVdsDiskInfo> unallocated;
    // Unallocated disks come from a separate listing, and no volume lookup is made for them.
    hr = disk_mgr.getUnallocatedDisks(service_, unallocated);
    if (hr != 0) {
        BL_SYS_LOG("failed to getUnallocatedDisks,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    disks.reserve(disks.size() + unallocated.size());
    for (BlVdsDiskInfo& vds_disk : unallocated) {
        BlSanDiskInfo disk;
        getSanDiskInfo(disk, vds_disk);
        // Overrides the true that getSanDiskInfo sets, marking this disk as outside any pack.
        disk.inPack = false;
        disks.push_back(std::move(disk));
    }
    return 0;
}

// The disk's texts other than its name move into the record: the scan looks at no other text of a disk once
// its record is made (the names stay, for the extents of later disks' volumes).
void BlVdsMgr::getSanDiskInfo(BlSanDiskInfo& disk, BlVdsDiskInfo& vds_disk) {
    disk.name = vds_disk.name;
    disk.driveType = vds_disk.driveType;
    disk.busType = vds_disk.busType;
    disk.partitionStyle = vds_disk.partitionStyle;
    disk.serialId = std::move(vds_disk.serialId);
    disk.status = vds_disk.status;
    disk.totalSize = vds_disk.totalSize;
    disk.isDynamic = vds_disk.isDynamic;
    disk.sectorSize = vds_disk.sectorSize;
    // The record's diskId is the service's signature, moved out, not the disk GUID used for
    // look-ups.
    disk.diskId = std::move(vds_disk.signature);
    // True for every disk at this point; ScanAllStroage resets it for unallocated disks.
    disk.inPack = true;
    fillSpecialPartitionVolume(disk, vds_disk);
    // The sort must follow fillSpecialPartitionVolume so the added volumes fall into offset order
    // with the rest.
    std::stable_sort(disk.volumes.begin(), disk.volumes.end(), compareVolumeOffset);
    getPartitionInfo(disk, vds_disk);
}

void BlVdsMgr::fillSpecialPartitionVolume(BlSanDiskInfo& disk, BlVdsDiskInfo& vds_disk) {
    // Counts the partitions with a typeMark, so room is reserved once.
    size_t special = 0;
    for (const BlVdsPartitionInfo& part : vds_disk.partitions) special += part.typeMark != 0 ? 1 : 0;
    disk.volumes.reserve(disk.volumes.size() + special);
    for (const BlVdsPartitionInfo& part : vds_disk.partitions) {
        if (part.typeMark == 0) continue;
        // A partition whose offset already belongs to a volume is skipped. This covers both
        // service volumes and volumes added earlier in this loop, so no offset gets two records
        // here.
        bool taken = false;
        for (const BlSanVolumeInfo& volume : disk.volumes) {
            if (volume.diskOffset == part.offset) {
                taken = true;
                break;
            }
        }
        if (taken) continue;
        BlSanVolumeInfo volume;
        // On an MBR disk, every marked partition becomes an EFI-system volume named "4", whatever
        // its mark.
        if (vds_disk.partitionStyle == BlSanPartitionMbr) {
            volume.name = "4";
            volume.volumeType = BlSanVolumeEfiSystem;
        } else {
            // On other styles the mark itself is the name: '1' gives EFI system, '2' gives
            // Microsoft reserved, and any other mark gives recovery; for example, mark '3' gives a
            // recovery volume named "3".
            volume.name = std::string(1, part.typeMark);
            volume.volumeType = part.typeMark == '1'   ? BlSanVolumeEfiSystem
                                : part.typeMark == '2' ? BlSanVolumeMsReserved
                                                       : BlSanVolumeRecovery;
        }
        volume.diskOffset = part.offset;
        volume.isBoot = part.isBoot ? 1 : 0;
        volume.isSystem = part.isSystem ? 1 : 0;
        volume.totalSize = part.size;
        // Special volumes report no free space and file-system type 0.
        volume.freeSize = 0;
        volume.fsType = 0;
        disk.volumes.push_back(std::move(volume));
    }
}

void BlVdsMgr::getPartitionInfo(BlSanDiskInfo& disk, BlVdsDiskInfo& vds_disk) {
    // Records are built in place: each carries two 1 KiB text fields.
    disk.partitions.reserve(disk.partitions.size() + vds_disk.partitions.size());
    for (const BlVdsPartitionInfo& part : vds_disk.partitions) {
        // emplace_back returns the new element, so the fields are written in place rather than
        // copying a filled record in.
        BlSanPartitionInfo& record = disk.partitions.emplace_back();
        record.isBoot = part.isBoot;
        record.isSystem = part.isSystem;
        record.offset = part.offset;
        record.style = part.style;
        record.size = part.size;
        record.hiddenSectors = part.hiddenSectors;
        record.number = part.number;
        // MBR records get zeroed GPT texts and the MBR type; GPT records get the type GUID as text
        // and the partition name; any other style sets neither.
        if (part.style == BlSanPartitionMbr) {
            std::memset(record.gptName, 0, sizeof record.gptName);
            std::memset(record.gptType, 0, sizeof record.gptType);
            record.mbrType = part.mbrType;
        } else if (part.style == BlSanPartitionGpt) {
            std::memset(record.gptName, 0, sizeof record.gptName);
            std::memset(record.gptType, 0, sizeof record.gptType);
            std::string type = convertGuidToString(part.gptType);
            // Copies the text without a terminator; the zeroing just above supplies it.
            std::memcpy(record.gptType, type.data(), type.size());
            std::memcpy(record.gptName, part.gptName, 72);
        }
    }
}

// Makes one record per service volume, in the service's order; disk_id is passed on so each
// volume's offset is taken from that disk.
void BlVdsMgr::getVolumeInfoByDisk(std::vector<BlSanVolumeInfo>& volumes,
                                   std::vector<BlVdsVolumeInfo>& vds_volumes,
                                   std::vector<BlVdsDiskInfo>& vds_disks, const GUID* disk_id) {
    volumes.reserve(volumes.size() + vds_volumes.size());
    for (BlVdsVolumeInfo& vds_volume : vds_volumes) {
        BlSanVolumeInfo volume;
        getSanVolumeInfo(volume, vds_volume, disk_id);
        getVolumePlexInfo(volume.plexes, vds_volume.plexes, vds_disks);
        volumes.push_back(std::move(volume));
    }
}

// The volume's device name moves into the record (the callers are done with the service's record after).
void BlVdsMgr::getSanVolumeInfo(BlSanVolumeInfo& volume, BlVdsVolumeInfo& vds_volume, const GUID* disk_id) {
    volume.totalSize = vds_volume.totalSize;
    volume.freeSize = vds_volume.freeSize;
    volume.fsType = vds_volume.fsType;
    volume.stripeSize = vds_volume.stripeSize;
    // The service's volume name moves into ntPath, so the caller must not read vds_volume.name
    // afterwards.
    volume.ntPath = std::move(vds_volume.name);
    volume.isBoot = vds_volume.isSystem ? 1 : 0;
    volume.isSystem = vds_volume.isBoot ? 1 : 0;
    volume.volumeType = vds_volume.volumeType;
    std::string letter;
    // A drive letter, when one is found, becomes both the name and the only access path added
    // here.
    if (getDriveLetterByAccessPath(vds_volume.accessPaths, letter) == 0) {
        volume.name = letter;
        volume.accessPaths.push_back(std::move(letter));
    } else {
        volume.name = "unkown";
    }
    // A volume left with isSystem 0 and isBoot 1 by the assignments above is named "4", replacing
    // its letter.
    if (volume.isSystem == 0 && volume.isBoot == 1) volume.name = "4";
    // The offset on the disk whose record this is: a spanned, striped or mirrored volume has an extent on
    // several disks, and its first extent may lie on another one.
    const BlVdsVolumePlexInfo* extent = disk_id != nullptr ? ExtentOnDisk(vds_volume, *disk_id) : nullptr;
    // With no disk given, or no extent on it, the first extent's offset is used; a volume with no
    // extents leaves the record's diskOffset untouched.
    if (extent == nullptr && !vds_volume.plexes.empty()) extent = &vds_volume.plexes.front();
    if (extent != nullptr) volume.diskOffset = extent->offset;
}

// The first path exactly three characters long is taken as a drive root and its first character
// returned; for example, "E:\" gives "E". With no such path the result is -1 and `letter` is left
// as it was.
int BlVdsMgr::getDriveLetterByAccessPath(std::vector<std::string>& paths, std::string& letter) {
    for (const std::string& path : paths) {
        if (path.size() == 3) {
            letter = path.substr(0, 1);
            return 0;
        }
    }
    return -1;
}

// Makes one plex record per extent, with the extent's disk named through getDiskNameByGuid.
void BlVdsMgr::getVolumePlexInfo(std::vector<BlSanVolumePlexInfo>& plexes,
                                 std::vector<BlVdsVolumePlexInfo>& vds_plexes,
                                 std::vector<BlVdsDiskInfo>& vds_disks) {
    plexes.reserve(plexes.size() + vds_plexes.size());
    for (const BlVdsVolumePlexInfo& vds_plex : vds_plexes) {
        BlSanVolumePlexInfo plex;
        plex.diskId = vds_plex.diskId;
        plex.offset = vds_plex.offset;
        plex.size = vds_plex.size;
        plex.diskName = getDiskNameByGuid(vds_plex.diskId, vds_disks);
        plexes.push_back(std::move(plex));
    }
}

std::string BlVdsMgr::getDiskNameByGuid(const GUID& guid, std::vector<BlVdsDiskInfo>& vds_disks) {
    // Inside a scan of this very list, the sorted index answers with a binary search; any other
    // list is walked from the front. Both ways return the first disk with the GUID.
    if (const ScanDiskIndex* index = ScanDiskIndex::Of(vds_disks)) {
        const BlVdsDiskInfo* disk = index->Find(guid);
        return disk ? disk->name : std::string();
    }
    for (const BlVdsDiskInfo& disk : vds_disks) {
        if (SameGuid(disk.diskId, guid)) return disk.name;
    }
    // An empty name means no disk in the list has the GUID.
    return std::string();
}

// Fetches the whole disk list afresh on every call and takes the first disk whose name parses to
// `number`. A negative number matches nothing, and *guid is written only on success.
int BlVdsMgr::_getDiskIDByDiskNum(int number, GUID* guid) {
    if (!checkService()) return -1;
    std::vector<BlVdsDiskInfo> vds_disks;
    int hr = disk_mgr.getAllDisk(service_, vds_disks);
    if (hr != 0) {
        BL_SYS_LOG("failed to get all disk,hr = %X\n", static_cast<unsigned>(hr));
        return -1;
    }
    if (number >= 0) {
        for (const BlVdsDiskInfo& disk : vds_disks) {
            if (DiskNumberFromName(disk.name) == number) {
                *guid = disk.diskId;
                return 0;
            }
        }
    }
    BL_SYS_LOG("the disk number(%d) is not exist\n", number);
    return -1;
}

// Shared by the operations that take a disk number. With no service it returns -1 before the
// look-up, so nothing is logged under the caller's name.
int BlVdsMgr::diskIdOfNumber(int number, GUID* guid, const char* caller) {
    if (!checkService()) return -1;
    int hr = _getDiskIDByDiskNum(number, guid);
    if (hr != 0) {
        // Written as the caller's line: each operation on a disk number logs its own failed look-up.
        BlSysLogAt(__FILE__, __LINE__, caller, "can not get the disk number(%d), ret:%X\n", number,
                   static_cast<unsigned>(hr));
    }
    return hr;
}

// ---------------------------------------------------------------- operations

int BlVdsMgr::onlineDisk(BlSanDiskInfo& wanted) {
    // Finds the disk by LUN id (serialId) and returns only 0 or -1, never the service's own
    // result.
    if (!checkService()) return -1;
    std::vector<BlVdsDiskInfo> vds_disks;
    int hr = disk_mgr.getAllDisk(service_, vds_disks);
    if (hr != 0) {
        BL_SYS_LOG("failed to get all disk,hr = %X\n", static_cast<unsigned>(hr));
    } else if (wanted.serialId.empty()) {
        // A task without a LUN id names no disk (disks whose id could not be read have none either).
        BL_SYS_LOG("the LUN id is empty, no disk matches\n");
    } else {
        BlVdsDiskInfo* found = nullptr;
        // The first disk with the LUN id wins; other disks with the same id are not brought online
        // here.
        for (BlVdsDiskInfo& disk : vds_disks) {
            if (disk.serialId == wanted.serialId) {
                found = &disk;
                break;
            }
        }
        // A disk that is in no pack yet (a new, uninitialised LUN) is listed by the scan among the
        // unallocated disks: it can be brought online all the same.
        std::vector<BlVdsDiskInfo> unallocated;
        // Records whether the match came from the main list; a disk found only among the
        // unallocated ones has no volumes to mount.
        bool in_pack = found != nullptr;
        // A failed unallocated listing is not logged and leaves found null.
        if (found == nullptr && disk_mgr.getUnallocatedDisks(service_, unallocated) == 0) {
            for (BlVdsDiskInfo& disk : unallocated) {
                if (disk.serialId == wanted.serialId) {
                    found = &disk;
                    break;
                }
            }
        }
        if (found != nullptr) {
            // The third argument 1 brings the disk online; offlineDisk passes 0 to take a disk
            // offline.
            hr = disk_mgr.onlineDisk(service_, found->diskId, 1);
            if (hr != 0) {
                BL_SYS_LOG("failed to onlineDisk,hr = %X\n", static_cast<unsigned>(hr));
            } else if (!in_pack) {
                // Such a disk holds no volume: it is online as asked unless volumes were wanted on it.
                if (wanted.volumes.empty()) return 0;
                // Volumes were wanted on a disk that holds none, so this is logged as 0 mounted
                // and counts as a failure.
                BL_SYS_LOG("the mount volume num is %d and the actual num is %d\n", 0,
                           static_cast<int>(wanted.volumes.size()));
            } else {
                // Pauses before the first attempt; each attempt also pauses at its start inside
                // _onlineVolByDisk.
                BlFunction::BlSleep(1000);
                int result = _onlineVolByDisk(wanted.volumes, *found);
                // Up to six attempts in all: the first plus five retries. Each retry logs its pass
                // number after it runs, and the loop stops at the first result of 0.
                for (int pass = 0; pass < 5; ++pass) {
                    if (result == 0) {
                        BL_SYS_LOG("online volume success");
                        break;
                    }
                    BL_SYS_LOG("online volume failed,hr = %X\n", static_cast<unsigned>(result));
                    result = _onlineVolByDisk(wanted.volumes, *found);
                    BL_SYS_LOG("retry times[%d]", pass);
                }
                if (result == 0) return 0;
                BL_SYS_LOG("online volume failed,hr = %X\n", static_cast<unsigned>(result));
            }
        }
    }
    BL_SYS_LOG("the disk is not online success\n");
    return -1;
}

int BlVdsMgr::_onlineVolByDisk(std::vector<BlSanVolumeInfo>& wanted, BlVdsDiskInfo& disk) {
    // Every attempt begins with this pause before listing the disk's volumes.
    BlFunction::BlSleep(6000);
    std::vector<BlVdsVolumeInfo> listed;
    int hr = vol_mgr.getVolumeByDisk(service_, disk.diskId, listed);
    if (hr != 0) {
        BL_SYS_LOG("failed to getVolumeByDisk,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    if (listed.empty()) BL_SYS_LOG("the vol info list is 0 ");
    // Every volume of the disk is dismounted first, wanted or not. The first failure aborts the
    // attempt and leaves the volumes already dismounted as they are.
    for (const BlVdsVolumeInfo& volume : listed) {
        hr = vol_mgr.umountVolume(service_, volume.volumeId);
        if (hr != 0) {
            BL_SYS_LOG("umountVolume failed,hr = %X\n", static_cast<unsigned>(hr));
            return hr;
        }
    }
    int mounted = 0;
    // Each wanted volume is matched by the offset of a listed volume's extent on this disk, then
    // mounted at the wanted access paths.
    for (const BlSanVolumeInfo& want : wanted) {
        for (const BlVdsVolumeInfo& volume : listed) {
            // The volume's extent on this disk: a spanned volume's first extent may lie on another disk.
            const BlVdsVolumePlexInfo* extent = ExtentOnDisk(volume, disk.diskId);
            if (extent == nullptr || extent->offset != want.diskOffset) continue;
            hr = vol_mgr.mountVolume2(service_, want.accessPaths, volume.volumeId);
            if (hr != 0) {
                BL_SYS_LOG("failed to mountVolume,hr = %X\n", static_cast<unsigned>(hr));
                return hr;
            }
            ++mounted;
        }
    }
    // Every successful mount counts, so the attempt succeeds only when the count equals the number
    // of wanted volumes; with none wanted, it returns 0 after the dismounts.
    if (mounted != static_cast<int>(wanted.size())) {
        BL_SYS_LOG("the mount volume num is %d and the actual num is %d\n", mounted,
                   static_cast<int>(wanted.size()));
        return -1;
    }
    return 0;
}

// The number is resolved to a GUID through a fresh disk list, and the service's result is returned
// as is.
int BlVdsMgr::onlineDisk(int number) {
    GUID guid{};
    int hr = diskIdOfNumber(number, &guid, __PRETTY_FUNCTION__);
    if (hr != 0) return hr;
    hr = disk_mgr.onlineDisk(service_, guid, 1);
    if (hr != 0) BL_SYS_LOG("failed to onlineDisk,hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

// Matches every disk with the LUN id; when none matches, nothing is done and 0 is returned.
int BlVdsMgr::offlineDisk(std::string lun_id) {
    if (!checkService()) return -1;
    if (lun_id.empty()) {
        BL_SYS_LOG("the LUN id is empty, no disk matches\n");
        return -1;
    }
    std::vector<BlVdsDiskInfo> vds_disks;
    int hr = disk_mgr.getAllDisk(service_, vds_disks);
    if (hr != 0) {
        BL_SYS_LOG("failed to get all disk,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // Every path of a multipath disk goes offline; the first path that fails makes the whole call fail.
    int result = 0;
    for (const BlVdsDiskInfo& disk : vds_disks) {
        if (disk.serialId != lun_id) continue;
        // Passing 0 to onlineDisk takes the disk offline.
        hr = disk_mgr.onlineDisk(service_, disk.diskId, 0);
        if (hr != 0) {
            BlConsolePrintf("disk_mgr.onlineDisk failed,hr= %X\n", static_cast<unsigned>(hr));
            // Only the first failure's result is kept; later failures are printed but not
            // returned.
            if (result == 0) result = hr;
        }
    }
    return result;
}

int BlVdsMgr::offlineDiskByDiskName(int number) {
    return offlineDiskOfNumber(number, false, __PRETTY_FUNCTION__);
}

int BlVdsMgr::forceOfflineDiskByDiskName(int number) {
    return offlineDiskOfNumber(number, true, __PRETTY_FUNCTION__);
}

// Shared by the plain and forced forms; `caller` names the public method in the log lines. Only
// the first disk whose name parses to `number` is handled; a negative number or no match returns 0
// with nothing done.
int BlVdsMgr::offlineDiskOfNumber(int number, bool force, const char* caller) {
    if (!checkService()) return -1;
    std::vector<BlVdsDiskInfo> vds_disks;
    int hr = disk_mgr.getAllDisk(service_, vds_disks);
    if (hr != 0) {
        BlSysLogAt(__FILE__, __LINE__, caller, "failed to get all disk,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    for (const BlVdsDiskInfo& disk : vds_disks) {
        if (number < 0 || DiskNumberFromName(disk.name) != number) continue;
        // Forced: a volume that cannot be listed or dismounted does not keep the disk online.
        std::vector<BlVdsVolumeInfo> volumes;
        // On a forced call, a failed listing carries on with whatever `volumes` holds.
        hr = vol_mgr.getVolumeByDisk(service_, disk.diskId, volumes);
        if (hr != 0) {
            BlSysLogAt(__FILE__, __LINE__, caller, "failed getVolumeByDisk,hr = %X\n",
                       static_cast<unsigned>(hr));
            if (!force) return hr;
        }
        for (const BlVdsVolumeInfo& volume : volumes) {
            hr = vol_mgr.umountVolume(service_, volume.volumeId);
            if (hr != 0) {
                BlSysLogAt(__FILE__, __LINE__, caller, "umountVolume failed,hr = %X\n",
                           static_cast<unsigned>(hr));
                if (!force) return hr;
            }
        }
        // The disk is taken offline only after its volumes are dismounted. This result is the
        // method's result, even on a forced call that met earlier failures.
        hr = disk_mgr.onlineDisk(service_, disk.diskId, 0);
        if (hr != 0) BlConsolePrintf("disk_mgr.onlineDisk failed,hr= %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return 0;
}

int BlVdsMgr::vds_mountVolume(const std::string& path, int number, uint64_t offset) {
    GUID guid{};
    int hr = diskIdOfNumber(number, &guid, __PRETTY_FUNCTION__);
    if (hr != 0) return hr;
    std::vector<BlVdsVolumeInfo> volumes;
    hr = vol_mgr.getVolumeByDisk(service_, guid, volumes);
    if (hr != 0) {
        BL_SYS_LOG("getVolumeByDisk failed, ret:%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // The first volume with an extent on this disk at exactly `offset` is mounted at `path`, and
    // the service's result is returned. FAILED logs only failure codes, so a nonzero success code
    // passes through unlogged.
    for (const BlVdsVolumeInfo& volume : volumes) {
        const BlVdsVolumePlexInfo* extent = nullptr;
        for (const BlVdsVolumePlexInfo& plex : volume.plexes) {
            if (SameGuid(plex.diskId, guid) && plex.offset == offset) {
                extent = &plex;
                break;
            }
        }
        if (extent == nullptr) continue;
        hr = vol_mgr.mountVolume(service_, path, volume.volumeId);
        if (FAILED(hr)) BL_SYS_LOG("mountVolume failed, ret:%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // Nothing mounted is not a success.
    BL_SYS_LOG("no volume of the disk(%d) at offset(%llu)\n", number,
               static_cast<unsigned long long>(offset));
    return -1;
}

int BlVdsMgr::diskMountVolByDriveLetter(std::string letter) {
    if (!checkService()) return -1;
    // Forwards the letter text as given and returns the service's result.
    int hr = vol_mgr.disMountVolumeByDriveLetter(service_, letter);
    if (hr != 0) BL_SYS_LOG("disMountVolumeByDriveLetter failed\n");
    return hr;
}

int BlVdsMgr::diskUmountVolumeById(const GUID& volume_id) {
    if (!checkService()) return -1;
    int hr = vol_mgr.umountVolume(service_, volume_id);
    if (hr != 0) BL_SYS_LOG("umountVolume failed,hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

// The first volume with an extent on disk_id at exactly `offset` is dismounted through
// diskUmountVolumeById, which checks the service again.
int BlVdsMgr::diskUmountVolumeByExtent(const GUID& disk_id, uint64_t offset) {
    if (!checkService()) return -1;
    std::vector<BlVdsVolumeInfo> volumes;
    int hr = vol_mgr.getVolumeByDisk(service_, disk_id, volumes);
    if (hr != 0) {
        BL_SYS_LOG("failed getVolumeByDisk,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    for (const BlVdsVolumeInfo& volume : volumes) {
        for (const BlVdsVolumePlexInfo& plex : volume.plexes) {
            if (SameGuid(plex.diskId, disk_id) && plex.offset == offset)
                return diskUmountVolumeById(volume.volumeId);
        }
    }
    BL_SYS_LOG("no volume at offset(%llu) of the disk\n", static_cast<unsigned long long>(offset));
    return -1;
}

int BlVdsMgr::setActivePartition(int number, uint64_t offset, bool active) {
    GUID guid{};
    int hr = diskIdOfNumber(number, &guid, __PRETTY_FUNCTION__);
    if (hr != 0) return hr;
    if (offset == 0) {
        // No partition starts at byte 0: offset 0 names the partition that starts first on the disk.
        std::vector<BlVdsDiskInfo> vds_disks;
        hr = disk_mgr.getAllDisk(service_, vds_disks);
        if (hr != 0) return hr;
        bool found = false;
        // Finds the resolved GUID in the fresh list and keeps the smallest offset among partitions
        // whose style is not 0. `found` lets the first such partition replace the 0 before
        // comparisons begin; for example, partitions at 1048576 and 105906176 give 1048576.
        for (const BlVdsDiskInfo& disk : vds_disks) {
            if (!SameGuid(disk.diskId, guid)) continue;
            for (const BlVdsPartitionInfo& part : disk.partitions) {
                if (part.style == 0) continue;
                if (!found || part.offset < offset) offset = part.offset;
                found = true;
            }
        }
        if (!found) {
            BL_SYS_LOG("the disk number(%d) has no partition\n", number);
            return -1;
        }
    }
    // The resolved or given offset is passed with `active` to the service, and its result is
    // returned.
    hr = disk_mgr.DsetActivePartition(service_, guid, offset, active);
    if (hr != 0) BL_SYS_LOG("DsetActivePartition disk\n");
    return hr;
}

int BlVdsMgr::covertToBasicDisk(int number) {
    GUID guid{};
    int hr = diskIdOfNumber(number, &guid, __PRETTY_FUNCTION__);
    if (hr != 0) return hr;
    // FAILED only decides whether to log; the raw result is returned either way.
    hr = disk_mgr.DSetDiskBasic(service_, guid);
    if (FAILED(hr)) BL_SYS_LOG("DSetDiskBasic failed, ret:%X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsMgr::covertToDynamicDisk(int number) {
    GUID guid{};
    int hr = diskIdOfNumber(number, &guid, __PRETTY_FUNCTION__);
    if (hr != 0) return hr;
    hr = disk_mgr.DSetDiskDynamic2(service_, guid);
    if (FAILED(hr)) BL_SYS_LOG("DSetDiskDynamic2 failed, ret:%X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsMgr::createPartition(const std::string& disk_name, BlVdsCreatePartitionParam& param) {
    if (!checkService()) return -1;
    std::vector<BlVdsDiskInfo> vds_disks;
    int hr = disk_mgr.getAllDisk(service_, vds_disks);
    if (hr != 0) {
        BL_SYS_LOG("failed to get disk list,ret = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // The first disk whose name equals disk_name gets the partition; no match returns -1 without a
    // log.
    for (const BlVdsDiskInfo& disk : vds_disks) {
        if (disk.name != disk_name) continue;
        hr = disk_mgr.bl_createPartition(service_, disk.diskId, &param);
        if (hr != 0) BL_SYS_LOG("failed to create partition,ret = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return -1;
}

int BlVdsMgr::createDynamicVolume(BlCreateDynamicVolumeParam& param, BlSanVolumeInfo& volume) {
    if (!checkService()) return -1;
    // Maps param.volumeType 1 to 5 onto simple, span, stripe, mirror and parity; slot 0 is never
    // read because of the range check below.
    static const int kTypes[] = {0, VDS_VT_SIMPLE, VDS_VT_SPAN, VDS_VT_STRIPE, VDS_VT_MIRROR, VDS_VT_PARITY};
    if (param.volumeType < 1 || param.volumeType > 5) return -1;
    BlVdsCreateDynamicVolumePram request;
    request.volumeType = kTypes[param.volumeType];
    // Every disk number is resolved before any request is sent; the first that fails returns its
    // result, and nothing is created.
    for (const BlCreateDynamicVolumeDiskParam& disk : param.disks) {
        GUID guid{};
        int hr = diskIdOfNumber(disk.diskNumber, &guid, __PRETTY_FUNCTION__);
        if (hr != 0) return hr;
        BlVdsCreateDynamicDiskPram entry;
        entry.diskId = guid;
        entry.size = disk.size;
        request.disks.push_back(entry);
    }
    request.stripeSize = param.stripeSize;
    request.accessPath = param.accessPath;
    request.fsType = param.fsType;
    BlVdsVolumeInfo created;
    int hr = vol_mgr.vcreateDynamicVolume(service_, request, created);
    // kNoDisksFound is let through: the record is still filled from `created`, and that result is
    // returned to the caller.
    if (hr != 0 && hr != kNoDisksFound) {
        BL_SYS_LOG("can not create dynamic disk, ret:%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // No disk GUID is given, so the record's offset comes from the volume's first extent.
    getSanVolumeInfo(volume, created, nullptr);
    return hr;
}

int BlVdsMgr::extentVolume(std::vector<BlCreateDynamicVolumeDiskParam>& disks,
                           const std::string& letter_text) {
    if (!checkService()) return -1;
    // A letter of 0 means none could be read; the query is then skipped, with -1 as the result.
    char letter = BlVdsVolumeMgr::DriveLetterOf(letter_text);
    VDS_DRIVE_LETTER_PROP prop;
    std::memset(&prop, 0, sizeof prop);
    // Queries a single drive letter; prop.volumeId then names the volume to extend.
    HRESULT hr = letter != 0 ? service_->QueryDriveLetters(static_cast<WCHAR>(letter), 1, &prop) : -1;
    if (hr != 0) {
        BL_SYS_LOG("can not get the drive(%s) info\n", letter_text.c_str());
        return hr;
    }
    std::vector<BlVdsCreateDynamicDiskPram> entries;
    // Each disk number is resolved in turn; a failure returns before the extend is requested.
    for (const BlCreateDynamicVolumeDiskParam& disk : disks) {
        GUID guid{};
        hr = diskIdOfNumber(disk.diskNumber, &guid, __PRETTY_FUNCTION__);
        if (hr != 0) return hr;
        BlVdsCreateDynamicDiskPram entry;
        entry.diskId = guid;
        entry.size = disk.size;
        entries.push_back(entry);
    }
    hr = vol_mgr.vExtendVolume(service_, entries, prop.volumeId);
    if (hr != 0) {
        BL_SYS_LOG("extend volume(%s) failed, ret:%X\n", letter_text.c_str(), static_cast<unsigned>(hr));
        return hr;
    }
    return 0;
}

int BlVdsMgr::getVolumeSize(std::string letter_text, uint64_t* size) {
    if (!checkService()) return -1;
    char letter = BlVdsVolumeMgr::DriveLetterOf(letter_text);
    VDS_DRIVE_LETTER_PROP prop;
    std::memset(&prop, 0, sizeof prop);
    HRESULT hr = letter != 0 ? service_->QueryDriveLetters(static_cast<WCHAR>(letter), 1, &prop) : -1;
    if (hr != 0) {
        BL_SYS_LOG("can not get the drive(%s) info\n", letter_text.c_str());
        return hr;
    }
    // Uses the same letter look-up as extentVolume, then the size is written through `size`.
    hr = vol_mgr.vGetVolumeSize(service_, prop.volumeId, size);
    if (hr != 0) BL_SYS_LOG("can not get the drive(%s) info\n", letter_text.c_str());
    return hr;
}

int BlVdsMgr::deleteAllVolumebyDisk(int number) {
    GUID guid{};
    int hr = diskIdOfNumber(number, &guid, __PRETTY_FUNCTION__);
    if (hr != 0) return hr;
    std::vector<BlVdsVolumeInfo> volumes;
    hr = vol_mgr.getVolumeByDisk(service_, guid, volumes);
    if (hr != 0) {
        BL_SYS_LOG("can not get the disk number(%d)'s volume info, ret:%X\n", number,
                   static_cast<unsigned>(hr));
        return hr;
    }
    // All volumes the service lists for the disk are passed in one vDeleteVolume call, and its
    // result is returned.
    hr = vol_mgr.vDeleteVolume(service_, volumes);
    if (hr != 0) BL_SYS_LOG("delete volume failed, ret:%X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsMgr::advise(IVdsAdviseSink* sink, DWORD* cookie) {
    if (!checkService()) return -1;
    // The host's notification thread looks for changes on the library clock besides watching the host.
    SetWaitClock(&BlClock::RealDuration);
    DWORD value = 0;
    HRESULT hr = service_->Advise(sink, &value);
    if (hr != S_OK) BlConsole::Out("failed to Advise");
    *cookie = value;
    return hr;
}

int BlVdsMgr::unadvise(DWORD cookie) {
    if (!checkService()) return -1;
    // The service's result is returned as is.
    return service_->Unadvise(cookie);
}

int BlVdsMgr::pumpMessages() {
    // Does not check the service; it only calls WaitAndPumpMessagesUntilKeyDown with 10000.
    return WaitAndPumpMessagesUntilKeyDown(10000);
}

int BlVdsMgr::testNotify() {
    if (!checkService()) return -1;
    // The creator's reference: the sink does not outlive this diagnostic.
    BlComPtr<BlVdsAdviseMgr> sink(new BlVdsAdviseMgr());
    DWORD cookie = 0;
    // A failed Advise is reported, but the wait and the Unadvise still run, and the result is 0
    // whatever happens.
    if (service_->Advise(sink.get(), &cookie) != S_OK) BlConsole::Out("failed to Advise");
    WaitAndPumpMessagesUntilKeyDown(10000);
    service_->Unadvise(cookie);
    return 0;
}

}  // namespace bl
