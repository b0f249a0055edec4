// winhost_tool: shows and changes a simulated Windows host directory from the shell, so that a person or an
// end-to-end test can stop a service, take an address away or stage a fault and watch the programs react.
// Every change is one locked read-modify-write of the host's state, like the programs' own changes.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

// The disk commands (tool_disk.cpp).
extern const char kDiskUsage[];
int DiskCommand(const std::string& group, const std::vector<std::string>& args);
int ServiceEditCommand(const std::vector<std::string>& a);  // tool_service.cpp
int IscsiCommand(const std::vector<std::string>& a);        // tool_iscsi.cpp
extern const char kShareUsage[];                            // tool_share.cpp
int ShareCommand(const std::vector<std::string>& a);
// The quorum-disk commands (tool_qdisk.cpp).
extern const char kQdiskUsage[];
int QdiskCommand(const std::vector<std::string>& args);

namespace {

// The general command list. Both help and the usage path print it ahead of the disk, quorum-disk
// and share texts.
const char kUsage[] =
    "usage: winhost_tool [--dir HOSTDIR] COMMAND ...\n"
    "The host directory defaults to $WINHOST_DIR (see winhost/README.md); a missing one is created with the\n"
    "default machine.\n"
    "\n"
    "  show                                   summary of the machine\n"
    "  dump                                   the state file\n"
    "  reset                                  back to the default machine\n"
    "  service list                           NAME STATE DISPLAY-NAME, one service a line\n"
    "  service set NAME STATE [POLLS [THEN]]  STATE: stopped running paused start_pending stop_pending;\n"
    "                                         a pending state lasts POLLS status queries (default 1), then\n"
    "                                         becomes THEN (default: running / stopped; 'never' stays)\n"
    "  service script NAME KEY=VALUE ...      pending_polls=N start_outcome=target|fallback|pending\n"
    "                                         stop_outcome=... start_error=N stop_error=N open_error=N\n"
    "                                         query_error=N start_type=N wait_hint=N\n"
    "  service add NAME [--display TEXT] [--image PATH] [--state STATE] [--shared] [--start-type N]\n"
    "                                         a new service with its registry key\n"
    "  service remove NAME                    the service and its registry key go\n"
    "  service hang NAME start|stop           a start (stop) of it stays pending for ever\n"
    "  service fail NAME start|stop [CODE]    a start (stop) of it is refused with CODE; without one a\n"
    "                                         start falls back to stopped, a stop is refused with 1051\n"
    "  iscsi list | iscsi portal add|drop ADDRESS [PORT] | iscsi target add IQN ADDRESS [PORT]\n"
    "  iscsi target drop IQN | iscsi address ADDRESS | iscsi session add IQN\n"
    "                                         initiator portals, targets (drop ends their sessions),\n"
    "                                         the address every target answers at, a second session\n"
    "  adapter list                           INDEX MAC STATUS NAME DESCRIPTION\n"
    "  adapter status ADAPTER up|down         ADAPTER: interface index, MAC or GUID name\n"
    "  addr list                              IP MASK INDEX CONTEXT DAD-STATE\n"
    "  addr add ADAPTER IP MASK [--persist] [--dad STATE]\n"
    "  addr del IP [--persist]                --persist also changes the stored TCP/IP values\n"
    "  addr dad IP STATE                      STATE: invalid tentative duplicate deprecated preferred\n"
    "  route list                             DESTINATION MASK NEXT-HOP INDEX METRIC\n"
    "  reg get KEY [VALUE]                    KEY: HKLM\\path (or HKEY_LOCAL_MACHINE\\path)\n"
    "  reg set KEY VALUE TYPE DATA            TYPE: sz expand_sz multi_sz (DATA split at '|') dword qword\n"
    "                                         binary (DATA in hex)\n"
    "  reg del KEY [VALUE]                    removes a value, or a key with everything below it\n"
    "  reg deny KEY on|off                    opening KEY is refused with 5\n"
    "  fact set NAME VALUE                    computer_name elevated architecture memory_total\n"
    "                                         memory_available major minor build product_type suite_mask\n"
    "                                         sm_serverr2 common_appdata system_directory "
    "placeholder_address\n"
    "  fault call FUNCTION ERROR [--after N] [--times N]   the function fails with ERROR\n"
    "  fault duplicate IP                     another machine holds IP: adding it gives a duplicate row\n"
    "  fault module NAME | fault function NAME              cannot be loaded / found\n"
    "  fault list | fault clear\n"
    "  command log                            the command lines run on the host, oldest first\n"
    "  command script PREFIX EXIT-CODE OUTPUT [RUN-MS]   commands beginning with PREFIX answer so;\n"
    "                                         started as processes they run RUN-MS ms first\n"
    "  path WINDOWS-PATH                      where a drive path lives below the host directory\n";

// Writes to standard error and returns 2, so a misused command is told apart from a failed one,
// which returns 1. Help prints the same texts to standard output with status 0.
int Usage() {
    std::cerr << kUsage << kDiskUsage << kQdiskUsage << kShareUsage;
    return 2;
}

int Fail(const std::string& text) {
    std::cerr << "winhost_tool: " << text << "\n";
    return 1;
}

// Accepts a non-negative number of up to 20 characters, the decimal length of 2^64-1. Base 0 reads
// "0x1F" as 31 and "017" as 15. errno catches values that overflow 64 bits, and the minus check
// rejects "-1", which strtoull would otherwise wrap to the largest value.
bool ToNumber(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || text[0] == '-') return false;
    *value = v;
    return true;
}

// Narrows ToNumber to 32 bits by rejecting larger values rather than truncating them: "4294967295"
// passes and "4294967296" fails.
bool ToU32(const std::string& text, uint32_t* value) {
    uint64_t v;
    if (!ToNumber(text, &v) || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Gives a name to each of the seven SERVICE_* states; any other value prints as "unknown".
const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "stopped";
        case SERVICE_START_PENDING:
            return "start_pending";
        case SERVICE_STOP_PENDING:
            return "stop_pending";
        case SERVICE_RUNNING:
            return "running";
        case SERVICE_CONTINUE_PENDING:
            return "continue_pending";
        case SERVICE_PAUSE_PENDING:
            return "pause_pending";
        case SERVICE_PAUSED:
            return "paused";
        default:
            return "unknown";
    }
}

// Tries the state values 1 through 7, SERVICE_STOPPED to SERVICE_PAUSED. So every name StateName
// gives is accepted, including continue_pending and pause_pending, and "unknown" never is.
bool StateFromName(const std::string& name, DWORD* state) {
    for (DWORD s = SERVICE_STOPPED; s <= SERVICE_PAUSED; ++s) {
        if (name == StateName(s)) {
            *state = s;
            return true;
        }
    }
    return false;
}

// Indexed by the IP_DAD_STATE value, from 0 invalid to 4 preferred. Callers print "?" for any
// value outside that range.
const char* const kDadNames[] = {"invalid", "tentative", "duplicate", "deprecated", "preferred"};

// Accepts either the name or its number, so "tentative" and "1" both give 1.
bool DadFromName(const std::string& name, int* dad) {
    for (int i = 0; i < 5; ++i) {
        if (name == kDadNames[i] || name == std::to_string(i)) {
            *dad = i;
            return true;
        }
    }
    return false;
}

// Maps the three outcome names that service script accepts for start_outcome and stop_outcome.
bool OutcomeFromName(const std::string& name, SvcOutcome* outcome) {
    if (name == "target")
        *outcome = SvcOutcome::Target;
    else if (name == "fallback")
        *outcome = SvcOutcome::Fallback;
    else if (name == "pending")
        *outcome = SvcOutcome::Pending;
    else
        return false;
    return true;
}

// Tries each adapter in order against the text as an interface index, a MAC and a case-insensitive
// name. The first adapter that matches any of the three wins, so an earlier adapter matched by MAC
// beats a later one matched by index. No match gives nullptr.
AdapterRecord* FindAdapter(HostState& s, const std::string& text) {
    uint32_t index;
    std::vector<uint8_t> mac;
    for (auto& a : s.adapters) {
        if (ToU32(text, &index) && a.index == index) return &a;
        // Without the emptiness check, an empty parse result would match an adapter that has no
        // MAC.
        if (TextToMac(text, &mac) && !mac.empty() && mac == a.mac) return &a;
        if (EqualNoCase(a.name, text)) return &a;
    }
    return nullptr;
}

// Splits "HKLM\path" into the root's name and the path; false for an unknown root.
bool SplitKey(const std::string& text, std::string* root, std::vector<std::string>* path) {
    // The root is matched without regard to case, in short or long form, and always returned in
    // the long form. "HKLM" alone gives an empty path, which stands for the root itself.
    std::vector<std::string> parts = SplitRegPath(text);
    if (parts.empty()) return false;
    static const std::pair<const char*, const char*> roots[] = {{"HKLM", "HKEY_LOCAL_MACHINE"},
                                                                {"HKCU", "HKEY_CURRENT_USER"},
                                                                {"HKCR", "HKEY_CLASSES_ROOT"},
                                                                {"HKU", "HKEY_USERS"}};
    for (const auto& [shorter, full] : roots) {
        if (EqualNoCase(parts[0], shorter) || EqualNoCase(parts[0], full)) {
            *root = full;
            path->assign(parts.begin() + 1, parts.end());
            return true;
        }
    }
    return false;
}

// Renders one value on one line as its type and data. String types lose their trailing NULs, and
// anything not decoded prints as the numeric type followed by hex bytes.
std::string Printable(const RegValueRecord& v) {
    std::ostringstream out;
    auto text_of = [](const std::string& data) {
        std::string t = data;
        while (!t.empty() && t.back() == '\0') t.pop_back();
        return t;
    };
    switch (v.type) {
        case REG_SZ:
            out << "REG_SZ " << text_of(v.data);
            break;
        case REG_EXPAND_SZ:
            out << "REG_EXPAND_SZ " << text_of(v.data);
            break;
        // Items are joined with '|', the same separator reg set splits on, so printed data can be
        // typed back in. An empty item, meaning the closing double NUL, stops the walk.
        case REG_MULTI_SZ: {
            out << "REG_MULTI_SZ ";
            std::string item;
            bool first = true;
            for (size_t i = 0; i < v.data.size(); ++i) {
                if (v.data[i] != '\0') {
                    item += v.data[i];
                    continue;
                }
                if (item.empty()) break;
                out << (first ? "" : "|") << item;
                first = false;
                item.clear();
            }
            break;
        }
        case REG_DWORD:
            // The four bytes are read little-endian, so 2a 00 00 00 prints as REG_DWORD 42. A
            // DWORD of any other length falls through to the hex dump.
            if (v.data.size() == 4) {
                uint32_t d = 0;
                for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[i]);
                out << "REG_DWORD " << d;
                break;
            }
            [[fallthrough]];
        default: {
            out << "type " << v.type << " hex ";
            // Room for two hex digits and the terminator.
            char hex[4];
            for (unsigned char c : v.data) {
                std::snprintf(hex, sizeof hex, "%02x", c);
                out << hex;
            }
        }
    }
    return out.str();
}

// Appends or removes one element of a stored multi-string value of an adapter's TCP/IP key.
void EditMultiSz(HostState& s, const std::string& adapter_name, const char* value, const std::string& item,
                 bool add, size_t remove_at = std::string::npos) {
    std::vector<std::string> path =
        SplitRegPath("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces");
    path.push_back(adapter_name);
    // MakeKey creates the adapter's Interfaces key when it is missing, so the first persisted
    // address of an adapter starts a new list.
    RegKeyRecord& key = s.MakeKey("HKEY_LOCAL_MACHINE", path);
    std::vector<std::string> items;
    if (const RegValueRecord* v = key.FindValue(value)) {
        std::string part;
        for (char c : v->data) {
            if (c != '\0') {
                part += c;
                continue;
            }
            // The first empty item is the closing double NUL, so only the stored elements are
            // collected.
            if (part.empty()) break;
            items.push_back(part);
            part.clear();
        }
    }
    // remove_at defaults to npos, and an index past the end removes nothing. Either way, the whole
    // list is rewritten through MultiSz.
    if (add)
        items.push_back(item);
    else if (remove_at < items.size())
        items.erase(items.begin() + static_cast<long>(remove_at));
    key.SetValue(value, REG_MULTI_SZ, MultiSz(items));
}

// Returns the position of the address text in the adapter's stored IPAddress list, compared as
// exact text. It gives npos when the key, the value or the address is absent. The same position in
// SubnetMask holds the matching mask, because add appends to both lists together.
size_t IndexOfStored(HostState& s, const std::string& adapter_name, const std::string& ip) {
    std::vector<std::string> path =
        SplitRegPath("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces");
    path.push_back(adapter_name);
    RegKeyRecord* key = s.FindKey("HKEY_LOCAL_MACHINE", path);
    const RegValueRecord* v = key ? key->FindValue("IPAddress") : nullptr;
    if (!v) return std::string::npos;
    size_t index = 0;
    std::string part;
    for (char c : v->data) {
        if (c != '\0') {
            part += c;
            continue;
        }
        if (part.empty()) break;
        if (part == ip) return index;
        ++index;
        part.clear();
    }
    return std::string::npos;
}

// Runs a change; `fn` returns "" on success or the failure text.
int Change(const std::function<std::string(HostState&)>& fn) {
    std::string error;
    // The boolean tells UpdateHost whether fn accepted its change. The text is kept so it can be
    // printed after UpdateHost returns.
    DWORD rc = UpdateHost([&](HostState& s) {
        error = fn(s);
        return error.empty();
    });
    // When the host itself fails, only that failure is reported and fn's text is dropped.
    if (rc != ERROR_SUCCESS) return Fail("cannot change the host in " + HostDir());
    return error.empty() ? 0 : Fail(error);
}

// Output happens inside fn while the host is read. The result only tells whether the host could be
// read, so a reader that finds a problem keeps its own status, as reg get does.
int Read(const std::function<void(const HostState&)>& fn) {
    if (ReadHost(fn) != ERROR_SUCCESS) return Fail("cannot read the host in " + HostDir());
    return 0;
}

int ServiceCommand(const std::vector<std::string>& a) {
    // add, remove, hang and fail are tried first. -1 from them means the words belong to list, set
    // or script here.
    int edited = ServiceEditCommand(a);
    if (edited >= 0) return edited;
    if (a.size() >= 1 && a[0] == "list") {
        return Read([](const HostState& s) {
            for (const auto& svc : s.services)
                std::cout << svc.name << "\t" << StateName(svc.state) << "\t" << svc.display_name << "\n";
        });
    }
    if (a.size() >= 3 && a[0] == "set") {
        DWORD state;
        if (!StateFromName(a[2], &state)) return Usage();
        uint32_t polls = 1;
        if (a.size() >= 4 && !ToU32(a[3], &polls)) return Usage();
        // Sets how a pending state ends by default: start_pending ends in running, every other
        // state in stopped. "never" stores 0, which is no service state, so the pending state
        // stays as it is.
        DWORD then = state == SERVICE_START_PENDING ? SERVICE_RUNNING : SERVICE_STOPPED;
        if (a.size() >= 5 && a[4] == "never")
            then = 0;
        else if (a.size() >= 5 && !StateFromName(a[4], &then))
            return Usage();
        return Change([&](HostState& s) -> std::string {
            SvcRecord* svc = s.FindService(a[1]);
            if (!svc) return "no service named " + a[1];
            svc->state = state;
            // Only a pending state keeps polls and a target. "set svc start_pending 3" leaves
            // polls_left 3 and pending_target running, while "set svc running 3" clears both and
            // drops the 3.
            bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
            svc->polls_left = pending ? polls : 0;
            svc->pending_target = pending ? then : 0;
            return "";
        });
    }
    // Settings apply in the order given, inside one change. The first bad setting ends the change
    // with its text.
    if (a.size() >= 3 && a[0] == "script") {
        return Change([&](HostState& s) -> std::string {
            SvcRecord* svc = s.FindService(a[1]);
            if (!svc) return "no service named " + a[1];
            for (size_t i = 2; i < a.size(); ++i) {
                size_t eq = a[i].find('=');
                if (eq == std::string::npos) return "expected KEY=VALUE: " + a[i];
                std::string key = a[i].substr(0, eq), value = a[i].substr(eq + 1);
                uint32_t n = 0;
                // Every value is tried as a number, but only the outcome keys may hold a
                // non-number. So "start_error=abc" fails as not a number, and a numeric value with
                // an unknown key fails as an unknown setting.
                bool number = ToU32(value, &n);
                if (key == "start_outcome" || key == "stop_outcome") {
                    SvcOutcome o;
                    if (!OutcomeFromName(value, &o)) return "outcome must be target, fallback or pending";
                    (key == "start_outcome" ? svc->start_outcome : svc->stop_outcome) = o;
                } else if (!number) {
                    return "not a number: " + a[i];
                } else if (key == "pending_polls")
                    svc->pending_polls = n;
                else if (key == "start_error")
                    svc->start_error = n;
                else if (key == "stop_error")
                    svc->stop_error = n;
                else if (key == "open_error")
                    svc->open_error = n;
                else if (key == "query_error")
                    svc->query_error = n;
                else if (key == "start_type")
                    svc->start_type = n;
                else if (key == "wait_hint")
                    svc->wait_hint = n;
                else
                    return "unknown setting " + key;
            }
            return "";
        });
    }
    return Usage();
}

int AdapterCommand(const std::vector<std::string>& a) {
    if (a.size() >= 1 && a[0] == "list") {
        return Read([](const HostState& s) {
            for (const auto& ad : s.adapters)
                std::cout << ad.index << "\t" << MacToText(ad.mac) << "\t"
                          << (ad.oper_status == IfOperStatusUp ? "up" : "down") << "\t" << ad.name << "\t"
                          << ad.description << "\n";
        });
    }
    // Sets the operational status of the adapter that FindAdapter picks by index, MAC or name.
    if (a.size() == 3 && a[0] == "status" && (a[2] == "up" || a[2] == "down")) {
        return Change([&](HostState& s) -> std::string {
            AdapterRecord* ad = FindAdapter(s, a[1]);
            if (!ad) return "no adapter " + a[1];
            ad->oper_status = a[2] == "up" ? IfOperStatusUp : IfOperStatusDown;
            return "";
        });
    }
    return Usage();
}

int AddrCommand(const std::vector<std::string>& a) {
    if (a.size() >= 1 && a[0] == "list") {
        return Read([](const HostState& s) {
            // Each address row also shows its context and its DAD state by name, or "?" for a
            // value outside 0..4.
            for (const auto& ad : s.adapters)
                for (const auto& addr : ad.addresses)
                    std::cout << IpToText(addr.ip) << "\t" << IpToText(addr.mask) << "\t" << ad.index << "\t"
                              << addr.context << "\t"
                              << (addr.dad_state >= 0 && addr.dad_state < 5 ? kDadNames[addr.dad_state] : "?")
                              << "\n";
        });
    }
    bool persist = false;
    int dad = IpDadStatePreferred;
    std::vector<std::string> args;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--persist")
            persist = true;
        else if (a[i] == "--dad" && i + 1 < a.size()) {
            if (!DadFromName(a[++i], &dad)) return Usage();
        } else
            args.push_back(a[i]);
    }
    if (args.size() == 4 && args[0] == "add") {
        IPAddr ip, mask;
        if (!TextToIp(args[2], &ip) || !TextToIp(args[3], &mask)) return Fail("not an IPv4 address");
        return Change([&](HostState& s) -> std::string {
            AdapterRecord* ad = FindAdapter(s, args[1]);
            if (!ad) return "no adapter " + args[1];
            // An address already held by any adapter is refused, including the target adapter
            // itself.
            for (const auto& other : s.adapters)
                for (const auto& addr : other.addresses)
                    if (addr.ip == ip)
                        return args[2] + " is already held by adapter " + std::to_string(other.index);
            // Each new row takes the state's next context number and advances it, so two added
            // rows get different contexts.
            AddrRecord row{ip, mask, s.next_context++, dad};
            ad->addresses.push_back(row);
            // --persist appends the address and mask as text to the adapter's stored IPAddress and
            // SubnetMask lists, so both land at the same position.
            if (persist) {
                EditMultiSz(s, ad->name, "IPAddress", args[2], true);
                EditMultiSz(s, ad->name, "SubnetMask", args[3], true);
            }
            return "";
        });
    }
    if (args.size() == 2 && args[0] == "del") {
        IPAddr ip;
        if (!TextToIp(args[1], &ip)) return Fail("not an IPv4 address");
        return Change([&](HostState& s) -> std::string {
            for (auto& ad : s.adapters) {
                for (auto it = ad.addresses.begin(); it != ad.addresses.end(); ++it) {
                    if (it->ip != ip) continue;
                    ad.addresses.erase(it);
                    // The stored position is found from the address text as typed, and that
                    // position is removed from both lists. An address that was never stored leaves
                    // the lists alone.
                    size_t at = persist ? IndexOfStored(s, ad.name, args[1]) : std::string::npos;
                    if (at != std::string::npos) {
                        EditMultiSz(s, ad.name, "IPAddress", "", false, at);
                        EditMultiSz(s, ad.name, "SubnetMask", "", false, at);
                    }
                    return "";
                }
            }
            return "no adapter holds " + args[1];
        });
    }
    if (args.size() == 3 && args[0] == "dad") {
        IPAddr ip;
        int state;
        if (!TextToIp(args[1], &ip) || !DadFromName(args[2], &state)) return Usage();
        // Changes the DAD state of the first row on any adapter that holds the address.
        return Change([&](HostState& s) -> std::string {
            for (auto& ad : s.adapters)
                for (auto& addr : ad.addresses)
                    if (addr.ip == ip) {
                        addr.dad_state = state;
                        return "";
                    }
            return "no adapter holds " + args[1];
        });
    }
    return Usage();
}

// The key is split and its root checked before any subcommand, so an unknown root fails the same
// way for get, set, del and deny.
int RegCommand(const std::vector<std::string>& a) {
    if (a.size() < 2) return Usage();
    std::string root;
    std::vector<std::string> path;
    if (!SplitKey(a[1], &root, &path)) return Fail("a key starts with HKLM, HKCU, HKCR or HKU: " + a[1]);
    if (a[0] == "get" && a.size() <= 3) {
        int status = 0;
        // Failures inside the reader are kept in status, because Read only reports whether the
        // host could be read. A read failure takes precedence at the return.
        int rc = Read([&](const HostState& c) {
            HostState& s = const_cast<HostState&>(c);  // FindKey does not change anything
            RegKeyRecord* key = s.FindKey(root, path);
            if (!key) {
                status = Fail("no key " + a[1]);
                return;
            }
            if (a.size() == 3) {
                RegValueRecord* v = key->FindValue(a[2]);
                if (!v) {
                    status = Fail("no value " + a[2]);
                    return;
                }
                std::cout << Printable(*v) << "\n";
                return;
            }
            // Without a value name, the key's values print first, the unnamed one as (default),
            // then each subkey with a trailing backslash.
            for (const auto& v : key->values)
                std::cout << (v.name.empty() ? "(default)" : v.name) << "\t" << Printable(v) << "\n";
            for (const auto& k : key->keys) std::cout << k.name << "\\\n";
        });
        return rc ? rc : status;
    }
    if (a[0] == "set" && a.size() == 5) {
        // The data is encoded before the host is touched, so a bad type or bad data never starts a
        // change.
        std::string data;
        DWORD type;
        const std::string& kind = a[3];
        const std::string& text = a[4];
        uint64_t n = 0;
        if (kind == "sz" || kind == "expand_sz") {
            type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
            data = text + std::string(1, '\0');
        } else if (kind == "multi_sz") {
            type = REG_MULTI_SZ;
            std::vector<std::string> items;
            std::string item;
            std::istringstream in(text);
            // Empty pieces are dropped, so "a||b" and "a|b|" both store the two items a and b,
            // matching how Printable stops at an empty item.
            while (std::getline(in, item, '|'))
                if (!item.empty()) items.push_back(item);
            data = MultiSz(items);
        } else if (kind == "dword" && ToNumber(text, &n) && n <= 0xFFFFFFFFull) {
            type = REG_DWORD;
            data = Dword(static_cast<uint32_t>(n));
        } else if (kind == "qword" && ToNumber(text, &n)) {
            type = REG_QWORD;
            // Stores the low 32 bits first, then the high 32 bits.
            data = Dword(static_cast<uint32_t>(n)) + Dword(static_cast<uint32_t>(n >> 32));
        } else if (kind == "binary" && text.size() % 2 == 0) {
            // Needs an even count of hex digits. "0aff" stores the bytes 0x0a and 0xff, and an
            // empty text stores no bytes.
            type = REG_BINARY;
            for (size_t i = 0; i < text.size(); i += 2) {
                if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
                    !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
                    return Fail("binary data is hex digits");
                data.push_back(static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16)));
            }
        } else {
            return Usage();
        }
        return Change([&](HostState& s) -> std::string {
            // MakeKey creates any missing key along the path, so set can also make a new key.
            s.MakeKey(root, path).SetValue(a[2], type, data);
            return "";
        });
    }
    if (a[0] == "del" && (a.size() == 2 || a.size() == 3)) {
        return Change([&](HostState& s) -> std::string {
            // With a value name, the first value matching without regard to case is removed and
            // the key stays.
            if (a.size() == 3) {
                RegKeyRecord* key = s.FindKey(root, path);
                if (!key) return "no key " + a[1];
                for (auto it = key->values.begin(); it != key->values.end(); ++it)
                    if (EqualNoCase(it->name, a[2])) {
                        key->values.erase(it);
                        return "";
                    }
                return "no value " + a[2];
            }
            // Without a value name, the key itself is removed by name from its parent's subkeys,
            // which takes everything below it along. A bare root has no parent to remove it from.
            if (path.empty()) return "a root cannot be removed";
            std::vector<std::string> parent_path(path.begin(), path.end() - 1);
            RegKeyRecord* parent = s.FindKey(root, parent_path);
            if (!parent) return "no key " + a[1];
            for (auto it = parent->keys.begin(); it != parent->keys.end(); ++it)
                if (EqualNoCase(it->name, path.back())) {
                    parent->keys.erase(it);
                    return "";
                }
            return "no key " + a[1];
        });
    }
    if (a[0] == "deny" && a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
        return Change([&](HostState& s) -> std::string {
            RegKeyRecord* key = s.FindKey(root, path);
            if (!key) return "no key " + a[1];
            // on sets the key's deny flag and off clears it. The flag stays until changed again or
            // until the key is removed.
            key->deny_access = a[2] == "on";
            return "";
        });
    }
    return Usage();
}

int FactCommand(const std::vector<std::string>& a) {
    if (a.size() != 3 || a[0] != "set") return Usage();
    const std::string& name = a[1];
    const std::string& value = a[2];
    return Change([&](HostState& s) -> std::string {
        SysFacts& f = s.system;
        uint64_t n = 0;
        // Text facts take the value as given, and elevated must be true or false. The number check
        // comes before the numeric names, so an unknown name with a non-numeric value reports "not
        // a number". Narrower fields keep only the low bits through their casts, while the memory
        // sizes take all 64.
        bool number = ToNumber(value, &n);
        if (name == "computer_name")
            f.computer_name = value;
        else if (name == "common_appdata")
            f.common_appdata = value;
        else if (name == "system_directory")
            f.system_directory = value;
        else if (name == "placeholder_address")
            f.placeholder_address = value;
        else if (name == "elevated") {
            if (value != "true" && value != "false") return "elevated is true or false";
            f.elevated = value == "true";
        } else if (!number)
            return "not a number: " + value;
        else if (name == "architecture")
            f.architecture = static_cast<uint16_t>(n);
        else if (name == "memory_total")
            f.memory_total = n;
        else if (name == "memory_available")
            f.memory_available = n;
        else if (name == "major")
            f.major = static_cast<uint32_t>(n);
        else if (name == "minor")
            f.minor = static_cast<uint32_t>(n);
        else if (name == "build")
            f.build = static_cast<uint32_t>(n);
        else if (name == "product_type")
            f.product_type = static_cast<uint32_t>(n);
        else if (name == "suite_mask")
            f.suite_mask = static_cast<uint32_t>(n);
        else if (name == "sm_serverr2")
            f.sm_serverr2 = static_cast<int32_t>(n);
        else
            return "unknown fact " + name;
        return "";
    });
}

int FaultCommand(const std::vector<std::string>& a) {
    // Prints call faults by function with their error, after and times. Then come missing modules,
    // missing functions, duplicate addresses, and each service's non-zero error settings.
    if (a.size() == 1 && a[0] == "list") {
        return Read([](const HostState& s) {
            for (const auto& [name, f] : s.faults.calls)
                std::cout << "call " << name << " error " << f.error << " after " << f.after << " times "
                          << f.times << "\n";
            for (const auto& m : s.faults.missing_modules) std::cout << "module " << m << "\n";
            for (const auto& m : s.faults.missing_functions) std::cout << "function " << m << "\n";
            for (IPAddr ip : s.faults.duplicate_addresses) std::cout << "duplicate " << IpToText(ip) << "\n";
            for (const auto& svc : s.services) {
                if (svc.start_error)
                    std::cout << "service " << svc.name << " start_error " << svc.start_error << "\n";
                if (svc.stop_error)
                    std::cout << "service " << svc.name << " stop_error " << svc.stop_error << "\n";
                if (svc.open_error)
                    std::cout << "service " << svc.name << " open_error " << svc.open_error << "\n";
                if (svc.query_error)
                    std::cout << "service " << svc.name << " query_error " << svc.query_error << "\n";
            }
        });
    }
    if (a.size() == 1 && a[0] == "clear") {
        return Change([](HostState& s) -> std::string {
            // Empties every fault list and resets each service's four errors and both outcomes to
            // target. Service states and pending polls stay as they are.
            s.faults = FaultSet();
            for (auto& svc : s.services) {
                svc.start_error = svc.stop_error = svc.open_error = svc.query_error = 0;
                svc.start_outcome = svc.stop_outcome = SvcOutcome::Target;
            }
            return "";
        });
    }
    if (a.size() >= 3 && a[0] == "call") {
        CallFault fault;
        // Error 0 would stage no fault, so it is refused.
        if (!ToU32(a[2], &fault.error) || fault.error == 0) return Fail("the error is a non-zero number");
        // Options come in pairs after the error. Each count must be below 0x7FFFFFFF to fit the
        // int32_t cast, and an unknown word or a missing count prints the usage.
        for (size_t i = 3; i < a.size(); i += 2) {
            if (i + 1 >= a.size()) return Usage();
            uint64_t n;
            bool ok = ToNumber(a[i + 1], &n) && n < 0x7FFFFFFF;
            if (a[i] == "--after" && ok)
                fault.after = static_cast<int32_t>(n);
            else if (a[i] == "--times" && ok)
                fault.times = static_cast<int32_t>(n);
            else
                return Usage();
        }
        return Change([&](HostState& s) -> std::string {
            // A new call fault replaces any earlier one for the same function name, including its
            // counts.
            s.faults.calls[a[1]] = fault;
            return "";
        });
    }
    if (a.size() == 2 && a[0] == "duplicate") {
        IPAddr ip;
        if (!TextToIp(a[1], &ip)) return Fail("not an IPv4 address");
        return Change([&](HostState& s) -> std::string {
            // Appended on every call, so the same address can be listed twice.
            s.faults.duplicate_addresses.push_back(ip);
            return "";
        });
    }
    if (a.size() == 2 && (a[0] == "module" || a[0] == "function")) {
        // Names are appended as given, without checking for duplicates.
        return Change([&](HostState& s) -> std::string {
            (a[0] == "module" ? s.faults.missing_modules : s.faults.missing_functions).push_back(a[1]);
            return "";
        });
    }
    return Usage();
}

int Show() {
    // Prints one summary: the facts, each service with its state, each adapter with its addresses
    // and DAD states, and then the routes.
    return Read([](const HostState& s) {
        const SysFacts& f = s.system;
        std::cout << "host directory: " << HostDir() << "\n"
                  << "generation:     " << s.generation << "\n"
                  << "computer name:  " << f.computer_name << "\n"
                  << "version:        " << f.major << "." << f.minor << " build " << f.build
                  << ", product type " << f.product_type << ", architecture " << f.architecture << "\n"
                  << "memory:         " << f.memory_available << " of " << f.memory_total
                  << " bytes available\n"
                  << "application data: " << f.common_appdata << "\n"
                  << "services:\n";
        for (const auto& svc : s.services)
            std::cout << "  " << svc.name << "\t" << StateName(svc.state) << "\n";
        std::cout << "adapters:\n";
        for (const auto& ad : s.adapters) {
            std::cout << "  " << ad.index << " " << MacToText(ad.mac) << " "
                      << (ad.oper_status == IfOperStatusUp ? "up" : "down") << " " << ad.description << "\n";
            for (const auto& addr : ad.addresses)
                std::cout << "    " << IpToText(addr.ip) << "/" << IpToText(addr.mask) << " ("
                          << (addr.dad_state >= 0 && addr.dad_state < 5 ? kDadNames[addr.dad_state] : "?")
                          << ")\n";
        }
        std::cout << "routes:\n";
        for (const auto& r : s.routes)
            std::cout << "  " << IpToText(r.destination) << "/" << IpToText(r.mask) << " via "
                      << IpToText(r.next_hop) << " on " << r.if_index << "\n";
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is left out, so args[0] is the first word the user typed.
    std::vector<std::string> args(argv + 1, argv + argc);
    // --dir is recognized only as the first two words. It sets the host directory before anything
    // reads it.
    if (args.size() >= 2 && args[0] == "--dir") {
        SetHostDir(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return Usage();
    // Help prints to standard output and succeeds before the host directory is touched, unlike a
    // usage error.
    if (args[0] == "--help" || args[0] == "help") {
        std::cout << kUsage << kDiskUsage << kQdiskUsage << kShareUsage;
        return 0;
    }
    std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Every command below needs the host directory. The usage text says a missing one is created
    // with the default machine.
    if (EnsureHost() != ERROR_SUCCESS) return Fail("cannot use the host directory " + HostDir());
    if (command == "qdisk") return QdiskCommand(rest);
    if (command == "reset") {
        // Also recovers a host directory that can no longer be read (an older format): its state and disk
        // images are replaced by the default machine's.
        std::string dir = HostDir();
        // A state that cannot be read is deleted so that EnsureHost can make a fresh one. The
        // default machine is then written over whatever is there.
        if (ReadHost([](const HostState&) {}) != ERROR_SUCCESS) unlink((dir + "/host.json").c_str());
        if (EnsureHost() != ERROR_SUCCESS || WriteHost(DefaultMachine()) != ERROR_SUCCESS)
            return Fail("cannot write the host in " + dir);
        // Deletes disk0.img through disk63.img so that no image from the old machine stays.
        // EnsureDiskImages then works from the new state's storage.
        for (int n = 0; n < 64; ++n) unlink((dir + "/disks/disk" + std::to_string(n) + ".img").c_str());
        return ReadHost([&](const HostState& s) { EnsureDiskImages(dir, s.storage); }) == ERROR_SUCCESS
                   ? 0
                   : Fail("cannot read the host in " + dir);
    }
    // IscsiCommand sees the words first. -1 from it passes them on to the disk group, which
    // handles iscsi list.
    if (command == "iscsi") {  // the changes (tool_iscsi.cpp); "iscsi list" is the disk group's
        int rc = IscsiCommand(rest);
        if (rc >= 0) return rc;
    }
    if (command == "disk" || command == "volume" || command == "partition" || command == "iscsi")
        return DiskCommand(command, rest);
    if (command == "share") {
        int rc = ShareCommand(rest);
        // -1 means the words are no share command, and that prints the usage with status 2.
        return rc >= 0 ? rc : Usage();
    }
    if (command == "show") return Show();
    // Prints the whole state as StateToJsonText renders it.
    if (command == "dump") return Read([](const HostState& s) { std::cout << StateToJsonText(s); });
    if (command == "service") return ServiceCommand(rest);
    if (command == "adapter") return AdapterCommand(rest);
    if (command == "addr") return AddrCommand(rest);
    // Each route prints as destination, mask, next hop, interface index and metric, tab-separated.
    if (command == "route" && rest.size() == 1 && rest[0] == "list") {
        return Read([](const HostState& s) {
            for (const auto& r : s.routes)
                std::cout << IpToText(r.destination) << "\t" << IpToText(r.mask) << "\t"
                          << IpToText(r.next_hop) << "\t" << r.if_index << "\t" << r.metric << "\n";
        });
    }
    if (command == "reg") return RegCommand(rest);
    if (command == "fact") return FactCommand(rest);
    if (command == "fault") return FaultCommand(rest);
    // Lines print in the stored order, which the usage describes as oldest first.
    if (command == "command" && rest.size() == 1 && rest[0] == "log") {
        return Read([](const HostState& s) {
            for (const auto& line : s.command_log) std::cout << line << "\n";
        });
    }
    // The exit code and RUN-MS are checked before the host is touched, and RUN-MS defaults to 0.
    // Scripts are appended, so an earlier script with the same prefix stays in the list.
    if (command == "command" && (rest.size() == 4 || rest.size() == 5) && rest[0] == "script") {
        uint32_t exit_code;
        uint32_t run_ms = 0;
        if (!ToU32(rest[2], &exit_code) || (rest.size() == 5 && !ToU32(rest[4], &run_ms))) return Usage();
        return Change([&](HostState& s) -> std::string {
            s.command_scripts.push_back(CommandScript{rest[1], rest[3], exit_code, run_ms});
            return "";
        });
    }
    if (command == "path" && rest.size() == 1) {
        // MapHostPath gives "" for text that is not a drive path. The mapped path is printed
        // without reading or changing the host state.
        std::string mapped = MapHostPath(rest[0]);
        if (mapped.empty()) return Fail("not a drive path: " + rest[0]);
        std::cout << mapped << "\n";
        return 0;
    }
    return Usage();
}
