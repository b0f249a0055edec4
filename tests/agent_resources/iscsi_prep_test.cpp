// Disk preparation after a login through the manager: the disks a target brings, on a fresh default host.
#include <gtest/gtest.h>

#include <set>

#include "agent/resources/qov_agent_iscsi_node_mgr.h"
#include "agent/resources/qov_util_win.h"
#include "basic/bl_clock.h"
#include "res_test_host.h"
#include "winhost/wh_disk_model.h"

namespace {

namespace wh = winhost;

const std::string kLun4 = "iqn.2024-01.org.example.storage:velbrin-lun4";  // brings a new raw disk
const std::string kStaged = "iqn.2024-01.test:staged";

class IscsiPrepTest : public restest::HostTest {
  protected:
    IscsiPrepTest() : mgr_("192.0.2.50") {}
    int Start(const std::string& iqn) {
        QovMessage msg = restest::Request("{\"iscsi_info\": [{\"iqn\": \"" + iqn +
                                          "\", \"socket\": 3260, \"expected_status\": 1}]}");
        return mgr_.StartRes(&msg);
    }
    // A target at the manager's portal whose MBR disks (copies of the default iSCSI disk, with its one
    // partition, not active) carry the given signatures and states.
    void StageTarget(const std::vector<std::pair<uint32_t, uint32_t>>& signature_and_status) {
        host_.Update([&](wh::HostState& s) {
            wh::IscsiTargetRecord t;
            t.iqn = kStaged;
            t.portal_address = "192.0.2.50";
            for (size_t i = 0; i < signature_and_status.size(); ++i) {
                wh::DiskRecord d = s.storage.iscsi.targets[0].disks[0];
                d.number = static_cast<uint32_t>(20 + i);
                d.id = wh::GuidFromName("staged-disk-" + std::to_string(i));
                d.serial = "6001405STAGED00000000000000000" + std::to_string(i);
                d.signature = signature_and_status[i].first;
                d.status = signature_and_status[i].second;
                d.iscsi_target = kStaged;
                for (auto& p : d.partitions) p.active = false;
                t.disks.push_back(d);
            }
            s.storage.iscsi.targets.push_back(t);
        });
    }
    std::vector<wh::DiskRecord> DisksOf(const std::string& iqn) {
        std::vector<wh::DiskRecord> out;
        for (const auto& d : host_.State().storage.disks)
            if (d.iscsi_target == iqn) out.push_back(d);
        return out;
    }
    QovISCSINodeMgr mgr_;
};

TEST_F(IscsiPrepTest, DiskNumbersFromNames) {
    EXPECT_EQ(12, GetDiskNumberByDiskName("\\\\?\\PhysicalDrive12"));
    EXPECT_EQ(3, GetDiskNumberByDiskName("\\\\.\\PhysicalDrive3"));
    EXPECT_EQ(-1, GetDiskNumberByDiskName(""));
    EXPECT_EQ(-1, GetDiskNumberByDiskName("\\\\?\\PhysicalDrive"));
    EXPECT_NE(std::string::npos,
              console_.Out().find("the disk name is empty , please check your input disk_name\n"));
}

// The default host's second target brings a new disk that is offline and has no partition table: it comes
// online (it has no signature to give), and the logout removes it from the host.
TEST_F(IscsiPrepTest, ARawTargetDiskComesOnlineAndLogoutRemovesIt) {
    ASSERT_EQ(0, Start(kLun4)) << Log();
    auto disks = DisksOf(kLun4);
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ(1u, disks[0].status);  // online
    EXPECT_EQ(0u, disks[0].signature);
    EXPECT_NE(std::string::npos, Log().find("Warning: the disk \\\\?\\PhysicalDrive" +
                                            std::to_string(disks[0].number) +
                                            " is not an MBR disk, its signature is left alone"));
    QovMessage stop = restest::Request("{\"iscsi_info\": [{\"iqn\": \"" + kLun4 + "\", \"socket\": 3260}]}");
    EXPECT_EQ(0, mgr_.StopRes(&stop));
    EXPECT_TRUE(DisksOf(kLun4).empty());
}

// Two disks not yet given a signature (1), one of them offline: both end offline with their active flag set
// and new signatures of the login's time, distinct from each other and from every disk of the host.
TEST_F(IscsiPrepTest, DisksWithSignatureOneAreSignedActivatedAndTakenOffline) {
    StageTarget({{1, 1}, {1, 4}});
    const uint32_t before = static_cast<uint32_t>(bl::BlClock::WallNow() / 10000000);
    ASSERT_EQ(0, Start(kStaged)) << Log();
    const uint32_t after = static_cast<uint32_t>(bl::BlClock::WallNow() / 10000000);
    auto disks = DisksOf(kStaged);
    ASSERT_EQ(2u, disks.size());
    for (const auto& disk : disks) {
        EXPECT_EQ(4u, disk.status) << disk.number;  // offline
        EXPECT_GE(disk.signature, before) << disk.number;
        EXPECT_LE(disk.signature, after + 3) << disk.number;  // time | position, or the next free value
        for (const auto& other : host_.State().storage.disks)
            if (other.number != disk.number) {
                EXPECT_NE(other.signature, disk.signature) << other.number;
            }
        ASSERT_FALSE(disk.partitions.empty());
        EXPECT_TRUE(disk.partitions[0].active) << disk.number;
    }
}

// A new signature that a disk of the host already holds is not given again. The wall clock is set to a known
// second (low bits clear) and host disks hold every odd value for the next 48 seconds, so the first choice
// (second | 1, always odd) collides whatever second the preparation reads, and the next free value is taken.
TEST_F(IscsiPrepTest, ANewSignatureNeverRepeatsOneHeldOnTheHost) {
    constexpr uint32_t kBase = 0x40000000u;  // seconds since 1970
    std::set<uint32_t> held;
    host_.Update([&](wh::HostState& s) {
        const wh::DiskRecord model = s.storage.iscsi.targets[0].disks[0];
        for (uint32_t k = 0; k < 24; ++k) {
            wh::DiskRecord d = model;
            d.number = 40 + k;
            d.id = wh::GuidFromName("held-disk-" + std::to_string(k));
            d.serial = "6001405HELD000000000000000000" + std::to_string(k);
            d.iscsi_target.clear();
            d.status = 1;
            d.signature = kBase + 2 * k + 1;
            held.insert(d.signature);
            s.storage.disks.push_back(d);
        }
        wh::DiskRecord fresh = model;
        fresh.number = 20;
        fresh.id = wh::GuidFromName("fresh-disk");
        fresh.serial = "6001405FRESH0000000000000000000";
        fresh.iscsi_target.clear();
        fresh.status = 1;
        fresh.signature = 1;
        for (auto& p : fresh.partitions) p.active = false;
        s.storage.disks.push_back(fresh);
    });
    bl::BlClock::SetScale(10);
    bl::BlClock::InstallFake(static_cast<int64_t>(kBase) * 10000000, 0);
    std::vector<int> numbers = {20};
    const int rc = mgr_._modifyDiskInfoAndOffline(numbers);
    const uint32_t after = static_cast<uint32_t>(bl::BlClock::WallNow() / 10000000);
    bl::BlClock::UseReal();
    bl::BlClock::SetScale(1e6);
    ASSERT_EQ(0, rc) << Log();
    uint32_t signature = 0;
    for (const auto& d : host_.State().storage.disks) {
        if (d.number != 20) continue;
        signature = d.signature;
        EXPECT_EQ(4, d.status);  // offline
        ASSERT_FALSE(d.partitions.empty());
        EXPECT_TRUE(d.partitions[0].active);
    }
    EXPECT_EQ(0u, held.count(signature)) << signature;
    EXPECT_GT(signature, kBase);
    // An even value can only come from stepping past a held one.
    if (after <= kBase + 46) {
        EXPECT_EQ(0u, signature % 2) << signature;
    }
}

// A disk with a signature of its own that arrives offline is brought online and left so.
TEST_F(IscsiPrepTest, AnOfflineDiskWithItsOwnSignatureStaysOnline) {
    StageTarget({{0x0C0FFEE5, 4}});
    ASSERT_EQ(0, Start(kStaged)) << Log();
    auto disks = DisksOf(kStaged);
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ(1u, disks[0].status);
    EXPECT_EQ(0x0C0FFEE5u, disks[0].signature);
    EXPECT_FALSE(disks[0].partitions[0].active);
}

TEST_F(IscsiPrepTest, AnEmptyListOrAMissingDisk) {
    std::vector<int> none;
    EXPECT_EQ(0, mgr_._modifyDiskInfoAndOffline(none));
    EXPECT_NE(std::string::npos, Log().find("the iscsi disk list is null"));
    // Disk 4 (the logged-in target's, with a signature of its own) is passed over, then 99 is not there.
    std::vector<int> numbers = {4, 99};
    EXPECT_EQ(6059, mgr_._modifyDiskInfoAndOffline(numbers));
    EXPECT_NE(std::string::npos, Log().find("the disk number 99 dosen't match the target "));
    // A scan that cannot run.
    host_.SetCallFault("IVdsService::QueryProviders", 0x80042401u);
    EXPECT_EQ(6058, mgr_._modifyDiskInfoAndOffline(numbers));
    EXPECT_NE(std::string::npos, Log().find("get local disk info list failed"));
}

// The signature check of a node's disks: it sets each disk's active flag, reads its signature, and marks the
// node offline at the first disk that still has signature 1, looking no further.
TEST_F(IscsiPrepTest, SignatureCheckMarksTheNodeAtTheFirstUnpreparedDisk) {
    StageTarget({{0x11111111, 1}, {0x22222222, 1}, {0x33333333, 1}});
    ASSERT_EQ(0, Start(kStaged)) << Log();
    QovIScsiTgtInfo node;
    node.iqn = kStaged;
    node.cur_status = 7;
    EXPECT_EQ(0, mgr_._checkTargetDiskListSignature(node)) << Log();
    EXPECT_EQ(7u, node.cur_status);
    for (const auto& d : DisksOf(kStaged)) EXPECT_TRUE(d.partitions[0].active) << d.number;

    // The second disk back at signature 1, every active flag cleared.
    int second = -1;
    host_.Update([&](wh::HostState& s) {
        int seen = 0;
        for (auto& d : s.storage.disks) {
            if (d.iscsi_target != kStaged) continue;
            for (auto& p : d.partitions) p.active = false;
            if (++seen == 2) {
                d.signature = 1;
                second = static_cast<int>(d.number);
            }
        }
    });
    EXPECT_EQ(0, mgr_._checkTargetDiskListSignature(node)) << Log();
    EXPECT_EQ(2u, node.cur_status);
    EXPECT_NE(std::string::npos,
              Log().find("the disk signature is 1 , so the iscsi source status is worng ,disk number is:" +
                         std::to_string(second) + " "))
        << Log();
    auto disks = DisksOf(kStaged);
    ASSERT_EQ(3u, disks.size());
    EXPECT_TRUE(disks[0].partitions[0].active);
    EXPECT_TRUE(disks[1].partitions[0].active);   // set before its signature was read
    EXPECT_FALSE(disks[2].partitions[0].active);  // the walk stopped before it
    EXPECT_EQ(1u, disks[1].signature);            // the check changes no signature
}

TEST_F(IscsiPrepTest, SignatureCheckFailures) {
    // A node without a session: its disks cannot be listed.
    QovIScsiTgtInfo node;
    node.iqn = "iqn.2024-01.test:nowhere";
    EXPECT_EQ(1, mgr_._checkTargetDiskListSignature(node));
    EXPECT_NE(std::string::npos, Log().find("get the node iqn.2024-01.test:nowhere disk num list failed"));

    // A raw disk (the second target of the default host brings one) is passed by with the preparation's
    // warning, not taken for a failure.
    ASSERT_EQ(0, Start(kLun4)) << Log();
    console_.Clear();
    node.iqn = kLun4;
    node.cur_status = 1;
    EXPECT_EQ(0, mgr_._checkTargetDiskListSignature(node)) << Log();
    EXPECT_EQ(1u, node.cur_status);
    EXPECT_NE(std::string::npos, Log().find(" is not an MBR disk, its signature is left alone")) << Log();

    // A disk whose signature cannot be read ends the check with that read's error, after its line; the
    // node is left as it was.
    StageTarget({{0x44444444, 1}});
    ASSERT_EQ(0, Start(kStaged)) << Log();
    const int number = static_cast<int>(DisksOf(kStaged).at(0).number);
    console_.Clear();
    host_.SetCallFault("DeviceIoControl@disk" + std::to_string(number), wh::ERROR_GEN_FAILURE, 0, 1);
    node.iqn = kStaged;
    EXPECT_EQ(static_cast<int>(wh::ERROR_GEN_FAILURE), mgr_._checkTargetDiskListSignature(node)) << Log();
    EXPECT_EQ(1u, node.cur_status);
    EXPECT_NE(std::string::npos,
              Log().find("Error:get disk signature failed ,disk num is:" + std::to_string(number)))
        << Log();

    // A disk whose active flag cannot be saved ends the check with the storage manager's failure.
    console_.Clear();
    host_.SetCallFault("IVdsAdvancedDisk::ChangeAttributes", 0x80042444u);
    EXPECT_NE(0, mgr_._checkTargetDiskListSignature(node));
    EXPECT_NE(std::string::npos, Log().find("Error: can not save partition active ,disk num is:")) << Log();
}

}  // namespace
