// Every reference and block of task memory an operation of the disk service code takes is given back on
// every path: a positive answer of the service ("properties incomplete", S_FALSE) fills the texts it hands
// out just as S_OK does, so the operation must free them whatever it answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "basic/bl_console.h"
#include "storage/bl_vds_disk_mgr.h"
#include "storage/bl_vds_volume_mgr.h"
#include "storage_test_util.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"

using namespace storage_test;

namespace {

constexpr winhost::DWORD kIncomplete = 0x00042715u;  // "properties incomplete", a success
constexpr winhost::DWORD kFalse = 1u;                // S_FALSE

struct Managers {
    bl::BlVdsDiskMgr disks;
    bl::BlVdsVolumeMgr volumes;
    winhost::IVdsService* service = nullptr;
};

struct Case {
    const char* name;
    std::vector<std::pair<std::string, winhost::DWORD>> faults;
    std::function<int(Managers&)> run;
    int expected;  // the result the operation gives under the fault
};

winhost::GUID Disk(int n) {
    return winhost::GuidFromName("velbrin-disk-" + std::to_string(n));
}

int FullScan(Managers& m) {
    std::vector<bl::BlVdsDiskInfo> disks;
    int rc = m.disks.getAllDisk(m.service, disks);
    return rc != 0 || !disks.empty() ? rc : -100;  // a scan that found nothing is not what was meant
}

int VolumesOfDisk1(Managers& m) {
    std::vector<bl::BlVdsVolumeInfo> volumes;
    int rc = m.volumes.getVolumeByDisk(m.service, Disk(1), volumes);
    return rc != 0 || !volumes.empty() ? rc : -100;
}

// A pack handed out is the caller's: released here, so that only the operation's own references count.
int BasicPack(Managers& m) {
    bl::BlComPtr<winhost::IVdsPack> pack;
    return m.disks.createBasicVdsPack(m.service, &pack);
}
int DynamicPack(Managers& m) {
    bl::BlComPtr<winhost::IVdsPack> pack;
    return m.disks.getDynamicVdsPack(m.service, &pack);
}

TEST(BlVdsRelease, PositiveAnswersLeaveNoReferenceOrTaskMemoryBehind) {
    const std::vector<Case> cases = {
        // The provider's name and version, on every provider of the walk.
        {"full scan, provider properties incomplete",
         {{"IVdsProvider::GetProperties", kIncomplete}},
         FullScan,
         0},
        {"basic pack, provider properties incomplete",
         {{"IVdsProvider::GetProperties", kIncomplete}},
         BasicPack,
         0},
        // A provider whose properties cannot be read counts as basic: no dynamic provider is found.
        {"dynamic pack, provider properties incomplete",
         {{"IVdsProvider::GetProperties", kIncomplete}},
         DynamicPack,
         static_cast<int>(winhost::E_FAIL)},
        // The pack's name. A pack whose properties came incomplete is not taken, and no pack handed back
        // is a failure whatever the answer was.
        {"dynamic pack, pack properties incomplete",
         {{"IVdsPack::GetProperties", kIncomplete}},
         DynamicPack,
         static_cast<int>(winhost::E_FAIL)},
        // The disk's five texts; the non-zero answer of the disk's GetProperties is returned.
        {"online disk, disk properties incomplete",
         {{"IVdsDisk::GetProperties", kIncomplete}},
         [](Managers& m) { return m.disks.onlineDisk(m.service, Disk(1), 1); },
         static_cast<int>(kIncomplete)},
        {"offline disk, disk properties incomplete",
         {{"IVdsDisk::GetProperties", kIncomplete}},
         [](Managers& m) { return m.disks.onlineDisk(m.service, Disk(1), 0); },
         static_cast<int>(kIncomplete)},
        // The access paths: the list and its texts.
        {"volume scan, access paths S_FALSE",
         {{"IVdsVolumeMF::QueryAccessPaths", kFalse}},
         VolumesOfDisk1,
         0},
        {"volume scan, access paths incomplete",
         {{"IVdsVolumeMF::QueryAccessPaths", kIncomplete}},
         VolumesOfDisk1,
         0},
        // The volume label.
        {"volume scan, file system properties incomplete",
         {{"IVdsVolumeMF::GetFileSystemProperties", kIncomplete}},
         VolumesOfDisk1,
         0},
        // An object Next hands out together with a positive answer, which ends the walk with that answer.
        {"full scan, provider enumerator answers a positive code",
         {{"IEnumVdsObject::Next", kIncomplete}},
         FullScan,
         static_cast<int>(kIncomplete)},
        // The same answer ends the provider walk of the pack operations before any pack was made: no pack
        // handed back is a failure, not the positive code.
        {"basic pack, provider enumerator answers a positive code",
         {{"IEnumVdsObject::Next", kIncomplete}},
         BasicPack,
         static_cast<int>(winhost::E_FAIL)},
        {"dynamic pack, provider enumerator answers a positive code",
         {{"IEnumVdsObject::Next", kIncomplete}},
         DynamicPack,
         static_cast<int>(winhost::E_FAIL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        winhost::ScopedHost host;
        bl::BlConsole::Capture quiet;
        Managers m;
        bool com = false;
        ASSERT_EQ(m.disks.getIVdsService(&m.service, &com), 0);
        for (const auto& [function, code] : c.faults) host.SetCallFault(function, code);
        ComCounters before;
        EXPECT_EQ(c.run(m), c.expected);
        EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
        EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
        EXPECT_EQ(winhost::VdsLiveObjects(), before.objects);
        m.disks.releaseIVdsService(m.service, com);
    }
}

}  // namespace
