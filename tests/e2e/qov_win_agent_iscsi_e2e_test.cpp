// The real qov_win_agent with its iSCSI target manager: the host's iSCSI targets answer at the test
// server's address (the agent's ServerIP, so its portal); a target is added to the task list, started,
// its status asked and stopped through control requests, and the periodic check reports it once it is no
// longer where the server wants it. Replies are written out by hand.
#include <functional>

#include "tests/e2e/qov_agent_e2e_site.h"
#include "winhost/wh_host.h"

namespace {

namespace wh = winhost;
using agent_e2e::Answer;

const std::string kLun4 = "iqn.2024-01.org.example.storage:velbrin-lun4";  // brings a new raw disk

std::string Request(int code, const std::string& nodes) {
    return "{\"control_type\":4,\"control_code\":" + std::to_string(code) + ",\"iscsi_info\":[" + nodes + "]}";
}

std::string Node(const std::string& iqn, int expected) {
    return "{\"iqn\":\"" + iqn + "\",\"ip_addr\":\"203.0.113.9\",\"socket\":3260,\"expected_status\":" +
           std::to_string(expected) + ",\"cur_status\":0}";
}

// One element of an "iscsi_info" section as the agent writes it (keys in byte order, tab-indented).
std::string Element(const std::string& iqn, int cur, int expected) {
    return "\t\t{\n\t\t\t\"cur_status\" : " + std::to_string(cur) + ",\n\t\t\t\"expected_status\" : " +
           std::to_string(expected) + ",\n\t\t\t\"ip_addr\" : \"127.0.0.1\",\n\t\t\t\"iqn\" : \"" + iqn +
           "\",\n\t\t\t\"socket\" : 3260\n\t\t}";
}

std::string Section(const std::string& elements) {
    return "\t\"iscsi_info\" : \n\t[\n" + elements + "\n\t]";
}

// The disks of the target on the site's host: their states.
std::vector<uint32_t> DiskStates(const std::string& host_dir, const std::string& iqn) {
    std::vector<uint32_t> states;
    wh::SetHostDir(host_dir);
    wh::ReadHost([&](const wh::HostState& s) {
        for (const auto& d : s.storage.disks)
            if (d.iscsi_target == iqn) states.push_back(d.status);
    });
    wh::SetHostDir("");
    return states;
}

using IscsiAgentEndToEnd = agent_e2e::AgentTest;

TEST_F(IscsiAgentEndToEnd, ATargetAddedStartedAskedAndStopped) {
    ASSERT_EQ(0, site_.Tool({"iscsi", "address", "127.0.0.1"}));  // every target answers at the server
    StartAgent();

    EXPECT_EQ(Answer(5, 0), Ask(101, Request(5, Node(kLun4, 1))));
    // The login brings the target's new disk (no partition table) and leaves it online.
    EXPECT_EQ(Answer(9, 0), Ask(102, Request(9, Node(kLun4, 1))));
    EXPECT_EQ(std::vector<uint32_t>{1}, DiskStates(site_.Host(), kLun4));

    // The status: the portal address replaces the request's; a target the portal does not offer is unknown.
    const std::string status = Ask(103, Request(10, Node(kLun4, 1) + "," + Node("iqn.2024-01.test:none", 2)));
    const std::string head = "{\n\t\"control_code\" : 10,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0,\n";
    EXPECT_EQ(head, status.substr(0, head.size())) << status;
    EXPECT_NE(std::string::npos,
              status.find(Section(Element(kLun4, 1, 1) + ",\n" + Element("iqn.2024-01.test:none", 3, 2))))
        << status;

    // Stopped: the session ends and its disk leaves the host.
    EXPECT_EQ(Answer(8, 0), Ask(104, Request(8, Node(kLun4, 1))));
    EXPECT_TRUE(DiskStates(site_.Host(), kLun4).empty());
    const std::string after = Ask(105, Request(10, Node(kLun4, 1)));
    EXPECT_NE(std::string::npos, after.find(Section(Element(kLun4, 2, 1)))) << after;

    // The task still wants it logged in: the periodic check reports it.
    agent_e2e::Frame report;
    ASSERT_TRUE(WaitFrame(4, 0, &report, "iscsi_info")) << "no report";
    const std::string report_head = "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 2,\n";
    EXPECT_EQ(report_head, report.text.substr(0, report_head.size())) << report.text;
    EXPECT_NE(std::string::npos, report.text.find(Section(Element(kLun4, 2, 1)))) << report.text;

    // Removed from the task list; removing it again names a node that is not there.
    EXPECT_EQ(Answer(6, 0), Ask(106, Request(6, Node(kLun4, 1))));
    EXPECT_EQ(Answer(6, 6037), Ask(107, Request(6, Node(kLun4, 1))));
}

// A target the host tool drops from another process while the agent holds a session to it: the next checks
// report it unknown.
TEST_F(IscsiAgentEndToEnd, ATargetDroppedByTheHostToolIsReported) {
    const std::string kLun3 = "iqn.2024-01.org.example.storage:velbrin-lun3";  // logged in on the host
    ASSERT_EQ(0, site_.Tool({"iscsi", "address", "127.0.0.1"}));
    StartAgent();
    EXPECT_EQ(Answer(5, 0), Ask(101, Request(5, Node(kLun3, 1))));
    EXPECT_EQ(0, site_.Tool({"iscsi", "target", "drop", kLun3}));
    agent_e2e::Frame report;
    ASSERT_TRUE(WaitFrame(4, 0, &report, Section(Element(kLun3, 3, 1)))) << "no report";
    EXPECT_EQ(Answer(8, 0), Ask(102, Request(8, Node(kLun3, 1))));  // nothing left to log out of
}

}  // namespace
