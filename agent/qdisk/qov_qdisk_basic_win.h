#pragma once
// The quorum-disk area and raw, unbuffered sector access to the quorum disk.
//
// A quorum disk is a SAN disk shared with an outside party. From a byte offset "base" chosen by the
// management server the agent uses three 512-byte sectors as a mailbox (all integers little-endian):
//   base +    0  QdiskCommandBlock  magic, seq, cmd, reserved (4 x uint32)  written by the outside party
//   base +  512  QdiskTimeStamp     counter (int64)                         written by the time-stamp thread
//   base + 1024  QdiskReplyBlock    seq (uint32), result (int32)            written by the command thread
// Every write covers the whole sector: the block, then zeros to the end of the sector. Nothing checks or
// initialises the area when a quorum disk is set. Only 512-byte sectors are supported: the layout is what
// the outside party reads, so it cannot follow a disk with larger sectors.
//
// The command block carries no authentication beyond its magic number: whoever can write the shared disk
// can order a stop of all resources while the server link is down. That is the outside party's protocol.
//
// QovQdiskBasicIntf keeps no state: every read, write and test opens the device exclusively with
// FILE_FLAG_NO_BUFFERING (through the simulated host's device files, wh_device_file.h), transfers whole
// sectors from a 4096-aligned buffer and closes it again. Callers run exactly one call of qdisk_test,
// qdisk_read or qdisk_write per QdiskBoundedTransfer, which serialises the transfers of each disk.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "basic/bl_thread.h"
#include "storage/bl_san_disk_info.h"
#include "winhost/wh_device_file.h"

constexpr uint32_t QDISK_CMD_MAGIC = 881004;  // 0xD716C
constexpr uint32_t QDISK_CMD_STOP_ALL = 1;

constexpr int64_t kQdiskSectorSize = 512;
constexpr int64_t kQdiskStampOffset = 512;    // from base
constexpr int64_t kQdiskReplyOffset = 1024;   // from base
constexpr int64_t kQdiskAreaSize = 1536;      // three sectors

#pragma pack(push, 1)
struct QdiskCommandBlock {
    uint32_t magic;
    uint32_t seq;
    uint32_t cmd;
    uint32_t reserved;
};
struct QdiskTimeStamp {
    int64_t counter;
};
struct QdiskReplyBlock {
    uint32_t seq;
    int32_t result;
};
#pragma pack(pop)
static_assert(sizeof(QdiskCommandBlock) == 16, "the command block is 16 bytes");
static_assert(sizeof(QdiskTimeStamp) == 8, "the time stamp is 8 bytes");
static_assert(sizeof(QdiskReplyBlock) == 8, "the reply block is 8 bytes");

// The process-wide lock of the quorum-disk transfers: it guards the bookkeeping of QdiskBoundedTransfer (which
// disk has transfers running, hanging or waiting) and is held only for that, never across a transfer. Each
// disk has a transfer lock of its own: two transfers of one disk never overlap, while a transfer hanging on a
// stalled disk holds up no other disk (the management server moves the quorum to a healthy disk then).
extern BlMutex& g_qdiskLock;

// Runs `transfer` on the device `disk` (its name, as qdisk_getname gives it) holding that disk's transfer
// lock, on a helper thread, and waits for it at most limit_ms (library clock). A transfer that has not
// finished by then counts as failed (-1): a stalled disk must not hold up the periodic threads or the link.
// While such a transfer is still hanging, a further call for the same disk waits (within its own limit) for
// it to end before it starts its own, and fails (-1) when it does not; a transfer still queued behind a
// hanging one when its caller gave up is not carried out at all. Calls for other disks go on. `transfer` is
// copied: it must own (capture by value) everything it uses.
int QdiskBoundedTransfer(const std::string& disk, const std::function<int()>& transfer, int64_t limit_ms);
// Tests only: every later QdiskBoundedTransfer waits limit_ms instead of its own limit; 0 or less puts each
// call's own limit back. A test of healthy disks on a sped-up clock lifts the limit, so that a transfer that a
// busy machine slows down is not taken for one hanging on a stalled disk.
void QdiskSetTransferLimit(int64_t limit_ms);
// Waits at most limit_ms (library clock) until no helper thread of QdiskBoundedTransfer is left: true then.
// Whoever tears down what transfers use (a host, the process's threads) first lifts any stall and waits here.
bool QdiskAwaitTransfers(int64_t limit_ms);
// The disks QdiskBoundedTransfer keeps state for: those with a transfer running (or hanging) or a caller
// waiting. 0 once every transfer has ended.
size_t QdiskTransferDisks();

class QovQdiskBasicIntf {
  public:
    // The disk list qdisk_getname searches: the storage scan (bl::BLStorageMgrLite) by default. Tests may
    // install another (an empty function restores the default).
    using ScanFunction = std::function<int(std::vector<bl::BlSanDiskInfo>&)>;
    static void SetScanFunction(ScanFunction scan);

    // The device name of the first disk whose serial equals `serial` (case-sensitive) into `name` (256
    // bytes): 0; the scan's own non-zero code; 6050 when that disk is not online; 6048 when none has it, and
    // for an empty serial, which names no disk.
    int qdisk_getname(const char* serial, char* name);
    // The same, also giving the disk's size in bytes as the scan reports it (0 when unknown).
    int qdisk_getname(const char* serial, char* name, uint64_t* disk_size);
    // Opens the device exclusively for unbuffered reading and writing: 0, or -1 and INVALID_HANDLE_VALUE.
    int qdisk_open(const char* name, winhost::HANDLE& handle);
    // Closes the handle unless it is INVALID_HANDLE_VALUE; the variable keeps its value. 0.
    int qdisk_close(winhost::HANDLE& handle);
    // 0 when the device opens (it is closed again at once), -1 otherwise.
    int qdisk_test(const char* name);
    // Reads the whole sectors covering len bytes at offset (at least one sector) and copies len bytes to
    // `out`: 0, or -1.
    int qdisk_read(const char* name, int64_t offset, void* out, uint32_t len);
    // Writes len bytes at offset followed by zeros to the end of the sector (at least one sector): 0, or -1.
    int qdisk_write(const char* name, int64_t offset, const void* data, uint32_t len);
};
