// The iSCSI target manager over the simulated initiator of a fresh default host; the host tool changes the
// targets from another process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/resources/qov_agent_iscsi_node_mgr.h"
#include "res_test_host.h"
#include "winhost/wh_iscsi.h"

namespace {

namespace wh = winhost;
using restest::Compact;
using restest::CompactText;
using restest::Request;

const std::string kPortal = "192.0.2.50";
const std::string kLun3 = "iqn.2024-01.org.example.storage:velbrin-lun3";  // logged in on the default host

class IscsiMgrTest : public restest::HostTest {
  protected:
    IscsiMgrTest() : mgr_(kPortal) {}

    static std::string Section(const std::string& nodes) { return "{\"iscsi_info\": " + nodes + "}"; }
    static std::string Node(const std::string& iqn, int socket, int expected, int cur = 0) {
        return "{\"iqn\": \"" + iqn +
               "\", \"ip_addr\": \"203.0.113.9\", \"socket\": " + std::to_string(socket) +
               ", \"expected_status\": " + std::to_string(expected) +
               ", \"cur_status\": " + std::to_string(cur) + "}";
    }
    int Call(int (QovISCSINodeMgr::*op)(QovMessage*), const std::string& nodes, QovMessage* out = nullptr) {
        QovMessage msg = Request(Section(nodes));
        int ret = (mgr_.*op)(&msg);
        if (out) *out = msg;
        return ret;
    }
    bool HasSession(const std::string& iqn) {
        std::vector<bl::iscsiInfo> list;
        bl::iscsi_manager().getSessionList("", list, false, 3260);
        for (const auto& i : list)
            if (i.name == iqn) return i.status == 2;
        return false;
    }
    std::pair<int, std::string> Check() {
        QovMessage msg;
        int ret = mgr_.checkLoaclResIsNormal(&msg);
        return {ret, Compact(msg.write_root["iscsi_info"])};
    }

    QovISCSINodeMgr mgr_;
};

TEST_F(IscsiMgrTest, StartAndStopANodeWithoutDisks) {
    // A new target offered at another port: its portal is added by the start.
    ASSERT_EQ(0, Tool({"iscsi", "target", "add", "iqn.2024-01.test:plain", kPortal, "3261"}));
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::StartRes, "[" + Node("iqn.2024-01.test:plain", 3261, 1) + "]"));
    EXPECT_TRUE(HasSession("iqn.2024-01.test:plain"));
    // Already online: nothing more happens.
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::StartRes, "[" + Node(kLun3, 3260, 1) + "]"));
    EXPECT_NE(std::string::npos, Log().find("the iscsi target(" + kLun3 + ") already online\n"));
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::StartRes, "[]"));

    QovMessage status;
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::checkResIsNormal,
                      "[" + Node("iqn.2024-01.test:plain", 3261, 2) + "," + Node("iqn.none", 3260, 2) + "]",
                      &status));
    EXPECT_EQ(CompactText(R"([
        {"iqn": "iqn.2024-01.test:plain", "ip_addr": "192.0.2.50", "socket": 3261, "expected_status": 2, "cur_status": 1},
        {"iqn": "iqn.none", "ip_addr": "192.0.2.50", "socket": 3260, "expected_status": 2, "cur_status": 3}])"),
              Compact(status.write_root["iscsi_info"]));

    EXPECT_EQ(0, Call(&QovISCSINodeMgr::StopRes, "[" + Node("iqn.2024-01.test:plain", 3261, 2) + "]"));
    EXPECT_FALSE(HasSession("iqn.2024-01.test:plain"));
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::StopRes, "[" + Node("iqn.2024-01.test:plain", 3261, 2) + "]"));
    // An empty name fails either way.
    EXPECT_EQ(6056, Call(&QovISCSINodeMgr::StartRes, "[" + Node("", 3260, 1) + "]"));
    EXPECT_EQ(6057, Call(&QovISCSINodeMgr::StopRes, "[" + Node("", 3260, 2) + "]"));
    // A staged login failure fails the start.
    host_.SetCallFault("LoginIScsiTargetA", 0xEFFF0010u);
    EXPECT_EQ(6056, Call(&QovISCSINodeMgr::StartRes, "[" + Node("iqn.2024-01.test:plain", 3261, 1) + "]"));
}

TEST_F(IscsiMgrTest, OversizedNamesAndPortsAreRefused) {
    const std::string long_name(256, 'n');
    for (const std::string& node :
         {Node(long_name, 3260, 1), Node(kLun3, 0, 1), Node(kLun3, 65536, 1), Node(kLun3, -1, 1)}) {
        EXPECT_EQ(6056, Call(&QovISCSINodeMgr::StartRes, "[" + node + "]")) << node;
        EXPECT_EQ(6057, Call(&QovISCSINodeMgr::StopRes, "[" + node + "]")) << node;
        EXPECT_EQ(250, Call(&QovISCSINodeMgr::addTaskRes, "[" + node + "]")) << node;
        EXPECT_EQ(250, Call(&QovISCSINodeMgr::checkResIsNormal, "[" + node + "]")) << node;
    }
    EXPECT_TRUE(mgr_.TaskList().empty());
    EXPECT_TRUE(HasSession(kLun3));  // nothing was logged out
    QovMessage bad = Request("{");
    EXPECT_EQ(250, mgr_.StartRes(&bad));
    EXPECT_EQ(250, mgr_.StopRes(&bad));
}

TEST_F(IscsiMgrTest, TaskListAddAndDelete) {
    EXPECT_EQ(
        0, Call(&QovISCSINodeMgr::addTaskRes, "[" + Node("a", 3260, 1, 1) + "," + Node("b", 3260, 1) + "]"));
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::addTaskRes, "[" + Node("a", 3262, 2, 3) + "]"));
    auto tasks = mgr_.TaskList();
    ASSERT_EQ(2u, tasks.size());
    EXPECT_EQ(3262, tasks[0].socket);
    EXPECT_EQ(2u, tasks[0].expected_status);
    EXPECT_EQ(3u, tasks[0].cur_status);
    EXPECT_EQ("203.0.113.9", tasks[0].ip_addr);

    // Both name and port must match; an unknown node answers 6037 after the nodes before it went.
    EXPECT_EQ(6037,
              Call(&QovISCSINodeMgr::delTaskRes, "[" + Node("b", 3260, 1) + "," + Node("a", 3260, 1) + "]"));
    ASSERT_EQ(1u, mgr_.TaskList().size());
    EXPECT_EQ("a", mgr_.TaskList()[0].iqn);
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::delTaskRes, "[" + Node("a", 3262, 1) + "]"));
    EXPECT_TRUE(mgr_.TaskList().empty());
    QovMessage bad = Request("{");
    EXPECT_EQ(250, mgr_.delTaskRes(&bad));
}

// A pass over many nodes (the periodic check, a status request) reads the initiator's targets once, and
// again only after a read failed: with the second report of the initiator refused, every node of a pass
// is still read; with the first refused, only the first node fails.
TEST_F(IscsiMgrTest, APassReadsTheTargetsOnceAndAgainAfterAFailedRead) {
    const std::string a = "iqn.2024-01.test:pass-a", b = "iqn.2024-01.test:pass-b";
    ASSERT_EQ(0, Tool({"iscsi", "target", "add", a, kPortal, "3260"}));
    ASSERT_EQ(0, Tool({"iscsi", "target", "add", b, kPortal, "3260"}));
    const std::string nodes = "[" + Node(kLun3, 3260, 1) + "," + Node(a, 3260, 2) + "," + Node(b, 3260, 2) + "]";
    ASSERT_EQ(0, Call(&QovISCSINodeMgr::addTaskRes, nodes));
    const std::string failed = "excute func iscsi get session info falied";
    const std::string expected = CompactText(R"([
        {"iqn": "iqn.2024-01.org.example.storage:velbrin-lun3", "ip_addr": "192.0.2.50", "socket": 3260,
         "expected_status": 1, "cur_status": 1},
        {"iqn": "iqn.2024-01.test:pass-a", "ip_addr": "192.0.2.50", "socket": 3260, "expected_status": 2,
         "cur_status": 2},
        {"iqn": "iqn.2024-01.test:pass-b", "ip_addr": "192.0.2.50", "socket": 3260, "expected_status": 2,
         "cur_status": 2}])");

    host_.SetCallFault("ReportIScsiTargetsA", wh::ERROR_ACCESS_DENIED, 1, 1);
    EXPECT_EQ(0, Check().first);
    QovMessage status;
    host_.SetCallFault("ReportIScsiTargetsA", wh::ERROR_ACCESS_DENIED, 1, 1);
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::checkResIsNormal, nodes, &status));
    EXPECT_EQ(expected, Compact(status.write_root["iscsi_info"]));
    EXPECT_EQ(0u, restest::Count(Log(), failed));

    // A failed read is not kept: the next node reads again (the node not read keeps its state).
    host_.SetCallFault("ReportIScsiTargetsA", wh::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(0, Check().first);
    EXPECT_EQ(1u, restest::Count(Log(), failed));
    host_.SetCallFault("ReportIScsiTargetsA", wh::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(0, Call(&QovISCSINodeMgr::checkResIsNormal, nodes, &status));
    EXPECT_EQ(2u, restest::Count(Log(), failed));
    EXPECT_EQ(CompactText(R"([
        {"iqn": "iqn.2024-01.org.example.storage:velbrin-lun3", "ip_addr": "192.0.2.50", "socket": 3260,
         "expected_status": 1, "cur_status": 0},
        {"iqn": "iqn.2024-01.test:pass-a", "ip_addr": "192.0.2.50", "socket": 3260, "expected_status": 2,
         "cur_status": 2},
        {"iqn": "iqn.2024-01.test:pass-b", "ip_addr": "192.0.2.50", "socket": 3260, "expected_status": 2,
         "cur_status": 2}])"),
              Compact(status.write_root["iscsi_info"]));
}

// The host tool drops a target from another process while a monitor thread runs the periodic check.
TEST_F(IscsiMgrTest, ATargetDroppedFromAnotherProcessIsReportedThreads) {
    auto empty = Check();
    EXPECT_EQ(0, empty.first);
    EXPECT_EQ("null", empty.second);
    ASSERT_EQ(0, Call(&QovISCSINodeMgr::addTaskRes, "[" + Node(kLun3, 3260, 1) + "]"));
    EXPECT_EQ(0, Check().first);

    std::string report;
    std::thread monitor([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            auto r = Check();
            if (r.first != 0) {
                report = r.second;
                break;
            }
        }
    });
    EXPECT_EQ(0, Tool({"iscsi", "target", "drop", kLun3}));
    monitor.join();
    EXPECT_EQ(CompactText(R"([{"iqn": "iqn.2024-01.org.example.storage:velbrin-lun3", "ip_addr": "192.0.2.50",
        "socket": 3260, "expected_status": 1, "cur_status": 3}])"),
              report);
    EXPECT_NE(std::string::npos, Log().find("the iscsi node :" + kLun3 + " status is not right"));

    // The stop of every task node logs out of nothing and keeps the list.
    EXPECT_EQ(0, mgr_.stopAllRes());
    EXPECT_EQ(1u, mgr_.TaskList().size());
}

}  // namespace
