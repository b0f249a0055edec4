// The simulated host's state: one machine, kept as JSON in the host directory (see wh_host.h).
//
// The records below are what the facilities read and change. Sections that no facility reads yet (network
// shares) are kept as JSON and written back unchanged, so that the facilities that will use them can give
// them records of their own without changing the file.
//
// JSON layout of the state file (every member optional; a missing or mistyped member takes its default):
//   { "format": 2, "generation": n,
//     "system":   { computer_name, os {platform_id, major, minor, build, product_type, suite_mask,
//                   service_pack}, sm_serverr2, architecture, processors [{mask, relationship}],
//                   memory_total, memory_available, system_directory, common_appdata, elevated,
//                   placeholder_address },
//     "services": [ {name, display_name, type, state, start_type, wait_hint, pending_polls,
//                    start_outcome, stop_outcome, start_error, stop_error, open_error, query_error,
//                    polls_left, pending_target} ],
//     "adapters": [ {name, description, friendly_name, mac, type, index, luid, oper_status,
//                    addresses [{ip, mask, context, dad_state}]} ],
//     "routes":   [ {destination, mask, next_hop, if_index, type, protocol, metric} ],
//     "hops":     [ {address, hops, rtt} ],
//     "registry": { "HKEY_LOCAL_MACHINE": key, ... }   key = {values [...], keys {name: key}, deny_access}
//                  value = {name, type, and one of: data (hex bytes), sz, multi_sz [..], dword, qword}
//     "wmi":      { class name: [ {property: value} ] }
//     "faults":   { calls {function name: {error, after, times}}, missing_modules [..],
//                   missing_functions [..], duplicate_addresses [..] }
//     "commands": { scripts [{prefix, output, exit_code, run_ms}], log [..] }
//     "next_context": n,
//     "storage":  the disk model (wh_disk_model.h: providers, packs, disks, volumes, iscsi, quorum),
//     "shares": the share table, kept as JSON and read by wh_wnet.h }
// A state of an older format (1, with raw "disks", "iscsi" and "quorum_disk" sections) is refused: the
// parser fails with a message that names `winhost_tool reset`.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "winhost/wh_disk_model.h"
#include "winhost/wh_types.h"

namespace winhost {

struct SysProcessorRecord {
    uint32_t mask = 0;          // logical processors of this record, one bit each
    uint32_t relationship = 0;  // 0 processor core, 1 NUMA node, 2 cache, 3 package
};

struct SysFacts {
    std::string computer_name;
    uint32_t platform_id = 2;
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t build = 14393;
    uint32_t product_type = 3;  // 1 workstation, 2 domain controller, 3 server
    uint32_t suite_mask = 0;
    std::string service_pack;
    int32_t sm_serverr2 = 0;    // the system metric SM_SERVERR2
    uint16_t architecture = 0;  // as told to the program: 0 x86, 9 x64, 6 Itanium
    std::vector<SysProcessorRecord> processors;
    uint64_t memory_total = 0;
    uint64_t memory_available = 0;
    std::string system_directory = "C:\\Windows\\system32";
    std::string common_appdata = "C:\\ProgramData";
    bool elevated = true;  // false: creating keys or writing values under HKEY_LOCAL_MACHINE is refused (5)
    // The text an adapter list shows for an empty address or gateway list.
    std::string placeholder_address = "0.0.0.0";
};

// Service types and states, as the Service Control Manager numbers them.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr DWORD SERVICE_DRIVER = 0x0B;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_WIN32 = 0x30;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// How a start or stop request ends (staged by tests and the host tool).
enum class SvcOutcome {
    Target,    // reaches the requested state (running after a start, stopped after a stop)
    Fallback,  // falls back: a start ends stopped, a stop ends running again
    Pending,   // stays pending for ever
};

struct SvcRecord {
    std::string name;  // key name
    std::string display_name;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD state = SERVICE_STOPPED;
    DWORD start_type = SERVICE_DEMAND_START;
    DWORD wait_hint = 0;
    // Status queries a start or stop stays pending before it ends as its outcome says.
    uint32_t pending_polls = 1;
    SvcOutcome start_outcome = SvcOutcome::Target;
    SvcOutcome stop_outcome = SvcOutcome::Target;
    DWORD start_error = 0;  // StartService fails with this code
    DWORD stop_error = 0;   // ControlService(stop) fails with this code
    DWORD open_error = 0;   // OpenService fails with this code
    DWORD query_error = 0;  // QueryServiceStatus fails with this code
    // Run-time progress of a pending state: queries left, and the state reached afterwards.
    uint32_t polls_left = 0;
    DWORD pending_target = 0;
};

// DAD states of an address, as IP Helper numbers them.
constexpr int IpDadStateInvalid = 0;
constexpr int IpDadStateTentative = 1;
constexpr int IpDadStateDuplicate = 2;
constexpr int IpDadStateDeprecated = 3;
constexpr int IpDadStatePreferred = 4;

struct AddrRecord {
    IPAddr ip = 0;
    IPMask mask = 0;
    uint32_t context = 0;  // NTE context: names the row for DeleteIPAddress
    int dad_state = IpDadStatePreferred;
};

constexpr uint32_t MIB_IF_TYPE_ETHERNET = 6;
constexpr uint32_t IfOperStatusUp = 1;
constexpr uint32_t IfOperStatusDown = 2;

struct AdapterRecord {
    std::string name;  // the interface GUID in braces; also its TCP/IP interface registry key
    std::string description;
    std::string friendly_name;
    std::vector<uint8_t> mac;  // at most 8 bytes
    uint32_t type = MIB_IF_TYPE_ETHERNET;
    uint32_t index = 0;
    uint64_t luid = 0;
    uint32_t oper_status = IfOperStatusUp;
    std::vector<AddrRecord> addresses;
};

struct RouteRecord {
    IPAddr destination = 0;
    IPMask mask = 0;
    IPAddr next_hop = 0;
    uint32_t if_index = 0;
    uint32_t type = 4;      // 3 direct, 4 indirect
    uint32_t protocol = 3;  // 3 network management
    uint32_t metric = 0;
};

struct HopRecord {
    IPAddr address = 0;
    uint32_t hops = 0;
    uint32_t rtt = 0;
};

// Registry value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

struct RegValueRecord {
    std::string name;  // "" is the key's default value
    DWORD type = REG_NONE;
    std::string data;  // the raw bytes, exactly as stored
};

struct RegKeyRecord {
    std::string name;
    bool deny_access = false;  // opening this key is refused with 5
    std::vector<RegValueRecord> values;
    std::vector<RegKeyRecord> keys;  // kept in case-insensitive name order

    RegKeyRecord* FindKey(const std::string& child);
    const RegKeyRecord* FindKey(const std::string& child) const;
    RegKeyRecord& AddKey(const std::string& child);  // finds or inserts in order
    RegValueRecord* FindValue(const std::string& value);
    const RegValueRecord* FindValue(const std::string& value) const;
    void SetValue(const std::string& value, DWORD type, const std::string& data);
};

// A staged failure of one named call: the next `after` calls succeed, then `times` calls fail with
// `error` (times -1: every call from then on).
struct CallFault {
    uint32_t error = 0;
    int32_t after = 0;
    int32_t times = -1;
};

struct FaultSet {
    std::map<std::string, CallFault> calls;      // by function name, e.g. "AddIPAddress"
    std::vector<std::string> missing_modules;    // LoadLibraryA / GetModuleHandleA fail with 126
    std::vector<std::string> missing_functions;  // GetProcAddress fails with 127
    std::vector<IPAddr> duplicate_addresses;     // another host holds them: added rows become duplicate
};

// A scripted answer of the command runner (wh_command.h).
struct CommandScript {
    std::string prefix;  // commands that begin with this text (case-insensitive) get this answer
    std::string output;
    DWORD exit_code = 0;
    uint32_t run_ms = 0;  // how long the command runs when started as a process (CreateProcessA)
};

struct HostState {
    uint64_t generation = 0;  // raised by every change
    SysFacts system;
    std::vector<SvcRecord> services;
    std::vector<AdapterRecord> adapters;
    std::vector<RouteRecord> routes;
    std::vector<HopRecord> hops;
    std::map<std::string, RegKeyRecord> registry;  // by root name, e.g. "HKEY_LOCAL_MACHINE"
    Json::Value wmi = Json::Value(Json::objectValue);
    FaultSet faults;
    uint32_t next_context = 1;
    std::vector<CommandScript> command_scripts;
    std::vector<std::string> command_log;               // the commands run, oldest first (the last 200)
    DiskModel storage;  // disks, volumes, packs, iSCSI, the quorum disk (wh_disk_model.h)
    Json::Value kept = Json::Value(Json::objectValue);  // sections no facility reads yet

    SvcRecord* FindService(const std::string& name);  // case-insensitive, as the manager compares
    AdapterRecord* FindAdapterByIndex(uint32_t index);
    RegKeyRecord& Root(const std::string& root_name);
    // Finds a key by a path of names below a root; null when a part is missing.
    RegKeyRecord* FindKey(const std::string& root_name, const std::vector<std::string>& path);
    // Finds or creates every part of the path.
    RegKeyRecord& MakeKey(const std::string& root_name, const std::vector<std::string>& path);
};

// The machine a new host directory starts with (documented in winhost/README.md).
HostState DefaultMachine();

// JSON conversion. Parsing never throws: wrong types and garbage take defaults; false only when the text
// is not a JSON object at all (then `error` says why).
bool StateFromJsonText(const std::string& text, HostState* state, std::string* error);
std::string StateToJsonText(const HostState& state);

// Helpers shared by the facilities and the host tool.
bool EqualNoCase(const std::string& a, const std::string& b);
bool LessNoCase(const std::string& a, const std::string& b);
std::string IpToText(IPAddr ip);                         // "%u.%u.%u.%u", first octet first
bool TextToIp(const std::string& text, IPAddr* ip);      // strict dotted quad
uint32_t IpOrderKey(IPAddr ip);                          // first octet most significant, for sorting
std::string MacToText(const std::vector<uint8_t>& mac);  // "00:1a:2b:3c:4d:5e"
bool TextToMac(const std::string& text, std::vector<uint8_t>* mac);
std::vector<std::string> SplitRegPath(const std::string& path);  // "A\B\" -> {A, B}; both separators
std::string MultiSz(const std::vector<std::string>& items);      // elements, each NUL-ended, final NUL
std::string Dword(uint32_t value);                               // 4 little-endian bytes

}  // namespace winhost
