// The device-control scan, on hosts whose operating-system code selects it: the default host against a
// list written by hand under the scan's own rules, and the stop at a gap in the drive numbering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_sysinfo.h"
#include "storage/bl_partitions_info.h"
#include "storage/bl_storage_mgr.h"
#include "storage_test_util.h"
#include "winhost/wh_host.h"
#include "winhost/winhost.h"

using namespace storage_test;

namespace {

struct Vol {
    const char* name;
    uint64_t offset;
    uint64_t size;
    uint64_t free;
    int is_system;
    int is_boot;
    int fs;
};

struct Part {
    uint64_t offset;
    uint64_t size;
    uint64_t hidden;
    int number;
    bool boot;
    bool system;
    int mbr_type;
};

struct Disk {
    const char* name;
    uint64_t size;
    std::vector<Vol> volumes;
    std::vector<Part> parts;
};

// Windows XP (5.1) on a 32-bit processor: code 1.
void MakeXp(winhost::HostState& s) {
    s.system.major = 5;
    s.system.minor = 1;
    s.system.build = 2600;
    s.system.product_type = 1;
    s.system.architecture = 0;
}

void ExpectDisks(const std::vector<bl::BlSanDiskInfo>& got, const std::vector<Disk>& want) {
    std::string names;
    for (const auto& d : got) names += d.name + " ";
    ASSERT_EQ(got.size(), want.size()) << names;
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& d = got[i];
        const auto& w = want[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(d.name, w.name);
        EXPECT_EQ(d.serialId, "");
        EXPECT_EQ(d.diskId, "");
        EXPECT_EQ(d.driveType, 1);
        EXPECT_EQ(d.totalSize, w.size);
        EXPECT_EQ(d.partitionStyle, 2);
        EXPECT_EQ(d.status, 1);
        EXPECT_FALSE(d.isDynamic);
        EXPECT_FALSE(d.isBoot);
        EXPECT_FALSE(d.inPack);
        EXPECT_EQ(d.sectorSize, 512u);
        ASSERT_EQ(d.volumes.size(), w.volumes.size());
        for (size_t v = 0; v < w.volumes.size(); ++v) {
            SCOPED_TRACE(w.volumes[v].name);
            EXPECT_EQ(d.volumes[v].name, w.volumes[v].name);
            EXPECT_EQ(d.volumes[v].diskOffset, w.volumes[v].offset);
            EXPECT_EQ(d.volumes[v].totalSize, w.volumes[v].size);
            EXPECT_EQ(d.volumes[v].freeSize, w.volumes[v].free);
            EXPECT_EQ(d.volumes[v].isSystem, w.volumes[v].is_system);
            EXPECT_EQ(d.volumes[v].isBoot, w.volumes[v].is_boot);
            EXPECT_EQ(d.volumes[v].fsType, w.volumes[v].fs);
            EXPECT_EQ(d.volumes[v].volumeType, 1);
            EXPECT_EQ(d.volumes[v].ntPath, "");
            EXPECT_TRUE(d.volumes[v].accessPaths.empty());
            EXPECT_TRUE(d.volumes[v].plexes.empty());
        }
        ASSERT_EQ(d.partitions.size(), w.parts.size());
        for (size_t p = 0; p < w.parts.size(); ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(d.partitions[p].offset, w.parts[p].offset);
            EXPECT_EQ(d.partitions[p].style, 2);
            EXPECT_EQ(d.partitions[p].size, w.parts[p].size);
            EXPECT_EQ(d.partitions[p].hiddenSectors, w.parts[p].hidden);
            EXPECT_EQ(d.partitions[p].number, w.parts[p].number);
            EXPECT_EQ(d.partitions[p].isBoot, w.parts[p].boot);
            EXPECT_EQ(d.partitions[p].isSystem, w.parts[p].system);
            EXPECT_EQ(d.partitions[p].mbrType, w.parts[p].mbr_type);
        }
    }
}

}  // namespace

TEST(BlDeviceScan, DefaultHostUnderXpEqualsTheHandWrittenList) {
    winhost::ScopedHost host;
    host.Update(MakeXp);
    bl::BlConsole::Capture quiet;
    ASSERT_EQ(GetOSKernelVersion(), 1);
    bl::BlHardDisk::ResetSystemDiskNumber();
    bl::BLStorageMgr door;
    std::vector<bl::BlSanDiskInfo> disks;
    ASSERT_EQ(door.ScanAllStorage(disks, true, true), 0);
    const uint64_t c_off = MiB + 500 * MiB;
    const uint64_t d_off = c_off + 49 * GiB;
    ExpectDisks(disks,
                {
                    {"HardDisk0",
                     80 * GiB,
                     {
                         // no letter, active: "4"; the active partition of disk 0 is the one it starts from
                         {"4", MiB, 500 * MiB, 0, 0, 1, 5},
                         {"C", c_off, 49 * GiB, 21 * GiB, 1, 0, 5},  // the system directory's drive
                         {"D", d_off, 30 * GiB, 12 * GiB, 0, 0, 5},
                     },
                     {
                         {MiB, 500 * MiB, 2048, 1, true, false, 7},
                         {c_off, 49 * GiB, c_off / 512, 2, false, true, 7},
                         {d_off, 30 * GiB, d_off / 512, 3, false, false, 7},
                     }},
                    {"HardDisk1",
                     200 * GiB,
                     {{"E", MiB, 200 * GiB - 2 * MiB, 150 * GiB, 0, 0, 5}},
                     {{MiB, 200 * GiB - 2 * MiB, 2048, 1, false, false, 7}}},
                    // disk 2 (no partition) and disk 3 (offline: no letters, not the system disk) have no
                    // named volume and are left out
                    {"HardDisk4",
                     20 * GiB,
                     {{"F", MiB, 20 * GiB - 2 * MiB, 19 * GiB, 0, 0, 5}},
                     {{MiB, 20 * GiB - 2 * MiB, 2048, 1, false, false, 7}}},
                    // disk 5 is dynamic: H: is a dynamic volume, not a partition, so its LDM partition has no
                    // letter and the disk has no named volume
                });
}

TEST(BlDeviceScan, ScanStopsAtAGapInTheDriveNumbersAndWindows2000TakesIt) {
    winhost::ScopedHost host;
    host.Update([](winhost::HostState& s) {
        MakeXp(s);
        s.system.minor = 0;  // Windows 2000: code 25, no disk service either
        auto& disks = s.storage.disks;
        for (size_t i = 0; i < disks.size(); ++i) {
            if (disks[i].number == 2) disks.erase(disks.begin() + static_cast<long>(i));
        }
    });
    bl::BlConsole::Capture quiet;
    ASSERT_EQ(GetOSKernelVersion(), 25);
    bl::BlHardDisk::ResetSystemDiskNumber();
    bl::BLStorageMgr door;
    std::vector<bl::BlSanDiskInfo> disks;
    ASSERT_EQ(door.ScanAllStorage(disks, true, true), 0);
    ASSERT_EQ(disks.size(), 2u);  // drives 0 and 1; drive 2 is missing, so 3, 4 and 5 are not scanned
    EXPECT_EQ(disks[0].name, "HardDisk0");
    EXPECT_EQ(disks[1].name, "HardDisk1");
}
