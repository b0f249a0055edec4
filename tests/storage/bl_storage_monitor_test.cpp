// The notification sinks, the message pump and the door's own rules that need no disk service: the pump ends
// when asked to stop, so a door whose pump runs can be destroyed; disk names; the scan into a full vector.
#include "storage/bl_storage_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_console.h"
#include "storage/bl_storage_mgr.h"
#include "storage/bl_vds_mgr.h"
#include "winhost/wh_com.h"
#include "winhost/wh_host.h"
#include "winhost/wh_message.h"
#include "winhost/wh_vds.h"

namespace {

// Polls pred every 5 ms until it is true or the time is up; with ms = 1000 that is about 200 tries
// before giving up.
template <typename Pred>
bool WaitFor(Pred pred, int ms) {
    // The deadline is fixed once, on the steady clock, so a change of wall-clock time cannot move
    // it.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more try after the deadline, so a predicate that turned true during the last sleep still
    // counts as met.
    return pred();
}

}  // namespace

// Only the "\\?\PhysicalDrive" prefix followed by nothing but digits gives a number. No digits, a
// trailing character, a sign, the "\\.\" prefix, no prefix or an empty name each give -1. So does
// 99999999999, which is too large for an int.
TEST(BlStorageDoor, DiskNamesAreParsedOnlyWhenWellFormed) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {
        {"\\\\?\\PhysicalDrive3", 3},
        {"\\\\?\\PhysicalDrive12", 12},
        {"\\\\?\\PhysicalDrive", -1},
        {"\\\\?\\PhysicalDrive3x", -1},
        {"\\\\?\\PhysicalDrive-1", -1},
        {"\\\\.\\PhysicalDrive3", -1},
        {"PhysicalDrive3", -1},
        {"", -1},
        {"\\\\?\\PhysicalDrive99999999999", -1},
    };
    // Streaming c.name labels a failing case with the name it parsed.
    for (const auto& c : cases) EXPECT_EQ(bl::BlVdsMgr::DiskNumberFromName(c.name), c.number) << c.name;
}

// ScanAllStorage refuses a vector that already holds an entry: it returns -1 and leaves that one
// default entry in place.
TEST(BlStorageDoor, ScanIntoANonEmptyVectorIsRefused) {
    winhost::ScopedHost host;
    // Capture keeps console output out of the test log and lets the test read and clear it through
    // Out, Err and Clear.
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    std::vector<bl::BlSanDiskInfo> disks(1);
    EXPECT_EQ(door.ScanAllStorage(disks, true, true), -1);
    EXPECT_EQ(disks.size(), 1u);
}

// This thread initialises COM as single-threaded before the door is made, so the door's own
// initialisation is refused and it never gets the service.
TEST(BlStorageDoor, SingleThreadedApartmentGetsNoServiceAndKeepsItsCom) {
    winhost::ScopedHost host;
    std::thread t([] {
        bl::BlConsole::Capture quiet;
        ASSERT_EQ(winhost::CoInitializeEx(nullptr, winhost::COINIT_APARTMENTTHREADED), winhost::S_OK);
        {
            bl::BLStorageMgr door;
            EXPECT_FALSE(door.isServiceReady());
            std::vector<bl::BlSanDiskInfo> disks;
            // Even with an empty vector the scan fails, because there is no service to scan
            // through.
            EXPECT_EQ(door.ScanAllStorage(disks, true, true), -1);
        }
        // The failed CoInitializeEx was not undone: the thread's own initialisation stands.
        EXPECT_EQ(winhost::CoInitializeCount(), 1);
        // Balances the one initialisation this thread made, the one the count above still shows.
        winhost::CoUninitialize();
    });
    t.join();
}

// A manager whose service could not be loaded (a thread whose apartment refuses it) fails every operation
// with -1 and "the service is not init", the disk-number lookup included, and calls nothing through the
// missing service.
TEST(BlStorageDoor, WithoutTheServiceEveryOperationFailsWithItsLine) {
    winhost::ScopedHost host;
    std::thread t([] {
        bl::BlConsole::Capture quiet;
        ASSERT_EQ(winhost::CoInitializeEx(nullptr, winhost::COINIT_APARTMENTTHREADED), winhost::S_OK);
        {
            bl::BlVdsMgr manager;
            // Confirms the refused apartment left the manager without a service before any case
            // runs, so each -1 below comes from that state.
            ASSERT_FALSE(manager.HasService());
            std::vector<bl::BlSanDiskInfo> disks;
            bl::BlSanDiskInfo disk;
            disk.serialId = "600507680c808044a800000000000012";
            bl::BlVdsCreatePartitionParam partition;
            bl::BlCreateDynamicVolumeParam dynamic;
            dynamic.volumeType = 1;
            // 1u << 30 is 1 GiB (1073741824 bytes) on disk 1. The same pair fills the extension
            // list below.
            dynamic.disks.push_back({1, 1u << 30});
            bl::BlSanVolumeInfo created;
            std::vector<bl::BlCreateDynamicVolumeDiskParam> more{{1, 1u << 30}};
            uint64_t size = 0;
            winhost::DWORD cookie = 0;
            winhost::GUID guid{};
            // A name beside each call lets one loop check every operation the same way and report
            // which one failed.
            struct Case {
                const char* name;
                std::function<int()> call;
            } cases[] = {
                {"_getDiskIDByDiskNum", [&] { return manager._getDiskIDByDiskNum(1, &guid); }},
                {"ScanAllStroage", [&] { return manager.ScanAllStroage(disks); }},
                {"onlineDisk(disk)", [&] { return manager.onlineDisk(disk); }},
                {"onlineDisk(number)", [&] { return manager.onlineDisk(1); }},
                {"offlineDisk", [&] { return manager.offlineDisk(disk.serialId); }},
                {"offlineDiskByDiskName", [&] { return manager.offlineDiskByDiskName(1); }},
                {"forceOfflineDiskByDiskName", [&] { return manager.forceOfflineDiskByDiskName(1); }},
                {"vds_mountVolume", [&] { return manager.vds_mountVolume("K:\\", 1, 1u << 20); }},
                {"diskMountVolByDriveLetter", [&] { return manager.diskMountVolByDriveLetter("E"); }},
                {"setActivePartition", [&] { return manager.setActivePartition(0, 0, true); }},
                {"covertToBasicDisk", [&] { return manager.covertToBasicDisk(1); }},
                {"covertToDynamicDisk", [&] { return manager.covertToDynamicDisk(1); }},
                {"createPartition",
                 [&] { return manager.createPartition("\\\\?\\PhysicalDrive1", partition); }},
                {"createDynamicVolume", [&] { return manager.createDynamicVolume(dynamic, created); }},
                {"extentVolume", [&] { return manager.extentVolume(more, "H"); }},
                {"deleteAllVolumebyDisk", [&] { return manager.deleteAllVolumebyDisk(1); }},
                {"getVolumeSize", [&] { return manager.getVolumeSize("E", &size); }},
                {"advise", [&] { return manager.advise(nullptr, &cookie); }},
                {"unadvise", [&] { return manager.unadvise(1); }},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                // Clearing before each call means the line found must come from this call, not an
                // earlier case.
                quiet.Clear();
                EXPECT_EQ(c.call(), -1);
                // Out and Err are searched together, since the line may be written to either
                // stream.
                EXPECT_NE((quiet.Out() + quiet.Err()).find("the service is not init\n"), std::string::npos);
            }
        }
        winhost::CoUninitialize();
    });
    t.join();
}

// After the door's public `destory` its operations fail as when the service could not be loaded; the two
// signature operations, which talk to the disk directly, still work.
TEST(BlStorageDoor, OperationsAfterDestoryFailAsWithoutTheService) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    bl::BLStorageMgr door;
    ASSERT_TRUE(door.isServiceReady());
    // destory returns 0 while the service is ready. Afterwards isServiceReady reports false, which
    // is what the cases rely on.
    ASSERT_EQ(door.destory(), 0);
    EXPECT_FALSE(door.isServiceReady());
    std::vector<bl::BlSanDiskInfo> disks;
    bl::BlSanDiskInfo disk;
    disk.serialId = "600507680c808044a800000000000012";
    std::string lun = disk.serialId;
    std::string name = "\\\\?\\PhysicalDrive1";
    std::string path = "K:\\";
    std::string letter = "H";
    bl::BlSanVolumeInfo e;
    e.name = "E";
    std::vector<bl::BlSanVolumeInfo> volumes{e};
    bl::BlVdsCreatePartitionParam partition;
    bl::BlCreateDynamicVolumeParam dynamic;
    bl::BlSanVolumeInfo created;
    std::vector<bl::BlCreateDynamicVolumeDiskParam> more{{1, 1u << 30}};
    uint64_t size = 0;
    winhost::DWORD cookie = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"ScanAllStorage", [&] { return door.ScanAllStorage(disks, true, true); }},
        {"SetActivePartition", [&] { return door.SetActivePartition(0, 0, true); }},
        {"advise", [&] { return door.advise(nullptr, &cookie); }},
        {"unadvise", [&] { return door.unadvise(1); }},
        {"offlineDisk", [&] { return door.offlineDisk(lun, false); }},
        {"offlineDiskByDiskName", [&] { return door.offlineDiskByDiskName(name); }},
        {"forceOfflineDiskByDiskName", [&] { return door.forceOfflineDiskByDiskName(name); }},
        {"onlineDisk(disk)", [&] { return door.onlineDisk(disk); }},
        {"onlineDisk(number)", [&] { return door.onlineDisk(1); }},
        {"mountVolume", [&] { return door.mountVolume(path, name, 1u << 20); }},
        {"umountVolume", [&] { return door.umountVolume(volumes); }},
        {"umountVolumeById", [&] { return door.umountVolumeById(winhost::GUID{}); }},
        {"createPartition", [&] { return door.createPartition(name, partition); }},
        {"covertToBasicDisk", [&] { return door.covertToBasicDisk(1); }},
        {"covertToDynamicDisk", [&] { return door.covertToDynamicDisk(1); }},
        {"createDynamicVolume", [&] { return door.createDynamicVolume(dynamic, created); }},
        {"deleteAllVolumebyDisk", [&] { return door.deleteAllVolumebyDisk(1); }},
        {"extentVolume", [&] { return door.extentVolume(more, letter); }},
        {"getVolumeSize", [&] { return door.getVolumeSize(letter, &size); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quiet.Clear();
        EXPECT_EQ(c.call(), -1);
        EXPECT_NE((quiet.Out() + quiet.Err()).find("the service is not init\n"), std::string::npos);
    }
    // The failed scan added nothing to the vector.
    EXPECT_TRUE(disks.empty());
    uint32_t signature = 0;
    std::string unused;
    // getDiskSignature still succeeds after destory. unused only fills its third parameter.
    EXPECT_EQ(door.getDiskSignature(1, &signature, unused), 0);
}

TEST(BlStorageDoorThreads, ADoorWithARunningPumpIsDestroyedWithinASecond) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    // The door is made with new so that its destruction, and nothing else, can be timed by the
    // delete below.
    auto* door = new bl::BLStorageMgr();
    // monitorStorage starts the pump. IsRunning may turn true only a little later, hence the wait
    // of up to one second.
    ASSERT_TRUE(door->monitorStorage());
    ASSERT_TRUE(WaitFor([&] { return door->IsRunning(); }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the pump reach its wait
    auto start = std::chrono::steady_clock::now();
    delete door;
    // The destructor has to end the running pump, not wait out its wait, to return in under a
    // second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(BlStorageDoorThreads, PumpEndsOnAKeyDownAndOnAFailedWait) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    std::atomic<winhost::DWORD> id{0};
    std::atomic<int> result{-2};
    std::thread t([&] {
        winhost::MSG msg;
        // A PM_NOREMOVE peek gives this thread a message queue before its id is published, so the
        // posts from the main thread have a queue to land in.
        winhost::PeekMessageA(&msg, nullptr, 0, 0, winhost::PM_NOREMOVE);
        // A non-zero id is the signal, read by the main thread's WaitFor, that the queue exists.
        id = winhost::GetCurrentThreadId();
        // result starts at -2, so a 0 afterwards can only come from this call returning.
        result = bl::WaitAndPumpMessagesUntilKeyDown(10000);
    });
    ASSERT_TRUE(WaitFor([&] { return id.load() != 0; }, 1000));
    // A non-key message is posted first, then WM_KEYDOWN. With both posted, the pump returns 0
    // well before its 10000 ms limit.
    ASSERT_TRUE(winhost::PostThreadMessageA(id, winhost::WM_USER, 0, 0));
    ASSERT_TRUE(winhost::PostThreadMessageA(id, winhost::WM_KEYDOWN, 0, 0));
    t.join();
    EXPECT_EQ(result.load(), 0);

    // Stages a failing wait with ERROR_INVALID_HANDLE, so the next pump fails at its wait and
    // needs no message.
    winhost::StageWaitFailure(winhost::ERROR_INVALID_HANDLE, 1);
    // The failure comes back as E_FAIL cast to int, on the calling thread itself.
    EXPECT_EQ(bl::WaitAndPumpMessagesUntilKeyDown(10000), static_cast<int>(winhost::E_FAIL));
}

TEST(BlStorageSinks, NotificationsAreForwardedUntilTheFirstFailure) {
    class FailingSecond : public bl::BLStorageMonitor {
      public:
        std::vector<int> seen;
        // Records each type it is handed and fails with 5 on the second call only.
        int notifyStorageChange(int type, void*) override {
            seen.push_back(type);
            return seen.size() == 2 ? 5 : 0;
        }
    };
    bl::BlConsole::Capture quiet;
    auto* sink = new FailingSecond();
    winhost::VDS_NOTIFICATION n[3] = {};
    n[0].objectType = winhost::VDS_NTT_DISK;
    n[1].objectType = winhost::VDS_NTT_SERVICE;  // not supported, still forwarded
    n[2].objectType = winhost::VDS_NTT_VOLUME;
    // OnNotify forwards the notifications in order and stops at the first non-zero answer,
    // returning it. The third notification is never forwarded, so seen holds two types: the disk's
    // 13 and the service's 200.
    EXPECT_EQ(sink->OnNotify(3, n), 5);
    EXPECT_EQ(sink->seen, (std::vector<int>{13, 200}));

    // out starts non-null so the failing query below shows that it clears it.
    void* out = reinterpret_cast<void*>(1);
    // A null out-pointer is refused with E_INVALIDARG before any interface is looked at.
    EXPECT_EQ(sink->QueryInterface(winhost::IID_IVdsAdviseSink, nullptr), winhost::E_INVALIDARG);
    EXPECT_EQ(sink->QueryInterface(winhost::IID_IVdsDisk, &out), winhost::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The query for IUnknown adds a reference. The two Releases then return 1 and 0, so the count
    // stood at 2 after this call.
    ASSERT_EQ(sink->QueryInterface(winhost::IID_IUnknown, &out), winhost::S_OK);
    EXPECT_EQ(sink->Release(), 1u);
    EXPECT_EQ(sink->Release(), 0u);
}
