#include "agent/qdisk/qov_qdisk_basic_win.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "agent/messages/qov_agent_log.h"
#include "basic/bl_clock.h"
#include "basic/bl_console_print.h"
#include "basic/bl_log.h"
#include "client/jx_error_code.h"
#include "storage/bl_storage_mgr.h"
#include "winhost/wh_error.h"
#include "winhost/wh_message_text.h"
#include "winhost/wh_signal_stack.h"

// Never destroyed: a helper of a transfer hanging on a stalled disk may still take it while the process exits.
BlMutex& g_qdiskLock = *new BlMutex;

namespace {

constexpr size_t kNameSize = 256;
constexpr size_t kBufferAlignment = 4096;

std::mutex g_scanLock;
QovQdiskBasicIntf::ScanFunction g_scan;

int RunScan(std::vector<bl::BlSanDiskInfo>& disks) {
    QovQdiskBasicIntf::ScanFunction scan;
    {
        std::lock_guard<std::mutex> guard(g_scanLock);
        scan = g_scan;
    }
    return scan ? scan(disks) : bl::BLStorageMgrLite().ScanAllStorage(disks);
}

std::string SystemErrorText(winhost::DWORD code) {
    char text[512] = {0};
    winhost::DWORD n = winhost::FormatMessageA(
        winhost::FORMAT_MESSAGE_FROM_SYSTEM | winhost::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
        sizeof(text), nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Whole sectors covering len bytes, at least one.
uint32_t TransferSize(uint32_t len) {
    uint64_t size = len < kQdiskSectorSize ? kQdiskSectorSize : len;
    size = (size + kQdiskSectorSize - 1) / kQdiskSectorSize * kQdiskSectorSize;
    return static_cast<uint32_t>(size);
}

struct AlignedBuffer {
    void* data = nullptr;
    explicit AlignedBuffer(uint32_t size) {
        if (posix_memalign(&data, kBufferAlignment, size) != 0) data = nullptr;
        if (data) std::memset(data, 0, size);
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

bool Seek(winhost::HANDLE handle, int64_t offset) {
    winhost::LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return winhost::SetFilePointerEx(handle, distance, nullptr, winhost::FILE_BEGIN) != 0;
}

// The helper threads of QdiskBoundedTransfer and the state of each disk they use. Never destroyed, like
// everything a helper thread touches: a transfer hanging on a stalled disk cannot be cancelled and may still
// end while the process exits.
struct DiskTransfers {
    // Held by a helper for its one open-transfer-close on this disk: two transfers of one disk never overlap.
    BlMutex transfer_lock;
    int running = 0;    // this disk's helper threads that have not finished their work yet
    int abandoned = 0;  // of those, the ones whose caller stopped waiting
    int waiting = 0;    // callers waiting for this disk's abandoned transfers to end
};
// Guarded by g_qdiskLock, as is every PendingTransfer.
struct Transfers {
    std::condition_variable_any changed;
    int running = 0;  // helper threads of every disk not finished yet
    // Only the disks with a transfer running or a caller waiting: an entry goes when its disk's last
    // transfer ends, so the table holds at most the disks in use at one time (the names come from the
    // storage scan, and each disk has at most the few callers of the quorum-disk threads and the manager).
    std::map<std::string, std::shared_ptr<DiskTransfers>> disks;
};
Transfers& TheTransfers() {
    static Transfers* transfers = new Transfers;
    return *transfers;
}

// g_qdiskLock as a lock the standard waits take.
struct TableLock {
    void lock() { g_qdiskLock.Lock(); }
    void unlock() { g_qdiskLock.Unlock(); }
};

struct PendingTransfer {
    bool done = false;
    bool abandoned = false;
    int result = -1;
};

// Both under g_qdiskLock.
std::shared_ptr<DiskTransfers> DiskEntry(Transfers& t, const std::string& disk) {
    std::shared_ptr<DiskTransfers>& entry = t.disks[disk];
    if (!entry) entry = std::make_shared<DiskTransfers>();
    return entry;
}
void ForgetIfIdle(Transfers& t, const std::string& disk, const std::shared_ptr<DiskTransfers>& d) {
    if (d->running != 0 || d->waiting != 0) return;
    auto it = t.disks.find(disk);
    if (it != t.disks.end() && it->second == d) t.disks.erase(it);
}

std::atomic<int64_t> g_transferLimitOverride{0};

}  // namespace

void QdiskSetTransferLimit(int64_t limit_ms) {
    g_transferLimitOverride.store(limit_ms > 0 ? limit_ms : 0);
}

int QdiskBoundedTransfer(const std::string& disk, const std::function<int()>& transfer, int64_t limit_ms) {
    if (const int64_t override_ms = g_transferLimitOverride.load(); override_ms > 0) limit_ms = override_ms;
    Transfers& t = TheTransfers();
    auto pending = std::make_shared<PendingTransfer>();
    const auto deadline = bl::BlClock::Deadline(limit_ms);
    TableLock table;
    std::shared_ptr<DiskTransfers> d;
    {
        // An earlier transfer of this disk whose caller gave up still hangs on the disk and holds its lock:
        // this one is not queued behind it, but it may end (the disk comes back) within this call's own
        // limit. A transfer of another disk does not wait for it.
        std::unique_lock<TableLock> guard(table);
        d = DiskEntry(t, disk);
        ++d->waiting;
        const bool clear = t.changed.wait_until(guard, deadline, [&] { return d->abandoned == 0; });
        --d->waiting;
        if (!clear) {
            ForgetIfIdle(t, disk, d);
            return -1;
        }
        ++d->running;
        ++t.running;
    }
    try {
        std::thread([pending, d, disk, work = transfer, &t]() mutable {
            winhost::EnsureSignalStack();  // a stack overflow of this thread still writes its crash dump
            int result = -1;
            {
                BlAutoLock guard(&d->transfer_lock);
                bool skip;
                {
                    TableLock table;
                    std::lock_guard<TableLock> inner(table);
                    skip = pending->abandoned;
                }
                // A transfer queued behind a hanging one whose caller gave up is not carried out late.
                if (!skip) result = work();
            }
            // What the work captured goes before the thread counts as finished.
            work = nullptr;
            TableLock table;
            std::lock_guard<TableLock> inner(table);
            pending->result = result;
            pending->done = true;
            if (pending->abandoned) --d->abandoned;
            --d->running;
            --t.running;
            ForgetIfIdle(t, disk, d);
            t.changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<TableLock> guard(table);
        --d->running;
        --t.running;
        ForgetIfIdle(t, disk, d);
        t.changed.notify_all();
        return -1;
    }
    std::unique_lock<TableLock> guard(table);
    if (t.changed.wait_until(guard, deadline, [&] { return pending->done; })) return pending->result;
    pending->abandoned = true;
    ++d->abandoned;
    return -1;
}

bool QdiskAwaitTransfers(int64_t limit_ms) {
    Transfers& t = TheTransfers();
    TableLock table;
    std::unique_lock<TableLock> guard(table);
    return t.changed.wait_until(guard, bl::BlClock::Deadline(limit_ms), [&] { return t.running == 0; });
}

size_t QdiskTransferDisks() {
    Transfers& t = TheTransfers();
    TableLock table;
    std::lock_guard<TableLock> guard(table);
    return t.disks.size();
}

void QovQdiskBasicIntf::SetScanFunction(ScanFunction scan) {
    std::lock_guard<std::mutex> guard(g_scanLock);
    g_scan = std::move(scan);
}

int QovQdiskBasicIntf::qdisk_getname(const char* serial, char* name) {
    return qdisk_getname(serial, name, nullptr);
}

int QovQdiskBasicIntf::qdisk_getname(const char* serial, char* name, uint64_t* disk_size) {
    // An empty serial names no disk: a disk whose LUN has no serial (a local disk) would otherwise match it.
    if (!serial || !*serial) return kErrClientQdiskNotExist;
    std::vector<bl::BlSanDiskInfo> disks;
    int ret = RunScan(disks);
    if (ret != 0) {
        BL_SYS_LOG("the disk is not exist\n");
        return ret;
    }
    const std::string wanted = serial ? serial : "";
    for (const bl::BlSanDiskInfo& disk : disks) {
        if (disk.serialId != wanted) continue;
        if (disk.status != bl::BlSanDiskOnline) return kErrQdiskOffline;
        // The caller's buffer holds 256 bytes: a longer name is cut, never written past its end.
        std::snprintf(name, kNameSize, "%s", disk.name.c_str());
        if (disk_size) *disk_size = disk.totalSize;
        return 0;
    }
    return kErrClientQdiskNotExist;
}

int QovQdiskBasicIntf::qdisk_open(const char* name, winhost::HANDLE& handle) {
    handle = winhost::CreateFileA(name, winhost::GENERIC_READ | winhost::GENERIC_WRITE, 0, nullptr,
                                  winhost::OPEN_EXISTING, winhost::FILE_FLAG_NO_BUFFERING, nullptr);
    if (handle == winhost::INVALID_HANDLE_VALUE) {
        winhost::DWORD error = winhost::GetLastError();
        // The error is a system error code: its text comes from the system's message table.
        QOV_LOG(kQovLogError, "can not open the disk %s,err:%X %s\n", name, error,
                SystemErrorText(error).c_str());
        return -1;
    }
    return 0;
}

int QovQdiskBasicIntf::qdisk_close(winhost::HANDLE& handle) {
    if (handle != winhost::INVALID_HANDLE_VALUE) winhost::CloseHandle(handle);
    return 0;
}

int QovQdiskBasicIntf::qdisk_test(const char* name) {
    winhost::HANDLE handle = winhost::INVALID_HANDLE_VALUE;
    if (qdisk_open(name, handle) != 0) return -1;
    qdisk_close(handle);
    return 0;
}

int QovQdiskBasicIntf::qdisk_read(const char* name, int64_t offset, void* out, uint32_t len) {
    winhost::HANDLE handle = winhost::INVALID_HANDLE_VALUE;
    if (qdisk_open(name, handle) != 0) {
        BL_SYS_LOG("can not open the disk %s\n", name);
        return -1;
    }
    if (offset % kQdiskSectorSize != 0) BL_SYS_LOG("the ofs %lld is not aligned\n", static_cast<long long>(offset));
    const uint32_t size = TransferSize(len);
    int result = -1;
    AlignedBuffer buffer(size);
    if (buffer.data) {
        if (!Seek(handle, offset)) {
            bl::BlConsolePrintf("can't seek to offset %lld.\n", static_cast<long long>(offset));
        } else {
            winhost::DWORD done = 0;
            if (winhost::ReadFile(handle, buffer.data, size, &done, nullptr) && done == size) {
                if (len) std::memcpy(out, buffer.data, len);
                result = 0;
            } else {
                bl::BlConsolePrintf("ReadFile failed,err = %X\n", winhost::GetLastError());
            }
        }
    }
    qdisk_close(handle);
    return result;
}

int QovQdiskBasicIntf::qdisk_write(const char* name, int64_t offset, const void* data, uint32_t len) {
    winhost::HANDLE handle = winhost::INVALID_HANDLE_VALUE;
    if (qdisk_open(name, handle) != 0) {
        bl::BlConsolePrintf("can not open the disk %s\n", name);
        return -1;
    }
    if (offset % kQdiskSectorSize != 0)
        bl::BlConsolePrintf("warning: the ofs %lld is not aligned\n", static_cast<long long>(offset));
    const uint32_t size = TransferSize(len);
    int result = -1;
    AlignedBuffer buffer(size);
    if (buffer.data) {
        if (len) std::memcpy(buffer.data, data, len);
        if (!Seek(handle, offset)) {
            bl::BlConsolePrintf("can't seek to offset %lld.\n", static_cast<long long>(offset));
        } else {
            winhost::DWORD done = 0;
            if (winhost::WriteFile(handle, buffer.data, size, &done, nullptr) && done == size) {
                result = 0;
            } else {
                bl::BlConsolePrintf("WriteFile failed,err = %X\n", winhost::GetLastError());
            }
        }
    }
    qdisk_close(handle);
    return result;
}
