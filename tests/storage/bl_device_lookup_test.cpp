// The device-control look-ups a person calls to look into a host: the special partitions of the system disk,
// the names of GPT partition types, a volume's partition number, a partition's information and a file
// created new. Expected values are the default machine's, written by hand, and a GPT system disk made here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "basic/bl_console.h"
#include "storage/bl_partitions_info.h"
#include "winhost/wh_device_file.h"
#include "winhost/wh_host.h"
#include "winhost/wh_registry.h"
#include "winhost/wh_state.h"
#include "winhost/wh_vds.h"

namespace {

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

winhost::DiskPartitionRecord Gpt(uint32_t number, uint64_t offset, uint64_t size, const winhost::GUID& type) {
    winhost::DiskPartitionRecord p;
    p.number = number;
    p.offset = offset;
    p.size = size;
    p.gpt_type = type;
    p.gpt_id = winhost::GUID{0x1000u + number, 0, 0, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(number)}};
    p.gpt_name = u"part";
    return p;
}

// Disk 0, the disk of C:, as a GPT disk: EFI system, Microsoft reserved, C: (basic data, where C: lies on
// the default machine), D: (basic data) and last a recovery partition.
void MakeGptSystemDisk(winhost::HostState& s) {
    for (auto& disk : s.storage.disks) {
        if (disk.number != 0) continue;
        disk.partition_style = winhost::VDS_PST_GPT;
        disk.gpt_disk_id = winhost::GUID{0xABCDEF01u, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        disk.gpt_first_usable = 17408;
        disk.gpt_usable_length = disk.size - 17408 - 16896;
        disk.partitions = {
            Gpt(1, MiB, 100 * MiB, winhost::PARTITION_SYSTEM_GUID),
            Gpt(2, 101 * MiB, 16 * MiB, winhost::PARTITION_MSFT_RESERVED_GUID),
            Gpt(3, MiB + 500 * MiB, 49 * GiB, winhost::PARTITION_BASIC_DATA_GUID),
            Gpt(4, MiB + 500 * MiB + 49 * GiB, 30 * GiB, winhost::PARTITION_BASIC_DATA_GUID),
            Gpt(5, MiB + 500 * MiB + 79 * GiB, 400 * MiB, winhost::PARTITION_MSFT_RECOVERY_GUID),
        };
    }
}

// The system disk (the disk of C:) takes the number `number`: the disk that had that number, or a copy of
// the empty disk 2 put there, takes the system disk's old one, and copies of disk 2 fill every other number
// up to `number` + 1, so the drives are numbered without a gap beyond the system disk.
void MoveSystemDiskTo(winhost::HostState& s, uint32_t number) {
    auto& disks = s.storage.disks;
    uint32_t from = 0;
    for (const auto& v : s.storage.volumes)
        if (!v.access_paths.empty() && v.access_paths[0] == "C:\\") from = v.plexes.at(0).extents.at(0).disk;
    const winhost::DiskRecord model = *s.storage.FindDisk(2);
    for (uint32_t n = 0; n <= number + 1; ++n) {
        if (s.storage.FindDisk(n) != nullptr) continue;
        winhost::DiskRecord copy = model;
        copy.number = n;
        copy.id = winhost::GuidFromName("extra-disk-" + std::to_string(n));
        copy.serial = "EXTRA" + std::to_string(n);
        copy.pack = winhost::GUID{};
        disks.push_back(copy);
    }
    auto swap = [&](uint32_t& n) { n = n == from ? number : n == number ? from : n; };
    for (auto& d : disks) swap(d.number);
    for (auto& v : s.storage.volumes)
        for (auto& p : v.plexes)
            for (auto& e : p.extents) swap(e.disk);
    std::sort(disks.begin(), disks.end(),
              [](const winhost::DiskRecord& a, const winhost::DiskRecord& b) { return a.number < b.number; });
}

struct SpecialCase {
    char type;
    bool found;
    const char* path;
};

void ExpectSpecialPaths(std::initializer_list<SpecialCase> cases) {
    for (const SpecialCase& c : cases) {
        SCOPED_TRACE(std::string("type ") + c.type);
        bl::BlString path("untouched");
        EXPECT_EQ(bl::BlHardDisk::BlGetSpecialPartitionPath(c.type, &path), c.found);
        EXPECT_STREQ(path.GetString(), c.path);
    }
}

}  // namespace

TEST(BlDeviceLookup, SpecialPartitionOfAnMbrSystemDiskIsItsActivePartition) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    bl::BlHardDisk::ResetSystemDiskNumber();
    ExpectSpecialPaths({
        {'1', true, "\\\\?\\Harddisk0Partition1"},
        {'2', true, "\\\\?\\Harddisk0Partition1"},
        {'3', true, "\\\\?\\Harddisk0Partition1"},
        {'4', true, "\\\\?\\Harddisk0Partition1"},
        {'0', false, "untouched"},
        {'5', false, "untouched"},
        {'a', false, "untouched"},
    });
    EXPECT_TRUE(bl::BlHardDisk::BlGetSpecialPartitionPath('1', nullptr));
    EXPECT_FALSE(bl::BlHardDisk::BlGetSpecialPartitionPath('9', nullptr));
}

TEST(BlDeviceLookup, SpecialPartitionsOfAGptSystemDiskIncludeTheLastPartition) {
    winhost::ScopedHost host;
    host.Update(MakeGptSystemDisk);
    bl::BlConsole::Capture quiet;
    bl::BlHardDisk::ResetSystemDiskNumber();
    ExpectSpecialPaths({
        {'1', true, "\\\\?\\Harddisk0Partition1"},
        {'2', true, "\\\\?\\Harddisk0Partition2"},
        {'3', true, "\\\\?\\Harddisk0Partition5"},  // the last entry of the layout
        {'4', false, "untouched"},                  // no GPT partition has the zero type
    });
}

TEST(BlDeviceLookup, SpecialPartitionWalkTakesTheDiskCountFromTheRegistry) {
    winhost::ScopedHost host;
    host.Update(MakeGptSystemDisk);
    bl::BlConsole::Capture quiet;
    bl::BlHardDisk::ResetSystemDiskNumber();
    winhost::HKEY key = nullptr;
    ASSERT_EQ(
        winhost::RegOpenKeyExA(winhost::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum",
                               0, winhost::KEY_ALL_ACCESS, &key),
        0);
    // A count of 0: no disk is looked at.
    const winhost::DWORD zero = 0;
    ASSERT_EQ(winhost::RegSetValueExA(key, "Count", 0, winhost::REG_DWORD,
                                      reinterpret_cast<const winhost::BYTE*>(&zero), sizeof zero),
              0);
    ExpectSpecialPaths({{'1', false, "untouched"}});
    // Without the value, and then without the key, the walk covers 64 disks: disks 0 to 63, so a system
    // disk numbered 63 is found and one numbered 64 is not.
    ASSERT_EQ(winhost::RegDeleteValueA(key, "Count"), 0);
    winhost::RegCloseKey(key);
    ExpectSpecialPaths({{'1', true, "\\\\?\\Harddisk0Partition1"}});
    for (const char* missing : {"value", "key"}) {
        SCOPED_TRACE(missing);
        if (std::string(missing) == "key") {
            ASSERT_EQ(winhost::RegDeleteKeyA(winhost::HKEY_LOCAL_MACHINE,
                                             "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum"),
                      0);
        }
        host.Update([](winhost::HostState& s) { MoveSystemDiskTo(s, 63); });
        bl::BlHardDisk::ResetSystemDiskNumber();
        ExpectSpecialPaths({{'1', true, "\\\\?\\Harddisk63Partition1"}});
        host.Update([](winhost::HostState& s) { MoveSystemDiskTo(s, 64); });
        bl::BlHardDisk::ResetSystemDiskNumber();
        ExpectSpecialPaths({{'1', false, "untouched"}});
    }
}

TEST(BlDeviceLookup, GptPartitionTypeNames) {
    const struct {
        winhost::GUID type;
        const char* name;
    } cases[] = {
        {winhost::PARTITION_BASIC_DATA_GUID, "Basic Data Partition"},
        {winhost::GUID{}, "Unknow Partition"},
        {winhost::PARTITION_SYSTEM_GUID, "EFI System Partition"},
        {winhost::PARTITION_MSFT_RESERVED_GUID, "Microsoft Reserved Partition"},
        {winhost::PARTITION_LDM_METADATA_GUID, "LDM Metadata Partition"},
        {winhost::PARTITION_LDM_DATA_GUID, "LDM Data Partition"},
        {winhost::PARTITION_MSFT_RECOVERY_GUID, "Microsoft Recovery Partition"},
        {winhost::GUID{0xEBD0A0A2u, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC8}}, "Raw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(bl::BlHardDisk::GetGptPartitionName(c.type).GetString(), c.name);
        EXPECT_STREQ(bl::BlHardDisk::_BlGetGptPartitionName(c.type).GetString(), c.name);
    }
}

TEST(BlDeviceLookup, PartitionNumberAndInformationThroughTheDeviceFiles) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    // C: is partition 2 of disk 0, D: partition 3, E: partition 1 of disk 1 (default machine).
    EXPECT_EQ(bl::BlHardDisk::_BlGetPartitionNumber("C"), 2);
    EXPECT_EQ(bl::BlHardDisk::_BlGetPartitionNumber("D:\\"), 3);
    EXPECT_EQ(bl::BlHardDisk::_BlGetPartitionNumber("E"), 1);
    EXPECT_EQ(bl::BlHardDisk::_BlGetPartitionNumber("Q"), 0);  // no such volume

    winhost::PARTITION_INFORMATION_EX info{};
    ASSERT_TRUE(bl::BlHardDisk::_BlGetPartitionInfo(0, 3, &info));
    EXPECT_EQ(info.PartitionNumber, 3u);
    EXPECT_EQ(info.PartitionStyle, winhost::PARTITION_STYLE_MBR);
    EXPECT_EQ(static_cast<uint64_t>(info.StartingOffset.QuadPart), MiB + 500 * MiB + 49 * GiB);
    EXPECT_EQ(static_cast<uint64_t>(info.PartitionLength.QuadPart), 30 * GiB);
    EXPECT_FALSE(bl::BlHardDisk::_BlGetPartitionInfo(0, 9, &info));   // no such partition
    EXPECT_FALSE(bl::BlHardDisk::_BlGetPartitionInfo(77, 1, &info));  // no such disk

    winhost::HANDLE handle = bl::BlHardDisk::_BlGetPartitionHandle(1, 1);
    ASSERT_NE(handle, winhost::INVALID_HANDLE_VALUE);
    winhost::CloseHandle(handle);
    EXPECT_EQ(bl::BlHardDisk::_BlGetPartitionHandle(1, 5), winhost::INVALID_HANDLE_VALUE);
}

TEST(BlDeviceLookup, PartitionNumberFailureLines) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture console;
    // A drive letter with no volume: the open fails.
    EXPECT_EQ(bl::BlHardDisk::_BlGetPartitionNumber("Q"), 0);
    EXPECT_NE(console.Err().find("|OpenDiskHandle failed\r\n"), std::string::npos) << console.Err();
    EXPECT_EQ(console.Err().find("DeviceIoControl failed"), std::string::npos);
    // An empty text names no drive (not C:, the system's).
    console.Clear();
    EXPECT_EQ(bl::BlHardDisk::_BlGetPartitionNumber(""), 0);
    EXPECT_NE(console.Err().find("|OpenDiskHandle failed\r\n"), std::string::npos) << console.Err();
    // The volume opens, the partition information cannot be read.
    console.Clear();
    host.SetCallFault("DeviceIoControl", winhost::ERROR_INVALID_FUNCTION);
    EXPECT_EQ(bl::BlHardDisk::_BlGetPartitionNumber("C"), 0);
    EXPECT_NE(console.Err().find("|DeviceIoControl failed\r\n"), std::string::npos) << console.Err();
    EXPECT_EQ(console.Err().find("OpenDiskHandle failed"), std::string::npos);
}

TEST(BlDeviceLookup, CreateNewFileMakesTheFileOnceAndKeepsIt) {
    winhost::ScopedHost host;
    const std::string path = host.Dir() + "/created_new.dat";
    EXPECT_TRUE(bl::BlHardDisk::_BlCreateNewFile(path.c_str()));
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(bl::BlHardDisk::_BlCreateNewFile(path.c_str()));
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(bl::BlHardDisk::_BlCreateNewFile((host.Dir() + "/no/such/dir/f").c_str()));
}
