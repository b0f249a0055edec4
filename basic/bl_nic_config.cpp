#include "basic/bl_nic_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "basic/bl_console_print.h"
#include "basic/bl_ip_helper.h"
#include "basic/bl_nic.h"
#include "winhost/wh_error.h"
#include "winhost/wh_host.h"
#include "winhost/wh_registry.h"
#include "winhost/wh_state.h"

namespace bl {
namespace {

namespace wh = winhost;

const char kInterfacesKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
const char kNetClassKey[] =
    "System\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Working buffers of the stored lists: a value must fit them to be read, and a grown value to be written.
constexpr size_t kListBytes = 256;
constexpr size_t kGatewayAppendBytes = 512;
constexpr size_t kTextBytes = 256;
constexpr size_t kSetTextMax = 98;

const char kAutoAddressPrefix[] = "169.254.";

// Every read-modify-write of an adapter's stored lists, and every change that touches both the live and the
// stored configuration, is one step of the host (a host transaction): other threads of this process and other
// processes (the agent, the platform client's reset, the host tool) cannot slip in between its read and its
// write. A transaction begun inside another joins it.

// An open registry key, closed when the scope ends.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (handle_) wh::RegCloseKey(handle_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool Open(wh::HKEY parent, const std::string& path, wh::REGSAM access) {
        return wh::RegOpenKeyExA(parent, path.c_str(), 0, access, &handle_) == wh::ERROR_SUCCESS;
    }
    wh::HKEY handle() const { return handle_; }

  private:
    wh::HKEY handle_ = nullptr;
};

// A stored value as raw bytes; false when it is missing or longer than `room`.
bool ReadValue(wh::HKEY key, const char* name, size_t room, wh::DWORD* type, std::string* bytes) {
    std::vector<wh::BYTE> buffer(room);
    wh::DWORD size = static_cast<wh::DWORD>(room);
    *type = wh::REG_NONE;
    if (wh::RegQueryValueExA(key, name, nullptr, type, buffer.data(), &size) != wh::ERROR_SUCCESS)
        return false;
    bytes->assign(reinterpret_cast<const char*>(buffer.data()), std::min<size_t>(size, room));
    return true;
}

bool WriteValue(wh::HKEY key, const char* name, wh::DWORD type, const std::string& bytes) {
    return wh::RegSetValueExA(key, name, 0, type, reinterpret_cast<const wh::BYTE*>(bytes.data()),
                              static_cast<wh::DWORD>(bytes.size())) == wh::ERROR_SUCCESS;
}

// A text value up to its terminator; false when it is missing or too long.
bool ReadText(wh::HKEY key, const char* name, std::string* text) {
    wh::DWORD type = 0;
    if (!ReadValue(key, name, kTextBytes, &type, text)) return false;
    text->resize(std::min(text->find('\0'), text->size()));
    return true;
}

// The elements of a stored list, up to its empty element. An empty value, a lone terminator and a last
// element without its terminator all read as expected.
std::vector<std::string> ParseList(const std::string& bytes) {
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\0', pos);
        if (end == std::string::npos) end = bytes.size();
        if (end == pos) break;
        items.push_back(bytes.substr(pos, end - pos));
        pos = end + 1;
    }
    return items;
}

// A list as stored: every element with its terminator and the final empty element; an empty list is two
// zero bytes, as the system writes it.
std::string JoinList(const std::vector<std::string>& items) {
    if (items.empty()) return std::string(2, '\0');
    std::string bytes;
    for (const auto& item : items) {
        bytes += item;
        bytes.push_back('\0');
    }
    bytes.push_back('\0');
    return bytes;
}

// One stored list of the interface key, read and (maybe) changed.
struct StoredList {
    explicit StoredList(const char* value_name) : name(value_name) {}
    const char* name;
    wh::DWORD type = wh::REG_MULTI_SZ;
    std::string original;
    std::vector<std::string> items;
};

bool ReadList(wh::HKEY key, size_t room, StoredList* list) {
    if (!ReadValue(key, list->name, room, &list->type, &list->original)) return false;
    list->items = ParseList(list->original);
    return true;
}

// Writes the lists in order; when a write fails, the lists already written get their old bytes back.
bool WriteLists(wh::HKEY key, const std::vector<StoredList*>& lists) {
    for (size_t i = 0; i < lists.size(); ++i) {
        if (WriteValue(key, lists[i]->name, wh::REG_MULTI_SZ, JoinList(lists[i]->items))) continue;
        for (size_t k = 0; k < i; ++k) WriteValue(key, lists[k]->name, lists[k]->type, lists[k]->original);
        return false;
    }
    return true;
}

bool OpenInterface(const std::string& regname, Key* key) {
    return key->Open(wh::HKEY_LOCAL_MACHINE, kInterfacesKey + regname, wh::KEY_ALL_ACCESS);
}

// Appends one element to each list of the interface key (all or none).
bool AppendToLists(const std::string& regname, std::vector<StoredList*> lists,
                   const std::vector<std::string>& texts, size_t room) {
    wh::HostTransaction transaction;
    if (!transaction.Ok()) return false;
    Key key;
    if (!OpenInterface(regname, &key)) return false;
    for (StoredList* list : lists) {
        if (!ReadList(key.handle(), room, list)) return false;
    }
    for (size_t i = 0; i < lists.size(); ++i) {
        lists[i]->items.push_back(texts[i]);
        if (JoinList(lists[i]->items).size() > room) {
            BlConsolePrintf("the registry value %s of %s has no room for %s\n", lists[i]->name,
                            regname.c_str(), texts[i].c_str());
            return false;
        }
    }
    return WriteLists(key.handle(), lists);
}

bool ParseAddress(const std::string& text, wh::IPAddr* value) {
    return wh::TextToIp(text, value);
}

bool IsAutoAddress(const std::string& address) {
    return address.compare(0, sizeof kAutoAddressPrefix - 1, kAutoAddressPrefix) == 0;
}

// The live removal of an address: DeleteIPAddress's code as DelIPAddr gives it, and in *holder the
// registry name of the adapter that held the address ("" when none did).
int DeleteLiveAddress(const std::string& address, std::string* holder);

// Steps 2 to 4 of an address removal, as one step of the host: the address goes from whichever adapter holds
// it, and with `persist` so does its element from that adapter's stored lists (`regname` names the adapter
// the caller meant; a warning says when another one held the address).
bool RemoveAddress(const std::string& regname, const std::string& address, const std::string& mask,
                   bool persist) {
    wh::HostTransaction transaction;
    std::string holder;
    int d = DeleteLiveAddress(address, &holder);
    if (d != 0 && d != static_cast<int>(wh::ERROR_NOT_FOUND)) {
        BlConsolePrintf("delete ip failed , the error code is:%d\n", d);
        return false;
    }
    if (d == static_cast<int>(wh::ERROR_NOT_FOUND)) return true;
    if (!persist) return true;
    if (holder.empty()) holder = regname;  // not an address text: nothing was listed, nothing removed live
    if (holder != regname) {
        BlConsolePrintf(
            "warning: the ip %s was held by the adapter %s , not by %s , so its stored lists "
            "are changed\n",
            address.c_str(), holder.c_str(), regname.c_str());
    }
    return DelIPFromRegistry(holder, address, mask);
}

}  // namespace

int AddIPAddr(uint32_t index, const std::string& address, const std::string& mask) {
    if (index == 0) {
        BlConsoleLine("no adapters available, cannot set ip address!");
        return -1;
    }
    wh::IPAddr addr_value = 0;
    wh::IPMask mask_value = 0;
    if (!ParseAddress(address, &addr_value) || !ParseAddress(mask, &mask_value)) return -1;
    BlIpHelper iphlp;
    if (!iphlp.Loaded()) return -1;
    auto add_ip_address = iphlp.Find<decltype(wh::AddIPAddress)>("AddIPAddress");
    if (!add_ip_address) return -1;
    wh::ULONG context = 0;
    wh::ULONG instance = 0;
    return static_cast<int>(add_ip_address(addr_value, mask_value, index, &context, &instance));
}

int DelIPAddr(const std::string& address) {
    std::string holder;
    return DeleteLiveAddress(address, &holder);
}

namespace {

int DeleteLiveAddress(const std::string& address, std::string* holder) {
    holder->clear();
    wh::IPAddr value = 0;
    if (!ParseAddress(address, &value)) return 0;
    BlIpHelper iphlp;
    if (!iphlp.Loaded()) return -1;
    auto delete_ip_address = iphlp.Find<decltype(wh::DeleteIPAddress)>("DeleteIPAddress");
    if (!delete_ip_address) return -1;

    // DeleteIPAddress names an address by the context the adapter list gives it.
    BlIpHelper::Buffer buffer;
    wh::ULONG size = 0;
    wh::DWORD error = 0;
    if (!iphlp.ReadAdapters(&buffer, &size, &error)) {
        return size == 0 ? static_cast<int>(wh::ERROR_NOT_FOUND) : static_cast<int>(error);
    }
    for (const wh::IP_ADAPTER_INFO* adapter : BlIpHelper::Adapters(buffer)) {
        for (const wh::IP_ADDR_STRING* node : BlIpHelper::Nodes(buffer, &adapter->IpAddressList)) {
            std::string text(node->IpAddress.String,
                             strnlen(node->IpAddress.String, sizeof node->IpAddress.String));
            wh::IPAddr listed = 0;
            if (!ParseAddress(text, &listed) || listed != value) continue;
            *holder =
                std::string(adapter->AdapterName, strnlen(adapter->AdapterName, sizeof adapter->AdapterName));
            return static_cast<int>(delete_ip_address(node->Context));
        }
    }
    return static_cast<int>(wh::ERROR_NOT_FOUND);
}

// True when the adapter of interface `index` holds the address, in whatever duplicate-address state: the
// adapter list names tentative and duplicate addresses as well, which the scan's address table leaves out.
bool AdapterHolds(uint32_t index, wh::IPAddr value) {
    BlIpHelper iphlp;
    if (!iphlp.Loaded()) return false;
    BlIpHelper::Buffer buffer;
    wh::ULONG size = 0;
    wh::DWORD error = 0;
    if (!iphlp.ReadAdapters(&buffer, &size, &error)) return false;
    for (const wh::IP_ADAPTER_INFO* adapter : BlIpHelper::Adapters(buffer)) {
        if (adapter->Index != index) continue;
        for (const wh::IP_ADDR_STRING* node : BlIpHelper::Nodes(buffer, &adapter->IpAddressList)) {
            std::string text(node->IpAddress.String,
                             strnlen(node->IpAddress.String, sizeof node->IpAddress.String));
            wh::IPAddr listed = 0;
            if (ParseAddress(text, &listed) && listed == value) return true;
        }
    }
    return false;
}

}  // namespace

bool AddIP(std::string mac, std::string address, std::string mask, std::string gateway, bool persist) {
    // One step of the host: no other change comes between the address check, the stored lists and the scan.
    wh::HostTransaction transaction;
    long long index = 0;
    std::string regname;
    if (GetNicIndexByMac(mac, &index, &regname) != 1) return false;
    const uint32_t if_index = static_cast<uint32_t>(index);

    int r = AddIPAddr(if_index, address, mask);
    if (r != 0 && r != static_cast<int>(wh::ERROR_OBJECT_ALREADY_EXISTS)) return false;
    if (r != 0) {
        BlConsolePrintf("the ip %s ,netmask %s is already exist , so don't add the ip\n", address.c_str(),
                        mask.c_str());
    } else if (persist && !AddIPToRegistry(regname, address, mask)) {
        return false;
    }

    // The rest works on the adapter the look-up chose, also when another adapter reports the same MAC. Only a
    // gateway that is an address other than 0.0.0.0 gets a default route.
    std::vector<BlNicInfo> nics;
    ScanAllNetWorkInfo(nics);
    const BlNicInfo* nic = nullptr;
    for (const BlNicInfo& candidate : nics) {
        if (candidate.macaddr == mac && candidate.index == index) {
            nic = &candidate;
            break;
        }
    }
    if (r != 0) {
        // "Already exists" counts as added only when this adapter holds the address (also while it is
        // tentative or a duplicate): held by another one, the address would be up twice after a failover.
        wh::IPAddr wanted = 0;
        if (!ParseAddress(address, &wanted) || !AdapterHolds(if_index, wanted)) {
            BlConsolePrintf("the ip %s is held by another adapter\n", address.c_str());
            return false;
        }
    }
    wh::IPAddr gateway_value = 0;
    if (ParseAddress(gateway, &gateway_value) && gateway_value != 0) {
        bool listed = false;
        for (size_t i = 0; nic && i < nic->gateway_list.size() && !listed; ++i) {
            wh::IPAddr value = 0;
            listed = ParseAddress(nic->gateway_list[i].gateway, &value) && value == gateway_value;
        }
        if (!listed) {
            AddGatewayRoute(if_index, gateway);
            if (persist) AddGatewayToRegistry(regname, gateway);
        }
    }
    if (nic) {
        for (const IPInfo& info : nic->ipinfo_list) {
            if (!IsAutoAddress(info.ip)) continue;
            BlConsoleLine("delete the microsoft ipaddress: " + info.ip);
            int d = DelIPAddr(info.ip);
            if (d != 0 && d != static_cast<int>(wh::ERROR_NOT_FOUND)) return false;
        }
    }
    return true;
}

bool DelIP(std::string mac, std::string address, std::string mask, std::string /*gateway*/, bool persist) {
    wh::HostTransaction transaction;  // the look-up and the removal are one step of the host
    long long index = 0;
    std::string regname;
    int found = GetNicIndexByMac(mac, &index, &regname);
    if (found == -1) {
        BlConsolePrintf("can't get the ret index by mac name:%s , the error code is:%d\n", mac.c_str(),
                        static_cast<int>(wh::GetLastError()));
        return false;
    }
    if (found == 0) {
        BlConsolePrintf("the nic :%s is not find in local nic list", mac.c_str());
        return true;
    }
    return RemoveAddress(regname, address, mask, persist);
}

int DelIPInfo(const BlNicInfo& nic) {
    for (const IPInfo& info : nic.ipinfo_list) {
        // The record names its own adapter: its stored lists are the ones to change.
        if (RemoveAddress(nic.regname, info.ip, info.mask, true)) continue;
        BlConsolePrintf("delete ip info failed , the ip addr is :%s\n", info.ip.c_str());
        BlConsolePrintf("the error code is :%d\n", static_cast<int>(wh::GetLastError()));
        return -1;
    }
    return 0;
}

bool DelAllIPInfo() {
    std::vector<BlNicInfo> nics;
    if (!ScanAllNetWorkInfo(nics)) {
        BlConsoleLine("scan local nic info failed");
        return false;
    }
    for (const BlNicInfo& nic : nics) {
        if (DelIPInfo(nic) == 0) continue;
        BlConsolePrintf("delete the ip info failed ,the nic name is:%s\n", nic.name.c_str());
        return false;
    }
    return true;
}

bool AddGatewayRoute(uint32_t index, const std::string& gateway) {
    wh::IPAddr next_hop = 0;
    if (!ParseAddress(gateway, &next_hop)) return false;
    BlIpHelper iphlp;
    if (!iphlp.Loaded()) return false;
    std::vector<wh::MIB_IPFORWARDROW> routes;
    wh::DWORD error = 0;
    if (!iphlp.ReadRoutes(&routes, &error)) return false;
    auto create_ip_forward_entry = iphlp.Find<decltype(wh::CreateIpForwardEntry)>("CreateIpForwardEntry");
    if (!create_ip_forward_entry) return false;
    for (const wh::MIB_IPFORWARDROW& route : routes) {
        if (route.dwForwardDest != 0) continue;
        wh::MIB_IPFORWARDROW copy = route;
        copy.dwForwardIfIndex = index;
        copy.dwForwardNextHop = next_hop;
        create_ip_forward_entry(&copy);
        return true;
    }
    return false;
}

bool DelGatewayRoute(uint32_t index, const std::string& gateway) {
    wh::IPAddr next_hop = 0;
    if (!ParseAddress(gateway, &next_hop)) return false;
    BlIpHelper iphlp;
    if (!iphlp.Loaded()) return false;
    std::vector<wh::MIB_IPFORWARDROW> routes;
    wh::DWORD error = 0;
    if (!iphlp.ReadRoutes(&routes, &error)) return false;
    auto delete_ip_forward_entry = iphlp.Find<decltype(wh::DeleteIpForwardEntry)>("DeleteIpForwardEntry");
    if (!delete_ip_forward_entry) return false;
    for (const wh::MIB_IPFORWARDROW& route : routes) {
        if (route.dwForwardIfIndex != index || route.dwForwardDest != 0 || route.dwForwardNextHop != next_hop)
            continue;
        delete_ip_forward_entry(&route);
        break;
    }
    return true;
}

bool AddIPToRegistry(const std::string& regname, const std::string& address, const std::string& mask) {
    StoredList addresses("IPAddress");
    StoredList masks("SubnetMask");
    return AppendToLists(regname, {&addresses, &masks}, {address, mask}, kListBytes);
}

bool AddGatewayToRegistry(const std::string& regname, const std::string& gateway) {
    StoredList gateways("DefaultGateway");
    return AppendToLists(regname, {&gateways}, {gateway}, kGatewayAppendBytes);
}

bool DelIPFromRegistry(const std::string& regname, const std::string& address, const std::string& mask) {
    (void)mask;  // the mask removed is the one at the address's position
    wh::HostTransaction transaction;
    if (!transaction.Ok()) return false;
    Key key;
    if (!OpenInterface(regname, &key)) return false;
    StoredList addresses("IPAddress");
    StoredList masks("SubnetMask");
    if (!ReadList(key.handle(), kListBytes, &addresses) || !ReadList(key.handle(), kListBytes, &masks))
        return false;
    auto at = std::find(addresses.items.begin(), addresses.items.end(), address);
    if (at == addresses.items.end()) return true;
    size_t position = static_cast<size_t>(at - addresses.items.begin());
    addresses.items.erase(at);
    if (position < masks.items.size())
        masks.items.erase(masks.items.begin() + static_cast<std::ptrdiff_t>(position));
    return WriteLists(key.handle(), {&addresses, &masks});
}

bool DelGatewayFromRegistry(const std::string& regname, const std::string& gateway) {
    wh::HostTransaction transaction;
    if (!transaction.Ok()) return false;
    Key key;
    if (!OpenInterface(regname, &key)) return false;
    StoredList gateways("DefaultGateway");
    if (!ReadList(key.handle(), kListBytes, &gateways)) return false;
    auto at = std::find(gateways.items.begin(), gateways.items.end(), gateway);
    if (at == gateways.items.end()) return true;
    gateways.items.erase(at);
    return WriteLists(key.handle(), {&gateways});
}

void GetEthernetAdapterNames(std::vector<std::string>& names) {
    Key network_class;
    if (!network_class.Open(wh::HKEY_LOCAL_MACHINE, kNetClassKey, wh::KEY_READ)) return;
    for (wh::DWORD i = 0;; ++i) {
        char name[256];
        wh::DWORD length = sizeof name;
        if (wh::RegEnumKeyExA(network_class.handle(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            wh::ERROR_SUCCESS) {
            break;
        }
        Key driver;
        if (!driver.Open(network_class.handle(), std::string(name, std::min<size_t>(length, sizeof name - 1)),
                         wh::KEY_READ)) {
            continue;
        }
        Key interfaces;
        std::string lower_range, description, guid;
        if (!interfaces.Open(driver.handle(), "Ndi\\Interfaces", wh::KEY_READ) ||
            !ReadText(interfaces.handle(), "LowerRange", &lower_range) || lower_range != "ethernet" ||
            !ReadText(driver.handle(), "DriverDesc", &description) ||
            !ReadText(driver.handle(), "NetCfgInstanceID", &guid)) {
            continue;
        }
        names.push_back(guid);
        BlConsolePrintf("get the adapter name is:%s", guid.c_str());
    }
}

int SetAdapterInfo(const std::string& guid, const std::string& address, const std::string& mask,
                   const std::string& gateway, bool dhcp) {
    wh::HostTransaction transaction;
    Key key;
    if (!key.Open(wh::HKEY_LOCAL_MACHINE, kInterfacesKey + guid, wh::KEY_WRITE)) return 0;
    auto single = [](const std::string& text) {
        std::string bytes = text.substr(0, kSetTextMax);
        bytes.append(2, '\0');
        return bytes;
    };
    WriteValue(key.handle(), "IPAddress", wh::REG_MULTI_SZ, single(address));
    WriteValue(key.handle(), "SubnetMask", wh::REG_MULTI_SZ, single(mask));
    WriteValue(key.handle(), "DefaultGateway", wh::REG_MULTI_SZ, single(gateway));
    WriteValue(key.handle(), "EnableDHCP", wh::REG_DWORD, wh::Dword(dhcp ? 1 : 0));
    return 1;
}

int SetAllAdapterInfo(const std::string& address, const std::string& mask, const std::string& gateway,
                      bool dhcp) {
    std::vector<std::string> names;
    GetEthernetAdapterNames(names);
    for (const std::string& guid : names) {
        if (SetAdapterInfo(guid, address, mask, gateway, dhcp) == 0) {
            BlConsolePrintf("set the adapter info failed ,the adapter name is:%s\n", guid.c_str());
        }
    }
    return 0;
}

}  // namespace bl
