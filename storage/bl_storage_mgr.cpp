/*
 * Routes nearly every disk and volume operation through the one disk-service manager the door
 * owns, so each forwarding method falls back to NoService's -1 once destory has dropped it; some
 * wrappers log and fold failures to -1, others pass the service's code on. Disk names are turned
 * into numbers by NumberOfName before the service sees them. Reading and writing the MBR signature
 * bypasses the service and goes through device control with MbrLayout, whose disk handle stays
 * open between the read and the write. For notifications, monitorStorage starts the thread, Run
 * publishes its thread id in pump_thread_, and RequestStop and the destructor use that id to post
 * the stop message.
 */
#include "storage/bl_storage_mgr.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "basic/bl_log.h"
#include "basic/bl_sysinfo.h"
#include "storage/bl_partitions_info.h"
#include "winhost/wh_device_file.h"
#include "winhost/wh_error.h"
#include "winhost/wh_message.h"

using namespace winhost;

namespace bl {

namespace {

// A layout larger than this makes the layout read fail, and Read then returns that error.
constexpr DWORD kLayoutBufferSize = 1344;  // the layout header and nine entries

// The disk number of a disk name, logged when the name is not "\\?\PhysicalDrive<digits>".
int NumberOfName(const std::string& name) {
    // A negative number marks a name that is not a physical drive name; every caller returns -1 on
    // it before touching the service, so the service never gets a negative disk number.
    int number = BlVdsMgr::DiskNumberFromName(name);
    if (number < 0) BL_SYS_LOG("the disk name(%s) is not a physical drive name\n", name.c_str());
    return number;
}

// What an operation of a door without its disk-service manager (after `destory`) gives: the same as a
// manager whose service could not be loaded.
int NoService() {
    BL_SYS_LOG("the service is not init\n");
    return -1;
}

HANDLE OpenDrive(int number) {
    char path[64];
    // Disk 3 gives \\?\PhysicalDrive3, and 64 bytes hold the longest int. Write access is asked
    // for because setDiskSignature writes the layout back through this same handle.
    std::snprintf(path, sizeof path, "\\\\?\\PhysicalDrive%d", number);
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// The drive layout of an MBR disk, read through a handle of the disk that stays open for writing it back.
class MbrLayout {
  public:
    MbrLayout() = default;
    MbrLayout(const MbrLayout&) = delete;
    MbrLayout& operator=(const MbrLayout&) = delete;
    ~MbrLayout() {
        if (drive_ != INVALID_HANDLE_VALUE) CloseHandle(drive_);
    }

    // 0 once the layout of disk `number` is read and is an MBR layout; otherwise the error of opening the
    // disk or of reading its layout, or -1 for another partition style (each logged). Without
    // `check_open` the handle goes to the layout read as the open returned it, so a disk that cannot be
    // opened gives the error of the failed read.
    int Read(int number, bool check_open) {
        // The handle is kept even when the open failed; the destructor closes it only when it is
        // valid, so every return path releases it.
        drive_ = OpenDrive(number);
        if (check_open && drive_ == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            BL_SYS_LOG("open disk(%d) failed, error = %u\n", number, static_cast<unsigned>(error));
            return static_cast<int>(error);
        }
        // size_ keeps the byte count actually returned, so Write sends back exactly the layout
        // that was read.
        if (!DeviceIoControl(drive_, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer_.get(),
                             kLayoutBufferSize, &size_, nullptr)) {
            DWORD error = GetLastError();
            BL_SYS_LOG("get drive layout failed, error = %u\n", static_cast<unsigned>(error));
            return static_cast<int>(error);
        }
        // Only MBR layouts carry the signature these callers read and write; a disk of any other
        // style gives -1 after the logged check.
        if (Layout()->PartitionStyle != PARTITION_STYLE_MBR) {
            BL_SYS_LOG("not support this partition type(%d)", static_cast<int>(Layout()->PartitionStyle));
            return -1;
        }
        return 0;
    }

    DRIVE_LAYOUT_INFORMATION_EX* Layout() {
        return reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer_.get());
    }

    // Writes the layout, as changed, back to the disk it was read from; 0 or the error (logged).
    int Write() {
        // Needs a successful Read first, since it reuses drive_ and size_; setDiskSignature calls
        // it only after Read returned 0.
        DWORD written = 0;
        if (!DeviceIoControl(drive_, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, buffer_.get(), size_, nullptr, 0,
                             &written, nullptr)) {
            DWORD error = GetLastError();
            BL_SYS_LOG("set drive layout failed, error = %u\n", static_cast<unsigned>(error));
            return static_cast<int>(error);
        }
        return 0;
    }

  private:
    HANDLE drive_ = INVALID_HANDLE_VALUE;
    // The trailing () zero-fills the buffer, so bytes the driver does not write read as zero.
    std::unique_ptr<uint8_t[]> buffer_{new uint8_t[kLayoutBufferSize]()};
    DWORD size_ = 0;  // the bytes of the layout as read
};

}  // namespace

// The service manager exists from construction on; a later init only logs, and destory drops it.
BLStorageMgr::BLStorageMgr() {
    init();
}

BLStorageMgr::~BLStorageMgr() {
    // The pump runs on the door's own thread until asked to stop; end it before the manager goes.
    if (IsRunning()) {
        RequestStop();
        // Polls the join, and each round posts the stop message again, because the pump may
        // publish its thread id only after RequestStop found 0.
        while (!TimedJoin(0, 100)) {
            unsigned long id = pump_thread_.load();
            if (id != 0) PostStopMessage(static_cast<DWORD>(id));
        }
    }
    // The manager is released only after the pump thread has ended, so pumpMessages never runs on
    // a deleted manager.
    destory();
}

int BLStorageMgr::init() {
    // Creates the manager once; a repeat call keeps the existing one and still returns 0.
    if (vds_mgr_ == nullptr) {
        vds_mgr_ = new BlVdsMgr();
    } else {
        BL_SYS_LOG("the windows storage mgr has already been init\n");
    }
    return 0;
}

int BLStorageMgr::destory() {
    if (vds_mgr_ == nullptr) {
        BL_SYS_LOG("the linux storage mgr has not been init\n");
        return 0;
    }
    // Afterwards every forwarding method answers through NoService with -1, until init creates a
    // fresh manager.
    delete vds_mgr_;
    vds_mgr_ = nullptr;
    return 0;
}

bool BLStorageMgr::isServiceReady() const {
    // False both after destory and when the manager exists but its service failed to load.
    return vds_mgr_ != nullptr && vds_mgr_->HasService();
}

int BLStorageMgr::ScanAllStorage(std::vector<BlSanDiskInfo>& disks, bool, bool) {
    // A non-empty vector is refused with -1 before any scan, so the records of two scans are never
    // mixed in one vector.
    if (!disks.empty()) {
        BL_SYS_LOG("the disk list is not null\n");
        return -1;
    }
    int os = GetOSKernelVersion();
    int result;
    // Windows XP (1, 2), Windows 2000 (25) and unknown systems (0) have no disk service to ask.
    if (os > 2 && os != 25) {
        result = vds_mgr_ != nullptr ? vds_mgr_->ScanAllStroage(disks) : NoService();
    } else {
        // The device-control scan reports a bool: true becomes 0 and false becomes 1, which the
        // log below then prints.
        result = BlParitionsInfo::BlGetDisksPartInfo(disks) ? 0 : 1;
    }
    if (result != 0) BL_SYS_LOG("scan storage failed, ret = %X\n", static_cast<unsigned>(result));
    return result;
}

int BLStorageMgr::SetActivePartition(int number, uint64_t offset, bool active) {
    int result = vds_mgr_ != nullptr ? vds_mgr_->setActivePartition(number, offset, active) : NoService();
    // Only negative results are folded into -1; a positive code from the service is returned as it
    // is, so 5 stays 5 while -2 becomes -1.
    if (result < 0) {
        BL_SYS_LOG("%X\n", static_cast<unsigned>(result));
        return -1;
    }
    return result;
}

int BLStorageMgr::advise(IVdsAdviseSink* sink, DWORD* cookie) {
    return vds_mgr_ != nullptr ? vds_mgr_->advise(sink, cookie) : NoService();
}

int BLStorageMgr::unadvise(DWORD cookie) {
    return vds_mgr_ != nullptr ? vds_mgr_->unadvise(cookie) : NoService();
}

bool BLStorageMgr::monitorStorage() {
    // Start runs Run on the door's own thread; the result is true whatever happens there.
    Start();
    return true;
}

void BLStorageMgr::RequestStop() {
    // The flag is set first, so if Run has not yet stored its id, its own check of the flag after
    // storing catches the request instead of the message.
    BlThread::RequestStop();
    unsigned long id = pump_thread_.load();
    if (id != 0) PostStopMessage(static_cast<DWORD>(id));
}

bool BLStorageMgr::Run() {
    // Make the queue before looking at the stop flag, so that a stop asked from now on reaches the pump.
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    // Published only now, when the queue exists, so a stop message posted to this id is not
    // dropped.
    pump_thread_.store(winhost::GetCurrentThreadId());
    if (IsStopRequested()) {
        // The id is cleared on both exits so that no later stop request posts to a thread that no
        // longer pumps.
        pump_thread_.store(0);
        return true;
    }
    // Blocks until the stop message arrives; without a manager the run counts as failed, and Run
    // reports success only for 0.
    int result = vds_mgr_ != nullptr ? vds_mgr_->pumpMessages() : -1;
    pump_thread_.store(0);
    return result == 0;
}

int BLStorageMgr::offlineDisk(std::string& lun_id, bool) {
    int result = vds_mgr_ != nullptr ? vds_mgr_->offlineDisk(lun_id) : NoService();
    // Here any non-zero result fails, unlike the by-name variants below, which fail only on
    // negative codes and turn a positive code into 0.
    if (result != 0) {
        BL_SYS_LOG("offlineDisk failed, ret = %X\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

int BLStorageMgr::offlineDiskByDiskName(std::string& disk_name) {
    int number = NumberOfName(disk_name);
    if (number < 0) return -1;
    int result = vds_mgr_ != nullptr ? vds_mgr_->offlineDiskByDiskName(number) : NoService();
    if (result < 0) {
        BL_SYS_LOG("offlineDisk failed, ret = %X\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

int BLStorageMgr::forceOfflineDiskByDiskName(std::string& disk_name) {
    int number = NumberOfName(disk_name);
    if (number < 0) return -1;
    int result = vds_mgr_ != nullptr ? vds_mgr_->forceOfflineDiskByDiskName(number) : NoService();
    if (result < 0) {
        BL_SYS_LOG("forceOfflineDiskByDiskName failed, ret = %X\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

int BLStorageMgr::onlineDisk(BlSanDiskInfo& disk) {
    int result = vds_mgr_ != nullptr ? vds_mgr_->onlineDisk(disk) : NoService();
    if (result != 0) {
        BL_SYS_LOG("onlineDisk failed, ret = %X\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

int BLStorageMgr::onlineDisk(int number) {
    int result = vds_mgr_ != nullptr ? vds_mgr_->onlineDisk(number) : NoService();
    if (result != 0) {
        BL_SYS_LOG("onlineDisk failed, ret = %X\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

// The service's code is returned unchanged, without the -1 folding of the online and offline
// wrappers.
int BLStorageMgr::mountVolume(std::string& path, std::string& disk_name, uint64_t offset) {
    int number = NumberOfName(disk_name);
    if (number < 0) return -1;
    return vds_mgr_ != nullptr ? vds_mgr_->vds_mountVolume(path, number, offset) : NoService();
}

int BLStorageMgr::mountVolumeByName(std::string& path, std::string& volume_name) {
    BL_SYS_LOG("mount by volume name is not supported: path(%s), volume(%s)\n", path.c_str(),
               volume_name.c_str());
    return -1;
}

int BLStorageMgr::umountVolume(std::vector<BlSanVolumeInfo>& volumes) {
    for (const BlSanVolumeInfo& volume : volumes) {
        int result;
        if (BlVdsVolumeMgr::DriveLetterOf(volume.name) != 0) {
            result = vds_mgr_ != nullptr ? vds_mgr_->diskMountVolByDriveLetter(volume.name) : NoService();
        } else {
            // No letter ("unkown" and the like): the volume is found by its extent on its disk.
            const BlSanVolumePlexInfo* extent = nullptr;
            for (const BlSanVolumePlexInfo& plex : volume.plexes) {
                // The extent used is the first plex that starts at the volume's diskOffset, its
                // first extent; with diskOffset 1048576 and plexes at 1048576 on two disks, the
                // first one listed wins.
                if (plex.offset == volume.diskOffset) {
                    extent = &plex;
                    break;
                }
            }
            if (extent == nullptr) {
                BL_SYS_LOG("the volume(%s) has no letter and no extent, nothing dismounted\n",
                           volume.name.c_str());
                result = -1;
            } else {
                result = vds_mgr_ != nullptr
                             ? vds_mgr_->diskUmountVolumeByExtent(extent->diskId, extent->offset)
                             : NoService();
            }
        }
        // Stops at the first failure and returns its code; volumes earlier in the list stay
        // dismounted.
        if (result != 0) return result;
    }
    return 0;
}

int BLStorageMgr::umountVolumeById(const GUID& volume_id) {
    return vds_mgr_ != nullptr ? vds_mgr_->diskUmountVolumeById(volume_id) : NoService();
}

int BLStorageMgr::createPartition(std::string& disk_name, BlVdsCreatePartitionParam& param) {
    // The code is only logged and then returned unchanged; the offset and size are cast to long
    // long to match the %lld format.
    int result = vds_mgr_ != nullptr ? vds_mgr_->createPartition(disk_name, param) : NoService();
    if (result != 0) {
        BL_SYS_LOG("create partition failed, name(%s),offset(%lld),size(%lld),ret = %X\n", disk_name.c_str(),
                   static_cast<long long>(param.offset), static_cast<long long>(param.size),
                   static_cast<unsigned>(result));
    }
    return result;
}

int BLStorageMgr::covertToBasicDisk(int number) {
    return vds_mgr_ != nullptr ? vds_mgr_->covertToBasicDisk(number) : NoService();
}

int BLStorageMgr::covertToDynamicDisk(int number) {
    return vds_mgr_ != nullptr ? vds_mgr_->covertToDynamicDisk(number) : NoService();
}

int BLStorageMgr::createDynamicVolume(BlCreateDynamicVolumeParam& param, BlSanVolumeInfo& volume) {
    return vds_mgr_ != nullptr ? vds_mgr_->createDynamicVolume(param, volume) : NoService();
}

int BLStorageMgr::deleteAllVolumebyDisk(int number) {
    return vds_mgr_ != nullptr ? vds_mgr_->deleteAllVolumebyDisk(number) : NoService();
}

int BLStorageMgr::extentVolume(std::vector<BlCreateDynamicVolumeDiskParam>& disks, std::string& letter) {
    return vds_mgr_ != nullptr ? vds_mgr_->extentVolume(disks, letter) : NoService();
}

int BLStorageMgr::getVolumeSize(std::string letter, uint64_t* size) {
    return vds_mgr_ != nullptr ? vds_mgr_->getVolumeSize(letter, size) : NoService();
}

int BLStorageMgr::getDiskSignature(int number, uint32_t* signature, std::string&) {
    MbrLayout mbr;
    // Without check_open, a disk that cannot be opened reports the error of the failed layout
    // read, not the open's.
    const int result = mbr.Read(number, false);
    // The signature is written only on success; on any failure *signature keeps what the caller
    // put there.
    if (result == 0) *signature = mbr.Layout()->Mbr.Signature;
    return result;
}

int BLStorageMgr::setDiskSignature(int number, uint32_t signature, std::string&) {
    MbrLayout mbr;
    // With check_open, a disk that cannot be opened reports its open error and nothing is written.
    const int result = mbr.Read(number, true);
    if (result != 0) return result;
    // Only the signature changes; every other byte of the layout goes back to the disk as it was
    // read. The handle closes when mbr leaves scope.
    mbr.Layout()->Mbr.Signature = signature;
    return mbr.Write();
}

int BLStorageMgrLite::ScanAllStorage(std::vector<BlSanDiskInfo>& disks) {
    // Each call builds and destroys a whole manager, loading the service for this call alone, and
    // returns its code unchanged.
    BlVdsMgr manager;
    return manager.ScanAllStroage(disks);
}

int BLStorageMgrLite::offlineDisk(std::string lun_id) {
    BlVdsMgr manager;
    return manager.offlineDisk(lun_id);
}

int BLStorageMgrLite::onlineDisk(BlSanDiskInfo& disk) {
    BlVdsMgr manager;
    return manager.onlineDisk(disk);
}

std::string storageGuidToString(GUID guid) {
    char text[128];
    // Hex digits are upper case and zero-padded, so Data1 0x12AB prints as 000012AB. The whole
    // text is 45 characters, well within the buffer.
    std::snprintf(text, sizeof text, "Guid = {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace bl
