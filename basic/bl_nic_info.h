#pragma once
// The records of the host's network adapters: one adapter with its IPv4 addresses and gateways.
#include <string>
#include <vector>

namespace bl {

// One IPv4 address of an adapter.
struct IPInfo {
    std::string ifname;  // always "null" after a scan
    std::string ip;      // dotted decimal, first octet first
    std::string mask;    // subnet mask, dotted decimal
};

// One gateway of an adapter.
struct GatewayInfo {
    std::string ifname;    // always "null" after a scan
    std::string gateway;   // the address text exactly as the adapter list gives it (may be empty)
    std::string reserved;  // always empty
};

// One adapter.
struct BlNicInfo {
    std::string name;     // the adapter's description
    std::string macaddr;  // "%02x:%02x:%02x:%02x:%02x:%02x" of the first six address bytes
    long long index = 0;  // interface index (low 32 bits)
    std::string regname;  // the interface GUID in braces: the adapter's TCP/IP interface registry key
    std::vector<IPInfo> ipinfo_list;
    std::vector<GatewayInfo> gateway_list;  // never empty after a scan
};

}  // namespace bl
