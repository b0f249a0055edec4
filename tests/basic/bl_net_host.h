#pragma once
// Building simulated hosts with chosen adapters, routes and TCP/IP interface values for the adapter tests.
#include <string>
#include <vector>

#include "winhost/wh_state.h"

namespace bl_test {

namespace wh = winhost;

constexpr const char kHklm[] = "HKEY_LOCAL_MACHINE";
constexpr const char kInterfaces[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

inline wh::IPAddr Ip(const std::string& text) {
    wh::IPAddr ip = 0;
    wh::TextToIp(text, &ip);
    return ip;
}

// A host with no adapters, routes or interface keys (everything else as the default machine has it).
inline wh::HostState EmptyNetHost() {
    wh::HostState s = wh::DefaultMachine();
    s.adapters.clear();
    s.routes.clear();
    return s;
}

// Adds an adapter with the given live addresses ({ip, mask} pairs).
inline wh::AdapterRecord& AddAdapter(wh::HostState& s, const std::string& guid,
                                     const std::string& description, const std::string& mac, uint32_t index,
                                     const std::vector<std::pair<std::string, std::string>>& addresses) {
    wh::AdapterRecord a;
    a.name = guid;
    a.description = description;
    wh::TextToMac(mac, &a.mac);
    a.index = index;
    for (const auto& [ip, mask] : addresses) {
        wh::AddrRecord row;
        row.ip = Ip(ip);
        row.mask = Ip(mask);
        row.context = s.next_context++;
        a.addresses.push_back(row);
    }
    s.adapters.push_back(a);
    return s.adapters.back();
}

inline void AddDefaultRoute(wh::HostState& s, uint32_t index, const std::string& gateway,
                            uint32_t metric = 10) {
    wh::RouteRecord r;
    r.destination = 0;
    r.mask = 0;
    r.next_hop = Ip(gateway);
    r.if_index = index;
    r.metric = metric;
    s.routes.push_back(r);
}

inline wh::RegKeyRecord& InterfaceKey(wh::HostState& s, const std::string& guid) {
    return s.MakeKey(kHklm, wh::SplitRegPath(kInterfaces + guid));
}

// The raw bytes of a value of an interface key ("<missing>" when there is none).
inline std::string InterfaceValue(wh::HostState s, const std::string& guid, const std::string& value) {
    wh::RegKeyRecord* key = s.FindKey(kHklm, wh::SplitRegPath(kInterfaces + guid));
    if (!key) return "<missing>";
    wh::RegValueRecord* v = key->FindValue(value);
    return v ? v->data : "<missing>";
}

// The live addresses of the adapter with that index, as texts in row order.
inline std::vector<std::string> LiveAddresses(wh::HostState s, uint32_t index) {
    std::vector<std::string> texts;
    if (wh::AdapterRecord* a = s.FindAdapterByIndex(index)) {
        for (const auto& row : a->addresses) texts.push_back(wh::IpToText(row.ip));
    }
    return texts;
}

// The default routes as "index>gateway" texts in table order.
inline std::vector<std::string> DefaultRoutes(const wh::HostState& s) {
    std::vector<std::string> texts;
    for (const auto& r : s.routes) {
        if (r.destination == 0) texts.push_back(std::to_string(r.if_index) + ">" + wh::IpToText(r.next_hop));
    }
    return texts;
}

// A stored list from its elements: each with its terminator, then the final one.
inline std::string List(const std::vector<std::string>& items) {
    return wh::MultiSz(items);
}

}  // namespace bl_test
