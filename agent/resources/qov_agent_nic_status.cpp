/*
 * Lists the host's network adapters through GetAdaptersAddresses (IPv4, with prefixes) into owned
 * records, then checks one task entry, given as a MAC and an IP, against them. ListAdapters fills
 * an 8-byte aligned buffer, which each public function walks as a linked list of adapters and
 * their unicast addresses. GetLocalAdapterList turns it into one record per adapter, and
 * GetLocalUnicastIpList into one record per address. GetIpDadStatus and RestartNicByNetsh read the
 * adapter records, and SetAdapterInfoStatus reads the address records. ResetUnicastIpEntry works
 * on one address row directly, and every function takes a fresh snapshot, so none has to be called
 * first.
 */
#include "agent/resources/qov_agent_nic_status.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "basic/bl_code_page.h"
#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "basic/bl_nic_config.h"
#include "winhost/wh_iphlpapi.h"
#include "winhost/wh_message_text.h"
#include "winhost/wh_state.h"
#include "winhost/wh_unicast.h"

namespace {

namespace wh = winhost;

// Only a first guess. When a larger buffer is needed, the call reports ERROR_BUFFER_OVERFLOW and
// writes back the size it needs, and the buffer is allocated again at that size.
constexpr wh::ULONG kFirstBufferBytes = 376;  // one adapter record
constexpr size_t kNameBytes = 100;            // description and friendly name, with the terminator

std::string Upper(std::string text) {
    // Each character goes through unsigned char because std::toupper and std::tolower accept only
    // values in the unsigned char range or EOF. A negative char would fall outside that range.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The adapter's MAC as the entry may write it: all upper or all lower case.
bool SameMacAnyCase(const std::string& adapter_mac, const std::string& entry_mac) {
    // The entry's text is compared as it stands. "aa:bb:cc:dd:ee:ff" matches through Lower and
    // "AA:BB:CC:DD:EE:FF" through Upper, but a mixed "Aa:bb:..." matches neither.
    return Upper(adapter_mac) == entry_mac || Lower(adapter_mac) == entry_mac;
}

// A wide name in the ANSI code page, cut to fit the 100-byte buffer.
std::string NameText(const wh::WCHAR* wide) {
    if (!wide) return "";
    std::string text = bl::BlWideToAnsi(std::u16string(wide));
    // Cut at 99 bytes so that the text plus its terminator fits kNameBytes. A 120-byte name keeps
    // its first 99 bytes.
    if (text.size() > kNameBytes - 1) text.resize(kNameBytes - 1);
    return text;
}

std::string MacText(const wh::IP_ADAPTER_ADDRESSES* adapter) {
    std::string text;
    // Room for two hex digits, a colon and the terminator.
    char pair[4];
    // Bounded by both the reported length and the array size, so a length larger than the array
    // cannot read past it. Every byte but the last gets a trailing colon, so six bytes give 17
    // characters, such as "00:1A:2B:3C:4D:5E".
    for (wh::ULONG i = 0; i < adapter->PhysicalAddressLength && i < sizeof adapter->PhysicalAddress; ++i) {
        std::snprintf(pair, sizeof pair, i + 1 < adapter->PhysicalAddressLength ? "%.2X:" : "%.2X",
                      adapter->PhysicalAddress[i]);
        text += pair;
    }
    return text;
}

std::string GuidText(const wh::GUID& guid) {
    char text[64];
    // Braced form of 38 characters plus the terminator, well inside the 64-byte buffer. Data1 is
    // cast to unsigned to match %08X.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string AddressText(const wh::IP_ADAPTER_UNICAST_ADDRESS* unicast) {
    // A missing socket address, or anything but IPv4, yields "". The record then keeps its DAD
    // state but has no address text.
    if (!unicast->Address.lpSockaddr || unicast->Address.lpSockaddr->sa_family != AF_INET) return "";
    sockaddr_in v4;
    // Copied into a typed local before its address field is read.
    std::memcpy(&v4, unicast->Address.lpSockaddr, sizeof v4);
    char text[INET_ADDRSTRLEN] = "";
    // If inet_ntop fails, text keeps its empty initial value.
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return text;
}

// The adapters of GetAdaptersAddresses (IPv4, with prefixes) in a buffer of their own; false after the
// messages when they cannot be listed. `uuid_label` is the label of the network GUID line of the caller.
bool ListAdapters(std::unique_ptr<uint64_t[]>& storage) {
    // size is used both ways. It is the capacity handed to each call and, after
    // ERROR_BUFFER_OVERFLOW, the byte count the call needs.
    wh::ULONG size = kFirstBufferBytes;
    try {
        // Using uint64_t words keeps the buffer 8-byte aligned for the adapter structures. (size +
        // 7) / 8 rounds up, so 376 bytes take 47 words and 377 take 48. The trailing () zero-fills
        // the buffer.
        storage.reset(new uint64_t[(size + 7) / 8]());
    } catch (const std::bad_alloc&) {
        bl::BlConsolePrintf("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n");
        return false;
    }
    auto* list = reinterpret_cast<wh::IP_ADAPTER_ADDRESSES*>(storage.get());
    wh::DWORD rc =
        wh::GetAdaptersAddresses(wh::AF_INET_WIN, wh::GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size);
    // Only an overflow causes a reallocation. Any other result, success included, falls through to
    // the second call.
    if (rc == wh::ERROR_BUFFER_OVERFLOW) {
        try {
            storage.reset(new uint64_t[(size + 7) / 8]());
        } catch (const std::bad_alloc&) {
            bl::BlConsolePrintf("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n");
            return false;
        }
        list = reinterpret_cast<wh::IP_ADAPTER_ADDRESSES*>(storage.get());
    }
    bl::BlConsolePrintf("Memory allocated for GetAdapterAddresses = %d bytes\n", static_cast<int>(size));
    bl::BlConsolePrintf("Calling GetAdaptersAddresses function with family = ");
    bl::BlConsolePrintf("AF_INET\n");
    // This second call's result decides the outcome: it fills in place the list that First later
    // returns.
    rc = wh::GetAdaptersAddresses(wh::AF_INET_WIN, wh::GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size);
    if (rc == wh::NO_ERROR) return true;
    bl::BlConsolePrintf("Call to GetAdaptersAddresses failed with error: %d\n", static_cast<int>(rc));
    // ERROR_NO_DATA has its own message. Other codes become system text, which is printed only if
    // FormatMessageA produced some.
    if (rc == wh::ERROR_NO_DATA) {
        bl::BlConsolePrintf("\tNo addresses were found for the requested parameters\n");
    } else {
        char text[512];
        if (wh::FormatMessageA(wh::FORMAT_MESSAGE_FROM_SYSTEM | wh::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               rc, 0, text, sizeof text, nullptr) != 0) {
            bl::BlConsolePrintf("\tError: %s", text);
        }
    }
    // Released on failure; callers stop at the false result and never call First.
    storage.reset();
    return false;
}

// Valid only after ListAdapters returned true, and only while storage lives, because the list's
// Next and address pointers point inside that buffer.
const wh::IP_ADAPTER_ADDRESSES* First(const std::unique_ptr<uint64_t[]>& storage) {
    return reinterpret_cast<const wh::IP_ADAPTER_ADDRESSES*>(storage.get());
}

// What the manager's netsh line may carry as the adapter's name: no quote (it would end the quoted name and
// let the rest of the name run as commands) and no control character.
bool SafeFriendlyName(const std::string& name) {
    // Bytes from 0x80 up, the letters of the ANSI code page, pass. For example, "Ethernet 2"
    // passes, but a name with a tab or a quote does not.
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace

// Appends to list without clearing it. Every adapter is printed, but one is kept only when it has
// at least one unicast address and a physical address.
bool GetLocalAdapterList(std::vector<QovAdapterInfo>& list) {
    std::unique_ptr<uint64_t[]> storage;
    if (!ListAdapters(storage)) return false;
    for (const wh::IP_ADAPTER_ADDRESSES* adapter = First(storage); adapter; adapter = adapter->Next) {
        QovAdapterInfo info;
        // AdapterName may be null; it becomes "" so the string assignment stays defined.
        info.adapter_name = adapter->AdapterName ? adapter->AdapterName : "";
        info.description = NameText(adapter->Description);
        info.friendly_name = NameText(adapter->FriendlyName);
        info.oper_status = adapter->OperStatus;
        bl::BlConsolePrintf("Adapter name: %s\n", info.adapter_name.c_str());
        bl::BlConsolePrintf("adapter operstatus is: %d ", info.oper_status);
        bl::BlConsolePrintf("Adapter network uuid: %s\n", GuidText(adapter->NetworkGuid).c_str());
        bl::BlConsolePrintf("Description: %s\n", info.description.c_str());
        bl::BlConsolePrintf("Friendly name: %s\n", info.friendly_name.c_str());
        for (const wh::IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast;
             unicast = unicast->Next) {
            // Addresses that are not IPv4 are still stored, with ip "" and their DAD state.
            ip_status_info ip{AddressText(unicast), unicast->DadState};
            bl::BlConsolePrintf("the ip address status is:%d\n", ip.dad_state);
            bl::BlConsolePrintf("the ip is:%s\n", ip.ip.c_str());
            info.ips.push_back(ip);
        }
        if (adapter->PhysicalAddressLength != 0) {
            info.mac = MacText(adapter);
            bl::BlConsolePrintf("Physical address: ");
            bl::BlConsolePrintf("%s\n", info.mac.c_str());
            bl::BlConsolePrintf("\n\n\n");
        }
        // Checked after printing, so skipped adapters still show in the output. Every kept record
        // therefore has a non-empty mac.
        if (info.ips.empty() || adapter->PhysicalAddressLength == 0) continue;
        list.push_back(info);
    }
    return true;
}

// Unlike GetLocalAdapterList, keeps adapters without a physical address (mac ""). It emits one
// record per unicast address, each carrying the adapter's LUID, MAC and name.
bool GetLocalUnicastIpList(std::vector<QovUnicastIpInfo>& list) {
    std::unique_ptr<uint64_t[]> storage;
    if (!ListAdapters(storage)) return false;
    for (const wh::IP_ADAPTER_ADDRESSES* adapter = First(storage); adapter; adapter = adapter->Next) {
        const std::string name = adapter->AdapterName ? adapter->AdapterName : "";
        const std::string mac = adapter->PhysicalAddressLength != 0 ? MacText(adapter) : "";
        bl::BlConsolePrintf("Adapter name: %s\n", name.c_str());
        bl::BlConsolePrintf("Adapter networl uuid: %s\n", GuidText(adapter->NetworkGuid).c_str());
        bl::BlConsolePrintf("Description: %s\n", NameText(adapter->Description).c_str());
        bl::BlConsolePrintf("Friendly name: %s\n", NameText(adapter->FriendlyName).c_str());
        if (!mac.empty()) {
            bl::BlConsolePrintf("Physical address: ");
            bl::BlConsolePrintf("%s\n", mac.c_str());
            bl::BlConsolePrintf("\n\n\n");
        }
        for (const wh::IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast;
             unicast = unicast->Next) {
            QovUnicastIpInfo info;
            if (unicast->Address.lpSockaddr) {
                // The copy is clamped to the 16-byte array, and a negative length counts as 0. A
                // 16-byte sockaddr_in is copied whole, while a 28-byte socket address would keep
                // only its first 16 bytes.
                size_t length = std::min<size_t>(
                    info.address.size(), static_cast<size_t>(std::max(0, unicast->Address.iSockaddrLength)));
                std::memcpy(info.address.data(), unicast->Address.lpSockaddr, length);
            }
            // Kept as reported, even when the copy above was clamped.
            info.address_length = unicast->Address.iSockaddrLength;
            info.luid = adapter->Luid.Value;
            info.mac = mac;
            info.adapter_name = name;
            info.ip_status = ip_status_info{AddressText(unicast), unicast->DadState};
            bl::BlConsolePrintf("the ip address status is:%d\n", info.ip_status.dad_state);
            bl::BlConsolePrintf("the ip is:%s\n", info.ip_status.ip.c_str());
            list.push_back(info);
        }
    }
    return true;
}

// The vector and its strings free themselves; the call leaves list unchanged.
bool FreeUnicastIpList(std::vector<QovUnicastIpInfo>& /*list*/) {
    return true;
}

// Walks the adapters in list order. A matching adapter that is down ends the search. An address in
// another state, such as tentative, does not, so a later adapter with the same MAC can still
// decide.
int GetIpDadStatus(QovNetInfo& entry) {
    std::vector<QovAdapterInfo> adapters;
    if (!GetLocalAdapterList(adapters)) {
        bl::BlConsolePrintf(" can't get local nic info\n");
        return 0;
    }
    for (const QovAdapterInfo& adapter : adapters) {
        if (!SameMacAnyCase(adapter.mac, entry.mac)) continue;
        // OperStatus 2 is down; that adapter's addresses are not looked at.
        if (adapter.oper_status == 2) {
            bl::BlConsolePrintf("the adapter is offline , so return a flag");
            entry.cur_status = 3;
            return 10;
        }
        for (const ip_status_info& ip : adapter.ips) {
            if (ip.ip != entry.ip) continue;
            if (ip.dad_state == wh::IpDadStatePreferred) {
                bl::BlConsolePrintf("the ip:%s  status is IpDadStatePreferred\n", ip.ip.c_str());
                entry.cur_status = 1;
                return 1;
            }
            if (ip.dad_state == wh::IpDadStateDuplicate) {
                bl::BlConsolePrintf("the ip:%s  status is IpDadStateDuplicate\n", ip.ip.c_str());
                entry.cur_status = 2;
                return 2;
            }
        }
    }
    // Reached when no adapter has the MAC, or the IP is absent, or the IP is only in another DAD
    // state.
    return -1;
}

// Acts on the first record with the entry's MAC (in either case) and IP whose DAD state is not
// preferred. If every match is preferred, nothing is done and false is returned.
bool SetAdapterInfoStatus(QovNetInfo& entry) {
    std::vector<QovUnicastIpInfo> list;
    if (!GetLocalUnicastIpList(list)) {
        bl::BlConsolePrintf("get local adapter info failed\n");
        return false;
    }
    bool result = false;
    bool found = false;
    for (const QovUnicastIpInfo& record : list) {
        if (!SameMacAnyCase(record.mac, entry.mac) || record.ip_status.ip != entry.ip ||
            record.ip_status.dad_state == wh::IpDadStatePreferred) {
            continue;
        }
        found = true;
        // Evaluation short-circuits: when DelIP fails, AddIP is not tried and the result stays
        // false.
        if (!bl::DelIP(entry.mac, entry.ip, entry.mask, entry.gateway, true) ||
            !bl::AddIP(entry.mac, entry.ip, entry.mask, entry.gateway, true)) {
            bl::BlConsolePrintf("Set adapter info status failed\n");
        } else {
            bl::BlConsolePrintf("Set adapter info status success\n");
            result = true;
        }
        // Only one record is handled per call.
        break;
    }
    if (!found) bl::BlConsolePrintf("can't find the adapter or find the ip address,failed to set status\n");
    FreeUnicastIpList(list);
    return result;
}

// The MAC is compared exactly, without case folding, so only an upper-case entry MAC (the form
// MacText writes) can match. The first adapter holding both the MAC and the IP decides the result.
int RestartNicByNetsh(QovNetInfo& entry) {
    std::vector<QovAdapterInfo> adapters;
    if (!GetLocalAdapterList(adapters)) {
        bl::BlConsolePrintf(" can't get local nic info\n");
        return 0;
    }
    for (const QovAdapterInfo& adapter : adapters) {
        if (adapter.mac != entry.mac) continue;
        for (const ip_status_info& ip : adapter.ips) {
            if (ip.ip != entry.ip) continue;
            // Checked before the command text is built, because the name is placed between double
            // quotes on a line run by the command interpreter.
            if (!SafeFriendlyName(adapter.friendly_name)) {
                bl::BlConsolePrintf(
                    "the adapter name %s cannot be put on a command line , so it is not restarted\n",
                    adapter.friendly_name.c_str());
                return -1;
            }
            // The line ends in a space so that "disabled" or "enabled" can be appended.
            const std::string line = "netsh interface set interface \"" + adapter.friendly_name + "\" ";
            std::string output;
            // If disabling fails, enabling is not attempted.
            if (!bl::BlFunction::BlSystemCmd(line + "disabled", output)) {
                bl::BlConsolePrintf("the nic start cmd answer is:%s", output.c_str());
                return -1;
            }
            // Emptied so that output starts out empty for the enable command.
            output.clear();
            bool enabled = bl::BlFunction::BlSystemCmd(line + "enabled", output);
            bl::BlConsolePrintf("the nic start cmd answer is:%s", output.c_str());
            return enabled ? 1 : -1;
        }
    }
    return 0;
}

// GetUnicastIpAddressEntry finds the row by Address and InterfaceLuid and fills in its other
// fields. CreateUnicastIpAddressEntry reuses those fields after the delete, with only DadState
// changed to preferred.
bool ResetUnicastIpEntry(const void* address, int /*length*/, uint64_t luid) {
    wh::MIB_UNICASTIPADDRESS_ROW row;
    std::memset(&row, 0, sizeof row);
    // 16 bytes, the size of a sockaddr_in; the length argument plays no part.
    if (address) std::memcpy(&row.Address, address, 16);
    row.InterfaceLuid.Value = luid;
    if (wh::GetUnicastIpAddressEntry(&row) != wh::NO_ERROR) {
        bl::BlConsolePrintf("get unicast ip entry failed\n");
        return false;
    }
    // A delete failure returns before any creation is tried.
    if (wh::DeleteUnicastIpAddressEntry(&row) != wh::NO_ERROR) {
        bl::BlConsolePrintf("delete unicast ip entry failed\n");
        return false;
    }
    row.DadState = wh::IpDadStatePreferred;
    if (wh::CreateUnicastIpAddressEntry(&row) != wh::NO_ERROR) {
        bl::BlConsolePrintf("set unicast ip entry failed\n");
        return false;
    }
    // Reads the row back with its result ignored; the return value follows from the create alone.
    wh::GetUnicastIpAddressEntry(&row);
    bl::BlConsolePrintf("set unicast ip entry succeed\n");
    return true;
}
