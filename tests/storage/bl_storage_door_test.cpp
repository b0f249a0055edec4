// The storage door: SAN disks online with their volumes mounted and offline again, dismounting by letter
// only for real letters and by extent otherwise, the LUN-id and disk-name rules, the pump and the sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "storage/bl_storage_mgr.h"
#include "storage/bl_storage_monitor.h"
#include "storage/bl_vds_mgr.h"
#include "storage_test_util.h"
#include "winhost/wh_com.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"
#include "winhost/wh_message.h"
#include "winhost/wh_wait_clock.h"
#include "winhost/winhost.h"

using namespace storage_test;

namespace {

const char* kSanLun3 = "600507680c808044a800000000000014";  // disk 3: FC, GPT, offline, G: at 129 MiB
const char* kSanLun1 = "600507680c808044a800000000000012";  // disk 1: FC, MBR, online, E: at 1 MiB

winhost::DiskRecord DiskOf(const winhost::HostState& s, uint32_t number) {
    for (const auto& d : s.storage.disks)
        if (d.number == number) return d;
    return winhost::DiskRecord{};
}

winhost::VolumeRecord VolumeWith(const winhost::HostState& s, const std::string& seed) {
    winhost::GUID id = winhost::GuidFromName("velbrin-volume-" + seed);
    for (const auto& v : s.storage.volumes)
        if (v.id == id) return v;
    return winhost::VolumeRecord{};
}

bl::BlSanVolumeInfo Wanted(uint64_t offset, std::vector<std::string> paths) {
    bl::BlSanVolumeInfo v;
    v.diskOffset = offset;
    v.accessPaths = std::move(paths);
    return v;
}

// A sink that counts what reaches it.
class CountingSink : public bl::BLStorageMonitor {
  public:
    std::atomic<int> calls{0};
    std::atomic<int> last_type{0};
    int notifyStorageChange(int type, void*) override {
        last_type = type;
        ++calls;
        return 0;
    }
};

template <typename Pred>
bool WaitFor(Pred pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace

TEST(BlStorageDoor, SanDiskComesOnlineWithItsVolumesMountedAndGoesOfflineAgain) {
    winhost::ScopedHost host;
    FastClock fast;
    bl::BlConsole::Capture quiet;
    ComCounters before;
    {
        bl::BLStorageMgr door;
        ASSERT_TRUE(door.isServiceReady());
        bl::BlSanDiskInfo disk;
        disk.serialId = kSanLun3;
        disk.volumes.push_back(Wanted(129 * MiB, {"G"}));
        ASSERT_EQ(door.onlineDisk(disk), 0);
        auto s = host.State();
        EXPECT_EQ(DiskOf(s, 3).status, winhost::VDS_DS_ONLINE);
        auto g = VolumeWith(s, "G");
        EXPECT_TRUE(g.mounted);
        EXPECT_EQ(g.access_paths, std::vector<std::string>{"G:\\"});

        std::string lun = kSanLun3;
        ASSERT_EQ(door.offlineDisk(lun, false), 0);
        EXPECT_EQ(DiskOf(host.State(), 3).status, winhost::VDS_DS_OFFLINE);
    }
    ComCounters after;
    EXPECT_EQ(after.objects, before.objects);
    EXPECT_EQ(after.references, before.references);
    EXPECT_EQ(after.memory, before.memory);
}

TEST(BlStorageDoor, OnlineFailsWhenAWantedVolumeIsNotOnTheDisk) {
    winhost::ScopedHost host;
    FastClock fast;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    bl::BlSanDiskInfo disk;
    disk.serialId = kSanLun3;
    disk.volumes.push_back(Wanted(129 * MiB, {"G"}));
    disk.volumes.push_back(Wanted(5 * GiB, {"K"}));  // nothing starts there
    EXPECT_EQ(door.onlineDisk(disk), -1);
    EXPECT_NE(quiet.Out().size(), 0u);
}

// A new LUN without a partition table is in no pack: the door still finds it by its LUN id among the
// unallocated disks and brings it online, as long as no volume is wanted on it.
TEST(BlStorageDoor, AnUnallocatedDiskComesOnline) {
    winhost::ScopedHost host;
    host.Update([](winhost::HostState& s) {
        winhost::DiskRecord d = s.storage.iscsi.targets[1].disks[0];  // raw, offline, no pack
        d.number = 9;
        s.storage.disks.push_back(d);
    });
    FastClock fast;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    bl::BlSanDiskInfo disk;
    disk.serialId = "6001405F0E1D2C3B4A5968778695A4B3";
    disk.volumes.push_back(Wanted(MiB, {"K"}));
    EXPECT_EQ(door.onlineDisk(disk), -1);
    EXPECT_EQ(DiskOf(host.State(), 9).status, winhost::VDS_DS_ONLINE);  // online, but the volume is not there
    EXPECT_NE((quiet.Out() + quiet.Err()).find("the mount volume num is 0 and the actual num is 1"),
              std::string::npos);
    host.Update([](winhost::HostState& s) {
        for (auto& d : s.storage.disks)
            if (d.number == 9) d.status = winhost::VDS_DS_OFFLINE;
    });
    disk.volumes.clear();
    EXPECT_EQ(door.onlineDisk(disk), 0);
    EXPECT_EQ(DiskOf(host.State(), 9).status, winhost::VDS_DS_ONLINE);
}

TEST(BlStorageDoor, AnEmptyLunIdMatchesNoDisk) {
    winhost::ScopedHost host;
    host.Update([](winhost::HostState& s) {
        for (auto& d : s.storage.disks) {
            if (d.number == 2) {
                d.has_serial = false;  // disk 2 now has an empty LUN id
                d.identifiers.clear();
                d.status = winhost::VDS_DS_OFFLINE;
            }
        }
    });
    FastClock fast;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::string empty;
    EXPECT_EQ(door.offlineDisk(empty, false), -1);
    bl::BlSanDiskInfo disk;  // serialId ""
    EXPECT_EQ(door.onlineDisk(disk), -1);
    auto s = host.State();
    EXPECT_EQ(DiskOf(s, 0).status, winhost::VDS_DS_ONLINE);
    EXPECT_EQ(DiskOf(s, 2).status, winhost::VDS_DS_OFFLINE);
}

TEST(BlStorageDoor, MultipathOfflineFailsWhenOnePathFails) {
    winhost::ScopedHost host;
    host.Update([](winhost::HostState& s) {
        for (auto& d : s.storage.disks) {
            if (d.number == 4) {  // a second path to the LUN of disk 1
                d.bus_type = winhost::VDSBusTypeFibre;
                d.identifiers = DiskOf(s, 1).identifiers;
            }
        }
    });
    host.SetCallFault("IVdsDiskOnline::Offline@disk4", 0x80042431u);
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::string lun = kSanLun1;
    EXPECT_EQ(door.offlineDisk(lun, false), -1);
    auto s = host.State();
    EXPECT_EQ(DiskOf(s, 1).status, winhost::VDS_DS_OFFLINE);  // the other path still went offline
    EXPECT_EQ(DiskOf(s, 4).status, winhost::VDS_DS_ONLINE);
}

TEST(BlStorageDoor, DismountsByLetterOnlyForALetterAndByExtentOtherwise) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::vector<bl::BlSanDiskInfo> disks;
    ASSERT_EQ(door.ScanAllStorage(disks, true, true), 0);
    ASSERT_GE(disks.size(), 2u);
    bl::BlSanVolumeInfo e = disks[1].volumes.at(0);
    ASSERT_EQ(e.name, "E");

    // Names that are not letters never dismount by their first character.
    for (const char* name : {"unkown", "1", "Data", "U:\\x"}) {
        SCOPED_TRACE(name);
        bl::BlSanVolumeInfo other;
        other.name = name;
        std::vector<bl::BlSanVolumeInfo> list{other};
        EXPECT_EQ(door.umountVolume(list), -1);
    }
    auto s = host.State();
    EXPECT_TRUE(VolumeWith(s, "E").mounted);
    EXPECT_TRUE(VolumeWith(s, "D").mounted);

    // A volume without a letter goes by its extent on the disk.
    bl::BlSanVolumeInfo unnamed = e;
    unnamed.name = "unkown";
    std::vector<bl::BlSanVolumeInfo> list{unnamed};
    EXPECT_EQ(door.umountVolume(list), 0);
    auto ev = VolumeWith(host.State(), "E");
    EXPECT_FALSE(ev.mounted);
    EXPECT_TRUE(ev.access_paths.empty());

    // "X:\" and "X:" are letters.
    for (const char* name : {"F:\\", "H:"}) {
        bl::BlSanVolumeInfo lettered;
        lettered.name = name;
        std::vector<bl::BlSanVolumeInfo> one{lettered};
        EXPECT_EQ(door.umountVolume(one), 0) << name;
    }
    s = host.State();
    EXPECT_FALSE(VolumeWith(s, "F").mounted);
    EXPECT_FALSE(VolumeWith(s, "H").mounted);
    EXPECT_TRUE(VolumeWith(s, "D").mounted);
}

TEST(BlStorageDoor, MountNeedsAVolumeAtTheOffsetAndByNameMountsNothing) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::string path = "K:\\";
    std::string name = "\\\\?\\PhysicalDrive1";
    EXPECT_EQ(door.mountVolume(path, name, 7 * MiB), -1);
    EXPECT_EQ(door.mountVolume(path, name, MiB), 0);
    auto e = VolumeWith(host.State(), "E");
    EXPECT_EQ(e.access_paths, (std::vector<std::string>{"E:\\", "K:\\"}));

    std::string volume = "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\";
    std::string other = "L:\\";
    EXPECT_EQ(door.mountVolumeByName(other, volume), -1);
    EXPECT_EQ(VolumeWith(host.State(), "E").access_paths, (std::vector<std::string>{"E:\\", "K:\\"}));
}

TEST(BlStorageDoor, MalformedDiskNamesAreRefused) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::string bad = "\\\\?\\PhysicalDrive1x";
    EXPECT_EQ(door.offlineDiskByDiskName(bad), -1);
    EXPECT_EQ(door.forceOfflineDiskByDiskName(bad), -1);
    EXPECT_EQ(DiskOf(host.State(), 1).status, winhost::VDS_DS_ONLINE);
    std::string good = "\\\\?\\PhysicalDrive1";
    EXPECT_EQ(door.offlineDiskByDiskName(good), 0);
    EXPECT_EQ(DiskOf(host.State(), 1).status, winhost::VDS_DS_OFFLINE);
}

// A volume of disk 1 (E:) that cannot be listed or dismounted keeps the disk online when it is taken offline
// by name; forced, the disk goes offline all the same.
TEST(BlStorageDoor, ForcedOfflineByNameGoesOfflineAlthoughAVolumeCannotBeDismounted) {
    const struct {
        const char* call;
        winhost::DWORD code;
        const char* line;  // what the offline by name logs for it
    } faults[] = {
        {"IVdsVolumeMF::Dismount", 0x80004005u, "|umountVolume failed,hr = 80004005\n"},
        {"IVdsPack::QueryVolumes@", 0x80042431u, "|failed getVolumeByDisk,hr = 80042431\n"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.call);
        winhost::ScopedHost host;
        std::string call = f.call;
        if (call.back() == '@') call += winhost::GuidToText(winhost::GuidFromName("velbrin-pack-1"));
        host.SetCallFault(call, f.code);
        bl::BlConsole::Capture console;
        bl::BLStorageMgr door;
        std::string name = "\\\\?\\PhysicalDrive1";
        EXPECT_EQ(door.offlineDiskByDiskName(name), -1);
        EXPECT_EQ(DiskOf(host.State(), 1).status, winhost::VDS_DS_ONLINE);
        EXPECT_NE(console.Err().find(f.line), std::string::npos) << console.Err();
        console.Clear();
        EXPECT_EQ(door.forceOfflineDiskByDiskName(name), 0);
        EXPECT_EQ(DiskOf(host.State(), 1).status, winhost::VDS_DS_OFFLINE);
        EXPECT_NE(console.Err().find(f.line), std::string::npos) << console.Err();
    }
}

// The system disk taken offline by name, forced or not: the disk service refuses to dismount or strip the
// system (System Reserved, given a letter here) and the boot volume (C:) as well as to take their disk
// offline, so the call fails with the disk online and both volumes mounted at their paths.
TEST(BlStorageDoor, OfflineByNameLeavesTheSystemDiskOnlineWithItsSystemAndBootVolumesMounted) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        winhost::ScopedHost host;
        host.Update([](winhost::HostState& s) {
            for (auto& v : s.storage.volumes)
                if (v.id == winhost::GuidFromName("velbrin-volume-system-reserved")) v.access_paths = {"S:\\"};
        });
        bl::BlConsole::Capture console;
        bl::BLStorageMgr door;
        std::string name = "\\\\?\\PhysicalDrive0";
        EXPECT_EQ(force ? door.forceOfflineDiskByDiskName(name) : door.offlineDiskByDiskName(name), -1);
        const winhost::HostState after = host.State();
        EXPECT_EQ(DiskOf(after, 0).status, winhost::VDS_DS_ONLINE);
        const auto reserved = VolumeWith(after, "system-reserved");
        const auto c = VolumeWith(after, "C");
        EXPECT_TRUE(reserved.mounted);
        EXPECT_EQ(reserved.access_paths, (std::vector<std::string>{"S:\\"}));
        EXPECT_TRUE(c.mounted);
        EXPECT_EQ(c.access_paths, (std::vector<std::string>{"C:\\"}));
        EXPECT_NE(console.Err().find("|umountVolume failed,hr = 8004240B\n"), std::string::npos) << console.Err();
    }
}

TEST(BlStorageDoor, ActivePartitionAtOffsetZeroIsTheFirstPartition) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    EXPECT_EQ(door.SetActivePartition(0, 0, false), 0);
    EXPECT_FALSE(DiskOf(host.State(), 0).partitions.at(0).active);
    EXPECT_EQ(door.SetActivePartition(0, 0, true), 0);
    auto d0 = DiskOf(host.State(), 0);
    EXPECT_TRUE(d0.partitions.at(0).active);
    EXPECT_FALSE(d0.partitions.at(1).active);
    EXPECT_EQ(door.SetActivePartition(2, 0, true), -1);  // no partition at all
}

TEST(BlStorageDoor, AsyncFailuresAreReturned) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::vector<bl::BlCreateDynamicVolumeDiskParam> more{{5, GiB}};
    std::string h = "H";
    host.SetCallFault("IVdsAsync::Result@IVdsVolume::Extend", 0x80042442u, 0, 1);
    EXPECT_EQ(door.extentVolume(more, h), static_cast<int>(0x80042442u));
    host.SetCallFault("IVdsAsync::Wait", 0x80004005u, 0, 1);
    EXPECT_EQ(door.extentVolume(more, h), static_cast<int>(0x80004005u));
    EXPECT_EQ(door.extentVolume(more, h), 0);
}

TEST(BlStorageDoor, NoDynamicProviderIsAFailure) {
    winhost::ScopedHost host;
    host.Update([](winhost::HostState& s) {
        auto& providers = s.storage.providers;
        for (size_t i = 0; i < providers.size(); ++i) {
            if (providers[i].dynamic) providers.erase(providers.begin() + static_cast<long>(i));
        }
    });
    bl::BlConsole::Capture quiet;
    const winhost::HostState host_before = host.State();
    ComCounters before;
    {
        bl::BLStorageMgr door;
        // The missing pack is the failure, before any move is tried.
        EXPECT_EQ(door.covertToDynamicDisk(1), static_cast<int>(winhost::E_FAIL));
    }
    EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
    EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
    // Nothing was moved or made: disk 1 stays in its basic pack and no pack was created for it.
    const winhost::HostState host_after = host.State();
    EXPECT_TRUE(DiskOf(host_after, 1).pack == DiskOf(host_before, 1).pack);
    EXPECT_FALSE(DiskOf(host_after, 1).pack == winhost::GUID{});
    EXPECT_EQ(host_after.storage.packs.size(), host_before.storage.packs.size());
    EXPECT_NE((quiet.Out() + quiet.Err()).find("no dynamic software provider, no pack found"), std::string::npos);
    EXPECT_NE(quiet.Err().find("|getDynamicVdsPack failed: hr=80004005\n"), std::string::npos) << quiet.Err();
}

namespace {

// Whether the disk is in a pack of the dynamic provider, as the host holds it now.
bool DynamicOnHost(const winhost::HostState& s, uint32_t number) {
    const winhost::DiskRecord* disk = s.storage.FindDisk(number);
    return disk != nullptr && s.storage.IsDynamic(*disk);
}

// Whether the door's scan shows the disk as dynamic.
bool DynamicInScan(bl::BLStorageMgr& door, const std::string& name) {
    std::vector<bl::BlSanDiskInfo> disks;
    EXPECT_EQ(door.ScanAllStorage(disks, true, true), 0);
    for (const auto& d : disks)
        if (d.name == name) return d.isDynamic;
    ADD_FAILURE() << name << " not in the scan";
    return false;
}

}  // namespace

// Disk 2 (basic, no partitions) goes dynamic and back: each conversion moves it into a pack of the other
// provider, and both the host and the scan tell its new kind. Disk 5 holds H: and cannot go basic: the
// refusal is a failure, and the disk stays dynamic.
TEST(BlStorageDoor, ConversionsChangeTheDiskKindAndADiskInUseIsRefused) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture console;
    const std::string disk2 = "\\\\?\\PhysicalDrive2";
    ComCounters before;
    {
        bl::BLStorageMgr door;
        ASSERT_FALSE(DynamicOnHost(host.State(), 2));
        ASSERT_EQ(door.covertToDynamicDisk(2), 0);
        EXPECT_TRUE(DynamicOnHost(host.State(), 2));
        EXPECT_TRUE(DynamicInScan(door, disk2));
        ASSERT_EQ(door.covertToBasicDisk(2), 0);
        EXPECT_FALSE(DynamicOnHost(host.State(), 2));
        EXPECT_FALSE(DynamicInScan(door, disk2));

        console.Clear();
        ASSERT_TRUE(DynamicOnHost(host.State(), 5));
        EXPECT_EQ(door.covertToBasicDisk(5), -1);
        EXPECT_TRUE(DynamicOnHost(host.State(), 5));
        EXPECT_NE(console.Err().find("|checkDiskIsFree failed: hr=0\n"), std::string::npos) << console.Err();
        EXPECT_NE(console.Err().find("|DSetDiskBasic failed, ret:FFFFFFFF\n"), std::string::npos)
            << console.Err();
    }
    EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
    EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
}

// A positive answer of the provider enumerator ("properties incomplete") ends the walk that looks for the
// basic provider before a pack was made. The conversion back to basic then has no pack to move the disk
// to: it fails and leaves the disk dynamic, where it went on with no pack before.
TEST(BlStorageDoor, ConversionToBasicWithoutANewPackFails) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture console;
    ComCounters before;
    {
        bl::BLStorageMgr door;
        ASSERT_EQ(door.covertToDynamicDisk(2), 0);
        ASSERT_TRUE(DynamicOnHost(host.State(), 2));

        // The enumerator calls the conversion makes before it looks for the provider: those of finding
        // disk 2 by its number, counted on a look-up of its own.
        size_t lookup = 0;
        {
            bl::BlVdsMgr manager;
            winhost::ClearVdsJournal();
            winhost::GUID id{};
            ASSERT_EQ(manager._getDiskIDByDiskNum(2, &id), 0);
            for (const std::string& line : winhost::VdsJournal())
                if (line.rfind("IEnumVdsObject::Next", 0) == 0) ++lookup;
        }
        ASSERT_GT(lookup, 0u);
        host.SetCallFault("IEnumVdsObject::Next", 0x00042715u, static_cast<int>(lookup), 1);
        console.Clear();
        EXPECT_EQ(door.covertToBasicDisk(2), static_cast<int>(winhost::E_FAIL));
        EXPECT_NE(console.Err().find("|pEnum->Next failed ,hr = 42715\n"), std::string::npos)
            << console.Err();
        EXPECT_NE(console.Err().find("|createBasicVdsPack failed: hr=80004005\n"), std::string::npos)
            << console.Err();
        EXPECT_TRUE(DynamicOnHost(host.State(), 2));
    }
    EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
    EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
}

// The host changes under the conversion as another process would change it: disk 2 goes into a pack of its
// own between the conversion's look at the disk and the move. The service's move answers S_OK with "not
// found" for the disk, which stays where the other process put it, of the kind it was. Both conversions
// fail with that answer and say so.
TEST(BlStorageDoor, AConversionOfADiskMovedAwayMeanwhileFails) {
    constexpr int kNotFound = static_cast<int>(winhost::VDS_E_OBJECT_NOT_FOUND);
    struct Case {
        bool to_dynamic;
        const char* failed_line;
    };
    for (const Case& c : {Case{true, "|DSetDiskDynamic2 failed, ret:80042405\n"},
                          Case{false, "|DSetDiskBasic failed, ret:80042405\n"}}) {
        SCOPED_TRACE(c.to_dynamic ? "to dynamic" : "to basic");
        winhost::ScopedHost host;
        bl::BlConsole::Capture console;
        ComCounters before;
        {
            bl::BLStorageMgr door;
            if (!c.to_dynamic) {
                ASSERT_EQ(door.covertToDynamicDisk(2), 0);
            }
            const bool was_dynamic = DynamicOnHost(host.State(), 2);
            ASSERT_EQ(was_dynamic, !c.to_dynamic);
            // The other process's pack, of the provider the disk is in now.
            const winhost::GUID elsewhere = winhost::GuidFromName("moved-away-pack");
            ChangeBeforeCall mover("IVdsPack::MigrateDisks", [&] {
                host.Update([&](winhost::HostState& s) {
                    winhost::PackRecord pack;
                    pack.id = elsewhere;
                    pack.provider = s.storage.Provider(was_dynamic)->id;
                    s.storage.packs.push_back(pack);
                    s.storage.FindDisk(2)->pack = elsewhere;
                });
            });
            console.Clear();
            EXPECT_EQ(c.to_dynamic ? door.covertToDynamicDisk(2) : door.covertToBasicDisk(2), kNotFound);
            EXPECT_TRUE(mover.Ran());
            EXPECT_TRUE(DiskOf(host.State(), 2).pack == elsewhere);
            EXPECT_EQ(DynamicOnHost(host.State(), 2), was_dynamic);
            for (const char* line : {"|pPack->MigrateDisks did not move the disk ,hr = 80042405\n",
                                     "|migrateDiskToOtherPack failed: hr=80042405\n", c.failed_line}) {
                EXPECT_NE(console.Err().find(line), std::string::npos) << line << console.Err();
            }
        }
        EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
        EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
    }
}

// The library clock runs a thousand times slower than real time, and with it the host's notification
// thread: its look besides its watch of the host comes only once in 1000 s, so a change that arrives within
// an awaited event's bound was reported by the watch, however slowly a busy machine reads the host.
TEST(BlStorageDoorThreads, HostToolChangeReachesARegisteredSink) {
    winhost::ScopedHost host;
    FastClock slow(0.001);
    bl::BlConsole::Capture quiet;
    auto* sink = new CountingSink();
    {
        bl::BLStorageMgr door;
        winhost::DWORD cookie = 0;
        ASSERT_EQ(door.advise(sink, &cookie), 0);
        ASSERT_NE(cookie, 0u);
        // The registration tied the host's waits, the notification thread's among them, to the library clock.
        EXPECT_EQ(winhost::WaitDuration(1000), bl::BlClock::RealDuration(1000));
        ASSERT_TRUE(door.monitorStorage());
        ASSERT_EQ(RunTool(host.Dir(), {"disk", "offline", "1"}), 0);
        EXPECT_TRUE(WaitFor([&] { return sink->calls.load() > 0; }, 10000));
        EXPECT_EQ(door.unadvise(cookie), 0);
    }
    sink->Release();
}

namespace {

// Disk 1 joins the dynamic pack of disk 5, and a spanned volume S: starts on disk 5 (at 25 GiB) and goes on
// on disk 1 (at 2 GiB); E: is gone.
void MakeSpan(winhost::HostState& s) {
    winhost::GUID dynamic_pack = winhost::GuidFromName("velbrin-pack-dynamic");
    for (auto& d : s.storage.disks) {
        if (d.number == 1) d.pack = dynamic_pack;
    }
    auto& volumes = s.storage.volumes;
    for (size_t i = 0; i < volumes.size(); ++i) {
        if (volumes[i].id == winhost::GuidFromName("velbrin-volume-E"))
            volumes.erase(volumes.begin() + static_cast<long>(i));
    }
    winhost::VolumeRecord span;
    span.id = winhost::GuidFromName("velbrin-volume-S");
    span.type = winhost::VDS_VT_SPAN;
    span.size = 4 * GiB;
    span.device_name = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9";
    span.free_bytes = GiB;
    span.access_paths = {"S:\\"};
    winhost::PlexRecord plex;
    plex.id = winhost::GuidFromName("velbrin-plex-S");
    plex.type = winhost::VDS_VPT_SPAN;
    plex.extents = {{5, 25 * GiB, GiB, 0}, {1, 2 * GiB, 3 * GiB, 1}};
    span.plexes = {plex};
    volumes.push_back(span);
}

}  // namespace

TEST(BlStorageDoor, SpannedVolumeTakesTheOffsetOfItsExtentOnEachDisk) {
    winhost::ScopedHost host;
    host.Update(MakeSpan);
    FastClock fast;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::vector<bl::BlSanDiskInfo> disks;
    ASSERT_EQ(door.ScanAllStorage(disks, true, true), 0);
    const bl::BlSanVolumeInfo* on1 = nullptr;
    const bl::BlSanVolumeInfo* on5 = nullptr;
    for (const auto& d : disks) {
        for (const auto& v : d.volumes) {
            if (v.name != "S") continue;
            if (d.name == "\\\\?\\PhysicalDrive1") on1 = &v;
            if (d.name == "\\\\?\\PhysicalDrive5") on5 = &v;
        }
    }
    ASSERT_NE(on1, nullptr);
    ASSERT_NE(on5, nullptr);
    EXPECT_EQ(on1->diskOffset, 2 * GiB);
    EXPECT_EQ(on5->diskOffset, 25 * GiB);
    EXPECT_EQ(on1->volumeType, 2);
    ASSERT_EQ(on1->plexes.size(), 2u);
    EXPECT_EQ(on1->plexes[0].diskName, "\\\\?\\PhysicalDrive5");
    EXPECT_EQ(on1->plexes[1].diskName, "\\\\?\\PhysicalDrive1");

    // Disk 1 offline, then online again by its LUN id: S: is mounted again by its extent on disk 1.
    std::string lun = kSanLun1;
    ASSERT_EQ(door.offlineDisk(lun, false), 0);
    bl::BlSanDiskInfo want;
    want.serialId = kSanLun1;
    want.volumes.push_back(Wanted(2 * GiB, {"S"}));
    ASSERT_EQ(door.onlineDisk(want), 0);
    auto s = VolumeWith(host.State(), "S");
    EXPECT_TRUE(s.mounted);
    EXPECT_EQ(s.access_paths, std::vector<std::string>{"S:\\"});
}

// The MBR signature of a disk, read and written through its drive layout: disk 1 is MBR; disk 3 is GPT and
// has none (-1, nothing changes). For a disk that is not there, reading the signature hands the handle to
// the layout read as the open returned it and gives that read's error; writing it stops at the open.
TEST(BlStorageDoor, DiskSignatureIsReadAndWrittenOnMbrDisksOnly) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::string unused;
    const winhost::DiskRecord mbr = DiskOf(host.State(), 1);
    ASSERT_EQ(mbr.partition_style, 1);
    uint32_t signature = 0;
    ASSERT_EQ(door.getDiskSignature(1, &signature, unused), 0);
    EXPECT_EQ(signature, mbr.signature);
    ASSERT_EQ(door.setDiskSignature(1, 0x1234ABCDu, unused), 0);
    EXPECT_EQ(DiskOf(host.State(), 1).signature, 0x1234ABCDu);
    ASSERT_EQ(door.getDiskSignature(1, &signature, unused), 0);
    EXPECT_EQ(signature, 0x1234ABCDu);

    const winhost::DiskRecord gpt = DiskOf(host.State(), 3);
    ASSERT_EQ(gpt.partition_style, 2);
    signature = 7;
    EXPECT_EQ(door.getDiskSignature(3, &signature, unused), -1);
    EXPECT_EQ(signature, 7u);
    EXPECT_EQ(door.setDiskSignature(3, 0x55u, unused), -1);
    EXPECT_EQ(DiskOf(host.State(), 3).signature, gpt.signature);

    EXPECT_EQ(door.getDiskSignature(42, &signature, unused), static_cast<int>(winhost::ERROR_INVALID_HANDLE));
    EXPECT_EQ(door.setDiskSignature(42, 0x55u, unused), static_cast<int>(winhost::ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(signature, 7u);
}

// The request's GPT name fills the 24-character name field of the creation parameters: a name of exactly
// 24 characters keeps its last one, a shorter one ends in zeros, a longer one is cut at 24.
TEST(BlStorageDoor, GptPartitionNameFillsItsTwentyFourCharacters) {
    struct Case {
        const char* name;
        const char16_t* field;  // the 24 characters expected, zeros after the text
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWX", u"ABCDEFGHIJKLMNOPQRSTUVWX"},
        {"ABCDEFGHIJKLMNOPQRSTUVW", u"ABCDEFGHIJKLMNOPQRSTUVW"},
        {"data", u"data"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", u"ABCDEFGHIJKLMNOPQRSTUVWX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bl::BlVdsCreatePartitionParam param;
        param.style = 1;
        param.partitionType = 3;
        std::strncpy(param.name, c.name, sizeof param.name - 1);
        winhost::CREATE_PARTITION_PARAMETERS out;
        std::memset(&out, 0x55, sizeof out);
        bl::BlVdsDiskMgr disks;
        ASSERT_EQ(disks.getGptPartitionParam(out, param), 0);
        std::u16string expected(c.field);
        expected.resize(24, u'\0');
        std::u16string got(out.GptPartInfo.name, out.GptPartInfo.name + 24);
        EXPECT_EQ(got, expected);
    }
}
