// The iSCSI initiator wrapper over the simulated initiator of a fresh default host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "storage/bl_iscsi_win.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"
#include "winhost/wh_iscsi.h"
#include "winhost/wh_state.h"

namespace {

namespace wh = winhost;

const std::string kLun3 = "iqn.2024-01.org.example.storage:velbrin-lun3";  // logged in, brings disk 4
const std::string kLun4 = "iqn.2024-01.org.example.storage:velbrin-lun4";  // offered, brings one disk

class BlIscsiTest : public ::testing::Test {
  protected:
    // Saves the library clock's current scale before setting it to 1e6; the destructor puts the
    // saved scale back, so the change does not carry into later tests.
    BlIscsiTest() : scale_(bl::BlClock::GetScale()) { bl::BlClock::SetScale(1e6); }
    ~BlIscsiTest() override { bl::BlClock::SetScale(scale_); }

    // Wraps getSessionList with an empty first argument, false and port 3260. The return code is
    // written to *ret only when a pointer is given, so callers that want just the list pass
    // nothing.
    std::vector<bl::iscsiInfo> List(int* ret = nullptr) {
        std::vector<bl::iscsiInfo> list;
        int r = iscsi_.getSessionList("", list, false, 3260);
        if (ret) *ret = r;
        return list;
    }
    // Reads the host's current disk records and collects the numbers of those whose iscsi_target
    // equals the given name; an empty result means no disk of that target is attached.
    std::vector<uint32_t> DisksOf(const std::string& target) {
        std::vector<uint32_t> numbers;
        for (const auto& d : host_.State().storage.disks)
            if (d.iscsi_target == target) numbers.push_back(d.number);
        return numbers;
    }
    // Tells whether disk n's image file exists under the host directory's disks folder; stat
    // returns 0 only when the path exists.
    bool ImageExists(uint32_t n) {
        struct stat st;
        return stat((host_.Dir() + "/disks/disk" + std::to_string(n) + ".img").c_str(), &st) == 0;
    }

    double scale_;
    // Members are constructed in declaration order and destroyed in reverse, so the host and the
    // console capture exist before iscsi_ is built and outlive it.
    wh::ScopedHost host_;
    bl::BlConsole::Capture console_;
    bl::iscsi_manager iscsi_;
};

// The default host reports two targets in this order: kLun3 with a session (status 2 and a portal
// address), then kLun4, which is offered only (status 1, empty address, socket 0).
TEST_F(BlIscsiTest, ListsTargetsWithTheirSessions) {
    int ret = -1;
    auto list = List(&ret);
    EXPECT_EQ(0, ret);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(kLun3, list[0].name);
    EXPECT_EQ(2, list[0].status);
    EXPECT_EQ("192.0.2.50", list[0].address);
    EXPECT_EQ(kLun4, list[1].name);
    EXPECT_EQ(1, list[1].status);
    EXPECT_EQ("", list[1].address);
    EXPECT_EQ(0, list[1].socket);

    // A failing report is a failure, not an empty success.
    host_.SetCallFault("ReportIScsiTargetsA", wh::ERROR_ACCESS_DENIED, 0, 1);
    // The staged error code itself comes back from getSessionList, not 0 with a list.
    EXPECT_EQ(static_cast<int>(wh::ERROR_ACCESS_DENIED), iscsi_.getSessionList("", list, false, 3260));
    // Without portals the report is empty: no target, no phantom empty name.
    host_.Update([](wh::HostState& s) { s.storage.iscsi.portals.clear(); });
    EXPECT_TRUE(List(&ret).empty());
    EXPECT_EQ(0, ret);
}

// Forty added targets plus the two defaults make 42 records. The last name ends in 139 (100 + 39),
// which shows the whole report was read and not a cut-off prefix.
TEST_F(BlIscsiTest, ALongReportGrowsTheBuffer) {
    host_.Update([](wh::HostState& s) {
        for (int i = 0; i < 40; ++i) {
            wh::IscsiTargetRecord t;
            t.iqn =
                "iqn.2024-01.org.example.storage:a-rather-long-target-name-number-" + std::to_string(100 + i);
            t.portal_address = "192.0.2.50";
            s.storage.iscsi.targets.push_back(t);
        }
    });
    int ret = -1;
    auto list = List(&ret);
    EXPECT_EQ(0, ret);
    ASSERT_EQ(42u, list.size());
    EXPECT_EQ("iqn.2024-01.org.example.storage:a-rather-long-target-name-number-139", list.back().name);
}

// Many targets, one of them reported twice, every second one with a session, and a session of a target the
// report does not give: each record is matched by its exact name, both records of the twice-reported name.
TEST_F(BlIscsiTest, EveryRecordOfManyTargetsGetsItsOwnSession) {
    // Target names differ only in their trailing number, so a match by prefix or by the wrong
    // record would show up as a wrong status.
    auto name = [](int i) { return "iqn.2024-01.org.example.storage:many-" + std::to_string(i); };
    host_.Update([&](wh::HostState& s) {
        auto add = [&](const std::string& iqn, uint32_t port) {
            wh::IscsiTargetRecord t;
            t.iqn = iqn;
            t.portal_address = "192.0.2.50";
            t.portal_port = port;
            s.storage.iscsi.targets.push_back(t);
        };
        for (int i = 0; i < 40; ++i) add(name(i), 3260);
        add(name(6), 3260);
        add("iqn.2024-01.org.example.storage:hidden", 3999);  // at a portal never added
        for (int i = 0; i < 40; i += 2) s.storage.iscsi.logins.push_back(wh::IscsiLoginRecord{name(i), true});
        s.storage.iscsi.logins.push_back(
            wh::IscsiLoginRecord{"iqn.2024-01.org.example.storage:hidden", true});
        s.storage.iscsi.logins.push_back(wh::IscsiLoginRecord{name(3) + "x", true});
    });
    int ret = -1;
    auto list = List(&ret);
    EXPECT_EQ(0, ret);
    // 43 records are 2 defaults, 40 added and the second record of name(6). The hidden target's
    // login adds no record, because its portal is never added.
    ASSERT_EQ(43u, list.size());
    EXPECT_EQ(kLun3, list[0].name);
    EXPECT_EQ(2, list[0].status);
    EXPECT_EQ(kLun4, list[1].name);
    EXPECT_EQ(1, list[1].status);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(name(i), list[2 + i].name);
        // Odd i has no login. This includes 3, whose only near match is the login for name(3) +
        // "x", so a session must match the exact name.
        EXPECT_EQ(i % 2 == 0 ? 2 : 1, list[2 + i].status);
        EXPECT_EQ(i % 2 == 0 ? "192.0.2.50" : "", list[2 + i].address);
    }
    // Both records of the twice-reported name(6) get the session, not just the first.
    EXPECT_EQ(name(6), list[42].name);
    EXPECT_EQ(2, list[42].status);
    EXPECT_EQ("192.0.2.50", list[42].address);
}

// Logging in to kLun4 attaches exactly one disk together with its image file; logging out removes
// both again.
TEST_F(BlIscsiTest, LoginBringsDisksAndLogoutRemovesThem) {
    EXPECT_TRUE(DisksOf(kLun4).empty());
    EXPECT_EQ(0, iscsi_.loginIscsiTargetPortal(kLun4, 3260));
    std::vector<uint32_t> disks = DisksOf(kLun4);
    ASSERT_EQ(1u, disks.size());
    EXPECT_TRUE(ImageExists(disks[0]));
    EXPECT_EQ(wh::DiskImagePath(disks[0]), host_.Dir() + "/disks/disk" + std::to_string(disks[0]) + ".img");
    // getAllDiskNumberInNode appends to the vector: the preset 99 stays first and the target's
    // disk number follows it.
    std::vector<int> numbers{99};
    EXPECT_EQ(0, iscsi_.getAllDiskNumberInNode(kLun4, numbers));
    EXPECT_EQ((std::vector<int>{99, static_cast<int>(disks[0])}), numbers);
    EXPECT_EQ(2, List()[1].status);

    // A second login to a target that is already logged in returns 0 and attaches no second disk.
    EXPECT_EQ(0, iscsi_.loginIscsiTargetPortal(kLun4, 3260));  // already logged in
    EXPECT_EQ(1u, DisksOf(kLun4).size());

    EXPECT_EQ(0, iscsi_.logoutIscsiTargetPortal(kLun4, false, 3260));
    EXPECT_TRUE(DisksOf(kLun4).empty());
    EXPECT_FALSE(ImageExists(disks[0]));
    EXPECT_EQ(1, List()[1].status);
    // No session: nothing to log out, no disk numbers.
    EXPECT_EQ(0, iscsi_.logoutIscsiTargetPortal(kLun4, true, 3260));
    numbers.clear();
    // With no session the call returns -1 and leaves the cleared vector empty.
    EXPECT_EQ(-1, iscsi_.getAllDiskNumberInNode(kLun4, numbers));
    EXPECT_TRUE(numbers.empty());

    // A staged login failure is passed up with its line.
    host_.SetCallFault("LoginIScsiTargetA", 0xEFFF0010u);
    // The code is returned as an int, and the error line prints it in uppercase hex inside
    // "ret(...)".
    EXPECT_EQ(static_cast<int>(0xEFFF0010u), iscsi_.loginIscsiTargetPortal(kLun4, 3260));
    EXPECT_NE(std::string::npos, console_.Err().find("login target(" + kLun4 + ") failed,ret(EFFF0010)"));
}

// A session device whose legacy name is not "PhysicalDrive" and a number is skipped, not read as a disk.
TEST(BlIscsiLegacyName, OnlyANumberAfterPhysicalDriveCounts) {
    // The capture keeps console output out of the test log.
    bl::BlConsole::Capture quiet;
    const struct {
        const char* name;
        int number;
    } rows[] = {
        {"\\\\.\\PhysicalDrive7", 7},
        {"\\\\.\\PhysicalDrive123456789", 123456789},
        {"\\\\.\\PhysicalDrive", -1},
        {"\\\\.\\PhysicalDriveX", -1},
        {"\\\\.\\PhysicalDrive4a", -1},
        {"\\\\.\\PhysicalDrive-4", -1},
        {"\\\\.\\PhysicalDrive1234567890", -1},
        {"\\\\.\\CdRom0", -1},
    };
    // Only digits directly after "PhysicalDrive" count. Nine digits (123456789) give that number,
    // ten digits give -1, and so do no digits, letters, a trailing letter and a minus sign.
    for (const auto& row : rows) EXPECT_EQ(row.number, bl::IscsiLegacyDiskNumber(row.name)) << row.name;
}

TEST_F(BlIscsiTest, LogoutClosesEverySessionOfTheTarget) {
    // A second session to kLun3 still brings only its one disk.
    ASSERT_EQ(wh::ERROR_SUCCESS, wh::AddIScsiSession(kLun3));
    ASSERT_EQ(1u, DisksOf(kLun3).size());
    // The storage manager forces the disks offline, then every session ends.
    EXPECT_EQ(0, iscsi_.logoutIscsiTargetPortal(kLun3, true, 3260));
    EXPECT_TRUE(DisksOf(kLun3).empty());
    EXPECT_EQ(1, List()[0].status);

    bool offlined = false;
    // The offliner is static and receives the disk's device name. It is reset to nullptr
    // afterwards so later tests never call this lambda, which captures a local.
    bl::iscsi_manager::SetDiskOffliner([&](std::string& name) {
        offlined = name == "\\\\?\\PhysicalDrive4";
        return 0;
    });
    // The earlier logout ended every session, so the target is logged in again before the forced
    // logout can reach the offliner.
    ASSERT_EQ(0, iscsi_.loginIscsiTargetPortal(kLun3, 3260));
    EXPECT_EQ(0, iscsi_.logoutIscsiTargetPortal(kLun3, true, 3260));
    bl::iscsi_manager::SetDiskOffliner(nullptr);
    EXPECT_TRUE(offlined);
}

// An empty address, port 0, port 65536 or a 256-character address returns -1. The unknown portal
// at .99 returns the host's connection-failed code, and only the default portal succeeds.
TEST_F(BlIscsiTest, DiscoveryAndPortals) {
    struct Case {
        std::string address;
        int port;
        int result;
    } cases[] = {
        {"", 3260, -1},
        {"192.0.2.50", 0, -1},
        {"192.0.2.50", 65536, -1},
        {std::string(256, '1'), 3260, -1},
        {"192.0.2.99", 3260, static_cast<int>(wh::ISDSC_CONNECTION_FAILED)},
        {"192.0.2.50", 3260, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, iscsi_.discoveryIscsiTargetPortal(c.address, c.port, nullptr)) << c.port;

    host_.Update([](wh::HostState& s) {
        auto& portals = s.storage.iscsi.portals;
        portals.clear();
        for (auto p : {std::make_pair("192.0.2.7", 3260u), std::make_pair("192.0.2.8", 3260u),
                       std::make_pair("192.0.2.7", 3261u)}) {
            wh::IscsiPortalRecord r;
            r.address = p.first;
            r.port = p.second;
            portals.push_back(r);
        }
    });
    // Only the .7 portal at 3260 is removed: the .7 portal at 3261 and the .8 portal stay, in
    // their order. An address with no portal still returns 0.
    EXPECT_EQ(0, iscsi_.removeTargetPortal2("192.0.2.7"));
    EXPECT_EQ(0, iscsi_.removeTargetPortal2("192.0.2.99"));
    auto portals = host_.State().storage.iscsi.portals;
    ASSERT_EQ(2u, portals.size());
    EXPECT_EQ("192.0.2.8", portals[0].address);
    EXPECT_EQ(3261u, portals[1].port);
}

TEST_F(BlIscsiTest, EntryPointsNeedTheirArguments) {
    char arg[] = "x";
    char* argv[] = {arg};
    // Each entry point with too few arguments (argc 1 for discovery and listing, 0 for the others)
    // returns -1.
    EXPECT_EQ(-1, bl::iscsi_test_discovery(1, argv));
    EXPECT_EQ(-1, bl::iscsi_test_list_sessions(1, argv));
    EXPECT_EQ(-1, bl::iscsi_test_login(0, argv));
    EXPECT_EQ(-1, bl::iscsi_test_logout(0, argv));
    EXPECT_EQ(-1, bl::iscsi_test_remove_portal(0, argv));
    // Counts the occurrences of "the invalid arg" in the captured output; five means each of the
    // five calls printed it exactly once.
    EXPECT_EQ(5u, [&] {
        size_t n = 0;
        std::string out = console_.Out();
        for (size_t at = out.find("the invalid arg\n"); at != std::string::npos;
             at = out.find("the invalid arg\n", at + 1))
            ++n;
        return n;
    }());
}

}  // namespace
