/*
 * Implements the IP Helper calls over the simulated host's state. Each query runs inside ReadHost
 * and lays out the Windows structures in the caller's buffer, with links that point inside that
 * buffer. The adapter lists and tables follow the usual two-call size protocol: a null or short
 * buffer gets the size needed back in `*size`. A fault staged for the function's name is checked
 * before the host is read. Changes go through ChangeNetwork, which takes any staged fault and
 * applies the edit under UpdateHost's lock.
 */
#include "winhost/wh_iphlpapi.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "winhost/wh_error.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace winhost {

namespace {

// Rounds up to a multiple of 8 so that each piece GetAdaptersAddresses places starts 8-aligned: 13
// gives 16, and 16 stays 16.
size_t Align8(size_t n) {
    return (n + 7) & ~size_t{7};
}

void CopyText(char* dest, size_t room, const std::string& text) {
    size_t n = std::min(text.size(), room - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// The node is zeroed first, so Next is null and unused bytes are zero. Texts longer than the fixed
// fields are cut by CopyText.
IP_ADDR_STRING Node(const std::string& address, const std::string& mask, DWORD context) {
    IP_ADDR_STRING node;
    std::memset(&node, 0, sizeof node);
    CopyText(node.IpAddress.String, sizeof node.IpAddress.String, address);
    CopyText(node.IpMask.String, sizeof node.IpMask.String, mask);
    node.Context = context;
    return node;
}

// The TCP/IP interface key of an adapter, or null.
const RegKeyRecord* InterfaceKey(const HostState& s, const std::string& adapter_name) {
    // Walks down from the HKLM root one key per path part, then the adapter name. Any missing part
    // gives null, which leaves DhcpEnabled at 0.
    auto it = s.registry.find("HKEY_LOCAL_MACHINE");
    if (it == s.registry.end()) return nullptr;
    const RegKeyRecord* key = &it->second;
    std::vector<std::string> path =
        SplitRegPath("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces");
    path.push_back(adapter_name);
    for (const auto& part : path) {
        key = key->FindKey(part);
        if (!key) return nullptr;
    }
    return key;
}

// Only default routes (destination and mask both 0) on that index count, in route order. Their
// next hops form the gateway list.
std::vector<IPAddr> Gateways(const HostState& s, uint32_t index) {
    std::vector<IPAddr> gateways;
    for (const auto& r : s.routes)
        if (r.if_index == index && r.destination == 0 && r.mask == 0) gateways.push_back(r.next_hop);
    return gateways;
}

// Tentative and duplicate rows fail this test, which is how GetIpAddrTable leaves them out.
bool Usable(const AddrRecord& addr) {
    return addr.dad_state == IpDadStatePreferred || addr.dad_state == IpDadStateDeprecated;
}

// Decodes UTF-8 to UTF-16. A bad lead byte or a cut-short sequence gives '?' and advances one
// byte, so each continuation byte that follows also becomes '?'.
std::u16string ToUtf16(const std::string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Lead byte 0xC3 gives extra 1 and keeps c & 0x1F = 3. A stray continuation byte
        // (0x80–0xBF) gets extra 0 and so fails `ok`.
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        uint32_t cp = extra ? (c & (0x3Fu >> extra)) : c;
        bool ok = c < 0x80 || extra > 0;
        for (size_t k = 1; ok && k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        if (!ok) {
            out.push_back(u'?');
            ++i;
            continue;
        }
        i += extra + 1;
        // Code points above 0xFFFF become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Keeps only the hex digits, so braces and dashes drop out; any count but 32 gives an all-zero
// GUID. Digits 0–7 fill Data1, 8–11 Data2, 12–15 Data3, and the remaining 16 fill Data4 two per
// byte.
GUID GuidFromText(const std::string& text) {
    GUID guid;
    std::memset(&guid, 0, sizeof guid);
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    if (hex.size() != 32) return guid;
    auto part = [&](size_t at, size_t len) {
        return static_cast<uint32_t>(std::stoul(hex.substr(at, len), nullptr, 16));
    };
    guid.Data1 = part(0, 8);
    guid.Data2 = static_cast<uint16_t>(part(8, 4));
    guid.Data3 = static_cast<uint16_t>(part(12, 4));
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(part(16 + 2 * i, 2));
    return guid;
}

// A staged failure of `function`; on a staged 111 the caller still learns the size needed.
DWORD Staged(const char* function) {
    return CheckCallFault(function);
}

// The size step of the adapter lists: a staged fault (a staged overflow asks for `grown` more than needed,
// as a list that grew meanwhile would), or a buffer too small for `needed`. NO_ERROR when the list fits.
DWORD CheckListRoom(DWORD fault, size_t needed, size_t grown, const void* buffer, ULONG* size) {
    // With needed 1000, grown 640 and a staged 111, `*size` becomes 1640. Other staged codes
    // return without touching `*size`.
    if (fault) {
        if (fault == ERROR_BUFFER_OVERFLOW) *size = static_cast<ULONG>(needed + grown);
        return fault;
    }
    // A null buffer is treated as a size query whatever `*size` holds.
    if (!buffer || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    return NO_ERROR;
}

template <typename Table, typename Row>
DWORD FillTable(Table* table, ULONG* size, const std::vector<Row>& rows) {
    // The count comes first, then the rows. With no rows, the offset alone is smaller than Table,
    // whose declared array holds one row, so the size is raised to the whole struct. Both parts
    // are written by offset with memcpy because rows past the first lie beyond the declared array.
    size_t needed = offsetof(Table, table) + rows.size() * sizeof(Row);
    if (needed < sizeof(Table)) needed = sizeof(Table);
    if (!table || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    DWORD count = static_cast<DWORD>(rows.size());
    std::memcpy(reinterpret_cast<char*>(table) + offsetof(Table, dwNumEntries), &count, sizeof count);
    if (!rows.empty())
        std::memcpy(reinterpret_cast<char*>(table) + offsetof(Table, table), rows.data(),
                    rows.size() * sizeof(Row));
    *size = static_cast<ULONG>(needed);
    return NO_ERROR;
}

}  // namespace

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* info, ULONG* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    DWORD fault = Staged("GetAdaptersInfo");
    // Only a staged ERROR_NOT_READY stops here. Any other staged code goes on to CheckListRoom
    // inside the read, so a staged 111 still reports a size.
    if (fault == ERROR_NOT_READY) return fault;
    DWORD result = NO_ERROR;
    DWORD rc = ReadHost([&](const HostState& s) {
        // With no adapters the call gives ERROR_NO_DATA and size 0, even when a fault is staged.
        if (s.adapters.empty()) {
            *size = 0;
            result = ERROR_NO_DATA;
            return;
        }
        // Layout: the adapter records, then the address and gateway nodes beyond each list's first.
        size_t extra_nodes = 0;
        for (const auto& a : s.adapters) {
            size_t gateways = Gateways(s, a.index).size();
            // Each list's first node sits inside its record, so only the rest need room. An
            // adapter with 3 addresses and 1 gateway adds 2 nodes; one with no addresses and 2
            // gateways adds 1.
            extra_nodes += (a.addresses.empty() ? 0 : a.addresses.size() - 1) + (gateways ? gateways - 1 : 0);
        }
        size_t needed = s.adapters.size() * sizeof(IP_ADAPTER_INFO) + extra_nodes * sizeof(IP_ADDR_STRING);
        // A staged overflow asks for one more IP_ADAPTER_INFO than the layout needs.
        result = CheckListRoom(fault, needed, sizeof(IP_ADAPTER_INFO), info, size);
        if (result != NO_ERROR) return;
        char* base = reinterpret_cast<char*>(info);
        // node_at is the write cursor for the extra nodes. It is shared by all adapters in order,
        // so every list packs after the last record.
        size_t node_at = s.adapters.size() * sizeof(IP_ADAPTER_INFO);
        const std::string& placeholder = s.system.placeholder_address;
        for (size_t i = 0; i < s.adapters.size(); ++i) {
            const AdapterRecord& a = s.adapters[i];
            IP_ADAPTER_INFO rec;
            std::memset(&rec, 0, sizeof rec);
            // Next points at the following record's slot in the caller's buffer; the last record
            // gets null.
            rec.Next = i + 1 < s.adapters.size() ? reinterpret_cast<IP_ADAPTER_INFO*>(base) + i + 1 : nullptr;
            rec.ComboIndex = a.index;
            CopyText(rec.AdapterName, sizeof rec.AdapterName, a.name);
            CopyText(rec.Description, sizeof rec.Description, a.description);
            rec.AddressLength = static_cast<UINT>(a.mac.size());
            if (!a.mac.empty())
                std::memcpy(rec.Address, a.mac.data(), std::min(a.mac.size(), sizeof rec.Address));
            rec.Index = a.index;
            rec.Type = a.type;
            if (const RegKeyRecord* key = InterfaceKey(s, a.name)) {
                const RegValueRecord* dhcp = key->FindValue("EnableDHCP");
                // Only the value's first byte is tested. A missing or shorter value leaves
                // DhcpEnabled at 0.
                if (dhcp && dhcp->data.size() >= 4) rec.DhcpEnabled = dhcp->data[0] != 0 ? 1 : 0;
            }

            // Chains a list: the first node lives in the record, the others after all the records.
            auto chain = [&](IP_ADDR_STRING* head, std::vector<IP_ADDR_STRING> nodes) {
                if (nodes.empty()) {
                    *head = Node(placeholder, placeholder, 0);
                    return;
                }
                size_t first_at = node_at;
                auto place = [&](size_t k) {
                    return reinterpret_cast<IP_ADDR_STRING*>(base + first_at +
                                                             (k - 1) * sizeof(IP_ADDR_STRING));
                };
                for (size_t k = 0; k < nodes.size(); ++k)
                    nodes[k].Next = k + 1 < nodes.size() ? place(k + 1) : nullptr;
                *head = nodes[0];
                for (size_t k = 1; k < nodes.size(); ++k) {
                    std::memcpy(base + node_at, &nodes[k], sizeof nodes[k]);
                    node_at += sizeof(IP_ADDR_STRING);
                }
            };
            std::vector<IP_ADDR_STRING> addrs, gates;
            for (const auto& addr : a.addresses)
                addrs.push_back(Node(IpToText(addr.ip), IpToText(addr.mask), addr.context));
            for (IPAddr g : Gateways(s, a.index)) gates.push_back(Node(IpToText(g), "255.255.255.255", 0));
            chain(&rec.IpAddressList, addrs);
            chain(&rec.GatewayList, gates);
            // The DHCP and WINS servers get empty text nodes. HaveWins and the lease times stay
            // zero from the memset.
            rec.DhcpServer = Node("", "", 0);
            rec.PrimaryWinsServer = Node("", "", 0);
            rec.SecondaryWinsServer = Node("", "", 0);
            std::memcpy(base + i * sizeof(IP_ADAPTER_INFO), &rec, sizeof rec);
        }
        *size = static_cast<ULONG>(needed);
        result = NO_ERROR;
    });
    // A ReadHost failure takes precedence over the result set inside the read.
    return rc != ERROR_SUCCESS ? rc : result;
}

DWORD GetAdaptersAddresses(ULONG family, ULONG, void*, IP_ADAPTER_ADDRESSES* out, ULONG* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    // Family 23 is accepted, but want_v4 is then false, so adapters are listed without any unicast
    // addresses.
    if (family != AF_UNSPEC_WIN && family != AF_INET_WIN && family != 23 /*AF_INET6*/)
        return ERROR_INVALID_PARAMETER;
    DWORD fault = Staged("GetAdaptersAddresses");
    if (fault == ERROR_NOT_READY) return fault;
    const bool want_v4 = family != 23;
    DWORD result = NO_ERROR;
    DWORD rc = ReadHost([&](const HostState& s) {
        if (s.adapters.empty()) {
            result = ERROR_NO_DATA;
            return;
        }
        struct Piece {
            std::u16string description, friendly;
        };
        std::vector<Piece> pieces;
        size_t needed = 0;
        for (const auto& a : s.adapters) {
            Piece p{ToUtf16(a.description), ToUtf16(a.friendly_name)};
            // This sum must match the take() calls below piece for piece. Per adapter: the record,
            // the name with its NUL, a one-WCHAR DnsSuffix, the description and the friendly name.
            // Per address: a unicast record and a sockaddr_in. Each piece is rounded by Align8,
            // and changing one side alone lets take() run past the size checked.
            needed += Align8(sizeof(IP_ADAPTER_ADDRESSES)) + Align8(a.name.size() + 1) +
                      Align8(sizeof(WCHAR)) + Align8((p.description.size() + 1) * sizeof(WCHAR)) +
                      Align8((p.friendly.size() + 1) * sizeof(WCHAR));
            if (want_v4)
                needed += a.addresses.size() *
                          (Align8(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + Align8(sizeof(sockaddr_in)));
            pieces.push_back(p);
        }
        // A staged overflow asks for 1024 bytes more than needed.
        result = CheckListRoom(fault, needed, 1024, out, size);
        if (result != NO_ERROR) return;
        char* base = reinterpret_cast<char*>(out);
        size_t at = 0;
        // Hands out the next piece at the cursor and moves the cursor by the 8-rounded size.
        auto take = [&](size_t n) {
            char* p = base + at;
            at += Align8(n);
            return p;
        };
        IP_ADAPTER_ADDRESSES* previous = nullptr;
        for (size_t i = 0; i < s.adapters.size(); ++i) {
            const AdapterRecord& a = s.adapters[i];
            char* rec_at = take(sizeof(IP_ADAPTER_ADDRESSES));
            IP_ADAPTER_ADDRESSES rec;
            std::memset(&rec, 0, sizeof rec);
            rec.Length = sizeof rec;
            rec.IfIndex = a.index;
            char* name = take(a.name.size() + 1);
            std::memcpy(name, a.name.c_str(), a.name.size() + 1);
            rec.AdapterName = name;
            auto wide = [&](const std::u16string& text) {
                char* p = take((text.size() + 1) * sizeof(WCHAR));
                std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
                return reinterpret_cast<WCHAR*>(p);
            };
            rec.DnsSuffix = wide(u"");
            rec.Description = wide(pieces[i].description);
            rec.FriendlyName = wide(pieces[i].friendly);
            // A MAC longer than PhysicalAddress is cut to that size, and the length reports the
            // cut size.
            if (!a.mac.empty()) {
                std::memcpy(rec.PhysicalAddress, a.mac.data(),
                            std::min(a.mac.size(), sizeof rec.PhysicalAddress));
            }
            rec.PhysicalAddressLength =
                static_cast<ULONG>(std::min(a.mac.size(), sizeof rec.PhysicalAddress));
            rec.Mtu = 1500;
            rec.IfType = a.type;
            rec.OperStatus = static_cast<int>(a.oper_status);
            rec.Luid.Value = a.luid;
            // The GUID comes from the adapter name's hex digits; a name without exactly 32 yields
            // all zeros.
            rec.NetworkGuid = GuidFromText(a.name);
            rec.Ipv4Metric = 10;
            IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
            for (size_t k = 0; want_v4 && k < a.addresses.size(); ++k) {
                const AddrRecord& addr = a.addresses[k];
                char* u_at = take(sizeof(IP_ADAPTER_UNICAST_ADDRESS));
                char* sa_at = take(sizeof(sockaddr_in));
                sockaddr_in sa;
                std::memset(&sa, 0, sizeof sa);
                sa.sin_family = AF_INET;
                sa.sin_addr.s_addr = addr.ip;  // both are network order
                std::memcpy(sa_at, &sa, sizeof sa);
                IP_ADAPTER_UNICAST_ADDRESS u;
                std::memset(&u, 0, sizeof u);
                u.Length = sizeof u;
                u.Address.lpSockaddr = reinterpret_cast<sockaddr*>(sa_at);
                u.Address.iSockaddrLength = sizeof(sockaddr_in);
                u.PrefixOrigin = 1;  // manual
                u.SuffixOrigin = 1;
                u.DadState = addr.dad_state;
                u.ValidLifetime = u.PreferredLifetime = u.LeaseLifetime = 0xFFFFFFFFu;
                uint32_t mask = IpOrderKey(addr.mask);
                uint8_t bits = 0;
                while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
                u.OnLinkPrefixLength = bits;
                std::memcpy(u_at, &u, sizeof u);
                // The previous unicast record is already in the buffer, so its Next is patched in
                // place. The first one is linked from the local rec, which is copied only after
                // this loop.
                if (last) {
                    std::memcpy(reinterpret_cast<char*>(last) + offsetof(IP_ADAPTER_UNICAST_ADDRESS, Next),
                                &u_at, sizeof(char*));
                } else {
                    rec.FirstUnicastAddress = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(u_at);
                }
                last = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(u_at);
            }
            std::memcpy(rec_at, &rec, sizeof rec);
            // The previous adapter record was already copied, so its Next is patched in the
            // buffer. The last keeps the null it got from the memset.
            if (previous)
                std::memcpy(reinterpret_cast<char*>(previous) + offsetof(IP_ADAPTER_ADDRESSES, Next), &rec_at,
                            sizeof(char*));
            previous = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(rec_at);
        }
        *size = static_cast<ULONG>(needed);
        result = NO_ERROR;
    });
    return rc != ERROR_SUCCESS ? rc : result;
}

DWORD GetIpAddrTable(MIB_IPADDRTABLE* table, ULONG* size, BOOL order) {
    if (!size) return ERROR_INVALID_PARAMETER;
    // Any staged code returns before the host is read and leaves `*size` untouched, including a
    // staged 122.
    if (DWORD fault = Staged("GetIpAddrTable")) return fault;
    std::vector<MIB_IPADDRROW> rows;
    // Rows are collected under the lock; sorting and copying happen after it is released.
    DWORD rc = ReadHost([&](const HostState& s) {
        for (const auto& a : s.adapters) {
            for (const auto& addr : a.addresses) {
                if (!Usable(addr)) continue;
                MIB_IPADDRROW row;
                std::memset(&row, 0, sizeof row);
                row.dwAddr = addr.ip;
                row.dwIndex = a.index;
                row.dwMask = addr.mask;
                row.dwBCastAddr = 1;
                row.dwReasmSize = 65535;
                row.wType = 1;  // primary
                rows.push_back(row);
            }
        }
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (order) {
        // The sort is stable, so equal addresses keep adapter order.
        std::stable_sort(rows.begin(), rows.end(), [](const MIB_IPADDRROW& x, const MIB_IPADDRROW& y) {
            return IpOrderKey(x.dwAddr) < IpOrderKey(y.dwAddr);
        });
    }
    return FillTable(table, size, rows);
}

DWORD GetIpForwardTable(MIB_IPFORWARDTABLE* table, ULONG* size, BOOL order) {
    if (!size) return ERROR_INVALID_PARAMETER;
    if (DWORD fault = Staged("GetIpForwardTable")) return fault;
    std::vector<MIB_IPFORWARDROW> rows;
    DWORD rc = ReadHost([&](const HostState& s) {
        for (const auto& r : s.routes) {
            MIB_IPFORWARDROW row;
            std::memset(&row, 0, sizeof row);
            row.dwForwardDest = r.destination;
            row.dwForwardMask = r.mask;
            row.dwForwardNextHop = r.next_hop;
            row.dwForwardIfIndex = r.if_index;
            row.dwForwardType = r.type;
            row.dwForwardProto = r.protocol;
            row.dwForwardMetric1 = r.metric;
            row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 =
                0xFFFFFFFFu;
            rows.push_back(row);
        }
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (order) {
        std::stable_sort(rows.begin(), rows.end(), [](const MIB_IPFORWARDROW& x, const MIB_IPFORWARDROW& y) {
            // Orders by destination, then mask, then next hop, each compared by IpOrderKey. Rows
            // equal in all three keep route order.
            if (x.dwForwardDest != y.dwForwardDest)
                return IpOrderKey(x.dwForwardDest) < IpOrderKey(y.dwForwardDest);
            if (x.dwForwardMask != y.dwForwardMask)
                return IpOrderKey(x.dwForwardMask) < IpOrderKey(y.dwForwardMask);
            return IpOrderKey(x.dwForwardNextHop) < IpOrderKey(y.dwForwardNextHop);
        });
    }
    return FillTable(table, size, rows);
}

namespace {

// A change of the live network under the host lock; `fn` returns the call's code.
DWORD ChangeNetwork(const char* function, const std::function<DWORD(HostState&)>& fn) {
    DWORD result = NO_ERROR;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        // The fault is taken under the same lock as the change. The flag returned to UpdateHost is
        // false only when neither the fault bookkeeping changed the state nor `fn` succeeded.
        if (DWORD fault = TakeCallFault(s, function, &changed)) {
            result = fault;
            return changed;
        }
        result = fn(s);
        return changed || result == NO_ERROR;
    });
    return rc != ERROR_SUCCESS ? rc : result;
}

// Type, protocol and metric are not compared. A row differing only in those is a duplicate for
// Create and a match for Delete.
bool SameRoute(const RouteRecord& r, const MIB_IPFORWARDROW& row) {
    return r.destination == row.dwForwardDest && r.mask == row.dwForwardMask &&
           r.next_hop == row.dwForwardNextHop && r.if_index == row.dwForwardIfIndex;
}

}  // namespace

DWORD CreateIpForwardEntry(const MIB_IPFORWARDROW* row) {
    if (!row) return ERROR_INVALID_PARAMETER;
    MIB_IPFORWARDROW copy = *row;
    return ChangeNetwork("CreateIpForwardEntry", [&](HostState& s) -> DWORD {
        // The interface index must name an existing adapter; this is checked before the duplicate
        // test.
        if (!s.FindAdapterByIndex(copy.dwForwardIfIndex)) return ERROR_INVALID_PARAMETER;
        for (const auto& r : s.routes)
            if (SameRoute(r, copy)) return ERROR_OBJECT_ALREADY_EXISTS;
        RouteRecord r;
        r.destination = copy.dwForwardDest;
        r.mask = copy.dwForwardMask;
        r.next_hop = copy.dwForwardNextHop;
        r.if_index = copy.dwForwardIfIndex;
        r.type = copy.dwForwardType;
        r.protocol = copy.dwForwardProto;
        // Only Metric1 is kept; GetIpForwardTable reports the other metrics as 0xFFFFFFFF.
        r.metric = copy.dwForwardMetric1;
        s.routes.push_back(r);
        return NO_ERROR;
    });
}

DWORD DeleteIpForwardEntry(const MIB_IPFORWARDROW* row) {
    if (!row) return ERROR_INVALID_PARAMETER;
    MIB_IPFORWARDROW copy = *row;
    return ChangeNetwork("DeleteIpForwardEntry", [&](HostState& s) -> DWORD {
        for (auto it = s.routes.begin(); it != s.routes.end(); ++it) {
            if (!SameRoute(*it, copy)) continue;
            // Only the first match is removed. The return right after erase means the invalidated
            // iterator is never used.
            s.routes.erase(it);
            return NO_ERROR;
        }
        return ERROR_NOT_FOUND;
    });
}

DWORD AddIPAddress(IPAddr address, IPMask mask, DWORD if_index, ULONG* nte_context, ULONG* nte_instance) {
    if (!nte_context || !nte_instance) return ERROR_INVALID_PARAMETER;
    if (address == 0 || address == 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    return ChangeNetwork("AddIPAddress", [&](HostState& s) -> DWORD {
        AdapterRecord* adapter = s.FindAdapterByIndex(if_index);
        if (!adapter) return ERROR_INVALID_PARAMETER;
        // Duplicates are sought across all adapters, not only the target one.
        for (const auto& a : s.adapters)
            for (const auto& addr : a.addresses)
                if (addr.ip == address) return ERROR_OBJECT_ALREADY_EXISTS;
        AddrRecord row;
        row.ip = address;
        row.mask = mask;
        row.context = s.next_context++;
        // Once the counter wraps to 0 it restarts at 1, so a wrapped counter never hands out 0.
        if (s.next_context == 0) s.next_context = 1;
        // An address on the duplicate list is still added and the call succeeds. Only its DAD
        // state marks it, so GetIpAddrTable omits it.
        bool duplicate = std::find(s.faults.duplicate_addresses.begin(), s.faults.duplicate_addresses.end(),
                                   address) != s.faults.duplicate_addresses.end();
        row.dad_state = duplicate ? IpDadStateDuplicate : IpDadStatePreferred;
        adapter->addresses.push_back(row);
        *nte_context = row.context;
        *nte_instance = row.context;
        return NO_ERROR;
    });
}

DWORD DeleteIPAddress(ULONG nte_context) {
    return ChangeNetwork("DeleteIPAddress", [&](HostState& s) -> DWORD {
        for (auto& a : s.adapters) {
            // Removes the first row with that context, searching adapters in order.
            for (auto it = a.addresses.begin(); it != a.addresses.end(); ++it) {
                if (it->context != nte_context) continue;
                a.addresses.erase(it);
                return NO_ERROR;
            }
        }
        return ERROR_NOT_FOUND;
    });
}

BOOL GetRTTAndHopCount(IPAddr destination, ULONG* hop_count, ULONG max_hops, ULONG* rtt) {
    if (!hop_count || !rtt) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A staged fault is reported through SetLastError with FALSE, before the host is read.
    if (DWORD fault = Staged("GetRTTAndHopCount")) {
        SetLastError(fault);
        return FALSE;
    }
    bool found = false;
    DWORD rc = ReadHost([&](const HostState& s) {
        for (const auto& h : s.hops) {
            // An entry farther than max_hops is skipped, not final: a later entry for the same
            // address within the limit can still match. The first entry that fits wins.
            if (h.address != destination || h.hops > max_hops) continue;
            *hop_count = h.hops;
            *rtt = h.rtt;
            found = true;
            return;
        }
    });
    if (rc != ERROR_SUCCESS || !found) {
        // A read failure's code takes precedence; otherwise ERROR_HOST_UNREACHABLE.
        SetLastError(rc != ERROR_SUCCESS ? rc : ERROR_HOST_UNREACHABLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace winhost
