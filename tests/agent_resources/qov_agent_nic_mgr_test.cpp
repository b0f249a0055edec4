// The virtual-IP resource manager and the address-state view, on a simulated host.
#include "agent/resources/qov_agent_nic_mgr.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/messages/qov_message.h"
#include "agent/resources/qov_agent_nic_status.h"
#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "tests/winhost/host_tool_run.h"
#include "winhost/wh_host.h"
#include "winhost/wh_setupapi.h"
#include "winhost/wh_state.h"
#include "winhost/wh_unicast.h"

namespace {

namespace wh = winhost;
using wh_test::RunTool;

// The default machine: adapter 11 "00:1a:2b:3c:4d:5e" with 192.0.2.21/24 and gateway 192.0.2.1, adapter 12
// "00:1a:2b:3c:4d:5f" with 198.51.100.21/24 and gateway 198.51.100.1.
constexpr const char kMacA[] = "00:1a:2b:3c:4d:5e";
constexpr const char kMacAUpper[] = "00:1A:2B:3C:4D:5E";
constexpr const char kVip[] = "192.0.2.80";
constexpr const char kMask[] = "255.255.255.0";

struct Entry {
    std::string ip, mac, mask, gateway;
    int expected = 1;
};

// A request with a "net" section, written by hand.
std::unique_ptr<QovMessage> Request(int code, const std::vector<Entry>& entries) {
    Json::Value root;
    root["control_type"] = 4;
    root["control_code"] = code;
    Json::Value net(Json::arrayValue);
    for (const Entry& e : entries) {
        Json::Value item;
        item["ip"] = e.ip;
        item["mac"] = e.mac;
        item["mask"] = e.mask;
        item["gateway"] = e.gateway;
        item["expected_status"] = e.expected;
        item["cur_status"] = 0;
        net.append(item);
    }
    root["net"] = net;
    auto msg = std::make_unique<QovMessage>();
    msg->setMessage(Json::FastWriter().write(root));
    return msg;
}

// The "net" section of a reply as (ip, cur_status) pairs; "null" for a null section.
std::string ReplyNet(QovMessage& msg) {
    Json::Value root;
    Json::Reader().parse(msg.getWriteMessage(), root);
    const Json::Value& net = root["net"];
    if (net.isNull()) return "null";
    std::string text;
    for (const auto& item : net)
        text += item["ip"].asString() + "=" + std::to_string(item["cur_status"].asUInt()) + ";";
    return text;
}

const wh::AddrRecord* FindRow(const wh::HostState& s, const std::string& ip, uint32_t* index = nullptr) {
    wh::IPAddr value = 0;
    wh::TextToIp(ip, &value);
    for (const auto& a : s.adapters)
        for (const auto& addr : a.addresses)
            if (addr.ip == value) {
                if (index) *index = a.index;
                return &addr;
            }
    return nullptr;
}

std::string StoredAddresses(const wh::HostState& state, const std::string& regname) {
    wh::HostState s = state;
    wh::RegKeyRecord* key = s.FindKey(
        "HKEY_LOCAL_MACHINE",
        wh::SplitRegPath("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + regname));
    if (!key) return "<missing>";
    wh::RegValueRecord* v = key->FindValue("IPAddress");
    return v ? v->data : "<missing>";
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class QovAgentNicMgrTest : public ::testing::Test {
  protected:
    QovAgentNicMgrTest() { bl::BlClock::SetScale(1000); }  // the 1000 and 2000 ms pauses pass at once
    ~QovAgentNicMgrTest() override { bl::BlClock::UseReal(); }

    std::string RegnameA() const { return host_.State().adapters[0].name; }
    void AddLive(const std::string& ip, int dad_state, uint32_t index = 11) {
        host_.Update([&](wh::HostState& s) {
            wh::AddrRecord row;
            wh::TextToIp(ip, &row.ip);
            wh::TextToIp(kMask, &row.mask);
            row.context = s.next_context++;
            row.dad_state = dad_state;
            s.FindAdapterByIndex(index)->addresses.push_back(row);
        });
    }

    wh::ScopedHost host_;
    bl::BlConsole::Capture console_;
    QovAgentNicMgr mgr_;
};

// A virtual IP goes on through the manager, another process takes it away, the periodic check reports it.
TEST_F(QovAgentNicMgrTest, StartedAddressTakenAwayByAnotherProcessIsReported) {
    const std::string stored = StoredAddresses(host_.State(), RegnameA());
    const std::vector<Entry> vip = {{kVip, kMacA, kMask, "192.0.2.1", 1}};
    ASSERT_EQ(0, mgr_.addTaskRes(Request(5, vip).get()));
    ASSERT_EQ(0, mgr_.StartRes(Request(9, vip).get()));
    uint32_t index = 0;
    ASSERT_NE(nullptr, FindRow(host_.State(), kVip, &index));
    EXPECT_EQ(11u, index);
    EXPECT_EQ(stored, StoredAddresses(host_.State(), RegnameA()));  // live only

    QovMessage report;
    EXPECT_EQ(0, mgr_.checkLoaclResIsNormal(&report));
    EXPECT_EQ("null", ReplyNet(report));

    ASSERT_EQ(0, RunTool(host_.Dir(), {"addr", "del", kVip}));
    console_.Clear();
    QovMessage second;
    EXPECT_EQ(-1, mgr_.checkLoaclResIsNormal(&second));
    EXPECT_EQ(std::string(kVip) + "=2;", ReplyNet(second));
    EXPECT_EQ(1u, Count(console_.Err(), "Found a nic abnormal and recheck the nic source"));
    EXPECT_EQ(2u, mgr_.TaskList()[0].cur_status);

    // A stop removes it again (already gone: still 0), and the manager's list is unchanged by it.
    EXPECT_EQ(0, mgr_.StopRes(Request(8, vip).get()));
    EXPECT_EQ(1u, mgr_.TaskList().size());
}

// A duplicate address (staged with the host tool) is removed and added again for an entry expected online.
TEST_F(QovAgentNicMgrTest, DuplicateExpectedOnlineIsRepaired) {
    const std::vector<Entry> vip = {{kVip, kMacA, kMask, "0.0.0.0", 1}};
    ASSERT_EQ(0, mgr_.addTaskRes(Request(5, vip).get()));
    ASSERT_EQ(0, mgr_.StartRes(Request(9, vip).get()));
    ASSERT_EQ(0, RunTool(host_.Dir(), {"addr", "dad", kVip, "duplicate"}));
    const uint32_t old_context = FindRow(host_.State(), kVip)->context;

    QovMessage report;
    EXPECT_EQ(0, mgr_.checkLoaclResIsNormal(&report));  // repaired within the check: nothing to report
    const wh::HostState s = host_.State();
    const wh::AddrRecord* row = FindRow(s, kVip);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(wh::IpDadStatePreferred, row->dad_state);
    EXPECT_NE(old_context, row->context);                                     // removed and added again
    EXPECT_NE(std::string::npos, StoredAddresses(s, RegnameA()).find(kVip));  // the repair keeps persist on
    EXPECT_EQ(1u, mgr_.TaskList()[0].cur_status);
}

// For an address expected offline a duplicate row is left alone: no delete, no add.
TEST_F(QovAgentNicMgrTest, DuplicateExpectedOfflineIsNeverAddedBack) {
    AddLive(kVip, wh::IpDadStateDuplicate);
    // Counters that any delete or add call would move.
    for (const char* call :
         {"DeleteIPAddress", "AddIPAddress", "DeleteUnicastIpAddressEntry", "CreateUnicastIpAddressEntry"})
        host_.SetCallFault(call, wh::ERROR_ACCESS_DENIED, 1000);
    const std::string stored = StoredAddresses(host_.State(), RegnameA());

    QovNetInfo entry{kMacA, kVip, kMask, "0.0.0.0", 2, 0, false};
    EXPECT_EQ(2, mgr_._CheckNicStatus(entry, -1));
    EXPECT_EQ(2u, entry.cur_status);  // as the address-state view found it: not usable here

    const wh::HostState s = host_.State();
    ASSERT_NE(nullptr, FindRow(s, kVip));
    EXPECT_EQ(wh::IpDadStateDuplicate, FindRow(s, kVip)->dad_state);
    for (const auto& [name, fault] : s.faults.calls) EXPECT_EQ(1000, fault.after) << name;
    EXPECT_TRUE(s.command_log.empty());
    EXPECT_EQ(stored, StoredAddresses(s, RegnameA()));

    // The same through a periodic check: the duplicate row is not in the address table, so the entry
    // expected offline matches and nothing is reported or touched.
    const std::vector<Entry> offline = {{kVip, kMacA, kMask, "0.0.0.0", 2}};
    ASSERT_EQ(0, mgr_.addTaskRes(Request(5, offline).get()));
    QovMessage report;
    EXPECT_EQ(0, mgr_.checkLoaclResIsNormal(&report));
    for (const auto& [name, fault] : host_.State().faults.calls) EXPECT_EQ(1000, fault.after) << name;
}

// The status request: one table of entries against one host.
TEST_F(QovAgentNicMgrTest, StatusRequestTable) {
    AddLive("192.0.2.81", wh::IpDadStateTentative);
    AddLive("192.0.2.82", wh::IpDadStatePreferred);
    AddLive("198.51.100.90", wh::IpDadStatePreferred, 12);
    const std::vector<Entry> entries = {
        {"192.0.2.21", kMacA, kMask, "192.0.2.1", 1},         // present with its gateway: 1
        {"192.0.2.21", kMacAUpper, kMask, "192.0.2.1", 1},    // upper-case MAC finds no adapter: 3
        {"192.0.2.82", kMacA, kMask, "0.0.0.0", 1},           // gateway 0.0.0.0 needs only the address: 1
        {"192.0.2.82", kMacA, "255.255.0.0", "10.9.9.9", 1},  // other mask, no gateway, but preferred: 1
        {"192.0.2.81", kMacA, kMask, "0.0.0.0", 1},           // tentative: absent, not repaired: 2
        {"192.0.2.99", kMacA, kMask, "0.0.0.0", 2},           // expected offline and absent: 2
        {"192.0.2.21", kMacA, kMask, "192.0.2.1", 2},         // expected offline but present: 1
        {"192.0.2.21", kMacA, kMask, "192.0.2.1", 3},         // neither 1 nor 2: 3
        {"198.51.100.1", "00:1a:2b:3c:4d:5f", kMask, "198.51.100.1", 1},  // not on the adapter: 2
    };
    auto msg = Request(10, entries);
    ASSERT_EQ(0, mgr_.checkResIsNormal(msg.get()));
    EXPECT_EQ(
        "192.0.2.21=1;192.0.2.21=3;192.0.2.82=1;192.0.2.82=1;192.0.2.81=2;192.0.2.99=2;192.0.2.21=1;"
        "192.0.2.21=3;198.51.100.1=2;",
        ReplyNet(*msg));
    EXPECT_EQ(wh::IpDadStateTentative, FindRow(host_.State(), "192.0.2.81")->dad_state);
    EXPECT_TRUE(mgr_.TaskList().empty());  // a status request leaves the task list alone

    // An adapter that is down (staged with the host tool) makes its mismatching entries unknown.
    ASSERT_EQ(0, RunTool(host_.Dir(), {"adapter", "status", "11", "down"}));
    auto down = Request(10, {{"192.0.2.99", kMacA, kMask, "0.0.0.0", 1}});
    ASSERT_EQ(0, mgr_.checkResIsNormal(down.get()));
    EXPECT_EQ("192.0.2.99=3;", ReplyNet(*down));

    // Empty section: null reply. No adapters at all: the scan fails, 6052, nothing written.
    auto empty = Request(10, {});
    EXPECT_EQ(0, mgr_.checkResIsNormal(empty.get()));
    EXPECT_EQ("null", ReplyNet(*empty));
    host_.Update([](wh::HostState& s) { s.adapters.clear(); });
    auto none = Request(10, entries);
    EXPECT_EQ(6052, mgr_.checkResIsNormal(none.get()));
}

// Address texts are checked before they reach the host.
TEST_F(QovAgentNicMgrTest, RequestTextsAreValidated) {
    const wh::HostState before = host_.State();
    const std::vector<std::vector<Entry>> bad = {
        {{"192.0.2.80 & netsh", kMacA, kMask, "", 1}},
        {{"192.0.2.80", kMacA, "255.255.255.0\"", "", 1}},
        {{"192.0.2.80", kMacA, kMask, "gw", 1}},
        {{"192.0.2.080x", kMacA, kMask, "", 1}},
        {{"", kMacA, kMask, "", 1}},
    };
    for (const auto& entries : bad) {
        EXPECT_EQ(6039, mgr_.StartRes(Request(9, entries).get()));
        EXPECT_EQ(6041, mgr_.StopRes(Request(8, entries).get()));
        EXPECT_EQ(250, mgr_.addTaskRes(Request(5, entries).get()));
        EXPECT_EQ(250, mgr_.delTaskRes(Request(6, entries).get()));
        EXPECT_EQ(250, mgr_.checkResIsNormal(Request(10, entries).get()));
    }
    EXPECT_TRUE(mgr_.TaskList().empty());
    const wh::HostState after = host_.State();
    EXPECT_EQ(before.adapters[0].addresses.size(), after.adapters[0].addresses.size());
    EXPECT_EQ(StoredAddresses(before, RegnameA()), StoredAddresses(after, RegnameA()));

    // An empty gateway and "0.0.0.0" are allowed.
    EXPECT_EQ(
        0, mgr_.addTaskRes(
               Request(5, {{kVip, kMacA, kMask, "", 1}, {"192.0.2.81", kMacA, kMask, "0.0.0.0", 1}}).get()));
    EXPECT_EQ(2u, mgr_.TaskList().size());
}

TEST_F(QovAgentNicMgrTest, TaskListMergeDeleteAndStopAll) {
    ASSERT_EQ(0, mgr_.addTaskRes(Request(5, {{kVip, kMacA, kMask, "192.0.2.1", 1}}).get()));
    ASSERT_EQ(0, mgr_.StartRes(Request(9, {{kVip, kMacA, kMask, "192.0.2.1", 1}}).get()));
    QovMessage report;
    mgr_.checkLoaclResIsNormal(&report);
    ASSERT_EQ(1u, mgr_.TaskList()[0].cur_status);
    // The same ip again: mac, mask, gateway and expected state replaced, cur_status kept.
    ASSERT_EQ(0, mgr_.addTaskRes(Request(5, {{kVip, kMacA, "255.255.0.0", "0.0.0.0", 2}}).get()));
    std::vector<QovNetInfo> tasks = mgr_.TaskList();
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ("255.255.0.0", tasks[0].mask);
    EXPECT_EQ("0.0.0.0", tasks[0].gateway);
    EXPECT_EQ(2u, tasks[0].expected_status);
    EXPECT_EQ(1u, tasks[0].cur_status);
    EXPECT_EQ(0, mgr_.delTaskRes(Request(6, {{"192.0.2.99", kMacA, kMask, "", 1}}).get()));
    EXPECT_EQ(1u, mgr_.TaskList().size());

    // A failed removal keeps the whole task list; a good one removes the address and empties it.
    ASSERT_EQ(0, mgr_.addTaskRes(Request(5, {{kVip, kMacA, kMask, "0.0.0.0", 1}}).get()));
    host_.SetCallFault("DeleteIPAddress", wh::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(6041, mgr_.stopAllRes());
    EXPECT_EQ(1u, mgr_.TaskList().size());
    EXPECT_NE(nullptr, FindRow(host_.State(), kVip));
    EXPECT_EQ(0, mgr_.stopAllRes());
    EXPECT_TRUE(mgr_.TaskList().empty());
    EXPECT_EQ(nullptr, FindRow(host_.State(), kVip));
}

TEST_F(QovAgentNicMgrTest, StartStopsAtTheFirstFailureAndStopWarnsOfAnUnknownMac) {
    host_.SetCallFault("AddIPAddress", wh::ERROR_ACCESS_DENIED, 1, 1);  // the second add fails
    const std::vector<Entry> two = {{kVip, kMacA, kMask, "0.0.0.0", 1},
                                    {"192.0.2.81", kMacA, kMask, "0.0.0.0", 1},
                                    {"192.0.2.82", kMacA, kMask, "0.0.0.0", 1}};
    EXPECT_EQ(6039, mgr_.StartRes(Request(9, two).get()));
    EXPECT_NE(nullptr, FindRow(host_.State(), kVip));  // not undone
    EXPECT_EQ(nullptr, FindRow(host_.State(), "192.0.2.82"));

    console_.Clear();
    EXPECT_EQ(0, mgr_.StopRes(Request(8, {{kVip, kMacAUpper, kMask, "0.0.0.0", 1}}).get()));
    EXPECT_NE(std::string::npos, console_.Err().find("no adapter has the mac(00:1A:2B:3C:4D:5E)"));
    EXPECT_NE(nullptr, FindRow(host_.State(), kVip));
}

// The periodic check: with two abnormal entries one recheck, not one per entry; a busy lock or an empty
// list skips the check and writes a null section.
TEST_F(QovAgentNicMgrTest, PeriodicCheckRechecksOnceAndSkipsABusyLock) {
    QovMessage empty;
    EXPECT_EQ(0, mgr_.checkLoaclResIsNormal(&empty));
    EXPECT_EQ("null", ReplyNet(empty));

    ASSERT_EQ(0, mgr_.addTaskRes(Request(5, {{"192.0.2.90", kMacA, kMask, "0.0.0.0", 1},
                                             {"192.0.2.91", kMacA, kMask, "0.0.0.0", 1},
                                             {"192.0.2.21", kMacA, kMask, "192.0.2.1", 1}})
                                     .get()));
    console_.Clear();
    QovMessage report;
    EXPECT_EQ(-1, mgr_.checkLoaclResIsNormal(&report));
    EXPECT_EQ("192.0.2.90=2;192.0.2.91=2;", ReplyNet(report));
    EXPECT_EQ(1u, Count(console_.Err(), "Found a nic abnormal and recheck the nic source"));

    // Another thread holds the lock (a request changing the task list): the check does not wait for it.
    mgr_.Lock();
    QovMessage busy;
    int busy_result = 1;
    std::thread monitor([&] { busy_result = mgr_.checkLoaclResIsNormal(&busy); });
    monitor.join();
    mgr_.Unlock();
    EXPECT_EQ(0, busy_result);
    EXPECT_EQ("null", ReplyNet(busy));

    // A host without adapters: the scan fails, nothing is reported.
    host_.Update([](wh::HostState& s) { s.adapters.clear(); });
    QovMessage failed;
    EXPECT_EQ(0, mgr_.checkLoaclResIsNormal(&failed));
    EXPECT_EQ("null", ReplyNet(failed));
}

// ---- The address-state view ----

TEST_F(QovAgentNicMgrTest, DadStatusTable) {
    AddLive("192.0.2.81", wh::IpDadStateTentative);
    AddLive("192.0.2.82", wh::IpDadStateDeprecated);
    AddLive("192.0.2.83", wh::IpDadStateDuplicate);
    struct Case {
        const char* mac;
        const char* ip;
        int result;
        uint32_t cur;  // 9: left as it was
    } cases[] = {
        {kMacA, "192.0.2.21", 1, 1},
        {kMacAUpper, "192.0.2.21", 1, 1},
        {"00:1a:2B:3c:4d:5e", "192.0.2.21", -1, 9},
        {kMacA, "192.0.2.81", -1, 9},
        {kMacA, "192.0.2.82", -1, 9},
        {kMacA, "192.0.2.83", 2, 2},
        {kMacA, "192.0.2.99", -1, 9},
    };
    for (const Case& c : cases) {
        QovNetInfo entry{c.mac, c.ip, kMask, "", 1, 9, false};
        EXPECT_EQ(c.result, GetIpDadStatus(entry)) << c.mac << " " << c.ip;
        EXPECT_EQ(c.cur, entry.cur_status) << c.mac << " " << c.ip;
    }
    host_.Update([](wh::HostState& s) { s.adapters[0].oper_status = wh::IfOperStatusDown; });
    QovNetInfo down{kMacA, "192.0.2.21", kMask, "", 1, 9, false};
    EXPECT_EQ(10, GetIpDadStatus(down));
    EXPECT_EQ(3u, down.cur_status);

    host_.SetCallFault("GetAdaptersAddresses", wh::ERROR_ACCESS_DENIED);
    console_.Clear();
    QovNetInfo unread{kMacA, "192.0.2.21", kMask, "", 1, 9, false};
    EXPECT_EQ(0, GetIpDadStatus(unread));
    EXPECT_EQ(9u, unread.cur_status);
    EXPECT_NE(std::string::npos, console_.Out().find("Call to GetAdaptersAddresses failed with error: 5\n"
                                                     "\tError: Access is denied.\r\n"));
    EXPECT_FALSE(SetAdapterInfoStatus(unread));
    EXPECT_NE(std::string::npos, console_.Out().find("get local adapter info failed\n"));
}

TEST_F(QovAgentNicMgrTest, AdapterWithoutAddressesDoesNotHideTheNextOne) {
    host_.Update([](wh::HostState& s) { s.adapters[0].addresses.clear(); });
    std::vector<QovAdapterInfo> adapters;
    ASSERT_TRUE(GetLocalAdapterList(adapters));
    ASSERT_EQ(1u, adapters.size());
    EXPECT_EQ("00:1A:2B:3C:4D:5F", adapters[0].mac);
    EXPECT_EQ("198.51.100.21", adapters[0].ips.at(0).ip);
    std::vector<QovUnicastIpInfo> rows;
    ASSERT_TRUE(GetLocalUnicastIpList(rows));
    ASSERT_EQ(1u, rows.size());
    std::vector<QovUnicastIpInfo> copy = rows;  // a copy owns its own socket address
    EXPECT_TRUE(FreeUnicastIpList(rows));
    EXPECT_EQ(AF_INET, reinterpret_cast<const sockaddr*>(copy[0].address.data())->sa_family);
}

TEST_F(QovAgentNicMgrTest, NetshRestartGoesToTheHostsCommandRunner) {
    host_.Update([](wh::HostState& s) { s.adapters[0].friendly_name = "Ethernet0"; });
    QovNetInfo lower{kMacA, "192.0.2.21", kMask, "", 1, 0, false};
    EXPECT_EQ(0, RestartNicByNetsh(lower));  // the adapter text is upper case: only that form matches
    QovNetInfo entry{kMacAUpper, "192.0.2.21", kMask, "", 1, 0, false};
    EXPECT_EQ(1, RestartNicByNetsh(entry));
    EXPECT_EQ((std::vector<std::string>{"netsh interface set interface \"Ethernet0\" disabled",
                                        "netsh interface set interface \"Ethernet0\" enabled"}),
              host_.State().command_log);

    for (const char* name : {"Eth\" & del c:\\x & \"", "Eth\nnet"}) {
        host_.Update([&](wh::HostState& s) {
            s.adapters[0].friendly_name = name;
            s.command_log.clear();
        });
        EXPECT_EQ(-1, RestartNicByNetsh(entry)) << name;
        EXPECT_TRUE(host_.State().command_log.empty()) << name;
    }
    host_.Update([](wh::HostState& s) { s.adapters[0].friendly_name = "Ethernet0"; });
    host_.SetCallFault("CreateProcessA", wh::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(-1, RestartNicByNetsh(entry));
}

TEST_F(QovAgentNicMgrTest, ResetUnicastEntryMakesTheRowPreferred) {
    AddLive("192.0.2.81", wh::IpDadStateTentative);
    wh::HostState s = host_.State();
    wh::MIB_UNICASTIPADDRESS_ROW row{};
    row.Address.Ipv4.sin_family = AF_INET;
    wh::TextToIp("192.0.2.81", &row.Address.Ipv4.sin_addr.s_addr);
    EXPECT_TRUE(ResetUnicastIpEntry(&row.Address, 16, s.adapters[0].luid));
    const wh::HostState now = host_.State();
    const wh::AddrRecord* after = FindRow(now, "192.0.2.81");
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(wh::IpDadStatePreferred, after->dad_state);
    EXPECT_EQ(FindRow(s, "192.0.2.81")->mask, after->mask);

    wh::TextToIp("192.0.2.99", &row.Address.Ipv4.sin_addr.s_addr);
    console_.Clear();
    EXPECT_FALSE(ResetUnicastIpEntry(&row.Address, 16, s.adapters[0].luid));
    EXPECT_EQ("get unicast ip entry failed\n", console_.Out());
}

// Disabling a network device by its description takes its adapter down; enabling brings it up again.
TEST_F(QovAgentNicMgrTest, DeviceControlByDescription) {
    const wh::HostState s = host_.State();
    const std::string description = s.adapters[1].description;
    wh::TakeDebugOutput();
    EXPECT_TRUE(mgr_.ControlNicDevice(description, true));
    EXPECT_EQ(wh::IfOperStatusDown, host_.State().adapters[1].oper_status);
    EXPECT_EQ(wh::IfOperStatusUp, host_.State().adapters[0].oper_status);
    EXPECT_NE(std::string::npos, console_.Out().find("the nic name is:" + description + "\nSuccessful\n"));
    EXPECT_TRUE(mgr_.ControlNicDevice(description, false));
    EXPECT_EQ(wh::IfOperStatusUp, host_.State().adapters[1].oper_status);

    // No device with that description (case counts), or the installer refuses: false.
    std::string upper = description;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(mgr_.ControlNicDevice(upper == description ? "no such adapter" : upper, true));
    host_.SetCallFault("SetupDiCallClassInstaller", wh::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_FALSE(mgr_.ControlNicDevice(description, true));
    EXPECT_EQ(wh::IfOperStatusUp, host_.State().adapters[1].oper_status);
    EXPECT_EQ(std::vector<std::string>{"SetupDiSetClassInstallParams or SetupDiCallClassInstaller FAILED"},
              wh::TakeDebugOutput());
}

}  // namespace
