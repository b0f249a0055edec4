// IP Helper: adapter lists, address rows and contexts, routes and derived gateways, staged faults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

// Parses dotted text into an IPAddr with TextToIp; on a parse failure the expectation fails naming
// the text, and the address stays 0.
IPAddr Ip(const char* text) {
    IPAddr ip = 0;
    EXPECT_TRUE(TextToIp(text, &ip)) << text;
    return ip;
}

// A copy of one IP_ADAPTER_INFO entry that outlives the call's buffer; ips, masks and contexts run
// in parallel, one entry per IP_ADDR_STRING node in list order.
struct Listed {
    std::string name;
    std::vector<std::string> ips, masks, gateways;
    std::vector<DWORD> contexts;
    DWORD index = 0;
    UINT dhcp = 0;
    std::vector<BYTE> mac;
};

// Reads the adapter list the way callers do: size first, then the list.
DWORD ListAdapters(std::vector<Listed>* out) {
    ULONG size = 0;
    // With a null buffer the call is expected to answer ERROR_BUFFER_OVERFLOW and fill size; any
    // other code, such as ERROR_NO_DATA on a host with no adapters, is handed back as is and
    // leaves out empty.
    DWORD rc = GetAdaptersInfo(nullptr, &size);
    if (rc != ERROR_BUFFER_OVERFLOW) return rc;
    // A vector of uint64_t keeps the structures 8-byte aligned; size / 8 + 1 words always cover
    // size, e.g. 1300 bytes gives 163 words, 1304 bytes.
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    rc = GetAdaptersInfo(info, &size);
    if (rc != NO_ERROR) return rc;
    // Adapters are chained through Next; the last one ends the chain with a null pointer.
    for (IP_ADAPTER_INFO* a = info; a; a = a->Next) {
        Listed l;
        l.name = a->AdapterName;
        l.index = a->Index;
        l.dhcp = a->DhcpEnabled;
        l.mac.assign(a->Address, a->Address + a->AddressLength);
        // The first address node is embedded in the adapter, so this loop starts at its address
        // and always yields at least one entry; further rows follow through Next.
        for (IP_ADDR_STRING* n = &a->IpAddressList; n; n = n->Next) {
            l.ips.push_back(n->IpAddress.String);
            l.masks.push_back(n->IpMask.String);
            l.contexts.push_back(n->Context);
        }
        // The gateway list is walked the same way, so it too always gives at least one entry.
        for (IP_ADDR_STRING* n = &a->GatewayList; n; n = n->Next) l.gateways.push_back(n->IpAddress.String);
        out->push_back(l);
    }
    return NO_ERROR;
}

// Lists the address table as (address text, interface index) pairs in table order; TRUE asks for
// sorted rows, and the size call is expected to answer ERROR_INSUFFICIENT_BUFFER, not the overflow
// code of GetAdaptersInfo.
std::vector<std::pair<std::string, DWORD>> AddrTable() {
    ULONG size = 0;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetIpAddrTable(nullptr, &size, TRUE));
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
    EXPECT_EQ(NO_ERROR, GetIpAddrTable(table, &size, TRUE));
    std::vector<std::pair<std::string, DWORD>> rows;
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        rows.emplace_back(IpToText(table->table[i].dwAddr), table->table[i].dwIndex);
    return rows;
}

// Copies every route row; FALSE asks for no sorting, so callers check what they take from it.
std::vector<MIB_IPFORWARDROW> Routes() {
    ULONG size = 0;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetIpForwardTable(nullptr, &size, FALSE));
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    EXPECT_EQ(NO_ERROR, GetIpForwardTable(table, &size, FALSE));
    return std::vector<MIB_IPFORWARDROW>(table->table, table->table + table->dwNumEntries);
}

}  // namespace

TEST(WinhostIpHelper, AdapterListShowsRowsContextsAndDerivedGateways) {
    ScopedHost host;
    std::vector<Listed> adapters;
    ASSERT_EQ(NO_ERROR, ListAdapters(&adapters));
    ASSERT_EQ(2u, adapters.size());
    EXPECT_EQ("{6B29FC40-CA47-1067-B31D-00DD010662DA}", adapters[0].name);
    EXPECT_EQ(11u, adapters[0].index);
    EXPECT_EQ((std::vector<BYTE>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), adapters[0].mac);
    EXPECT_EQ(std::vector<std::string>{"192.0.2.21"}, adapters[0].ips);
    EXPECT_EQ(std::vector<std::string>{"192.0.2.1"}, adapters[0].gateways);
    EXPECT_EQ(0u, adapters[0].dhcp);

    // Three more rows chain after the first; removing the default route leaves the placeholder gateway.
    ULONG context = 0, instance = 0;
    // The three rows go to interface 11; context keeps the value of the last call, which the
    // listing must show as the last context of that adapter.
    for (const char* ip : {"192.0.2.40", "192.0.2.30", "10.169.254.7"})
        ASSERT_EQ(NO_ERROR, AddIPAddress(Ip(ip), Ip("255.255.255.0"), 11, &context, &instance));
    // The first route is checked to be on interface 11 before it is deleted; deleting the same row
    // a second time finds nothing and answers ERROR_NOT_FOUND.
    MIB_IPFORWARDROW route = Routes()[0];
    ASSERT_EQ(11u, route.dwForwardIfIndex);
    ASSERT_EQ(NO_ERROR, DeleteIpForwardEntry(&route));
    EXPECT_EQ(ERROR_NOT_FOUND, DeleteIpForwardEntry(&route));
    adapters.clear();
    ASSERT_EQ(NO_ERROR, ListAdapters(&adapters));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.21", "192.0.2.40", "192.0.2.30", "10.169.254.7"}),
              adapters[0].ips);
    EXPECT_EQ(context, adapters[0].contexts.back());
    EXPECT_EQ(std::vector<std::string>{"0.0.0.0"}, adapters[0].gateways);
    EXPECT_EQ(std::vector<std::string>{"198.51.100.21"}, adapters[1].ips);  // the second adapter is intact

    // A route made after an existing default route becomes the adapter's gateway.
    route.dwForwardNextHop = Ip("192.0.2.254");
    // The deleted row is reused with a new next hop, so only its gateway changes.
    ASSERT_EQ(NO_ERROR, CreateIpForwardEntry(&route));
    // The same row created twice is refused, and a row naming interface 99, which no adapter has,
    // is an invalid parameter.
    EXPECT_EQ(ERROR_OBJECT_ALREADY_EXISTS, CreateIpForwardEntry(&route));
    route.dwForwardIfIndex = 99;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateIpForwardEntry(&route));
    adapters.clear();
    ASSERT_EQ(NO_ERROR, ListAdapters(&adapters));
    EXPECT_EQ(std::vector<std::string>{"192.0.2.254"}, adapters[0].gateways);

    // The address table is sorted by address.
    EXPECT_EQ((std::vector<std::pair<std::string, DWORD>>{{"10.169.254.7", 11},
                                                          {"192.0.2.21", 11},
                                                          {"192.0.2.30", 11},
                                                          {"192.0.2.40", 11},
                                                          {"198.51.100.21", 12}}),
              AddrTable());
}

TEST(WinhostIpHelper, AddressesAreAddedAndDeletedByContext) {
    ScopedHost host;
    ULONG context = 0, instance = 0;
    EXPECT_EQ(ERROR_OBJECT_ALREADY_EXISTS,
              AddIPAddress(Ip("198.51.100.21"), Ip("255.255.255.0"), 11, &context, &instance));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              AddIPAddress(Ip("192.0.2.50"), Ip("255.255.255.0"), 77, &context, &instance));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              AddIPAddress(Ip("192.0.2.50"), Ip("255.255.255.0"), 11, nullptr, &instance));
    ASSERT_EQ(NO_ERROR, AddIPAddress(Ip("192.0.2.50"), Ip("255.255.255.0"), 11, &context, &instance));
    ULONG second = 0;
    ASSERT_EQ(NO_ERROR, AddIPAddress(Ip("192.0.2.51"), Ip("255.255.255.0"), 12, &second, &instance));
    EXPECT_NE(context, second);
    EXPECT_EQ(NO_ERROR, DeleteIPAddress(context));
    EXPECT_EQ(ERROR_NOT_FOUND, DeleteIPAddress(context));
    std::vector<Listed> adapters;
    ASSERT_EQ(NO_ERROR, ListAdapters(&adapters));
    // The deleted row is gone from interface 11, and the row added to interface 12 follows that
    // adapter's original one.
    EXPECT_EQ(std::vector<std::string>{"192.0.2.21"}, adapters[0].ips);
    EXPECT_EQ((std::vector<std::string>{"198.51.100.21", "192.0.2.51"}), adapters[1].ips);
    // The live rows are not the stored configuration: the registry is left as it was.
    EXPECT_EQ(std::string("198.51.100.21\0\0", 15),
              host.State()
                  .FindKey("HKEY_LOCAL_MACHINE",
                           SplitRegPath("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\"
                                        "Interfaces\\{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"))
                  ->FindValue("IPAddress")
                  ->data);
}

// A host file written by hand may leave out the rows' contexts (or repeat one): each row still gets a context
// of its own, so a delete removes the row it names.
TEST(WinhostIpHelper, RowsOfAHandWrittenFileGetContextsOfTheirOwn) {
    ScopedHost host;
    // The hand-written state replaces host.json through a rename, so the host is only ever shown
    // the whole file.
    const std::string path = host.Dir() + "/host.json";
    {
        std::ofstream out(path + ".new");
        // The first two rows carry no context and the last two both carry 5, while next_context is
        // 2.
        out << R"({"format": )" << kHostStateFormat << R"(, "next_context": 2, "adapters": [
            {"name": "{A}", "mac": "00:1a:2b:3c:4d:5e", "index": 11, "addresses": [
                {"ip": "192.0.2.21", "mask": "255.255.255.0"},
                {"ip": "192.0.2.22", "mask": "255.255.255.0"},
                {"ip": "192.0.2.23", "mask": "255.255.255.0", "context": 5},
                {"ip": "192.0.2.24", "mask": "255.255.255.0", "context": 5}]}]})";
    }
    ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));

    std::vector<Listed> adapters;
    ASSERT_EQ(NO_ERROR, ListAdapters(&adapters));
    ASSERT_EQ(1u, adapters.size());
    // After sorting, adjacent_find finds no equal neighbours, so all four contexts differ, and the
    // smallest is not zero.
    ASSERT_EQ(4u, adapters[0].contexts.size());
    std::vector<DWORD> contexts = adapters[0].contexts;
    std::sort(contexts.begin(), contexts.end());
    EXPECT_EQ(contexts.end(), std::adjacent_find(contexts.begin(), contexts.end()));
    EXPECT_NE(0u, contexts.front());

    ASSERT_EQ(NO_ERROR, DeleteIPAddress(adapters[0].contexts[1]));
    ASSERT_EQ(NO_ERROR, DeleteIPAddress(adapters[0].contexts[3]));
    adapters.clear();
    ASSERT_EQ(NO_ERROR, ListAdapters(&adapters));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.21", "192.0.2.23"}), adapters[0].ips);
    // A new row's context is not one the loaded rows hold.
    ULONG context = 0, instance = 0;
    ASSERT_EQ(NO_ERROR, AddIPAddress(Ip("192.0.2.30"), Ip("255.255.255.0"), 11, &context, &instance));
    // The contexts are those of the two remaining rows, listed after the deletes.
    EXPECT_EQ(0, std::count(adapters[0].contexts.begin(), adapters[0].contexts.end(), context));
}

TEST(WinhostIpHelper, DuplicateAndDownShowInTheAddressStateView) {
    ScopedHost host;
    host.Update([](HostState& s) {
        s.faults.duplicate_addresses.push_back(Ip("192.0.2.77"));
        s.adapters[1].oper_status = IfOperStatusDown;
    });
    ULONG context, instance;
    ASSERT_EQ(NO_ERROR, AddIPAddress(Ip("192.0.2.77"), Ip("255.255.255.0"), 11, &context, &instance));
    // The address table leaves the duplicate out; the adapter list still has its row and context.
    for (const auto& row : AddrTable()) EXPECT_NE("192.0.2.77", row.first);
    std::vector<Listed> adapters;
    ASSERT_EQ(NO_ERROR, ListAdapters(&adapters));
    EXPECT_EQ("192.0.2.77", adapters[0].ips.back());

    // A buffer of 47 words is exactly 376 bytes; the call finds it too small for both adapters,
    // answers ERROR_BUFFER_OVERFLOW and rewrites size with what it needs.
    ULONG size = 376;
    std::vector<uint64_t> small(size / 8);
    ASSERT_EQ(ERROR_BUFFER_OVERFLOW,
              GetAdaptersAddresses(AF_INET_WIN, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(small.data()), &size));
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ASSERT_EQ(NO_ERROR, GetAdaptersAddresses(AF_INET_WIN, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size));
    // Both adapters are listed, the one set down included.
    ASSERT_NE(nullptr, list->Next);
    EXPECT_EQ(nullptr, list->Next->Next);
    EXPECT_EQ(std::u16string(u"Ethernet0"), std::u16string(list->FriendlyName));
    EXPECT_EQ(std::u16string(u"Intel(R) PRO/1000 MT Network Connection"), std::u16string(list->Description));
    EXPECT_STREQ("{6B29FC40-CA47-1067-B31D-00DD010662DA}", list->AdapterName);
    // The GUID structure holds the name's first group as a number.
    EXPECT_EQ(0x6B29FC40u, list->NetworkGuid.Data1);
    EXPECT_EQ(6u, list->PhysicalAddressLength);
    EXPECT_EQ(0x5e, list->PhysicalAddress[5]);
    // 1 and 2 are the up and down operational states; the second adapter is the one set down.
    EXPECT_EQ(1, list->OperStatus);
    EXPECT_EQ(2, list->Next->OperStatus);
    std::vector<std::pair<std::string, int>> rows;
    // Only the first adapter's unicast rows are walked; the duplicate is kept in this view, with
    // its detection state telling it apart, and a prefix length of 24 comes from the mask
    // 255.255.255.0.
    for (auto* u = list->FirstUnicastAddress; u; u = u->Next) {
        auto* sa = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
        EXPECT_EQ(AF_INET, sa->sin_family);
        EXPECT_EQ(24, u->OnLinkPrefixLength);
        rows.emplace_back(inet_ntoa(sa->sin_addr), u->DadState);
    }
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"192.0.2.21", IpDadStatePreferred},
                                                        {"192.0.2.77", IpDadStateDuplicate}}),
              rows);
}

TEST(WinhostIpHelper, StagedFaultsAndAnEmptyHost) {
    ScopedHost host;
    // The list changes between the size call and the fetch: the fetch asks for more, the retry works.
    host.SetCallFault("GetAdaptersInfo", ERROR_BUFFER_OVERFLOW, 1, 1);
    ULONG size = 0;
    ASSERT_EQ(ERROR_BUFFER_OVERFLOW, GetAdaptersInfo(nullptr, &size));
    ULONG first = size;
    // 4096 words, 32768 bytes, hold the list whatever size the faulted call asks for.
    std::vector<uint64_t> buffer(4096);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    EXPECT_EQ(ERROR_BUFFER_OVERFLOW, GetAdaptersInfo(info, &size));
    EXPECT_GT(size, first);
    EXPECT_EQ(NO_ERROR, GetAdaptersInfo(info, &size));

    // Staged with no counts, the fault fails both calls that follow.
    host.SetCallFault("AddIPAddress", ERROR_ACCESS_DENIED);
    ULONG context, instance;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              AddIPAddress(Ip("192.0.2.60"), Ip("255.255.255.0"), 11, &context, &instance));
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              AddIPAddress(Ip("192.0.2.60"), Ip("255.255.255.0"), 11, &context, &instance));

    // Through the module, as the callers load it; a missing module or function can be staged.
    HMODULE iphlp = LoadLibraryA("IPHLPAPI.DLL");
    ASSERT_NE(nullptr, iphlp);
    // The function is reached through the loaded module's address lookup and acts like the direct
    // call.
    auto get_info = reinterpret_cast<decltype(&GetAdaptersInfo)>(GetProcAddress(iphlp, "GetAdaptersInfo"));
    ASSERT_NE(nullptr, get_info);
    size = 0;
    EXPECT_EQ(ERROR_BUFFER_OVERFLOW, get_info(nullptr, &size));
    // An unknown function name gives a null pointer, with ERROR_PROC_NOT_FOUND left as the last
    // error.
    EXPECT_EQ(nullptr, GetProcAddress(iphlp, "NoSuchFunction"));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
    EXPECT_TRUE(FreeLibrary(iphlp));
    host.Update([](HostState& s) {
        // The module is staged missing in lower case and the load below uses upper case, so the
        // match ignores case; ntdll itself still loads, only the one function is missing.
        s.faults.missing_modules.push_back("iphlpapi.dll");
        s.faults.missing_functions.push_back("RtlGetVersion");
    });
    EXPECT_EQ(nullptr, LoadLibraryA("IPHLPAPI.DLL"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    HMODULE ntdll = LoadLibraryA("ntdll");
    ASSERT_NE(nullptr, ntdll);
    EXPECT_EQ(nullptr, GetProcAddress(ntdll, "RtlGetVersion"));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());

    ULONG hops = 0, rtt = 0;
    EXPECT_TRUE(GetRTTAndHopCount(Ip("192.0.2.1"), &hops, 30, &rtt));
    EXPECT_EQ(1u, hops);
    EXPECT_FALSE(GetRTTAndHopCount(Ip("203.0.113.9"), &hops, 30, &rtt));
    EXPECT_EQ(ERROR_HOST_UNREACHABLE, GetLastError());

    // With no adapters the size call answers ERROR_NO_DATA and overwrites the given size with 0,
    // and the address table has no rows.
    host.Update([](HostState& s) { s.adapters.clear(); });
    size = 1234;
    EXPECT_EQ(ERROR_NO_DATA, GetAdaptersInfo(nullptr, &size));
    EXPECT_EQ(0u, size);
    EXPECT_TRUE(AddrTable().empty());
}
