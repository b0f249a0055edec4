// The disk model of the simulated host: image files, the old-format refusal, device files with their raw
// I/O rules and device I/O controls, and the drive and mount-point calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

std::vector<uint8_t> ImageBytes(const std::string& path, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count, 0xEE);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

struct Handle {
    HANDLE h;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

HANDLE Open(const char* name, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE, DWORD flags = 0) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

TEST(WinhostDiskModel, EachDiskHasASparseImageWithItsMbr) {
    ScopedHost host;
    std::string path = DiskImagePath(1);
    ASSERT_EQ(host.Dir() + "/disks/disk1.img", path);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(200 * GiB), st.st_size);
    EXPECT_LT(st.st_blocks * 512, static_cast<off_t>(MiB));  // sparse
    // Signature 0x5E6F7081 at 440 (little-endian), partition 1 at 1 MiB (LBA 2048), type 7, boot mark.
    std::vector<uint8_t> mbr = ImageBytes(path, 440, 72);
    EXPECT_EQ((std::vector<uint8_t>{0x81, 0x70, 0x6F, 0x5E}), std::vector<uint8_t>(mbr.begin(), mbr.begin() + 4));
    EXPECT_EQ(0x07, mbr[6 + 4]);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x08, 0x00, 0x00}), std::vector<uint8_t>(mbr.begin() + 14, mbr.begin() + 18));
    EXPECT_EQ(0x55, mbr[70]);
    EXPECT_EQ(0xAA, mbr[71]);
    EXPECT_EQ("", DiskImagePath(6));  // the not-logged-in target's disk is not present
    EXPECT_EQ("", DiskImagePath(40));
}

TEST(WinhostDiskModel, AStateOfTheOldFormatIsRefusedNamingTheReset) {
    HostState state;
    std::string error;
    EXPECT_FALSE(StateFromJsonText("{\"format\": 1, \"disks\": []}", &state, &error));
    EXPECT_NE(std::string::npos, error.find("winhost_tool reset"));
    EXPECT_TRUE(StateFromJsonText("{\"generation\": 3}", &state, &error)) << error;  // no format: current

    ScopedHost host;
    std::ofstream(host.Dir() + "/host.json") << "{\"format\": 1, \"disks\": [{\"number\": 0}]}\n";
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), ReadHost([](const HostState&) {}));
}

TEST(WinhostDiskModel, TheModelSurvivesItsJsonForm) {
    DiskModel m = DefaultDiskModel();
    m.disks[3].identifiers.push_back(DiskIdentifierRecord{1, 3, {0x00, 0xFF, 0x10}});
    m.disks[0].partitions[0].gpt_name = u"d\u00e9j\u00e0";
    m.NoteChange(11, 6, m.volumes[2].id);
    // Through the state file's text, as every change of the host writes and reads it.
    HostState state;
    state.storage = m;
    const std::string text = StateToJsonText(state);
    HostState read;
    std::string error;
    ASSERT_TRUE(StateFromJsonText(text, &read, &error)) << error;
    EXPECT_EQ(text, StateToJsonText(read));
    DiskModel back = read.storage;
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0xFF, 0x10}), back.disks[3].identifiers.back().bytes);
    EXPECT_EQ(u"d\u00e9j\u00e0", back.disks[0].partitions[0].gpt_name);
    // Garbage takes defaults and never throws.
    Json::Value junk;
    junk["disks"] = "nope";
    junk["volumes"][0] = 5;
    DiskModelFromJson(junk, &back);
    EXPECT_TRUE(back.disks.empty());
}

// The storage section reads its members as the rest of the state file does: one of the wrong type, a
// negative number for an unsigned one, or a record that is no object takes its default.
TEST(WinhostDiskModel, MistypedStorageMembersTakeTheirDefaults) {
    std::istringstream in(R"({"disks": [{"number": -1, "size": "big", "status": 2.5, "bytes_per_sector": 4096.0,
                                          "vendor": 7, "has_serial": 1, "partitions": {"a": 1},
                                          "identifiers": [3, {"code_set": "x", "hex": "0aff"}]},
                                         {"number": 3, "id": 5}],
                              "volumes": [{"allocation_unit": -4096, "mounted": "no", "access_paths": "C:\\"}],
                              "change_counter": -3, "quorum": {"offset": true, "serial": 12}})");
    Json::Value v;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) << errors;
    DiskModel m;
    DiskModelFromJson(v, &m);
    ASSERT_EQ(2u, m.disks.size());
    const DiskRecord& d = m.disks[0];
    EXPECT_EQ(0u, d.number);
    EXPECT_EQ(0u, d.size);
    EXPECT_EQ(1, d.status);
    EXPECT_EQ(4096u, d.bytes_per_sector);  // a whole number written with a point is still one
    EXPECT_EQ(DiskRecord().vendor, d.vendor);
    EXPECT_TRUE(d.has_serial);
    EXPECT_TRUE(d.partitions.empty());
    ASSERT_EQ(1u, d.identifiers.size());
    EXPECT_EQ(1, d.identifiers[0].code_set);
    EXPECT_EQ((std::vector<uint8_t>{0x0A, 0xFF}), d.identifiers[0].bytes);
    EXPECT_EQ(3u, m.disks[1].number);
    EXPECT_TRUE(GuidIsZero(m.disks[1].id));
    ASSERT_EQ(1u, m.volumes.size());
    EXPECT_EQ(4096u, m.volumes[0].allocation_unit);
    EXPECT_TRUE(m.volumes[0].mounted);
    EXPECT_TRUE(m.volumes[0].access_paths.empty());
    EXPECT_EQ(0u, m.change_counter);
    EXPECT_EQ(0u, m.quorum.offset);
    EXPECT_EQ("", m.quorum.serial);
}

TEST(WinhostDeviceFile, DriveNamesParseOnlyWithDigits) {
    EXPECT_EQ(3, ParsePhysicalDriveName("\\\\?\\PhysicalDrive3"));
    EXPECT_EQ(12, ParsePhysicalDriveName("\\\\.\\PhysicalDrive12"));
    for (const char* bad : {"\\\\?\\PhysicalDrive", "\\\\?\\PhysicalDrive3x", "\\\\?\\PhysicalDrive-1",
                            "PhysicalDrive3", "\\\\?\\PhysicalDrive 3", "\\\\?\\PhysicalDrive99999999999"})
        EXPECT_EQ(-1, ParsePhysicalDriveName(bad)) << bad;
}

TEST(WinhostDeviceFile, LayoutGeometryAndNumbersComeFromTheModel) {
    ScopedHost host;
    Handle disk(Open("\\\\?\\PhysicalDrive1"));
    ASSERT_TRUE(disk.ok());
    std::vector<uint8_t> buf(1344);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(disk.h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), 1344, &got, nullptr));
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
    EXPECT_EQ(PARTITION_STYLE_MBR, layout->PartitionStyle);
    EXPECT_EQ(4u, layout->PartitionCount);  // one partition and three unused MBR slots
    EXPECT_EQ(0x5E6F7081u, layout->Mbr.Signature);
    EXPECT_EQ(48u + 4 * 144, got);
    EXPECT_EQ(static_cast<int64_t>(MiB), layout->PartitionEntry[0].StartingOffset.QuadPart);
    EXPECT_EQ(1u, layout->PartitionEntry[0].PartitionNumber);
    EXPECT_EQ(7, layout->PartitionEntry[0].Mbr.PartitionType);
    EXPECT_EQ(0u, layout->PartitionEntry[1].PartitionNumber);
    // A buffer one entry short gives 122.
    EXPECT_FALSE(DeviceIoControl(disk.h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), 48 + 3 * 144, &got,
                                 nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

    std::vector<uint8_t> geo(1064);
    ASSERT_TRUE(DeviceIoControl(disk.h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, geo.data(), 1064, &got, nullptr));
    auto* g = reinterpret_cast<DISK_GEOMETRY_EX*>(geo.data());
    EXPECT_EQ(static_cast<int64_t>(200 * GiB), g->DiskSize.QuadPart);
    EXPECT_EQ(512u, g->Geometry.BytesPerSector);

    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    std::vector<uint8_t> desc(1024);
    ASSERT_TRUE(DeviceIoControl(disk.h, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, desc.data(), 1024, &got, nullptr));
    auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(desc.data());
    EXPECT_EQ(VDSBusTypeFibre, d->BusType);
    EXPECT_EQ(0, d->RemovableMedia);
    EXPECT_STREQ("600507680C808044A800000000000012", reinterpret_cast<char*>(desc.data()) + d->SerialNumberOffset);

    // The volume E: lies on disk 1, partition 1; its extents name the disk.
    Handle e(Open("\\\\.\\E:"));
    ASSERT_TRUE(e.ok());
    STORAGE_DEVICE_NUMBER number{};
    ASSERT_TRUE(DeviceIoControl(e.h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got,
                                nullptr));
    EXPECT_EQ(7u, number.DeviceType);
    EXPECT_EQ(1u, number.DeviceNumber);
    EXPECT_EQ(1u, number.PartitionNumber);
    std::vector<uint8_t> ext(128);
    ASSERT_TRUE(DeviceIoControl(e.h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, ext.data(), 128, &got, nullptr));
    auto* x = reinterpret_cast<VOLUME_DISK_EXTENTS*>(ext.data());
    ASSERT_EQ(1u, x->NumberOfDiskExtents);
    EXPECT_EQ(1u, x->Extents[0].DiskNumber);
    EXPECT_EQ(static_cast<int64_t>(MiB), x->Extents[0].StartingOffset.QuadPart);

    // The GPT disk answers a GPT layout; a missing drive does not open.
    Handle gpt(Open("\\\\?\\PhysicalDrive3"));
    ASSERT_TRUE(gpt.ok());
    ASSERT_TRUE(DeviceIoControl(gpt.h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), 1344, &got, nullptr));
    EXPECT_EQ(PARTITION_STYLE_GPT, layout->PartitionStyle);
    EXPECT_EQ(2u, layout->PartitionCount);
    EXPECT_EQ(0, std::memcmp(&PARTITION_BASIC_DATA_GUID, &layout->PartitionEntry[1].Gpt.PartitionType, 16));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("\\\\?\\PhysicalDrive9"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST(WinhostDeviceFile, SettingTheLayoutWritesTheSignatureIntoModelAndImage) {
    ScopedHost host;
    Handle disk(Open("\\\\?\\PhysicalDrive1"));
    ASSERT_TRUE(disk.ok());
    std::vector<uint8_t> buf(1344);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(disk.h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), 1344, &got, nullptr));
    reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buf.data())->Mbr.Signature = 0x89ABCDEF;
    ASSERT_TRUE(DeviceIoControl(disk.h, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, buf.data(), got, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0x89ABCDEFu, host.State().storage.FindDisk(1)->signature);
    EXPECT_EQ((std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x89}), ImageBytes(DiskImagePath(1), 440, 4));
}

TEST(WinhostDeviceFile, RawIoKeepsTheUnbufferedRulesAndExclusiveOpens) {
    ScopedHost host;
    Handle q(Open("\\\\?\\PhysicalDrive2", 0, FILE_FLAG_NO_BUFFERING));
    ASSERT_TRUE(q.ok());
    // While it is open exclusively, no other open of the disk succeeds.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("\\\\.\\PhysicalDrive2"));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());

    // Unbuffered transfers need sector-aligned buffers.
    struct alignas(512) Sector {
        uint8_t bytes[512];
        uint8_t* data() { return bytes; }
        bool operator==(const Sector& o) const { return std::memcmp(bytes, o.bytes, 512) == 0; }
    };
    Sector sector{};
    std::memcpy(sector.data(), "QDISK-BLOCK", 11);
    LARGE_INTEGER at;
    at.QuadPart = 4096;
    ASSERT_TRUE(SetFilePointerEx(q.h, at, nullptr, FILE_BEGIN));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(q.h, sector.data(), 512, &n, nullptr));
    EXPECT_EQ(512u, n);
    EXPECT_EQ(std::vector<uint8_t>(sector.bytes, sector.bytes + 11), ImageBytes(DiskImagePath(2), 4096, 11));
    // Misaligned offsets and lengths move nothing.
    at.QuadPart = 4100;
    ASSERT_TRUE(SetFilePointerEx(q.h, at, nullptr, FILE_BEGIN));
    EXPECT_FALSE(ReadFile(q.h, sector.data(), 512, &n, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    at.QuadPart = 4096;
    ASSERT_TRUE(SetFilePointerEx(q.h, at, nullptr, FILE_BEGIN));
    EXPECT_FALSE(ReadFile(q.h, sector.data(), 100, &n, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // So is a buffer that is not sector-aligned.
    std::vector<uint8_t> loose(520, 0);  // its data is at most 16-aligned, so 4 bytes in is never 512-aligned
    EXPECT_FALSE(ReadFile(q.h, loose.data() + 4, 512, &n, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    Sector back;
    std::memset(back.bytes, 0xAA, 512);
    ASSERT_TRUE(ReadFile(q.h, back.data(), 512, &n, nullptr));
    EXPECT_TRUE(sector == back);
    // Past the end: a write fails, a read moves nothing.
    at.QuadPart = static_cast<int64_t>(GiB);
    ASSERT_TRUE(SetFilePointerEx(q.h, at, nullptr, FILE_BEGIN));
    EXPECT_FALSE(WriteFile(q.h, sector.data(), 512, &n, nullptr));
    EXPECT_EQ(ERROR_SECTOR_NOT_FOUND, GetLastError());
    ASSERT_TRUE(ReadFile(q.h, back.data(), 512, &n, nullptr));
    EXPECT_EQ(0u, n);
    CloseHandle(q.h);
    q.h = INVALID_HANDLE_VALUE;

    // A read-only disk refuses writes; an offline one refuses both.
    host.Update([](HostState& s) { s.storage.FindDisk(2)->read_only = true; });
    Handle ro(Open("\\\\?\\PhysicalDrive2"));
    ASSERT_TRUE(ro.ok());
    EXPECT_FALSE(WriteFile(ro.h, sector.data(), 512, &n, nullptr));
    EXPECT_EQ(ERROR_WRITE_PROTECT, GetLastError());
    host.Update([](HostState& s) { SetDiskOnline(s.storage, 2, false); });
    EXPECT_FALSE(ReadFile(ro.h, back.data(), 512, &n, nullptr));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    // A staged fault of one disk fails that disk's reads only.
    host.SetCallFault("ReadFile@disk1", ERROR_GEN_FAILURE, 0, 1);
    Handle one(Open("\\\\?\\PhysicalDrive1"));
    EXPECT_FALSE(ReadFile(one.h, back.data(), 512, &n, nullptr));
    EXPECT_EQ(ERROR_GEN_FAILURE, GetLastError());
    EXPECT_TRUE(ReadFile(one.h, back.data(), 512, &n, nullptr));
}

TEST(WinhostDeviceFile, AnOfflineDisksVolumesLeaveTheDrivesAndComeBack) {
    ScopedHost host;
    auto letters = [] {
        std::string out;
        DWORD mask = GetLogicalDrives();
        for (int i = 0; i < 26; ++i)
            if (mask & (1u << i)) out += static_cast<char>('A' + i);
        return out;
    };
    EXPECT_EQ("CDEFH", letters());  // G: lies on the offline disk 3
    host.Update([](HostState& s) {
        SetDiskOnline(s.storage, 1, false);
        SetDiskOnline(s.storage, 3, true);
    });
    EXPECT_EQ("CDFGH", letters());
    EXPECT_EQ(DRIVE_NO_ROOT_DIR, GetDriveTypeA("E:\\"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("\\\\.\\E:"));
    char name[64];
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("E:\\", name, sizeof name));
    // The record keeps its path; the volume comes back with it.
    EXPECT_EQ("E:\\", host.State().storage.volumes[3].access_paths.at(0));
    host.Update([](HostState& s) { SetDiskOnline(s.storage, 1, true); });
    EXPECT_EQ("CDEFGH", letters());
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("E:\\", name, sizeof name));
    uint64_t free_bytes = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA("E:\\", &free_bytes, &total, nullptr));
    EXPECT_EQ(150 * GiB, free_bytes);
    EXPECT_EQ(200 * GiB - 2 * MiB, total);

    // Mount points: a folder path added by name shows in the volume's path list.
    ASSERT_TRUE(SetVolumeMountPointA("C:\\mnt\\ora\\", name));
    char paths[256];
    DWORD need = 0;
    ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(name, paths, sizeof paths, &need));
    EXPECT_STREQ("E:\\", paths);
    EXPECT_STREQ("C:\\mnt\\ora\\", paths + 4);
    EXPECT_FALSE(SetVolumeMountPointA("F:\\", name));  // F: is another volume's
    ASSERT_TRUE(DeleteVolumeMountPointA("C:\\mnt\\ora\\"));
    EXPECT_EQ(1u, host.State().storage.volumes[3].access_paths.size());
}

// The offline attribute set through the disk device: as on Windows, the disk that a system or boot volume lies
// on (by the volume's flag, not the disk's number) is refused and stays online; other disks go, and the
// refused disk still takes the attribute that brings it online.
TEST(WinhostDeviceFile, TheOfflineAttributeIsRefusedForTheDiskOfTheSystemOrBootVolume) {
    // Default volumes by index: 0 System Reserved (system, disk 0), 1 C: (boot, disk 0), 3 E: (disk 1).
    struct Case {
        uint32_t disk;
        std::vector<std::pair<size_t, uint32_t>> flags;  // volume index, flags set before the call
        bool refused;
    };
    const Case cases[] = {
        {0, {}, true},                 // the default system disk
        {0, {{1, 0}}, true},           // the system volume alone keeps it
        {0, {{0, 0}}, true},           // the boot volume alone keeps it
        {0, {{0, 0}, {1, 0}}, false},  // neither: it goes like any other
        {1, {{3, 0x1}}, true},         // by the flag, not the number
        {1, {{3, 0x2}}, true},
        {1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("disk " + std::to_string(c.disk) + ", " + std::to_string(c.flags.size()) + " flags set");
        ScopedHost host;
        host.Update([&](HostState& s) {
            for (const auto& [index, flags] : c.flags) s.storage.volumes[index].flags = flags;
        });
        const uint64_t counter = host.State().storage.change_counter;
        Handle disk(Open(("\\\\?\\PhysicalDrive" + std::to_string(c.disk)).c_str()));
        ASSERT_TRUE(disk.ok());
        SET_DISK_ATTRIBUTES set{};
        set.Version = sizeof set;
        set.Attributes = DISK_ATTRIBUTE_OFFLINE;
        set.AttributesMask = DISK_ATTRIBUTE_OFFLINE;
        DWORD got = 0;
        BOOL ok =
            DeviceIoControl(disk.h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &got, nullptr);
        if (c.refused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
            EXPECT_EQ(1, host.State().storage.FindDisk(c.disk)->status);
            EXPECT_EQ(counter, host.State().storage.change_counter);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(4, host.State().storage.FindDisk(c.disk)->status);
        }
        set.Attributes = 0;  // online
        EXPECT_TRUE(
            DeviceIoControl(disk.h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &got, nullptr));
        EXPECT_EQ(1, host.State().storage.FindDisk(c.disk)->status);
    }
}

TEST(WinhostDiskModel, AnIscsiLogoutTakesTheTargetsDisksAwayAndALoginBringsThemBack) {
    DiskModel m = DefaultDiskModel();
    const std::string lun3 = "iqn.2024-01.org.example.storage:velbrin-lun3";
    const std::string lun4 = "iqn.2024-01.org.example.storage:velbrin-lun4";
    GUID f = m.FindVolumeByPath("F:")->id;
    m.FindDisk(4)->signature = 0x11223344;
    uint64_t counter = m.change_counter;
    EXPECT_EQ("", IscsiLogout(m, lun3));
    EXPECT_EQ(nullptr, m.FindDisk(4));
    EXPECT_EQ(nullptr, m.FindVolume(f));
    EXPECT_TRUE(m.iscsi.logins.empty());
    EXPECT_LT(counter, m.change_counter);
    EXPECT_NE("", IscsiLogout(m, lun3));  // not logged in any more
    EXPECT_NE("", IscsiLogin(m, "iqn.nope", true));
    // The second target brings its uninitialised disk; the first comes back as it was left.
    EXPECT_EQ("", IscsiLogin(m, lun4, false));
    ASSERT_NE(nullptr, m.FindDisk(6));
    EXPECT_EQ(lun4, m.FindDisk(6)->iscsi_target);
    EXPECT_FALSE(GuidIsZero(m.FindDisk(6)->pack));
    EXPECT_EQ("", IscsiLogin(m, lun3, true));
    ASSERT_NE(nullptr, m.FindDisk(4));
    EXPECT_EQ(0x11223344u, m.FindDisk(4)->signature);
    ASSERT_NE(nullptr, m.FindVolume(f));
    EXPECT_TRUE(m.VolumeVisible(*m.FindVolume(f)));
    EXPECT_EQ(2u, m.iscsi.logins.size());
    // A disk number taken meanwhile: the target's disk takes the next free one, its volume follows.
    EXPECT_EQ("", IscsiLogout(m, lun3));
    DiskRecord other;
    other.number = 4;
    other.id = GuidFromName("other");
    m.disks.push_back(other);
    EXPECT_EQ("", IscsiLogin(m, lun3, true));
    ASSERT_NE(nullptr, m.FindDisk(7));
    EXPECT_EQ(lun3, m.FindDisk(7)->iscsi_target);
    EXPECT_TRUE(DiskModel::VolumeOnDisk(*m.FindVolume(f), 7));
}
