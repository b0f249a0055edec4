// The disk-service scan into records: the default host against a table written by hand, changes made by
// the host tool from another process, the LUN-id rule, positive "properties incomplete" answers, staged
// failures, and every service object and block of task memory released.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_function.h"
#include "storage/bl_storage_mgr.h"
#include "storage/bl_vds_mgr.h"
#include "storage_test_util.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"
#include "winhost/winhost.h"

using namespace storage_test;

namespace {

// Expected partition entry. `style` is 2 for an MBR entry, 1 for a GPT entry and 0 for free space;
// free-space rows in the table carry number -1. `mbr_type` is checked only for style 2, and
// `gpt_type` and `gpt_name` only for style 1.
struct Part {
    uint64_t offset;
    int style;
    uint64_t size;
    uint64_t hidden;
    int number;
    bool boot;
    bool system;
    int mbr_type;          // MBR entries
    const char* gpt_type;  // GPT entries
    const char16_t* gpt_name;
};

// Expected volume. `paths` is compared whole against the record's access paths. `plexes` is only a
// count, because ExpectDisk requires each plex to carry the volume's own offset and size and the
// disk's name.
struct Vol {
    const char* name;
    uint64_t offset;
    uint64_t size;
    uint64_t free;
    int is_system;
    int is_boot;
    const char* nt_path;
    int type;
    int fs;
    std::vector<std::string> paths;
    size_t plexes;
};

// Expected disk record. Its position in the table is also the number that ExpectDisk passes to
// LunSignature, so table order must follow the scan's disk order.
struct Disk {
    const char* name;
    const char* serial;
    int drive_type;
    int bus_type;
    uint64_t size;
    int style;
    int status;
    bool dynamic;
    bool boot;
    bool in_pack;
    std::vector<Vol> volumes;
    std::vector<Part> parts;
};

// The diskId expected for disk `number`: a GUID made from a name that includes the number, written
// in the library's own GUID text form. The same number therefore always yields the same text.
std::string LunSignature(int number) {
    return bl::BlFunction::BlGuidToString(
        winhost::GuidFromName("velbrin-lun-signature-" + std::to_string(number)));
}

// Runs one full storage scan with console output captured. The result code goes to `result` only
// when a pointer is given. The records are returned whatever the code is, so tests can inspect a
// partial scan.
std::vector<bl::BlSanDiskInfo> Scan(int* result = nullptr) {
    bl::BlConsole::Capture quiet;
    std::vector<bl::BlSanDiskInfo> disks;
    bl::BLStorageMgr door;
    int rc = door.ScanAllStorage(disks, true, true);
    if (result != nullptr) *result = rc;
    return disks;
}

// Checks every field of one scanned disk against `want`. Some fields are expected fixed for every
// disk: an empty scsiSerial, devPath and mountPath, isLvm false, sector size 512 and stripe size
// 0.
void ExpectDisk(const bl::BlSanDiskInfo& got, const Disk& want, int number) {
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.serialId, want.serial);
    EXPECT_EQ(got.scsiSerial, "");
    EXPECT_EQ(got.diskId, LunSignature(number));
    EXPECT_EQ(got.driveType, want.drive_type);
    EXPECT_EQ(got.busType, want.bus_type);
    EXPECT_EQ(got.totalSize, want.size);
    EXPECT_EQ(got.partitionStyle, want.style);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.isDynamic, want.dynamic);
    EXPECT_FALSE(got.isLvm);
    EXPECT_EQ(got.isBoot, want.boot);
    EXPECT_EQ(got.sectorSize, 512u);
    EXPECT_EQ(got.inPack, want.in_pack);
    // Sizes are asserted before indexing, so a short result stops this disk's checks instead of
    // reading past the end.
    ASSERT_EQ(got.volumes.size(), want.volumes.size());
    for (size_t i = 0; i < want.volumes.size(); ++i) {
        const auto& v = got.volumes[i];
        const auto& w = want.volumes[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(v.name, w.name);
        EXPECT_EQ(v.devPath, "");
        EXPECT_EQ(v.mountPath, "");
        EXPECT_EQ(v.diskOffset, w.offset);
        EXPECT_EQ(v.totalSize, w.size);
        EXPECT_EQ(v.freeSize, w.free);
        EXPECT_EQ(v.isSystem, w.is_system);
        EXPECT_EQ(v.isBoot, w.is_boot);
        EXPECT_EQ(v.ntPath, w.nt_path);
        EXPECT_EQ(v.volumeType, w.type);
        EXPECT_EQ(v.stripeSize, 0u);
        EXPECT_EQ(v.fsType, w.fs);
        EXPECT_EQ(v.accessPaths, w.paths);
        ASSERT_EQ(v.plexes.size(), w.plexes);
        for (const auto& plex : v.plexes) {
            EXPECT_EQ(plex.offset, w.offset);
            EXPECT_EQ(plex.size, w.size);
            EXPECT_EQ(plex.diskName, want.name);
        }
    }
    ASSERT_EQ(got.partitions.size(), want.parts.size());
    for (size_t i = 0; i < want.parts.size(); ++i) {
        const auto& p = got.partitions[i];
        const auto& w = want.parts[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.offset, w.offset);
        EXPECT_EQ(p.style, w.style);
        EXPECT_EQ(p.size, w.size);
        EXPECT_EQ(p.hiddenSectors, w.hidden);
        EXPECT_EQ(p.number, w.number);
        EXPECT_EQ(p.isBoot, w.boot);
        EXPECT_EQ(p.isSystem, w.system);
        // MBR entry: the type byte must match. Every GPT type byte, and the GPT name bytes from 4
        // on, must stay zero.
        if (w.style == 2) {
            EXPECT_EQ(p.mbrType, w.mbr_type);
            for (size_t b = 4; b < sizeof p.gptName; ++b) ASSERT_EQ(p.gptName[b], 0) << b;
            for (size_t b = 0; b < sizeof p.gptType; ++b) ASSERT_EQ(p.gptType[b], 0) << b;
        } else if (w.style == 1) {
            // GPT entry: the type is compared as text. gptName is read as bytes, so 36 UTF-16
            // units (72 bytes) are copied out to compare the name up to its first zero. All bytes
            // past 72 must be zero.
            EXPECT_STREQ(p.gptType, w.gpt_type);
            char16_t name[36] = {};
            std::memcpy(name, p.gptName, sizeof name);
            EXPECT_EQ(std::u16string(name), std::u16string(w.gpt_name));
            for (size_t b = 72; b < sizeof p.gptName; ++b) ASSERT_EQ(p.gptName[b], 0) << b;
        }
    }
}

// The default machine, as the scan must give it (inputs from winhost/README.md; every value below is
// worked out by hand from the scan's rules).
std::vector<Disk> DefaultTable() {
    // C: starts after the 1 MiB lead-in and the 500 MiB System Reserved partition, at 501 MiB.
    // Hidden sectors are offset / 512, so the first partition at 1 MiB has 2048.
    const uint64_t c_off = MiB + 500 * MiB;
    // D: follows C:'s 49 GiB, at 49 GiB + 501 MiB. D:'s 30 GiB then ends at 79 GiB + 501 MiB,
    // which leaves 1024 - 501 = 523 MiB free.
    const uint64_t d_off = c_off + 49 * GiB;
    // On disk 5, the LDM partition at 32256 bytes (63 hidden sectors) ends at 50 GiB - 1 MiB. The
    // free space after H: runs from 32256 + 1 MiB + 20 GiB up to that end.
    return {
        {"\\\\?\\PhysicalDrive0",
         "VB7f3a9c21-5e8d0b14",  // local: the leading spaces go
         1,
         2,
         80 * GiB,
         2,
         1,
         false,
         true,
         true,
         {
             // System Reserved: the system volume (flag 0x1) without the OS: "4", and no letter.
             {"4",
              MiB,
              500 * MiB,
              170 * MiB,
              0,
              1,
              "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1",
              1,
              5,
              {},
              1},
             {"C",
              c_off,
              49 * GiB,
              21 * GiB,
              1,
              0,
              "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2",
              1,
              5,
              {"C"},
              1},
             {"D",
              d_off,
              30 * GiB,
              12 * GiB,
              0,
              0,
              "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3",
              1,
              5,
              {"D"},
              1},
         },
         {
             {MiB, 2, 500 * MiB, 2048, 1, true, true, 7, nullptr, nullptr},
             {c_off, 2, 49 * GiB, c_off / 512, 2, false, false, 7, nullptr, nullptr},
             {d_off, 2, 30 * GiB, d_off / 512, 3, false, false, 7, nullptr, nullptr},
             // the free space after D: (80 GiB - 79 GiB - 501 MiB), no reserve on a partitioned disk
             {d_off + 30 * GiB, 0, 523 * MiB, 0, -1, false, false, 0, nullptr, nullptr},
         }},
        {"\\\\?\\PhysicalDrive1",
         "600507680c808044a800000000000012",  // FC: the binary FCPH name in lower-case hex
         2,
         4,
         200 * GiB,
         2,
         1,
         false,
         false,
         true,
         {{"E",
           MiB,
           200 * GiB - 2 * MiB,
           150 * GiB,
           0,
           0,
           "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4",
           1,
           5,
           {"E"},
           1}},
         {{MiB, 2, 200 * GiB - 2 * MiB, 2048, 1, false, false, 7, nullptr, nullptr}}},
        {"\\\\?\\PhysicalDrive2",
         "600507680C808044A800000000000013",  // FC without a port name: the serial
         2,
         4,
         GiB,
         2,
         1,
         false,
         false,
         true,
         {},
         // no partition: the free space less the 2 MiB reserve
         {{MiB, 0, GiB - MiB - 2 * MiB, 0, -1, false, false, 0, nullptr, nullptr}}},
        {"\\\\?\\PhysicalDrive3",
         "600507680c808044a800000000000014",
         2,
         4,
         100 * GiB,
         1,
         2,
         false,
         false,
         true,
         // offline: no volumes, only the reserved partition as a special entry
         {{"2", 17408, 128 * MiB - 17408, 0, 0, 1, "", 16, 0, {}, 0}},
         {
             {17408, 1, 128 * MiB - 17408, 0, 1, true, false, 0, "e3c9e316-0b5c-4db8-817d-f92df00215ae",
              u"Microsoft reserved partition"},
             {129 * MiB, 1, 100 * GiB - 130 * MiB, 0, 2, false, false, 0,
              "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", u"Basic data partition"},
         }},
        {"\\\\?\\PhysicalDrive4",
         "6001405A1B2C3D4E5F60718293A4B5C6",  // IP SAN: the leading spaces go
         3,
         5,
         20 * GiB,
         2,
         1,
         false,
         false,
         true,
         {{"F",
           MiB,
           20 * GiB - 2 * MiB,
           19 * GiB,
           0,
           0,
           "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume6",
           1,
           5,
           {"F"},
           1}},
         {{MiB, 2, 20 * GiB - 2 * MiB, 2048, 1, false, false, 7, nullptr, nullptr}}},
        {"\\\\?\\PhysicalDrive5",
         "VB5d2e8f40-11aa7c03",
         1,
         1,
         50 * GiB,
         2,
         1,
         true,
         false,
         true,  // SAS: local, bus "other"
         {{"H",
           32256 + MiB,
           20 * GiB,
           18 * GiB,
           0,
           0,
           "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7",
           1,
           5,
           {"H"},
           1}},
         {
             {32256, 2, 50 * GiB - 32256 - MiB, 63, 1, false, false, 0x42, nullptr, nullptr},
             // the free space of the dynamic disk after H:, up to the end of its LDM partition
             {32256 + MiB + 20 * GiB, 0, (50 * GiB - MiB) - (32256 + MiB + 20 * GiB), 0, -1, false, false, 0,
              nullptr, nullptr},
         }},
    };
}

}  // namespace

// The unmodified host must scan to exactly the hand-written table, in order and field by field.
TEST(BlVdsScan, DefaultHostEqualsTheHandWrittenTable) {
    winhost::ScopedHost host;
    int rc = -1;
    auto disks = Scan(&rc);
    ASSERT_EQ(rc, 0);
    auto table = DefaultTable();
    ASSERT_EQ(disks.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) ExpectDisk(disks[i], table[i], static_cast<int>(i));
}

namespace {

// Finds the disk with the given number in a host state, or returns null. Callers here dereference
// the result directly, so they rely on disks 0 to 5 existing in the default host.
winhost::DiskRecord* DiskIn(winhost::HostState& s, uint32_t number) {
    for (auto& d : s.storage.disks)
        if (d.number == number) return &d;
    return nullptr;
}

// Bytes 0, 1, 2, … n-1, wrapping after 255. For n = 20 the lower-case hex is "000102…10111213", 40
// characters, which is what disk 3 must report.
std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

}  // namespace

TEST(BlVdsScan, LunIdIsThePortNameOfAFibreLunElseTheSerial) {
    winhost::ScopedHost host;
    host.Update([](winhost::HostState& s) {
        // Disk 0 (SATA) whose LUN says Fibre Channel and carries an ASCII port name after a vendor id.
        auto* d0 = DiskIn(s, 0);
        // Disk 0 is marked as a Fibre LUN, so the port-name rule applies even though it is SATA.
        // Its ASCII port name is taken as text ("wwn1"), and the vendor-specific entry before it
        // is passed over.
        d0->lun_bus_type = winhost::VDSBusTypeFibre;
        d0->identifiers = {
            {winhost::VDSStorageIdCodeSetAscii, winhost::VDSStorageIdTypeVendorSpecific, {'v', 's'}},
            {winhost::VDSStorageIdCodeSetAscii, winhost::VDSStorageIdTypeFCPHName, {'w', 'w', 'n', '1'}}};
        // Disk 1 (FC): an 8-byte binary port name.
        DiskIn(s, 1)->identifiers = {{winhost::VDSStorageIdCodeSetBinary,
                                      winhost::VDSStorageIdTypeFCPHName,
                                      {0x50, 0x05, 0x07, 0x68, 0x0c, 0x80, 0x80, 0x44}}};
        // Disk 2 (FC) without a port name: the serial, leading spaces kept.
        DiskIn(s, 2)->serial = "  Q2";
        // Disk 3 (FC): a 20-byte binary port name, longer than any fixed buffer.
        DiskIn(s, 3)->identifiers = {
            {winhost::VDSStorageIdCodeSetBinary, winhost::VDSStorageIdTypeFCPHName, Counting(20)}};
        // Disk 4 (iSCSI) with a port name: not a Fibre LUN, so the serial without leading spaces.
        DiskIn(s, 4)->identifiers = DiskIn(s, 1)->identifiers;
        // Disk 4 is iSCSI, so its copied binary port name is ignored. Its serial is used with the
        // leading spaces removed ("I4"), unlike disk 2's Fibre serial, which keeps them.
        DiskIn(s, 4)->serial = "  I4";
        // Disk 5: no serial at all.
        DiskIn(s, 5)->has_serial = false;
    });
    int rc = -1;
    auto disks = Scan(&rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(disks.size(), 6u);
    EXPECT_EQ(disks[0].serialId, "wwn1");
    // An 8-byte binary port name becomes 16 lower-case hex characters.
    EXPECT_EQ(disks[1].serialId, "500507680c808044");
    EXPECT_EQ(disks[2].serialId, "  Q2");
    EXPECT_EQ(disks[3].serialId, "000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(disks[4].serialId, "I4");
    EXPECT_EQ(disks[5].serialId, "");
}

// Success answers from the disk and volume GetProperties must not change any record: the scan
// still returns 0 and the default table.
TEST(BlVdsScan, PropertiesIncompleteStillGivesTheRecords) {
    winhost::ScopedHost host;
    auto plain = Scan();
    // A positive code, so the call counts as succeeded while its properties come back flagged as
    // incomplete.
    host.SetCallFault("IVdsDisk::GetProperties", 0x00042715u);
    host.SetCallFault("IVdsVolume::GetProperties", 0x00042715u);
    int rc = -1;
    auto disks = Scan(&rc);
    ASSERT_EQ(rc, 0);
    auto table = DefaultTable();
    ASSERT_EQ(disks.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) ExpectDisk(disks[i], table[i], static_cast<int>(i));
}

// A failure from one pack's QueryVolumes ends the whole scan with that exact code. The records
// made before it are kept (only PhysicalDrive0 here), and no reference or task memory is left
// behind on this error path.
TEST(BlVdsScan, VolumeListingFailureOnOneDiskEndsTheScanWithItsCode) {
    winhost::ScopedHost host;
    std::string pack = winhost::GuidToText(winhost::GuidFromName("velbrin-pack-1"));
    host.SetCallFault("IVdsPack::QueryVolumes@" + pack, 0x80042431u);
    ComCounters before;
    int rc = 0;
    auto disks = Scan(&rc);
    EXPECT_EQ(rc, static_cast<int>(0x80042431u));
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].name, "\\\\?\\PhysicalDrive0");
    EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
    EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
}

// A disk whose device turns out to be a CD-ROM, and a disk in the failed state, are dropped
// without an error. The remaining disks keep their order.
TEST(BlVdsScan, NonDiskDevicesAndFailedDisksAreLeftOut) {
    winhost::ScopedHost host;
    host.Update([](winhost::HostState& s) {
        DiskIn(s, 2)->device_type = winhost::FILE_DEVICE_CD_ROM;
        DiskIn(s, 4)->status = winhost::VDS_DS_FAILED;
    });
    int rc = -1;
    auto disks = Scan(&rc);
    EXPECT_EQ(rc, 0);
    std::vector<std::string> names;
    for (const auto& d : disks) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"\\\\?\\PhysicalDrive0", "\\\\?\\PhysicalDrive1",
                                               "\\\\?\\PhysicalDrive3", "\\\\?\\PhysicalDrive5"}));
}

// Two scans in a row each return every service object, reference and task-memory block to the
// counts taken before the first. This shows that nothing builds up from one scan to the next.
TEST(BlVdsScan, EveryObjectAndBlockIsReleased) {
    winhost::ScopedHost host;
    ComCounters before;
    for (int i = 0; i < 2; ++i) {
        int rc = -1;
        Scan(&rc);
        EXPECT_EQ(rc, 0);
        ComCounters after;
        EXPECT_EQ(after.objects, before.objects);
        EXPECT_EQ(after.references, before.references);
        EXPECT_EQ(after.memory, before.memory);
    }
}

// The host tool runs as another process and takes disk 1 offline. The next scan must see the
// change: status goes from 1 (online) to 2 (offline), and the volumes disappear.
TEST(BlVdsScan, ADiskChangedByTheHostToolInAnotherProcessShowsInTheNextScan) {
    winhost::ScopedHost host;
    auto before = Scan();
    ASSERT_EQ(before.size(), 6u);
    ASSERT_EQ(before[1].status, 1);
    ASSERT_EQ(before[1].volumes.size(), 1u);
    ASSERT_EQ(RunTool(host.Dir(), {"disk", "offline", "1"}), 0);
    auto after = Scan();
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[1].status, 2);
    EXPECT_TRUE(after[1].volumes.empty());  // an offline disk's volumes are not listed
}
