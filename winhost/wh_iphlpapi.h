// IP Helper of the simulated host: adapters, their IPv4 address rows, routes.
//
// The host's adapters are the "adapters" records (wh_state.h); each address row has an NTE context that
// names it for DeleteIPAddress and a DAD state. What each call shows:
//   - GetAdaptersInfo: every adapter with every address row (any DAD state) and its context; the gateways
//     are the next hops of the default routes (destination 0.0.0.0) on the adapter's index, in route order;
//     an empty address or gateway list still has one node holding SysFacts::placeholder_address.
//     DhcpEnabled is the adapter's "EnableDHCP" value under the TCP/IP interface key.
//   - GetIpAddrTable: only usable rows (DAD state preferred or deprecated), so that a tentative or duplicate
//     address reads as missing there; sorted by address (first octet most significant) when asked.
//   - GetAdaptersAddresses: every adapter and every row with its DAD state, oper status, LUID.
//   - GetIpForwardTable: the host's route rows exactly (no connected routes are made up).
// AddIPAddress and DeleteIPAddress change only the live rows: the stored TCP/IP configuration in the
// registry is the caller's to keep (as on Windows). An address added while it is listed in
// FaultSet::duplicate_addresses (another machine holds it) gets the DAD state duplicate.
//
// Codes: 5010 an address or route that already exists; 1168 an unknown context or route; 87 a bad argument
// or unknown interface index; 111 a buffer too small for an adapter list, 122 for a table (the size needed
// is returned); 232 no adapter;
// 21 the host directory cannot be read; any code staged for the function's name (FaultSet::calls), which
// also stages "the table changed between the size call and the fetch" (e.g. {error 111, after 1, times 1}).
// The functions are also reachable through LoadLibraryA("IPHLPAPI.DLL") / GetProcAddress (wh_sysinfo.h),
// where a missing module or function can be staged.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "winhost/wh_types.h"

namespace winhost {

constexpr size_t MAX_ADAPTER_NAME_LENGTH = 256;
constexpr size_t MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
constexpr size_t MAX_ADAPTER_ADDRESS_LENGTH = 8;

struct IP_ADDRESS_STRING {
    char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    int64_t LeaseObtained;
    int64_t LeaseExpires;
};

struct MIB_IPADDRROW {
    DWORD dwAddr;
    DWORD dwIndex;
    DWORD dwMask;
    DWORD dwBCastAddr;
    DWORD dwReasmSize;
    uint16_t unused1;
    uint16_t wType;
};

struct MIB_IPADDRTABLE {
    DWORD dwNumEntries;
    MIB_IPADDRROW table[1];
};

struct MIB_IPFORWARDROW {
    DWORD dwForwardDest;
    DWORD dwForwardMask;
    DWORD dwForwardPolicy;
    DWORD dwForwardNextHop;
    DWORD dwForwardIfIndex;
    DWORD dwForwardType;
    DWORD dwForwardProto;
    DWORD dwForwardAge;
    DWORD dwForwardNextHopAS;
    DWORD dwForwardMetric1;
    DWORD dwForwardMetric2;
    DWORD dwForwardMetric3;
    DWORD dwForwardMetric4;
    DWORD dwForwardMetric5;
};

struct MIB_IPFORWARDTABLE {
    DWORD dwNumEntries;
    MIB_IPFORWARDROW table[1];
};

struct SOCKET_ADDRESS {
    sockaddr* lpSockaddr;
    int iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    int PrefixOrigin;
    int SuffixOrigin;
    int DadState;  // IpDadState* of wh_state.h
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    uint8_t OnLinkPrefixLength;
};

union NET_LUID {
    uint64_t Value;
};

// The members the system reads; the lists it does not keep (anycast, multicast, DNS servers, prefixes,
// WINS servers, gateways) are null.
struct IP_ADAPTER_ADDRESSES {
    ULONG Length;
    DWORD IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    void* FirstAnycastAddress;
    void* FirstMulticastAddress;
    void* FirstDnsServerAddress;
    WCHAR* DnsSuffix;
    WCHAR* Description;
    WCHAR* FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    ULONG IfType;
    int OperStatus;  // 1 up, 2 down
    ULONG Ipv6IfIndex;
    ULONG ZoneIndices[16];
    void* FirstPrefix;
    uint64_t TransmitLinkSpeed;
    uint64_t ReceiveLinkSpeed;
    void* FirstWinsServerAddress;
    void* FirstGatewayAddress;
    ULONG Ipv4Metric;
    ULONG Ipv6Metric;
    NET_LUID Luid;
    GUID NetworkGuid;
};

constexpr ULONG AF_UNSPEC_WIN = 0;
constexpr ULONG AF_INET_WIN = 2;
constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x0010;

// `size` holds the buffer's size and receives the size needed (on 111) or used.
DWORD GetAdaptersInfo(IP_ADAPTER_INFO* adapter_info, ULONG* size);
DWORD GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* addresses,
                           ULONG* size);
DWORD GetIpAddrTable(MIB_IPADDRTABLE* table, ULONG* size, BOOL order);
DWORD GetIpForwardTable(MIB_IPFORWARDTABLE* table, ULONG* size, BOOL order);
// Adds a route; 5010 when one with the same destination, mask, next hop and index exists.
DWORD CreateIpForwardEntry(const MIB_IPFORWARDROW* route);
// Removes the route with the same destination, mask, next hop and index; 1168 when there is none.
DWORD DeleteIpForwardEntry(const MIB_IPFORWARDROW* route);
// Adds an address row to the adapter with that interface index; the new row's context comes back in
// both outputs. 5010 when any adapter holds the address already.
DWORD AddIPAddress(IPAddr address, IPMask mask, DWORD if_index, ULONG* nte_context, ULONG* nte_instance);
// Removes the row with that context.
DWORD DeleteIPAddress(ULONG nte_context);
// Hop count and round-trip time from the host's hop table; FALSE (GetLastError 1232) for an address it
// does not list or one farther than `max_hops`.
BOOL GetRTTAndHopCount(IPAddr destination, ULONG* hop_count, ULONG max_hops, ULONG* rtt);

}  // namespace winhost
