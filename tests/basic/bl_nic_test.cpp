/*
 * Tests the adapter scan, the MAC lookup and the route and hop printouts against a simulated host
 * that ScanHost builds. Each test of the fixture installs that host through ScopedHost and
 * captures console output, so results are checked both by return values and by what was printed.
 * Tests change the host mid-test with SetCallFault or Update, and reset a call fault with zeros
 * before testing the next one.
 */
#include "basic/bl_nic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "tests/basic/bl_net_host.h"
#include "winhost/wh_host.h"

namespace {

using namespace bl_test;

constexpr const char kGuidA[] = "{11111111-2222-3333-4444-555555555555}";
constexpr const char kGuidB[] = "{66666666-7777-8888-9999-AAAAAAAAAAAA}";

// Adapter A: three addresses given out of order, a tentative one (not usable, so not in the address table)
// and two gateways; adapter B: no address, no gateway, and a hardware address of eight bytes.
wh::HostState ScanHost() {
    wh::HostState s = EmptyNetHost();
    // Adapter B has no gateway of its own, so this text is what the scan reports as its one
    // gateway.
    s.system.placeholder_address = "0.0.0.0";
    wh::AdapterRecord& a = AddAdapter(
        s, kGuidA, "Adapter A", "00:1a:2b:3c:4d:5e", 12,
        {{"10.0.0.9", "255.255.255.0"}, {"10.0.0.5", "255.255.255.0"}, {"172.16.0.1", "255.255.0.0"}});
    wh::AddrRecord tentative;
    tentative.ip = Ip("10.0.0.77");
    tentative.mask = Ip("255.255.255.0");
    tentative.context = s.next_context++;
    tentative.dad_state = wh::IpDadStateTentative;
    // The tentative record is pushed by hand so the scan's filter can be checked: adapter A then
    // has four records but only three usable rows.
    a.addresses.push_back(tentative);
    wh::AdapterRecord& b = AddAdapter(s, kGuidB, "Adapter B", "00:1a:2b:3c:4d:5f", 13, {});
    // Eight bytes where a MAC has six; the scan formats only the first six, giving
    // "aa:bb:cc:dd:ee:0f".
    b.mac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F, 0x11, 0x22};
    // Both default routes sit on index 12, so adapter A gets two gateways and PrintRouteTable
    // prints two lines.
    AddDefaultRoute(s, 12, "10.0.0.1");
    AddDefaultRoute(s, 12, "10.0.0.2");
    return s;
}

class BlNicTest : public ::testing::Test {
  protected:
    // host_ is declared before console_, so the host state exists before capture starts and is
    // torn down after it.
    BlNicTest() : host_(ScanHost()) {}
    wh::ScopedHost host_;
    bl::BlConsole::Capture console_;
};

TEST_F(BlNicTest, ScanListsAdaptersAddressesAndGateways) {
    std::vector<bl::BlNicInfo> nics;
    ASSERT_TRUE(bl::ScanAllNetWorkInfo(nics));
    ASSERT_EQ(2u, nics.size());

    const bl::BlNicInfo& a = nics[0];
    EXPECT_EQ("Adapter A", a.name);
    EXPECT_EQ("00:1a:2b:3c:4d:5e", a.macaddr);
    EXPECT_EQ(12, a.index);
    EXPECT_EQ(kGuidA, a.regname);
    ASSERT_EQ(3u, a.ipinfo_list.size());  // ascending; the tentative address is not usable yet
    EXPECT_EQ("10.0.0.5", a.ipinfo_list[0].ip);
    EXPECT_EQ("10.0.0.9", a.ipinfo_list[1].ip);
    EXPECT_EQ("172.16.0.1", a.ipinfo_list[2].ip);
    EXPECT_EQ("255.255.0.0", a.ipinfo_list[2].mask);
    // The scan fills ifname with the text "null" rather than leaving it empty.
    EXPECT_EQ("null", a.ipinfo_list[0].ifname);
    ASSERT_EQ(2u, a.gateway_list.size());
    EXPECT_EQ("10.0.0.1", a.gateway_list[0].gateway);
    EXPECT_EQ("10.0.0.2", a.gateway_list[1].gateway);
    EXPECT_EQ("null", a.gateway_list[1].ifname);
    EXPECT_EQ("", a.gateway_list[1].reserved);

    const bl::BlNicInfo& b = nics[1];
    EXPECT_EQ("aa:bb:cc:dd:ee:0f", b.macaddr);  // the first six bytes, whatever the length
    EXPECT_TRUE(b.ipinfo_list.empty());
    ASSERT_EQ(1u, b.gateway_list.size());  // the adapter list's placeholder node
    EXPECT_EQ("0.0.0.0", b.gateway_list[0].gateway);
    EXPECT_EQ("", console_.Out());
}

TEST_F(BlNicTest, ScanAppendsAndLeavesOlderRecordsAlone) {
    std::vector<bl::BlNicInfo> nics;
    ASSERT_TRUE(bl::ScanAllNetWorkInfo(nics));
    ASSERT_TRUE(bl::ScanAllNetWorkInfo(nics));
    // Each scan appends its two adapters, giving 2 + 2 records.
    ASSERT_EQ(4u, nics.size());
    EXPECT_EQ(3u, nics[0].ipinfo_list.size());  // not given the second scan's rows as well
    EXPECT_EQ(3u, nics[2].ipinfo_list.size());
    EXPECT_EQ(nics[0].macaddr, nics[2].macaddr);
}

TEST_F(BlNicTest, ScanFailures) {
    // One existing record, so counts below are 1 plus what a scan appended, such as 1 + 2 = 3.
    std::vector<bl::BlNicInfo> nics(1);

    // The adapter list grows between the size call and the fetch: fetched again with the new size.
    host_.SetCallFault("GetAdaptersInfo", wh::ERROR_BUFFER_OVERFLOW, 1, 1);
    EXPECT_TRUE(bl::ScanAllNetWorkInfo(nics));
    EXPECT_EQ(3u, nics.size());

    // It keeps changing: the scan fails and appends nothing.
    nics.resize(1);
    host_.SetCallFault("GetAdaptersInfo", wh::ERROR_BUFFER_OVERFLOW, 1, -1);
    EXPECT_FALSE(bl::ScanAllNetWorkInfo(nics));
    host_.SetCallFault("GetAdaptersInfo", 0, 0, 0);
    host_.SetCallFault("GetIpAddrTable", wh::ERROR_NOT_SUPPORTED, 1, -1);
    EXPECT_FALSE(bl::ScanAllNetWorkInfo(nics));
    // Neither failed scan appended anything or printed anything.
    EXPECT_EQ(1u, nics.size());
    EXPECT_EQ("", console_.Out());
    host_.SetCallFault("GetIpAddrTable", 0, 0, 0);

    host_.Update([](wh::HostState& s) { s.faults.missing_modules = {"IPHLPAPI.DLL"}; });
    // With the module missing, the library load fails before any adapter call, and the error text
    // is printed.
    EXPECT_FALSE(bl::ScanAllNetWorkInfo(nics));
    EXPECT_EQ("LoadLibrary iphlpapi.dllerror! errno = 126\n", console_.Out());
    long long index = 0;
    // A failed scan makes the lookup return -1, unlike 0 for a MAC that is not found.
    EXPECT_EQ(-1, bl::GetNicIndexByMac("00:1a:2b:3c:4d:5e", &index, nullptr));

    console_.Clear();
    host_.Update([](wh::HostState& s) {
        s.faults.missing_modules.clear();
        s.adapters.clear();
    });
    // With no adapters the size call reports 0, and the scan fails after printing why.
    EXPECT_FALSE(bl::ScanAllNetWorkInfo(nics));
    EXPECT_EQ("get the adapter info size is 0\n", console_.Out());
    EXPECT_EQ(1u, nics.size());
}

TEST_F(BlNicTest, FindByMac) {
    struct Case {
        const char* mac;
        int result;
    };
    const Case cases[] = {
        {"00:1a:2b:3c:4d:5e", 1},
        {"00:1A:2B:3C:4D:5E", 0},  // the scan's own form only
        {"00-1a-2b-3c-4d-5e", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        // Sentinel values show that index and regname are written only on a match.
        long long index = -7;
        std::string regname = "untouched";
        EXPECT_EQ(c.result, bl::GetNicIndexByMac(c.mac, &index, &regname)) << c.mac;
        EXPECT_EQ(c.result == 1 ? 12 : -7, index) << c.mac;
        EXPECT_EQ(c.result == 1 ? kGuidA : "untouched", regname) << c.mac;
    }
    // A matching MAC still gives -1 when the index pointer is null.
    EXPECT_EQ(-1, bl::GetNicIndexByMac("00:1a:2b:3c:4d:5e", nullptr, nullptr));

    // Two adapters with one MAC: the later one in scan order.
    host_.Update(
        [](wh::HostState& s) { AddAdapter(s, "{LATER}", "Adapter C", "00:1a:2b:3c:4d:5e", 14, {}); });
    long long index = 0;
    std::string regname;
    EXPECT_EQ(1, bl::GetNicIndexByMac("00:1a:2b:3c:4d:5e", &index, &regname));
    // Index 14 from Adapter C replaces adapter A's 12.
    EXPECT_EQ(14, index);
    EXPECT_EQ("{LATER}", regname);
}

TEST_F(BlNicTest, Diagnostics) {
    EXPECT_TRUE(bl::PrintRouteTable());
    EXPECT_EQ(
        "dwForwardIfIndex = 12, dest = 0.0.0.0, nexthop = 10.0.0.1\n"
        "dwForwardIfIndex = 12, dest = 0.0.0.0, nexthop = 10.0.0.2\n",
        console_.Out());

    console_.Clear();
    // The single hop record's counts, 3 and 7, are printed unchanged.
    host_.Update([](wh::HostState& s) { s.hops = {wh::HopRecord{Ip("10.0.0.1"), 3, 7}}; });
    EXPECT_TRUE(bl::GetHopCount("10.0.0.1"));
    EXPECT_EQ("Hops: 3\nRTT: 7\n", console_.Out());
    console_.Clear();
    // An address with no hop record gives false and an error line.
    EXPECT_FALSE(bl::GetHopCount(std::string("10.9.9.9")));
    EXPECT_EQ("Error: 1232\n", console_.Out());
}

}  // namespace
