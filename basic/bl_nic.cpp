/*
 * Lists the host's IPv4 adapters and runs small network diagnostics, each call reading the host
 * afresh through its own BlIpHelper. The scan reads the adapter list, builds one record per
 * adapter with its MAC text and gateway nodes, then attaches the address-table rows whose
 * interface index matches a record. The MAC look-up runs a full scan and searches its result. The
 * route and hop-count diagnostics only print what they read, and no state is kept between calls.
 */
#include "basic/bl_nic.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "basic/bl_console.h"
#include "basic/bl_ip_helper.h"
#include "winhost/wh_error.h"
#include "winhost/wh_state.h"

namespace bl {
namespace {

namespace wh = winhost;

// A text field of a platform record: up to its terminator, never past the field.
template <size_t N>
std::string Field(const char (&text)[N]) {
    // strnlen stops at N, so a field that fills its whole array without a terminator yields
    // exactly N characters.
    return std::string(text, strnlen(text, N));
}

std::string MacText(const wh::BYTE* address) {
    char text[32];
    // Reads six bytes and prints them as lower-case two-digit pairs, for example bytes
    // 0x00,0x1a,... give "00:1a:...". The 17 characters fit in the 32-byte buffer.
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
    return text;
}

}  // namespace

bool ScanAllNetWorkInfo(std::vector<BlNicInfo>& nics) {
    BlIpHelper iphlp;
    if (!iphlp.Loaded()) return false;

    BlIpHelper::Buffer buffer;
    wh::ULONG size = 0;
    wh::DWORD error = 0;
    bool listed = iphlp.ReadAdapters(&buffer, &size, &error);
    // The size is checked before the read result, so an empty adapter list prints this message
    // even though the read reported failure.
    if (size == 0) {
        BlConsole::Out("get the adapter info size is 0\n");
        return false;
    }
    if (!listed) return false;

    // The records of this call; only they receive the address rows, and only a complete scan is appended.
    std::vector<BlNicInfo> found;
    for (const wh::IP_ADAPTER_INFO* adapter : BlIpHelper::Adapters(buffer)) {
        BlNicInfo nic;
        nic.index = static_cast<long long>(adapter->Index);
        nic.name = Field(adapter->Description);
        nic.regname = Field(adapter->AdapterName);
        nic.macaddr = MacText(adapter->Address);
        for (const wh::IP_ADDR_STRING* node : BlIpHelper::Nodes(buffer, &adapter->GatewayList)) {
            // Each gateway node becomes one entry with "null" first and an empty last field.
            nic.gateway_list.push_back(GatewayInfo{"null", Field(node->IpAddress.String), ""});
        }
        found.push_back(nic);
    }

    std::vector<wh::MIB_IPADDRROW> rows;
    if (!iphlp.ReadAddressRows(true, &rows, &error)) return false;
    for (const wh::MIB_IPADDRROW& row : rows) {
        // Rows whose index matches no record are dropped. A row is added to every record that
        // shares its index.
        for (BlNicInfo& nic : found) {
            if (nic.index != static_cast<long long>(row.dwIndex)) continue;
            nic.ipinfo_list.push_back(IPInfo{"null", wh::IpToText(row.dwAddr), wh::IpToText(row.dwMask)});
        }
    }
    // Appends rather than replaces, so entries already in `nics` stay ahead of the new ones.
    nics.insert(nics.end(), found.begin(), found.end());
    return true;
}

int GetNicIndexByMac(const std::string& mac, long long* index, std::string* regname) {
    if (!index) return -1;
    std::vector<BlNicInfo> nics;
    if (!ScanAllNetWorkInfo(nics)) return -1;
    int found = 0;
    for (const BlNicInfo& nic : nics) {
        if (nic.macaddr != mac) continue;
        *index = nic.index;
        if (regname) *regname = nic.regname;
        found = 1;
    }
    return found;
}

bool PrintRouteTable() {
    BlIpHelper iphlp;
    if (!iphlp.Loaded()) return false;
    std::vector<wh::MIB_IPFORWARDROW> routes;
    wh::DWORD error = 0;
    if (!iphlp.ReadRoutes(&routes, &error)) return false;
    for (const wh::MIB_IPFORWARDROW& route : routes) {
        BlConsole::Out("dwForwardIfIndex = " + std::to_string(route.dwForwardIfIndex) +
                       ", dest = " + wh::IpToText(route.dwForwardDest) +
                       ", nexthop = " + wh::IpToText(route.dwForwardNextHop) + "\n");
    }
    return true;
}

bool GetHopCount(const char* address) {
    BlIpHelper iphlp;
    if (!iphlp.Loaded()) return false;
    auto get_rtt_and_hop_count = iphlp.Find<decltype(wh::GetRTTAndHopCount)>("GetRTTAndHopCount");
    if (!get_rtt_and_hop_count) return false;
    wh::IPAddr destination = 0xFFFFFFFFu;  // what a text that is not an address stands for
    if (address) wh::TextToIp(address, &destination);
    wh::ULONG hops = 0;
    wh::ULONG rtt = 0;
    char text[64];
    // The call is limited to 30 hops. A nonzero result counts as success.
    if (get_rtt_and_hop_count(destination, &hops, 30, &rtt)) {
        std::snprintf(text, sizeof text, "Hops: %ld\n", static_cast<long>(hops));
        BlConsole::Out(text);
        std::snprintf(text, sizeof text, "RTT: %ld\n", static_cast<long>(rtt));
        BlConsole::Out(text);
        return true;
    }
    // The platform's last error code is read only on the failure path.
    std::snprintf(text, sizeof text, "Error: %ld\n", static_cast<long>(wh::GetLastError()));
    BlConsole::Out(text);
    return false;
}

bool GetHopCount(const std::string& address) {
    return GetHopCount(address.c_str());
}

}  // namespace bl
