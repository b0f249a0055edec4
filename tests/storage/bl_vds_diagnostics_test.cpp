// The disk-service operations a person calls to look into a host, and the plex addition: each through the
// simulated disk service of a fresh default host, with what it prints or logs written here by hand and the
// service's counters back where they were afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "storage/bl_com_owner.h"
#include "storage/bl_storage_mgr.h"
#include "storage/bl_vds_disk_mgr.h"
#include "storage/bl_vds_volume_mgr.h"
#include "storage_test_util.h"
#include "winhost/wh_device_file.h"
#include "winhost/wh_host.h"

using namespace storage_test;
using bl::BlComPtr;

namespace {

namespace wh = winhost;

class BlVdsDiagnostics : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(volumes_.getIVdsService(&service_, &com_), 0); }
    void TearDown() override { volumes_.releaseIVdsService(service_, com_); }

    template <typename T>
    BlComPtr<T> Object(const char* seed, wh::VDS_OBJECT_TYPE type, const wh::GUID& iid) {
        BlComPtr<wh::IUnknown> unknown;
        EXPECT_EQ(service_->GetObject(wh::GuidFromName(seed), type, unknown.put()), wh::S_OK) << seed;
        BlComPtr<T> object;
        EXPECT_EQ(unknown.QueryInterface(iid, &object), wh::S_OK) << seed;
        return object;
    }
    // The software providers, in the service's order.
    std::vector<BlComPtr<wh::IUnknown>> SoftwareProviders() {
        std::vector<BlComPtr<wh::IUnknown>> out;
        BlComPtr<wh::IEnumVdsObject> providers;
        EXPECT_EQ(service_->QueryProviders(wh::VDS_QUERY_SOFTWARE_PROVIDERS, providers.put()), wh::S_OK);
        for (;;) {
            BlComPtr<wh::IUnknown> one;
            wh::ULONG fetched = 0;
            if (providers->Next(1, one.put(), &fetched) != wh::S_OK) break;
            out.push_back(std::move(one));
        }
        return out;
    }
    static int Count(wh::IEnumVdsObject* objects) {
        int n = 0;
        for (;;) {
            BlComPtr<wh::IUnknown> one;
            wh::ULONG fetched = 0;
            if (objects->Next(1, one.put(), &fetched) != wh::S_OK) return n;
            ++n;
        }
    }
    // A copy of the volume's record as the host holds it now (an empty record when there is none).
    wh::VolumeRecord Volume(const char* seed) {
        for (const auto& v : host_.State().storage.volumes)
            if (std::memcmp(&v.id, &seeds_[seed], sizeof v.id) == 0) return v;
        return wh::VolumeRecord{};
    }

    wh::ScopedHost host_;
    bl::BlConsole::Capture console_;
    bl::BlVdsVolumeMgr volumes_;
    bl::BlVdsDiskMgr disks_;
    wh::IVdsService* service_ = nullptr;
    bool com_ = false;
    std::map<std::string, wh::GUID> seeds_ = {{"H", wh::GuidFromName("velbrin-volume-H")}};
};

TEST_F(BlVdsDiagnostics, PacksOfASoftwareProviderAndTheInterfaceFailures) {
    ComCounters before;
    {
        auto providers = SoftwareProviders();
        ASSERT_EQ(providers.size(), 2u);  // basic, then dynamic
        int packs[2] = {};
        for (size_t i = 0; i < providers.size(); ++i) {
            BlComPtr<wh::IEnumVdsObject> list;
            ASSERT_EQ(volumes_.querySwProviderPacks(providers[i].get(), &list), wh::S_OK);
            ASSERT_TRUE(list);
            packs[i] = Count(list.get());
        }
        EXPECT_EQ(packs[0], 5);  // one basic pack for each of the disks 0 to 4
        EXPECT_EQ(packs[1], 1);  // the dynamic pack
        EXPECT_EQ(console_.Out(), "");

        // The hardware provider's sub-systems (the simulated host has none behind it), then a software
        // provider, which has no hardware interface.
        BlComPtr<wh::IEnumVdsObject> hardware;
        ASSERT_EQ(service_->QueryProviders(wh::VDS_QUERY_HARDWARE_PROVIDERS, hardware.put()), wh::S_OK);
        BlComPtr<wh::IUnknown> provider;
        wh::ULONG fetched = 0;
        ASSERT_EQ(hardware->Next(1, provider.put(), &fetched), wh::S_OK);
        BlComPtr<wh::IEnumVdsObject> subsystems;
        EXPECT_EQ(volumes_.getHwProviderSubSystems(provider.get(), &subsystems), wh::S_OK);
        ASSERT_TRUE(subsystems);
        EXPECT_EQ(Count(subsystems.get()), 0);
        EXPECT_EQ(console_.Out(), "");

        BlComPtr<wh::IEnumVdsObject> none;
        EXPECT_EQ(volumes_.getHwProviderSubSystems(providers[0].get(), &none), wh::E_NOINTERFACE);
        EXPECT_FALSE(none);
        EXPECT_EQ(console_.Out(), "\t\tpProvider->QueryInterface(IVdsHwProvider) failed: hr=80004002\n");

        // A disk is no provider at all.
        console_.Clear();
        BlComPtr<wh::IVdsDisk> disk =
            Object<wh::IVdsDisk>("velbrin-disk-1", wh::VDS_OT_DISK, wh::IID_IVdsDisk);
        EXPECT_EQ(volumes_.querySwProviderPacks(disk.get(), &none), wh::E_NOINTERFACE);
        EXPECT_EQ(volumes_.getHwProviderSubSystems(disk.get(), &none), wh::E_NOINTERFACE);
        EXPECT_EQ(console_.Out(),
                  "\tpUnk->QueryInterface(IVdsProvider) failed: hr=80004002\n"
                  "\tpUnk->QueryInterface(IVdsProvider) failed: hr=80004002\n");

        // The dynamic provider without its software interface: the kind is still told, no interface comes
        // back, and the failure is logged.
        console_.Clear();
        host_.SetCallFault("IUnknown::QueryInterface@dynamic", wh::E_NOINTERFACE, 1, 1);
        BlComPtr<wh::IVdsSwProvider> software;
        bool dynamic = false;
        EXPECT_EQ(volumes_._getProviderByUnk(providers[1].get(), wh::IID_IVdsSwProvider, &software, &dynamic),
                  wh::E_NOINTERFACE);
        EXPECT_TRUE(dynamic);
        EXPECT_FALSE(software);
        EXPECT_NE(console_.Err().find("|pProvider->QueryInterface(IVdsSwProvider) failed: hr=80004002\n"),
                  std::string::npos)
            << console_.Err();

        // Properties that come incomplete are read and freed all the same.
        host_.SetCallFault("IVdsProvider::GetProperties", wh::VDS_S_PROPERTIES_INCOMPLETE);
        BlComPtr<wh::IEnumVdsObject> list;
        EXPECT_EQ(volumes_.querySwProviderPacks(providers[1].get(), &list), wh::S_OK);
    }
    EXPECT_EQ(wh::CoTaskMemOutstanding(), before.memory);
    EXPECT_EQ(wh::VdsLiveReferences(), before.references);
    EXPECT_EQ(wh::VdsLiveObjects(), before.objects);
}

TEST_F(BlVdsDiagnostics, DeviceIdDescriptorLogsEachIdentifierWithinItsByteCount) {
    EXPECT_EQ(disks_._getDeviceIdDescriptor(nullptr), -1);

    // The identifiers' bytes run on past their counts, as nothing terminates them.
    unsigned char ascii[] = {'V', 'E', 'L', '1', 'X', 'Y'};
    unsigned char utf8[] = {'l', 'u', 'n', 0xC3, 0xA9, '!', '!'};
    unsigned char binary[] = {0x60, 0x05, 0x07};
    wh::VDS_STORAGE_IDENTIFIER ids[] = {
        {wh::VDSStorageIdCodeSetAscii, wh::VDSStorageIdTypeVendorSpecific, 4, ascii},
        {wh::VDSStorageIdCodeSetBinary, wh::VDSStorageIdTypeFCPHName, 3, binary},
        {wh::VDSStorageIdCodeSetUtf8, wh::VDSStorageIdTypeScsiNameString, 5, utf8},
        {wh::VDSStorageIdCodeSetReserved, 0, 0, nullptr},
    };
    wh::VDS_LUN_INFORMATION lun;
    std::memset(&lun, 0, sizeof lun);
    lun.m_deviceIdDescriptor.m_cIdentifiers = 4;
    lun.m_deviceIdDescriptor.m_rgIdentifiers = ids;
    EXPECT_EQ(disks_._getDeviceIdDescriptor(&lun), 0);
    const std::string log = console_.Err();
    const std::string lines[] = {"|set(2),type(0),data:VEL1\n\r\n", "|set(1),type(3)\n\r\n",
                                 "|set(3),type(8),data:lun\xC3\xA9\n\r\n", "|set(0),type(0)\n\r\n"};
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
        at = found + line.size();
    }
    EXPECT_EQ(log.find("XY"), std::string::npos);
    EXPECT_EQ(log.find("!"), std::string::npos);
}

TEST_F(BlVdsDiagnostics, DiskExtentsArePrintedAndAFailureSaysSo) {
    ComCounters before;
    {
        // Disk 1: E: (data, 2) from 1 MiB up to 1 MiB before the end, then that last MiB free (1).
        BlComPtr<wh::IVdsDisk> disk =
            Object<wh::IVdsDisk>("velbrin-disk-1", wh::VDS_OT_DISK, wh::IID_IVdsDisk);
        EXPECT_EQ(disks_.getDiskExtents(disk.get()), 0);
        EXPECT_EQ(console_.Out(),
                  "2\noffset: 1048576 Size: 214746267648 memberIdx:0\n"
                  "1\noffset: 214747316224 Size: 1048576 memberIdx:0\n");

        console_.Clear();
        host_.SetCallFault("IVdsDisk::QueryExtents", wh::VDS_E_OBJECT_NOT_FOUND);
        EXPECT_EQ(disks_.getDiskExtents(disk.get()), static_cast<int>(wh::VDS_E_OBJECT_NOT_FOUND));
        EXPECT_EQ(console_.Out(), "failed to QueryExtents \n");
    }
    EXPECT_EQ(wh::CoTaskMemOutstanding(), before.memory);
    EXPECT_EQ(wh::VdsLiveReferences(), before.references);
}

TEST_F(BlVdsDiagnostics, DriveLetterOfAPartitionAssignedReadAndSeenByTheScan) {
    // D: (disk 0's third partition) loses its letter, E: lies at 1 MiB on disk 1.
    host_.Update([](wh::HostState& s) {
        for (auto& v : s.storage.volumes)
            if (v.access_paths == std::vector<std::string>{"D:\\"}) v.access_paths.clear();
    });
    const uint64_t d_offset = MiB + 500 * MiB + 49 * GiB;
    BlComPtr<wh::IVdsAdvancedDisk> disk0 =
        Object<wh::IVdsAdvancedDisk>("velbrin-disk-0", wh::VDS_OT_DISK, wh::IID_IVdsAdvancedDisk);
    BlComPtr<wh::IVdsAdvancedDisk> disk1 =
        Object<wh::IVdsAdvancedDisk>("velbrin-disk-1", wh::VDS_OT_DISK, wh::IID_IVdsAdvancedDisk);
    wh::WCHAR letter = 0;
    EXPECT_EQ(disks_.partitionGetDriveLetter(disk1.get(), MiB, &letter), wh::S_OK);
    EXPECT_EQ(letter, u'E');

    EXPECT_EQ(disks_.partitionGetDriveLetter(disk0.get(), d_offset, &letter), wh::S_OK);
    EXPECT_EQ(letter, 0);  // no letter now
    EXPECT_EQ(disks_.partitionAssignDriveLetter(disk0.get(), d_offset, u'S'), wh::S_OK);
    EXPECT_EQ(disks_.partitionGetDriveLetter(disk0.get(), d_offset, &letter), wh::S_OK);
    EXPECT_EQ(letter, u'S');
    EXPECT_EQ(console_.Out(), "");
    // The drive calls and the full scan see it.
    EXPECT_NE(wh::GetLogicalDrives() & (1u << ('S' - 'A')), 0u);
    bl::BLStorageMgr door;
    std::vector<bl::BlSanDiskInfo> scanned;
    ASSERT_EQ(door.ScanAllStorage(scanned, true, true), 0);
    std::string names;
    for (const auto& d : scanned)
        for (const auto& v : d.volumes) names += d.name + ":" + v.name + " ";
    EXPECT_NE(names.find("PhysicalDrive0:S "), std::string::npos) << names;
    EXPECT_EQ(names.find(":D "), std::string::npos) << names;

    // A letter in use, and an offset where no partition starts.
    console_.Clear();
    const int taken = disks_.partitionAssignDriveLetter(disk0.get(), d_offset, u'E');
    EXPECT_NE(taken, 0);
    const int nowhere = disks_.partitionGetDriveLetter(disk1.get(), 7 * MiB, &letter);
    EXPECT_NE(nowhere, 0);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "failed to AssignDriveLetter hr= %X\nfailed to GetDriveLetter ret = %X\n",
                  static_cast<unsigned>(taken), static_cast<unsigned>(nowhere));
    EXPECT_EQ(console_.Out(), expected);
}

TEST_F(BlVdsDiagnostics, DriveLettersInUseAreListed) {
    EXPECT_EQ(volumes_.showAllDriveLetter(service_), 0);
    // C and D on disk 0, E on disk 1, F on the iSCSI disk, H on the dynamic disk; G lies on an offline disk.
    EXPECT_EQ(console_.Out(),
              "drive letter   |  is used\n"
              "C                   1\n"
              "D                   1\n"
              "E                   1\n"
              "F                   1\n"
              "H                   1\n");

    console_.Clear();
    host_.SetCallFault("IVdsService::QueryDriveLetters", wh::E_FAIL);
    EXPECT_EQ(volumes_.showAllDriveLetter(service_), static_cast<int>(wh::E_FAIL));
    EXPECT_EQ(console_.Out(), "");
    EXPECT_NE(console_.Err().find("|QueryDriveLetters failed, hr = 80004005\n"), std::string::npos);
}

TEST_F(BlVdsDiagnostics, ExtendingADynamicVolumeAddsOnePlexPerListedDisk) {
    // Disk 2 joins the dynamic pack beside disk 5, so that both can hold a plex of H:.
    const wh::GUID dynamic_pack = wh::GuidFromName("velbrin-pack-dynamic");
    host_.Update([&](wh::HostState& s) {
        for (auto& d : s.storage.disks)
            if (d.number == 2) d.pack = dynamic_pack;
    });
    const wh::GUID h = seeds_["H"];
    ASSERT_EQ(Volume("H").plexes.size(), 1u);
    const size_t volumes_before = host_.State().storage.volumes.size();
    ComCounters before;

    std::vector<bl::BlVdsCreateDynamicDiskPram> disks(2);
    disks[0].diskId = wh::GuidFromName("velbrin-disk-5");
    disks[0].size = 20 * GiB;
    disks[1].diskId = wh::GuidFromName("velbrin-disk-2");
    disks[1].size = 512 * MiB;
    // The first helper's properties come incomplete: read all the same.
    host_.SetCallFault("IVdsVolume::GetProperties", wh::VDS_S_PROPERTIES_INCOMPLETE, 0, 1);
    EXPECT_EQ(volumes_.vExtendDynamicVolume(service_, disks, h), 0) << console_.Err();

    const wh::VolumeRecord volume = Volume("H");
    ASSERT_EQ(volume.plexes.size(), 3u);
    EXPECT_EQ(volume.plexes[1].extents.at(0).disk, 5u);
    EXPECT_EQ(volume.plexes[1].extents.at(0).size, 20 * GiB);
    EXPECT_EQ(volume.plexes[2].extents.at(0).disk, 2u);
    EXPECT_EQ(volume.plexes[2].extents.at(0).size, 512 * MiB);
    EXPECT_EQ(host_.State().storage.volumes.size(), volumes_before);  // the helper volumes are gone
    EXPECT_EQ(wh::CoTaskMemOutstanding(), before.memory);
    EXPECT_EQ(wh::VdsLiveReferences(), before.references);
}

TEST_F(BlVdsDiagnostics, ExtendingADynamicVolumeStopsAtTheFirstFailure) {
    std::vector<bl::BlVdsCreateDynamicDiskPram> disks(1);
    disks[0].diskId = wh::GuidFromName("velbrin-disk-5");
    disks[0].size = GiB;
    const wh::GUID h = seeds_["H"];

    // No such volume.
    EXPECT_EQ(volumes_.vExtendDynamicVolume(service_, disks, wh::GuidFromName("no-volume")),
              static_cast<int>(wh::VDS_E_OBJECT_NOT_FOUND));
    EXPECT_NE(console_.Err().find("|get volume object failed, ret=80042405\n"), std::string::npos)
        << console_.Err();

    // The helper volume cannot be made, its properties cannot be read (a failure, or a positive answer
    // other than "properties incomplete"), or its plex cannot join, at once or when the service carries the
    // addition out: the code comes back, H: keeps its plex.
    const struct {
        const char* call;
        wh::HRESULT code;
    } faults[] = {{"IVdsPack::CreateVolume", wh::VDS_E_EXTENT_SIZE_LESS_THAN_MIN},
                  {"IVdsVolume::GetProperties", wh::E_FAIL},
                  {"IVdsVolume::GetProperties", wh::S_FALSE},
                  {"IVdsVolume::AddPlex", wh::E_FAIL},
                  {"IVdsAsync::Result@IVdsVolume::AddPlex", wh::E_FAIL}};
    for (const auto& f : faults) {
        SCOPED_TRACE(f.call);
        host_.SetCallFault(f.call, f.code, 0, 1);
        EXPECT_EQ(volumes_.vExtendDynamicVolume(service_, disks, h), static_cast<int>(f.code));
        EXPECT_EQ(Volume("H").plexes.size(), 1u);
    }
}

}  // namespace
