/*
 * Reads, deletes and adds IPv4 unicast addresses on the simulated host's adapters. Each call first
 * rejects rows that are not AF_INET, then finds the adapter by LUID or, when the LUID is zero, by
 * index. Reads run under ReadHost. Deletes and adds go through Change, which consumes the staged
 * call fault and applies the edit in one UpdateHost step. Masks are stored in network order and
 * converted to and from prefix lengths by PrefixLength and MaskOf.
 */
#include "winhost/wh_unicast.h"

#include <algorithm>
#include <functional>

#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace winhost {

namespace {

bool IsIpv4Row(const MIB_UNICASTIPADDRESS_ROW* row) {
    return row && row->Address.si_family == AF_INET;
}

template <typename State>
auto FindInterface(State& s, const MIB_UNICASTIPADDRESS_ROW& row) -> decltype(&s.adapters.front()) {
    for (auto& a : s.adapters) {
        if (row.InterfaceLuid.Value != 0 ? a.luid == row.InterfaceLuid.Value : a.index == row.InterfaceIndex)
            return &a;
    }
    return nullptr;
}

uint8_t PrefixLength(IPMask mask) {
    uint32_t host_order = ntohl(mask);
    uint8_t bits = 0;
    while (bits < 32 && (host_order & (0x80000000u >> bits))) ++bits;
    return bits;
}

IPMask MaskOf(uint8_t bits) {
    if (bits > 32) bits = 32;
    // Zero bits is handled separately because shifting a 32-bit value by 32 is undefined. 24 bits
    // give 0xFFFFFF00, which is then put in network order.
    uint32_t host_order = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return htonl(host_order);
}

// Runs `change` in one locked step after a staged fault of `function` was consumed.
DWORD Change(const char* function, const std::function<DWORD(HostState&)>& change) {
    if (DWORD fault = CheckCallFault(function)) return fault;
    DWORD result = ERROR_SUCCESS;
    // The lambda reports success only when change returned ERROR_SUCCESS. A nonzero code from
    // UpdateHost itself takes precedence over change's result.
    DWORD rc = UpdateHost([&](HostState& s) {
        result = change(s);
        return result == ERROR_SUCCESS;
    });
    return rc != ERROR_SUCCESS ? rc : result;
}

}  // namespace

DWORD GetUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) {
    if (!IsIpv4Row(row)) return ERROR_INVALID_PARAMETER;
    if (DWORD fault = CheckCallFault("GetUnicastIpAddressEntry")) return fault;
    DWORD result = ERROR_NOT_FOUND;
    DWORD rc = ReadHost([&](const HostState& s) {
        const AdapterRecord* a = FindInterface(s, *row);
        if (!a) {
            // An unknown interface is a parameter error, while a known interface without the
            // address leaves ERROR_NOT_FOUND.
            result = ERROR_INVALID_PARAMETER;
            return;
        }
        for (const auto& addr : a->addresses) {
            if (addr.ip != row->Address.Ipv4.sin_addr.s_addr) continue;
            row->InterfaceLuid.Value = a->luid;
            row->InterfaceIndex = a->index;
            row->PrefixOrigin = 1;
            row->SuffixOrigin = 1;
            // Lifetimes are reported as infinite and both origins are fixed. Only LUID, index,
            // prefix length and DAD state come from the records.
            row->ValidLifetime = row->PreferredLifetime = 0xFFFFFFFFu;
            row->OnLinkPrefixLength = PrefixLength(addr.mask);
            row->SkipAsSource = FALSE;
            row->DadState = addr.dad_state;
            result = NO_ERROR;
            return;
        }
    });
    return rc != ERROR_SUCCESS ? rc : result;
}

DWORD DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
    if (!IsIpv4Row(row)) return ERROR_INVALID_PARAMETER;
    return Change("DeleteUnicastIpAddressEntry", [&](HostState& s) -> DWORD {
        AdapterRecord* a = FindInterface(s, *row);
        if (!a) return ERROR_INVALID_PARAMETER;
        for (auto it = a->addresses.begin(); it != a->addresses.end(); ++it) {
            if (it->ip != row->Address.Ipv4.sin_addr.s_addr) continue;
            // Returning right after erase means the invalidated iterator is never used again.
            a->addresses.erase(it);
            return NO_ERROR;
        }
        return ERROR_NOT_FOUND;
    });
}

DWORD CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
    if (!IsIpv4Row(row)) return ERROR_INVALID_PARAMETER;
    const IPAddr address = row->Address.Ipv4.sin_addr.s_addr;
    // The all-zero and all-ones addresses are refused before any staged fault is consumed.
    if (address == 0 || address == 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    return Change("CreateUnicastIpAddressEntry", [&](HostState& s) -> DWORD {
        AdapterRecord* a = FindInterface(s, *row);
        if (!a) return ERROR_INVALID_PARAMETER;
        // The address must be unused on every adapter, not only on the target one.
        for (const auto& other : s.adapters)
            for (const auto& addr : other.addresses)
                if (addr.ip == address) return ERROR_OBJECT_ALREADY_EXISTS;
        AddrRecord added;
        added.ip = address;
        added.mask = MaskOf(row->OnLinkPrefixLength);
        added.context = s.next_context++;
        // The context counter skips 0 when it wraps.
        if (s.next_context == 0) s.next_context = 1;
        const auto& held = s.faults.duplicate_addresses;
        bool duplicate = std::find(held.begin(), held.end(), address) != held.end();
        // An address on the duplicate_addresses list is forced to Duplicate. Otherwise the row's
        // state is kept when it lies from Invalid through Preferred, and any other value becomes
        // Preferred.
        added.dad_state = duplicate
                              ? IpDadStateDuplicate
                              : (row->DadState >= IpDadStateInvalid && row->DadState <= IpDadStatePreferred
                                     ? row->DadState
                                     : IpDadStatePreferred);
        a->addresses.push_back(added);
        return NO_ERROR;
    });
}

}  // namespace winhost
