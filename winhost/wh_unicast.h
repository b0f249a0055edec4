// Unicast address rows of the simulated host's IP Helper: one IPv4 address of one interface with its DAD
// state, read, deleted and created by row (the adapters' address rows of wh_state.h).
//
// A row names its interface by LUID (or, with LUID 0, by interface index) and its address by an IPv4 socket
// address. Codes: 87 not an IPv4 row or no such interface, 1168 the interface does not hold the address,
// 5010 (Create) an adapter holds the address already, 21 the host cannot be read, or a staged call fault.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "winhost/wh_iphlpapi.h"
#include "winhost/wh_types.h"

namespace winhost {

union SOCKADDR_INET {
    sockaddr_in Ipv4;
    sockaddr_in6 Ipv6;
    uint16_t si_family;
};

struct MIB_UNICASTIPADDRESS_ROW {
    SOCKADDR_INET Address;
    NET_LUID InterfaceLuid;
    DWORD InterfaceIndex;
    int PrefixOrigin;
    int SuffixOrigin;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    uint8_t OnLinkPrefixLength;
    BOOL SkipAsSource;
    int DadState;  // IpDadState* of wh_state.h
    uint32_t ScopeId;
    int64_t CreationTimeStamp;
};

// Fills the row (interface index and LUID, prefix length from the mask, DAD state) from the host.
DWORD GetUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row);
// Removes the address from the interface.
DWORD DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row);
// Adds the address to the interface with the row's prefix length and DAD state (duplicate when another
// machine holds it: FaultSet::duplicate_addresses).
DWORD CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row);

}  // namespace winhost
