/*
 * Exercises adapter address, gateway and stored-list configuration against a simulated host: each
 * fixture test starts from the ConfigHost state, calls the library, then reads back live
 * addresses, default routes and the raw bytes of interface values and compares them, together with
 * the captured console text. Failures are provoked through host_.SetCallFault or by editing the
 * host state with Update before the call. Live addresses and routes are checked apart from the
 * stored lists, since the tests expect some calls to change one and not the other. The last two
 * tests run adds from several threads and from two forked processes, and check that no list
 * element is lost.
 */
#include "basic/bl_nic_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_nic.h"
#include "tests/basic/bl_net_host.h"
#include "winhost/wh_host.h"

namespace {

using namespace bl_test;
using Texts = std::vector<std::string>;

constexpr const char kGuidA[] = "{11111111-2222-3333-4444-555555555555}";
constexpr const char kGuidB[] = "{66666666-7777-8888-9999-AAAAAAAAAAAA}";
// The two MACs differ only in their last byte; UnknownAdapter expects the upper-case form of kMacA
// not to be found, so the tests rely on the MAC text matching as written.
constexpr const char kMacA[] = "00:1a:2b:3c:4d:5e";
constexpr const char kMacB[] = "00:1a:2b:3c:4d:5f";
constexpr const char kMask[] = "255.255.255.0";

std::string Bytes(const char* data, size_t size) {
    return std::string(data, size);
}

// Adapter A (index 12): its address, an automatic one and one that only contains "169.254."; a default route.
// Adapter B (index 13): one address and a default route. Both have their stored lists.
wh::HostState ConfigHost() {
    wh::HostState s = EmptyNetHost();
    AddAdapter(s, kGuidA, "Adapter A", kMacA, 12,
               {{"10.0.0.5", kMask}, {"169.254.3.4", "255.255.0.0"}, {"10.169.254.7", kMask}});
    AddAdapter(s, kGuidB, "Adapter B", kMacB, 13, {{"192.168.1.10", kMask}});
    // The metrics differ so that a copied metric shows its source: added routes carry 10, the
    // first default route's.
    AddDefaultRoute(s, 12, "10.0.0.1", 10);
    AddDefaultRoute(s, 13, "192.168.1.1", 20);
    // Each interface key starts with one-element lists that match the adapter's live address and
    // gateway, with DHCP off; tests compare later bytes against these.
    for (const auto& [guid, ip, gateway] :
         {std::tuple<const char*, const char*, const char*>{kGuidA, "10.0.0.5", "10.0.0.1"},
          {kGuidB, "192.168.1.10", "192.168.1.1"}}) {
        wh::RegKeyRecord& key = InterfaceKey(s, guid);
        key.SetValue("IPAddress", wh::REG_MULTI_SZ, List({ip}));
        key.SetValue("SubnetMask", wh::REG_MULTI_SZ, List({kMask}));
        key.SetValue("DefaultGateway", wh::REG_MULTI_SZ, List({gateway}));
        key.SetValue("EnableDHCP", wh::REG_DWORD, wh::Dword(0));
    }
    return s;
}

// Every test gets a fresh ConfigHost state in host_, and console_ collects the library's output
// for exact comparisons of Out().
class BlNicConfigTest : public ::testing::Test {
  protected:
    BlNicConfigTest() : host_(ConfigHost()) {}

    // Returns the raw value bytes, terminators included, so comparisons check the exact list
    // layout and not only its texts.
    std::string Value(const std::string& guid, const std::string& name) const {
        return InterfaceValue(host_.State(), guid, name);
    }
    // Writes whatever bytes are given as REG_MULTI_SZ, malformed lists included, through Update so
    // that the change lands in the host state.
    void SetValue(const std::string& guid, const std::string& name, const std::string& bytes) {
        host_.Update(
            [&](wh::HostState& s) { InterfaceKey(s, guid).SetValue(name, wh::REG_MULTI_SZ, bytes); });
    }
    Texts Live(uint32_t index) const { return LiveAddresses(host_.State(), index); }
    Texts Routes() const { return DefaultRoutes(host_.State()); }

    wh::ScopedHost host_;
    bl::BlConsole::Capture console_;
};

TEST_F(BlNicConfigTest, AddThenDeleteAnAddress) {
    const std::string ip_before = Value(kGuidA, "IPAddress");
    const std::string mask_before = Value(kGuidA, "SubnetMask");

    ASSERT_TRUE(bl::AddIP(kMacA, "10.0.0.50", kMask, "10.0.0.254", true));
    // The new address is appended after the existing ones; of the two "169.254." addresses only
    // the one that begins with it is removed, as the console line confirms.
    EXPECT_EQ((Texts{"10.0.0.5", "10.169.254.7", "10.0.0.50"}), Live(12));  // only the automatic one went
    EXPECT_EQ((Texts{"192.168.1.10"}), Live(13));
    EXPECT_EQ((Texts{"12>10.0.0.1", "13>192.168.1.1", "12>10.0.0.254"}), Routes());
    EXPECT_EQ(10u, host_.State().routes.back().metric);  // copied from the first default route
    EXPECT_EQ(Bytes("10.0.0.5\0"
                    "10.0.0.50\0\0",
                    20),
              Value(kGuidA, "IPAddress"));
    EXPECT_EQ(Bytes("255.255.255.0\0"
                    "255.255.255.0\0\0",
                    29),
              Value(kGuidA, "SubnetMask"));
    EXPECT_EQ(Bytes("10.0.0.1\0"
                    "10.0.0.254\0\0",
                    21),
              Value(kGuidA, "DefaultGateway"));
    EXPECT_EQ(List({"192.168.1.10"}), Value(kGuidB, "IPAddress"));
    EXPECT_EQ("delete the microsoft ipaddress: 169.254.3.4\n", console_.Out());

    // With persist the address and mask lists get their old bytes back, but neither the
    // DefaultGateway list nor the route added above is removed: three routes remain.
    ASSERT_TRUE(bl::DelIP(kMacA, "10.0.0.50", kMask, "10.0.0.254", true));
    EXPECT_EQ((Texts{"10.0.0.5", "10.169.254.7"}), Live(12));
    EXPECT_EQ(ip_before, Value(kGuidA, "IPAddress"));
    EXPECT_EQ(mask_before, Value(kGuidA, "SubnetMask"));
    EXPECT_EQ(Bytes("10.0.0.1\0"
                    "10.0.0.254\0\0",
                    21),
              Value(kGuidA, "DefaultGateway"));  // left as it is
    EXPECT_EQ(3u, Routes().size());

    // Gone already: true, and the stored lists are not touched.
    SetValue(kGuidA, "IPAddress", List({"10.0.0.5", "10.0.0.50"}));
    // The address is no longer live, so DelIP returns true without editing the stored list, which
    // keeps 10.0.0.50.
    EXPECT_TRUE(bl::DelIP(kMacA, "10.0.0.50", kMask, "", true));
    EXPECT_EQ(List({"10.0.0.5", "10.0.0.50"}), Value(kGuidA, "IPAddress"));
}

TEST_F(BlNicConfigTest, AddressThatExistsAlready) {
    const std::string ip_before = Value(kGuidA, "IPAddress");
    // The address list stays as it was, yet the gateway is still routed and listed, and the
    // automatic address is still deleted.
    ASSERT_TRUE(bl::AddIP(kMacA, "10.0.0.5", kMask, "10.0.0.254", true));
    EXPECT_EQ(ip_before, Value(kGuidA, "IPAddress"));
    EXPECT_EQ((Texts{"12>10.0.0.1", "13>192.168.1.1", "12>10.0.0.254"}),
              Routes());  // the gateway still goes in
    EXPECT_EQ(Bytes("10.0.0.1\0"
                    "10.0.0.254\0\0",
                    21),
              Value(kGuidA, "DefaultGateway"));
    EXPECT_EQ(
        "the ip 10.0.0.5 ,netmask 255.255.255.0 is already exist , so don't add the ip\n"
        "delete the microsoft ipaddress: 169.254.3.4\n",
        console_.Out());
}

// An address this adapter holds already counts as added whatever its duplicate-address state (the scan leaves
// tentative and duplicate addresses out); held so by another adapter, it still fails.
TEST_F(BlNicConfigTest, AddressThatExistsAlreadyWhileTentativeOrDuplicate) {
    // Both states are set on the first address of each adapter; the fresh ConfigHost state each
    // pass keeps the two runs apart.
    for (int state : {wh::IpDadStateTentative, wh::IpDadStateDuplicate}) {
        SCOPED_TRACE(state);
        host_.Update([&](wh::HostState& s) {
            s = ConfigHost();
            s.FindAdapterByIndex(12)->addresses[0].dad_state = state;  // 10.0.0.5
            s.FindAdapterByIndex(13)->addresses[0].dad_state = state;  // 192.168.1.10
        });
        console_.Clear();
        EXPECT_TRUE(bl::AddIP(kMacA, "10.0.0.5", kMask, "10.0.0.254", false));
        EXPECT_EQ(
            "the ip 10.0.0.5 ,netmask 255.255.255.0 is already exist , so don't add the ip\n"
            "delete the microsoft ipaddress: 169.254.3.4\n",
            console_.Out());
        console_.Clear();
        EXPECT_FALSE(bl::AddIP(kMacA, "192.168.1.10", kMask, "10.0.0.254", false));
        EXPECT_EQ(
            "the ip 192.168.1.10 ,netmask 255.255.255.0 is already exist , so don't add the ip\n"
            "the ip 192.168.1.10 is held by another adapter\n",
            console_.Out());
    }
}

// An address that another adapter holds (a failover that left it there): adding it to this adapter fails
// instead of counting as done, and removing it with persist edits the lists of the adapter that held it,
// so it does not come back there after a restart.
TEST_F(BlNicConfigTest, AddressHeldByAnotherAdapter) {
    const std::string a_ips = Value(kGuidA, "IPAddress");
    const std::string a_masks = Value(kGuidA, "SubnetMask");
    // The refusal happens before any change: no route, no list edit, and the automatic address on
    // adapter 12 stays.
    EXPECT_FALSE(bl::AddIP(kMacA, "192.168.1.10", kMask, "10.0.0.254", true));
    EXPECT_EQ(
        "the ip 192.168.1.10 ,netmask 255.255.255.0 is already exist , so don't add the ip\n"
        "the ip 192.168.1.10 is held by another adapter\n",
        console_.Out());
    EXPECT_EQ(a_ips, Value(kGuidA, "IPAddress"));
    EXPECT_EQ((Texts{"12>10.0.0.1", "13>192.168.1.1"}), Routes());
    EXPECT_EQ(3u, Live(12).size());  // the automatic address stays: the add stopped

    console_.Clear();
    // Adapter B's lists get a second element so the removal can be seen to take only the matching
    // address and its mask.
    SetValue(kGuidB, "IPAddress", List({"192.168.1.10", "192.168.1.11"}));
    SetValue(kGuidB, "SubnetMask", List({kMask, "255.255.0.0"}));
    // Called with adapter A's MAC, the removal drops the live address from adapter 13 and edits
    // B's lists, leaving A's, and logs a warning naming both GUIDs.
    ASSERT_TRUE(bl::DelIP(kMacA, "192.168.1.10", kMask, "", true));
    EXPECT_TRUE(Live(13).empty());
    EXPECT_EQ(List({"192.168.1.11"}), Value(kGuidB, "IPAddress"));
    EXPECT_EQ(List({"255.255.0.0"}), Value(kGuidB, "SubnetMask"));
    EXPECT_EQ(a_ips, Value(kGuidA, "IPAddress"));
    EXPECT_EQ(a_masks, Value(kGuidA, "SubnetMask"));
    EXPECT_NE(std::string::npos, console_.Out().find("warning: the ip 192.168.1.10 was held by the adapter " +
                                                     std::string(kGuidB) + " , not by " + kGuidA));
}

TEST_F(BlNicConfigTest, GatewayStepsOnlyForANewUsableGateway) {
    const std::string gateways_before = Value(kGuidA, "DefaultGateway");
    // Listed already (also written another way), empty, no address, not an address.
    const char* gateways[] = {"10.0.0.1", "10.0.0.01", "", "0.0.0.0", "10.0.0", "gateway"};
    int n = 0;
    for (const char* gateway : gateways) {
        std::string ip = "10.0.0." + std::to_string(60 + n++);
        ASSERT_TRUE(bl::AddIP(kMacA, ip, kMask, gateway, true)) << gateway;
        EXPECT_EQ((Texts{"12>10.0.0.1", "13>192.168.1.1"}), Routes()) << gateway;
        EXPECT_EQ(gateways_before, Value(kGuidA, "DefaultGateway")) << gateway;
    }
    EXPECT_EQ(
        List({"10.0.0.5", "10.0.0.60", "10.0.0.61", "10.0.0.62", "10.0.0.63", "10.0.0.64", "10.0.0.65"}),
        Value(kGuidA, "IPAddress"));
}

TEST_F(BlNicConfigTest, AddressTextsAreParsedStrictly) {
    const wh::HostState before = host_.State();
    // Separators, part counts, an octet above 255, letters, surrounding spaces and the empty text
    // are all refused; the address and mask paths share this parsing.
    const char* bad[] = {"10-0-0-50",  "1.2.3.4.5",  "256.1.1.1", "10.0.0",
                         " 10.0.0.50", "10.0.0.50 ", "",          "a.b.c.d"};
    for (const char* text : bad) {
        EXPECT_FALSE(bl::AddIP(kMacA, text, kMask, "", true)) << text;
        EXPECT_FALSE(bl::AddIP(kMacA, "10.0.0.50", text, "", true)) << text;
        EXPECT_EQ(-1, bl::AddIPAddr(12, text, kMask)) << text;
        // DelIPAddr returns 0 for an unparsable text, the same as a success, so a caller cannot
        // tell the two apart by the return value.
        EXPECT_EQ(0, bl::DelIPAddr(text)) << text;
    }
    // Comparing the whole state through its JSON text shows that no refused call changed anything.
    EXPECT_EQ(wh::StateToJsonText(before), wh::StateToJsonText(host_.State()));
    EXPECT_EQ(-1, bl::AddIPAddr(0, "10.0.0.50", kMask));
    // Out holds only this line, so none of the refused texts above printed anything.
    EXPECT_EQ("no adapters available, cannot set ip address!\n", console_.Out());
    // A valid address that no adapter holds gives ERROR_NOT_FOUND's value.
    EXPECT_EQ(static_cast<int>(wh::ERROR_NOT_FOUND), bl::DelIPAddr("10.9.9.9"));
}

TEST_F(BlNicConfigTest, UnknownAdapter) {
    const wh::HostState before = host_.State();
    EXPECT_FALSE(bl::AddIP("00:1A:2B:3C:4D:5E", "10.0.0.50", kMask, "10.0.0.254", true));
    EXPECT_TRUE(bl::DelIP("00:1A:2B:3C:4D:5E", "10.0.0.5", kMask, "", true));
    // Out holds this message exactly once and without a newline across both calls.
    EXPECT_EQ("the nic :00:1A:2B:3C:4D:5E is not find in local nic list", console_.Out());
    EXPECT_EQ(wh::StateToJsonText(before), wh::StateToJsonText(host_.State()));

    console_.Clear();
    // Without the IPHLPAPI module the index lookup by MAC fails, and DelIP then returns false.
    host_.Update([](wh::HostState& s) { s.faults.missing_modules = {"IPHLPAPI.DLL"}; });
    EXPECT_FALSE(bl::DelIP(kMacA, "10.0.0.5", kMask, "", true));
    EXPECT_NE(std::string::npos,
              console_.Out().find("can't get the ret index by mac name:00:1a:2b:3c:4d:5e"));
}

// Adapter C repeats kMacA under index 14; the add, its route and the removal of an automatic
// address all go to the adapter the look-up returns, here 14, while 12 keeps 169.254.3.4.
TEST_F(BlNicConfigTest, RepeatedMacWorksOnTheAdapterTheLookUpFound) {
    host_.Update([](wh::HostState& s) {
        AddAdapter(s, "{CCCCCCCC-0000-0000-0000-000000000000}", "Adapter C", kMacA, 14,
                   {{"169.254.9.9", "255.255.0.0"}});
    });
    ASSERT_TRUE(bl::AddIP(kMacA, "10.0.0.50", kMask, "10.0.0.254", false));
    EXPECT_EQ((Texts{"10.0.0.5", "169.254.3.4", "10.169.254.7"}), Live(12));
    EXPECT_EQ((Texts{"10.0.0.50"}), Live(14));
    EXPECT_EQ((Texts{"12>10.0.0.1", "13>192.168.1.1", "14>10.0.0.254"}), Routes());
}

TEST_F(BlNicConfigTest, AppendToAnyFormOfList) {
    struct Case {
        std::string stored;
        std::string expected;
    };
    const std::string two = Bytes(
        "10.0.0.5\0"
        "10.0.0.50\0\0",
        20);
    // Every stored form, empty or lacking terminators, must come out as a well-formed list with
    // the new element appended.
    const Case cases[] = {
        {"", List({"10.0.0.50"})},                    // empty value
        {std::string(1, '\0'), List({"10.0.0.50"})},  // lone terminator
        {std::string(2, '\0'), List({"10.0.0.50"})},  // empty list as the system writes it
        {Bytes("10.0.0.5\0", 9), two},                // no final terminator
        {"10.0.0.5", two},                            // no terminator at all
        {List({"10.0.0.5"}), two},
    };
    for (const Case& c : cases) {
        SetValue(kGuidA, "IPAddress", c.stored);
        // For the empty address value the mask list is empty too; otherwise it holds one mask.
        SetValue(kGuidA, "SubnetMask", c.stored.empty() ? "" : List({kMask}));
        EXPECT_TRUE(bl::AddIPToRegistry(kGuidA, "10.0.0.50", kMask));
        EXPECT_EQ(c.expected, Value(kGuidA, "IPAddress"));
    }
}

TEST_F(BlNicConfigTest, AppendIsAllOrNothing) {
    // A list that would outgrow its 256-byte buffer: neither list changes.
    Texts many;
    for (int i = 0; i < 23; ++i) many.push_back("10.0.1." + std::to_string(100 + i));
    const std::string full = List(many);
    ASSERT_LE(full.size(), 256u);
    ASSERT_GT(full.size() + 10, 256u);
    SetValue(kGuidA, "IPAddress", full);
    const std::string masks = Value(kGuidA, "SubnetMask");
    EXPECT_FALSE(bl::AddIPToRegistry(kGuidA, "10.0.0.50", kMask));
    EXPECT_EQ(full, Value(kGuidA, "IPAddress"));
    EXPECT_EQ(masks, Value(kGuidA, "SubnetMask"));
    // A 300-byte value does not fit the read buffer, so the add is refused before the mask list is
    // touched.
    SetValue(kGuidA, "IPAddress", std::string(300, 'x'));  // cannot be read at all
    EXPECT_FALSE(bl::AddIPToRegistry(kGuidA, "10.0.0.50", kMask));
    EXPECT_EQ(masks, Value(kGuidA, "SubnetMask"));

    // The mask list is missing: the address list is not extended either.
    const std::string addresses = List({"10.0.0.5"});
    SetValue(kGuidA, "IPAddress", addresses);
    // Erasing SubnetMask leaves an address list with no mask list beside it.
    host_.Update([](wh::HostState& s) {
        auto& values = InterfaceKey(s, kGuidA).values;
        values.erase(std::remove_if(values.begin(), values.end(),
                                    [](const wh::RegValueRecord& v) { return v.name == "SubnetMask"; }),
                     values.end());
    });
    EXPECT_FALSE(bl::AddIPToRegistry(kGuidA, "10.0.0.50", kMask));
    EXPECT_EQ(addresses, Value(kGuidA, "IPAddress"));

    // The second write fails: the first list gets its old bytes back.
    SetValue(kGuidA, "SubnetMask", List({kMask}));
    host_.SetCallFault("RegSetValueExA", wh::ERROR_ACCESS_DENIED, 1, 1);
    EXPECT_FALSE(bl::AddIPToRegistry(kGuidA, "10.0.0.50", kMask));
    // Both lists end as before: after the mask write fails, the address list is written back with
    // its old bytes.
    EXPECT_EQ(addresses, Value(kGuidA, "IPAddress"));
    EXPECT_EQ(List({kMask}), Value(kGuidA, "SubnetMask"));

    // An unknown interface GUID gives false.
    EXPECT_FALSE(bl::AddIPToRegistry("{NO-SUCH-ADAPTER}", "10.0.0.50", kMask));
}

TEST_F(BlNicConfigTest, RemovalTakesTheMaskAtTheAddressPosition) {
    SetValue(kGuidA, "IPAddress", List({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1"}));
    SetValue(kGuidA, "SubnetMask", List({"255.0.0.0", "255.255.0.0", "255.0.0.0", "255.255.255.0"}));
    EXPECT_TRUE(bl::DelIPFromRegistry(kGuidA, "10.0.0.3", "255.0.0.0"));
    EXPECT_EQ(List({"10.0.0.1", "10.0.0.2", "10.0.0.1"}), Value(kGuidA, "IPAddress"));
    EXPECT_EQ(List({"255.0.0.0", "255.255.0.0", "255.255.255.0"}), Value(kGuidA, "SubnetMask"));

    // Listed twice: only the first goes.
    EXPECT_TRUE(bl::DelIPFromRegistry(kGuidA, "10.0.0.1", "255.255.255.0"));
    EXPECT_EQ(List({"10.0.0.2", "10.0.0.1"}), Value(kGuidA, "IPAddress"));
    EXPECT_EQ(List({"255.255.0.0", "255.255.255.0"}), Value(kGuidA, "SubnetMask"));

    // Not listed: nothing changes. The last element: empty lists.
    EXPECT_TRUE(bl::DelIPFromRegistry(kGuidA, "10.0.0.9", kMask));
    EXPECT_EQ(List({"10.0.0.2", "10.0.0.1"}), Value(kGuidA, "IPAddress"));
    // A one-element list without its final terminator; removing its element leaves the two NULs of
    // an empty list.
    SetValue(kGuidA, "IPAddress", Bytes("10.0.0.2\0", 9));
    SetValue(kGuidA, "SubnetMask", List({kMask}));
    EXPECT_TRUE(bl::DelIPFromRegistry(kGuidA, "10.0.0.2", kMask));
    EXPECT_EQ(std::string(2, '\0'), Value(kGuidA, "IPAddress"));
    EXPECT_EQ(std::string(2, '\0'), Value(kGuidA, "SubnetMask"));

    EXPECT_TRUE(bl::DelGatewayFromRegistry(kGuidA, "10.0.0.1"));
    EXPECT_EQ(std::string(2, '\0'), Value(kGuidA, "DefaultGateway"));
}

TEST_F(BlNicConfigTest, GatewayRoutes) {
    // The route goes on adapter 13 but takes metric 10 from the first default route, not adapter
    // 13's own 20.
    EXPECT_TRUE(bl::AddGatewayRoute(13, "192.168.1.254"));
    EXPECT_EQ((Texts{"12>10.0.0.1", "13>192.168.1.1", "13>192.168.1.254"}), Routes());
    EXPECT_EQ(10u, host_.State().routes.back().metric);  // the first default route's
    EXPECT_TRUE(bl::DelGatewayRoute(13, "192.168.1.254"));
    // Deleting a route that is no longer there still reports success.
    EXPECT_TRUE(bl::DelGatewayRoute(13, "192.168.1.254"));  // none left: still true
    EXPECT_EQ((Texts{"12>10.0.0.1", "13>192.168.1.1"}), Routes());
    EXPECT_FALSE(bl::AddGatewayRoute(13, "not an address"));

    host_.Update([](wh::HostState& s) { s.routes.clear(); });
    // With no default route there is no metric to copy, so the add fails.
    EXPECT_FALSE(bl::AddGatewayRoute(13, "192.168.1.254"));  // no default route to copy
}

TEST_F(BlNicConfigTest, DeleteEverythingAndReset) {
    // The network class: adapter A's Ethernet driver, a driver that is not Ethernet (its interface values
    // must stay), one without a description, and one that refuses to open.
    const char* wan = "{DF4A9D2C-8742-4EB1-8703-D395C4183F33}";
    host_.Update([&](wh::HostState& s) {
        InterfaceKey(s, wan).SetValue("IPAddress", wh::REG_MULTI_SZ, List({"10.9.9.9"}));
        const std::string cls =
            "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
        // Clearing the class key's subkeys first leaves exactly the four drivers below.
        s.MakeKey(kHklm, wh::SplitRegPath(cls)).keys.clear();
        auto driver = [&](const char* instance, const char* description, const char* guid,
                          const char* range) {
            wh::RegKeyRecord& key = s.MakeKey(kHklm, wh::SplitRegPath(cls + "\\" + instance));
            // A REG_SZ value written with its own terminator; 0002 gets no DriverDesc at all.
            if (description) key.SetValue("DriverDesc", wh::REG_SZ, std::string(description) + '\0');
            key.SetValue("NetCfgInstanceID", wh::REG_SZ, std::string(guid) + '\0');
            key.AddKey("Ndi")
                .AddKey("Interfaces")
                .SetValue("LowerRange", wh::REG_SZ, std::string(range) + '\0');
            return &key;
        };
        driver("0000", "Adapter A", kGuidA, "ethernet");
        driver("0001", "WAN Miniport (IP)", wan, "ndiswanip");
        driver("0002", nullptr, kGuidB, "ethernet");
        driver("0003", "Adapter B", kGuidB, "ethernet")->deny_access = true;
    });

    // Both adapters lose their live addresses, and the stored lists of both become empty lists.
    ASSERT_TRUE(bl::DelAllIPInfo());
    EXPECT_TRUE(Live(12).empty());
    EXPECT_TRUE(Live(13).empty());
    EXPECT_EQ(std::string(2, '\0'), Value(kGuidA, "IPAddress"));
    EXPECT_EQ(std::string(2, '\0'), Value(kGuidB, "SubnetMask"));

    console_.Clear();
    std::vector<std::string> names;
    // Only kGuidA qualifies: the WAN driver's range is not ethernet, 0002 has no description and
    // 0003 cannot be opened.
    bl::GetEthernetAdapterNames(names);
    EXPECT_EQ((Texts{kGuidA}), names);
    EXPECT_EQ(std::string("get the adapter name is:") + kGuidA, console_.Out());

    SetValue(kGuidA, "IPAddress", List({"10.0.0.5"}));
    // Empty texts reset adapter A's lists to empty lists and set EnableDHCP to 0; the WAN
    // interface keeps its list, since it is not an ethernet adapter.
    EXPECT_EQ(0, bl::SetAllAdapterInfo("", "", "", false));
    EXPECT_EQ(std::string(2, '\0'), Value(kGuidA, "IPAddress"));
    EXPECT_EQ(std::string(2, '\0'), Value(kGuidA, "SubnetMask"));
    EXPECT_EQ(std::string(2, '\0'), Value(kGuidA, "DefaultGateway"));
    EXPECT_EQ(wh::Dword(0), Value(kGuidA, "EnableDHCP"));
    EXPECT_EQ(List({"10.9.9.9"}), Value(wan, "IPAddress"));

    // The 120-character text is cut to 98 characters plus two NULs, 100 bytes in all; with the
    // last argument true EnableDHCP becomes 1 and the call returns 1.
    EXPECT_EQ(1, bl::SetAdapterInfo(kGuidB, std::string(120, '1'), kMask, "192.168.1.1", true));
    EXPECT_EQ(std::string(98, '1') + std::string(2, '\0'), Value(kGuidB, "IPAddress"));
    EXPECT_EQ(wh::Dword(1), Value(kGuidB, "EnableDHCP"));
    // An unknown GUID gives 0.
    EXPECT_EQ(0, bl::SetAdapterInfo("{NO-SUCH-ADAPTER}", "", "", "", false));
}

TEST_F(BlNicConfigTest, DeleteAllStopsAtTheFirstFailure) {
    // With every DeleteIPAddress failing, the printed code 5 is ERROR_ACCESS_DENIED's value.
    host_.SetCallFault("DeleteIPAddress", wh::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(bl::DelAllIPInfo());
    EXPECT_NE(std::string::npos, console_.Out().find("delete ip failed , the error code is:5\n"
                                                     "delete ip info failed , the ip addr is :10.0.0.5\n"));
    EXPECT_NE(std::string::npos,
              console_.Out().find("delete the ip info failed ,the nic name is:Adapter A\n"));
    // The first failure stops the run, so adapter 12 keeps all three live addresses.
    EXPECT_EQ(3u, Live(12).size());
}

// Concurrent changes of one adapter's stored lists keep every element.
TEST(BlNicConfigThreads, RegistryUpdatesOfOneAdapterAreSerialised) {
    wh::ScopedHost host(ConfigHost());
    bl::BlConsole::Capture console;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads make three adds each, twelve distinct addresses such as 10.0.2.1.
        threads.emplace_back([t] {
            for (int i = 0; i < 3; ++i) {
                bl::AddIPToRegistry(kGuidA, "10.0." + std::to_string(t) + "." + std::to_string(i), kMask);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string addresses = InterfaceValue(host.State(), kGuidA, "IPAddress");
    size_t elements = 0;
    // Every element ends with one NUL and the list with one more: 1 old + 12 new + 1 final = 14.
    for (char c : addresses) elements += c == '\0';
    EXPECT_EQ(1u + 12u + 1u, elements);  // the old address, twelve new ones, the final terminator
    EXPECT_EQ(14u, std::count(addresses.begin(), addresses.end(), '\0') + 0u);
}

// Two processes change one adapter's stored lists together (as the agent, the platform client's reset and
// the host tool do): each makes 200 persisted adds, each followed by the persisted removal of its previous
// address so that the lists stay within their 256-byte buffers. No element is lost or left behind and every
// mask stays at its address's position.
TEST(BlNicConfigProcesses, TwoProcessesChangingOneAdapterKeepEveryElement) {
    wh::ScopedHost host(ConfigHost());
    constexpr int kAdds = 200;
    const char* const masks[] = {"255.255.0.0", "255.255.255.128"};
    // Each process gets its own second octet, 100 or 101, so the two never add the same text.
    auto address = [](int p, int i) {
        return "10." + std::to_string(100 + p) + "." + std::to_string(i) + ".1";
    };
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child's output is captured so that it does not mix with the parent's test
            // output.
            bl::BlConsole::Capture quiet;
            int failures = 0;
            for (int i = 0; i < kAdds; ++i) {
                if (!bl::AddIP(kMacA, address(p, i), masks[p], "0.0.0.0", true)) ++failures;
                // Removing the previous address keeps each process to at most two elements in the
                // lists, so both fit within the 256-byte buffers.
                if (i > 0 && !bl::DelIP(kMacA, address(p, i - 1), masks[p], "", true)) ++failures;
            }
            // _exit leaves without running the child's copies of static destructors and exit
            // handlers; the exit code carries the failure count's verdict.
            _exit(failures == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        // A non-zero or abnormal exit means some add or delete in that child failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const wh::HostState state = host.State();
    const std::string ips = InterfaceValue(state, kGuidA, "IPAddress");
    const std::string stored_masks = InterfaceValue(state, kGuidA, "SubnetMask");
    // The first process may have finished first or second: both orders of the last two adds are right.
    const std::string first = List({"10.0.0.5", address(0, kAdds - 1), address(1, kAdds - 1)});
    const std::string second = List({"10.0.0.5", address(1, kAdds - 1), address(0, kAdds - 1)});
    ASSERT_TRUE(ips == first || ips == second) << ips;
    // Each process used its own mask, so the mask order must mirror the address order picked
    // above.
    EXPECT_EQ(ips == first ? List({kMask, masks[0], masks[1]}) : List({kMask, masks[1], masks[0]}),
              stored_masks);
    Texts live = LiveAddresses(state, 12);
    std::sort(live.begin(), live.end());
    EXPECT_EQ((Texts{"10.0.0.5", address(0, kAdds - 1), address(1, kAdds - 1), "10.169.254.7"}), live);
}

}  // namespace
