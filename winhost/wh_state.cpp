#include "winhost/wh_state.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

namespace winhost {

// ---------------------------------------------------------------- helpers

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] &&
            std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::string IpToText(IPAddr ip) {
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip & 0xFFu, (ip >> 8) & 0xFFu, (ip >> 16) & 0xFFu,
                  (ip >> 24) & 0xFFu);
    return text;
}

bool TextToIp(const std::string& text, IPAddr* ip) {
    uint32_t parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        size_t start = pos;
        uint32_t value = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 3) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 255) return false;
        parts[i] = value;
    }
    if (pos != text.size()) return false;
    *ip = parts[0] | (parts[1] << 8) | (parts[2] << 16) | (parts[3] << 24);
    return true;
}

uint32_t IpOrderKey(IPAddr ip) {
    return ((ip & 0xFFu) << 24) | ((ip & 0xFF00u) << 8) | ((ip >> 8) & 0xFF00u) | (ip >> 24);
}

std::string MacToText(const std::vector<uint8_t>& mac) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", mac[i]);
        text += part;
    }
    return text;
}

bool TextToMac(const std::string& text, std::vector<uint8_t>* mac) {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    while (pos < text.size()) {
        if (!bytes.empty()) {
            if (text[pos] != ':' && text[pos] != '-') return false;
            ++pos;
        }
        if (pos + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos])) ||
            !std::isxdigit(static_cast<unsigned char>(text[pos + 1])))
            return false;
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(pos, 2), nullptr, 16)));
        pos += 2;
        if (bytes.size() > 8) return false;
    }
    *mac = bytes;
    return true;
}

std::vector<std::string> SplitRegPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string MultiSz(const std::vector<std::string>& items) {
    std::string data;
    for (const auto& item : items) {
        data += item;
        data.push_back('\0');
    }
    data.push_back('\0');
    return data;
}

std::string Dword(uint32_t value) {
    std::string data(4, '\0');
    for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    return data;
}

// ---------------------------------------------------------------- registry records

RegKeyRecord* RegKeyRecord::FindKey(const std::string& child) {
    for (auto& key : keys)
        if (EqualNoCase(key.name, child)) return &key;
    return nullptr;
}

const RegKeyRecord* RegKeyRecord::FindKey(const std::string& child) const {
    for (const auto& key : keys)
        if (EqualNoCase(key.name, child)) return &key;
    return nullptr;
}

RegKeyRecord& RegKeyRecord::AddKey(const std::string& child) {
    if (RegKeyRecord* found = FindKey(child)) return *found;
    auto at = std::find_if(keys.begin(), keys.end(),
                           [&](const RegKeyRecord& key) { return LessNoCase(child, key.name); });
    RegKeyRecord key;
    key.name = child;
    return *keys.insert(at, key);
}

RegValueRecord* RegKeyRecord::FindValue(const std::string& value) {
    for (auto& v : values)
        if (EqualNoCase(v.name, value)) return &v;
    return nullptr;
}

const RegValueRecord* RegKeyRecord::FindValue(const std::string& value) const {
    for (const auto& v : values)
        if (EqualNoCase(v.name, value)) return &v;
    return nullptr;
}

void RegKeyRecord::SetValue(const std::string& value, DWORD type, const std::string& data) {
    if (RegValueRecord* found = FindValue(value)) {
        found->type = type;
        found->data = data;
        return;
    }
    values.push_back(RegValueRecord{value, type, data});
}

SvcRecord* HostState::FindService(const std::string& name) {
    for (auto& service : services)
        if (EqualNoCase(service.name, name)) return &service;
    return nullptr;
}

AdapterRecord* HostState::FindAdapterByIndex(uint32_t index) {
    for (auto& adapter : adapters)
        if (adapter.index == index) return &adapter;
    return nullptr;
}

RegKeyRecord& HostState::Root(const std::string& root_name) {
    return registry[root_name];
}

RegKeyRecord* HostState::FindKey(const std::string& root_name, const std::vector<std::string>& path) {
    auto root = registry.find(root_name);
    if (root == registry.end()) return nullptr;
    RegKeyRecord* key = &root->second;
    for (const auto& part : path) {
        key = key->FindKey(part);
        if (!key) return nullptr;
    }
    return key;
}

RegKeyRecord& HostState::MakeKey(const std::string& root_name, const std::vector<std::string>& path) {
    RegKeyRecord* key = &registry[root_name];
    for (const auto& part : path) key = &key->AddKey(part);
    return *key;
}

// ---------------------------------------------------------------- JSON reading (never throws)

namespace {

std::string GetText(const Json::Value& obj, const char* name, const std::string& fallback = "") {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isString() ? v.asString() : fallback;
}

uint64_t GetU64(const Json::Value& obj, const char* name, uint64_t fallback) {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isUInt64() ? v.asUInt64() : fallback;
}

uint32_t GetU32(const Json::Value& obj, const char* name, uint32_t fallback) {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isUInt() ? v.asUInt() : fallback;
}

int32_t GetI32(const Json::Value& obj, const char* name, int32_t fallback) {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isInt() ? v.asInt() : fallback;
}

bool GetBool(const Json::Value& obj, const char* name, bool fallback) {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isBool() ? v.asBool() : fallback;
}

const Json::Value& GetArray(const Json::Value& obj, const char* name) {
    static const Json::Value empty(Json::arrayValue);
    if (!obj.isObject()) return empty;
    const Json::Value& v = obj[name];
    return v.isArray() ? v : empty;
}

IPAddr GetIp(const Json::Value& obj, const char* name) {
    IPAddr ip = 0;
    TextToIp(GetText(obj, name), &ip);
    return ip;
}

SvcOutcome OutcomeFromText(const std::string& text) {
    if (text == "fallback") return SvcOutcome::Fallback;
    if (text == "pending") return SvcOutcome::Pending;
    return SvcOutcome::Target;
}

const char* OutcomeText(SvcOutcome outcome) {
    switch (outcome) {
        case SvcOutcome::Fallback:
            return "fallback";
        case SvcOutcome::Pending:
            return "pending";
        default:
            return "target";
    }
}

std::string HexEncode(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (unsigned char c : data) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0xF]);
    }
    return hex;
}

bool HexDecode(const std::string& hex, std::string* data) {
    if (hex.size() % 2) return false;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    *data = out;
    return true;
}

// Splits a multi-string into its elements, up to the first empty one; false when the bytes are not a
// properly terminated list.
bool ParseMultiSz(const std::string& data, std::vector<std::string>* items) {
    items->clear();
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\0', pos);
        if (end == std::string::npos) return false;
        if (end == pos) return pos + 1 == data.size();
        items->push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    return false;
}

void ReadRegKey(const Json::Value& obj, RegKeyRecord* key, int depth) {
    if (!obj.isObject() || depth > 64) return;
    key->deny_access = GetBool(obj, "deny_access", false);
    for (const auto& v : GetArray(obj, "values")) {
        if (!v.isObject()) continue;
        RegValueRecord value;
        value.name = GetText(v, "name");
        value.type = GetU32(v, "type", REG_NONE);
        if (v["data"].isString()) {
            if (!HexDecode(v["data"].asString(), &value.data)) continue;
        } else if (v["sz"].isString()) {
            value.data = v["sz"].asString();
            value.data.push_back('\0');
        } else if (v["multi_sz"].isArray()) {
            std::vector<std::string> items;
            for (const auto& item : v["multi_sz"])
                if (item.isString()) items.push_back(item.asString());
            value.data = MultiSz(items);
        } else if (v["dword"].isUInt()) {
            value.data = Dword(v["dword"].asUInt());
        } else if (v["qword"].isUInt64()) {
            uint64_t q = v["qword"].asUInt64();
            value.data = Dword(static_cast<uint32_t>(q)) + Dword(static_cast<uint32_t>(q >> 32));
        }
        key->SetValue(value.name, value.type, value.data);
    }
    const Json::Value& keys = obj["keys"];
    if (keys.isObject()) {
        for (const auto& name : keys.getMemberNames()) {
            if (name.empty()) continue;
            ReadRegKey(keys[name], &key->AddKey(name), depth + 1);
        }
    }
}

Json::Value WriteRegKey(const RegKeyRecord& key) {
    Json::Value obj(Json::objectValue);
    if (key.deny_access) obj["deny_access"] = true;
    if (!key.values.empty()) {
        Json::Value values(Json::arrayValue);
        for (const auto& value : key.values) {
            Json::Value v(Json::objectValue);
            v["name"] = value.name;
            v["type"] = value.type;
            std::vector<std::string> items;
            bool done = false;
            if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && !value.data.empty() &&
                value.data.find('\0') == value.data.size() - 1) {
                v["sz"] = value.data.substr(0, value.data.size() - 1);
                done = true;
            } else if (value.type == REG_MULTI_SZ && ParseMultiSz(value.data, &items) &&
                       MultiSz(items) == value.data) {
                Json::Value list(Json::arrayValue);
                for (const auto& item : items) list.append(item);
                v["multi_sz"] = list;
                done = true;
            } else if (value.type == REG_DWORD && value.data.size() == 4) {
                uint32_t d = 0;
                for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(value.data[i]);
                v["dword"] = d;
                done = true;
            } else if (value.type == REG_QWORD && value.data.size() == 8) {
                uint64_t q = 0;
                for (int i = 7; i >= 0; --i) q = (q << 8) | static_cast<unsigned char>(value.data[i]);
                v["qword"] = Json::UInt64(q);
                done = true;
            }
            if (!done) v["data"] = HexEncode(value.data);
            values.append(v);
        }
        obj["values"] = values;
    }
    if (!key.keys.empty()) {
        Json::Value keys(Json::objectValue);
        for (const auto& sub : key.keys) keys[sub.name] = WriteRegKey(sub);
        obj["keys"] = keys;
    }
    return obj;
}

const char* const kKeptSections[] = {"shares"};

// DeleteIPAddress names an address row by its context, so each row needs one of its own: a row without one
// (the file may leave it out) or with one an earlier row holds gets a fresh one, and the next context handed
// out stays above every context in use.
void GiveRowsUniqueContexts(HostState& s) {
    uint32_t highest = 0;
    for (const auto& a : s.adapters)
        for (const auto& addr : a.addresses) highest = std::max(highest, addr.context);
    if (s.next_context <= highest) s.next_context = highest + 1;
    if (s.next_context == 0) s.next_context = 1;
    std::set<uint32_t> used;
    for (auto& a : s.adapters) {
        for (auto& addr : a.addresses) {
            if (addr.context != 0 && used.insert(addr.context).second) continue;
            do {
                addr.context = s.next_context++;
                if (s.next_context == 0) s.next_context = 1;
            } while (used.count(addr.context) != 0);
            used.insert(addr.context);
        }
    }
}

}  // namespace

bool StateFromJsonText(const std::string& text, HostState* state, std::string* error) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 200;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    if (!parsed || !root.isObject()) {
        if (error) *error = parsed ? "the state is not a JSON object" : errors;
        return false;
    }
    if (root["format"].isInt() && root["format"].asInt() < kHostStateFormat) {
        if (error)
            *error = "the host directory holds a state of an older format (" +
                     std::to_string(root["format"].asInt()) +
                     "); run `winhost_tool reset` to recreate it with the current default machine";
        return false;
    }
    try {
        HostState s;
        s.generation = GetU64(root, "generation", 0);
        s.next_context = GetU32(root, "next_context", 1);

        const Json::Value& sys = root["system"];
        SysFacts& f = s.system;
        f.computer_name = GetText(sys, "computer_name");
        const Json::Value& os = sys.isObject() ? sys["os"] : Json::Value::nullSingleton();
        f.platform_id = GetU32(os, "platform_id", f.platform_id);
        f.major = GetU32(os, "major", f.major);
        f.minor = GetU32(os, "minor", f.minor);
        f.build = GetU32(os, "build", f.build);
        f.product_type = GetU32(os, "product_type", f.product_type);
        f.suite_mask = GetU32(os, "suite_mask", f.suite_mask);
        f.service_pack = GetText(os, "service_pack");
        f.sm_serverr2 = GetI32(sys, "sm_serverr2", 0);
        f.architecture = static_cast<uint16_t>(GetU32(sys, "architecture", 0) & 0xFFFFu);
        for (const auto& p : GetArray(sys, "processors"))
            f.processors.push_back(SysProcessorRecord{GetU32(p, "mask", 0), GetU32(p, "relationship", 0)});
        f.memory_total = GetU64(sys, "memory_total", 0);
        f.memory_available = GetU64(sys, "memory_available", 0);
        f.system_directory = GetText(sys, "system_directory", f.system_directory);
        f.common_appdata = GetText(sys, "common_appdata", f.common_appdata);
        f.elevated = GetBool(sys, "elevated", true);
        f.placeholder_address = GetText(sys, "placeholder_address", f.placeholder_address);

        for (const auto& v : GetArray(root, "services")) {
            SvcRecord svc;
            svc.name = GetText(v, "name");
            if (svc.name.empty()) continue;
            svc.display_name = GetText(v, "display_name", svc.name);
            svc.type = GetU32(v, "type", svc.type);
            svc.state = GetU32(v, "state", svc.state);
            if (svc.state < SERVICE_STOPPED || svc.state > SERVICE_PAUSED) svc.state = SERVICE_STOPPED;
            svc.start_type = GetU32(v, "start_type", svc.start_type);
            svc.wait_hint = GetU32(v, "wait_hint", 0);
            svc.pending_polls = GetU32(v, "pending_polls", svc.pending_polls);
            svc.start_outcome = OutcomeFromText(GetText(v, "start_outcome"));
            svc.stop_outcome = OutcomeFromText(GetText(v, "stop_outcome"));
            svc.start_error = GetU32(v, "start_error", 0);
            svc.stop_error = GetU32(v, "stop_error", 0);
            svc.open_error = GetU32(v, "open_error", 0);
            svc.query_error = GetU32(v, "query_error", 0);
            svc.polls_left = GetU32(v, "polls_left", 0);
            svc.pending_target = GetU32(v, "pending_target", 0);
            s.services.push_back(svc);
        }

        for (const auto& v : GetArray(root, "adapters")) {
            AdapterRecord a;
            a.name = GetText(v, "name");
            a.description = GetText(v, "description");
            a.friendly_name = GetText(v, "friendly_name");
            if (!TextToMac(GetText(v, "mac"), &a.mac)) a.mac.clear();
            a.type = GetU32(v, "type", a.type);
            a.index = GetU32(v, "index", 0);
            a.luid = GetU64(v, "luid", 0);
            a.oper_status = GetU32(v, "oper_status", a.oper_status);
            for (const auto& r : GetArray(v, "addresses")) {
                AddrRecord addr;
                if (!TextToIp(GetText(r, "ip"), &addr.ip)) continue;
                addr.mask = GetIp(r, "mask");
                addr.context = GetU32(r, "context", 0);
                addr.dad_state = GetI32(r, "dad_state", IpDadStatePreferred);
                a.addresses.push_back(addr);
            }
            if (a.index == 0) continue;  // an adapter without an index cannot be named by any call
            s.adapters.push_back(a);
        }
        GiveRowsUniqueContexts(s);

        for (const auto& v : GetArray(root, "routes")) {
            RouteRecord r;
            r.destination = GetIp(v, "destination");
            r.mask = GetIp(v, "mask");
            r.next_hop = GetIp(v, "next_hop");
            r.if_index = GetU32(v, "if_index", 0);
            r.type = GetU32(v, "type", r.type);
            r.protocol = GetU32(v, "protocol", r.protocol);
            r.metric = GetU32(v, "metric", 0);
            s.routes.push_back(r);
        }

        for (const auto& v : GetArray(root, "hops")) {
            HopRecord h;
            if (!TextToIp(GetText(v, "address"), &h.address)) continue;
            h.hops = GetU32(v, "hops", 0);
            h.rtt = GetU32(v, "rtt", 0);
            s.hops.push_back(h);
        }

        const Json::Value& reg = root["registry"];
        if (reg.isObject()) {
            for (const auto& root_name : reg.getMemberNames())
                ReadRegKey(reg[root_name], &s.Root(root_name), 0);
        }

        if (root["wmi"].isObject()) s.wmi = root["wmi"];

        const Json::Value& faults = root["faults"];
        if (faults.isObject()) {
            const Json::Value& calls = faults["calls"];
            if (calls.isObject()) {
                for (const auto& name : calls.getMemberNames()) {
                    const Json::Value& c = calls[name];
                    CallFault fault;
                    if (c.isUInt()) {
                        fault.error = c.asUInt();
                    } else {
                        fault.error = GetU32(c, "error", 0);
                        fault.after = GetI32(c, "after", 0);
                        fault.times = GetI32(c, "times", -1);
                    }
                    s.faults.calls[name] = fault;
                }
            }
            for (const auto& m : GetArray(faults, "missing_modules"))
                if (m.isString()) s.faults.missing_modules.push_back(m.asString());
            for (const auto& m : GetArray(faults, "missing_functions"))
                if (m.isString()) s.faults.missing_functions.push_back(m.asString());
            for (const auto& m : GetArray(faults, "duplicate_addresses")) {
                IPAddr ip;
                if (m.isString() && TextToIp(m.asString(), &ip)) s.faults.duplicate_addresses.push_back(ip);
            }
        }

        const Json::Value& commands = root["commands"];
        for (const auto& c : GetArray(commands, "scripts"))
            s.command_scripts.push_back(
                CommandScript{GetText(c, "prefix"), GetText(c, "output"), GetU32(c, "exit_code", 0)});
        for (const auto& c : GetArray(commands, "log"))
            if (c.isString()) s.command_log.push_back(c.asString());

        for (const char* section : kKeptSections)
            if (root.isMember(section)) s.kept[section] = root[section];
        DiskModelFromJson(root["storage"], &s.storage);

        *state = std::move(s);
        return true;
    } catch (const std::exception& e) {
        // jsoncpp only throws on a type mismatch, which the getters above rule out; stay safe anyway.
        if (error) *error = e.what();
        return false;
    }
}

std::string StateToJsonText(const HostState& s) {
    Json::Value root(Json::objectValue);
    root["format"] = kHostStateFormat;
    root["generation"] = Json::UInt64(s.generation);

    const SysFacts& f = s.system;
    Json::Value sys(Json::objectValue);
    sys["computer_name"] = f.computer_name;
    Json::Value os(Json::objectValue);
    os["platform_id"] = f.platform_id;
    os["major"] = f.major;
    os["minor"] = f.minor;
    os["build"] = f.build;
    os["product_type"] = f.product_type;
    os["suite_mask"] = f.suite_mask;
    os["service_pack"] = f.service_pack;
    sys["os"] = os;
    sys["sm_serverr2"] = f.sm_serverr2;
    sys["architecture"] = f.architecture;
    Json::Value procs(Json::arrayValue);
    for (const auto& p : f.processors) {
        Json::Value r(Json::objectValue);
        r["mask"] = p.mask;
        r["relationship"] = p.relationship;
        procs.append(r);
    }
    sys["processors"] = procs;
    sys["memory_total"] = Json::UInt64(f.memory_total);
    sys["memory_available"] = Json::UInt64(f.memory_available);
    sys["system_directory"] = f.system_directory;
    sys["common_appdata"] = f.common_appdata;
    sys["elevated"] = f.elevated;
    sys["placeholder_address"] = f.placeholder_address;
    root["system"] = sys;

    Json::Value services(Json::arrayValue);
    for (const auto& svc : s.services) {
        Json::Value v(Json::objectValue);
        v["name"] = svc.name;
        v["display_name"] = svc.display_name;
        v["type"] = svc.type;
        v["state"] = svc.state;
        v["start_type"] = svc.start_type;
        v["wait_hint"] = svc.wait_hint;
        v["pending_polls"] = svc.pending_polls;
        v["start_outcome"] = OutcomeText(svc.start_outcome);
        v["stop_outcome"] = OutcomeText(svc.stop_outcome);
        if (svc.start_error) v["start_error"] = svc.start_error;
        if (svc.stop_error) v["stop_error"] = svc.stop_error;
        if (svc.open_error) v["open_error"] = svc.open_error;
        if (svc.query_error) v["query_error"] = svc.query_error;
        if (svc.polls_left || svc.pending_target) {
            v["polls_left"] = svc.polls_left;
            v["pending_target"] = svc.pending_target;
        }
        services.append(v);
    }
    root["services"] = services;

    Json::Value adapters(Json::arrayValue);
    for (const auto& a : s.adapters) {
        Json::Value v(Json::objectValue);
        v["name"] = a.name;
        v["description"] = a.description;
        v["friendly_name"] = a.friendly_name;
        v["mac"] = MacToText(a.mac);
        v["type"] = a.type;
        v["index"] = a.index;
        v["luid"] = Json::UInt64(a.luid);
        v["oper_status"] = a.oper_status;
        Json::Value addrs(Json::arrayValue);
        for (const auto& addr : a.addresses) {
            Json::Value r(Json::objectValue);
            r["ip"] = IpToText(addr.ip);
            r["mask"] = IpToText(addr.mask);
            r["context"] = addr.context;
            r["dad_state"] = addr.dad_state;
            addrs.append(r);
        }
        v["addresses"] = addrs;
        adapters.append(v);
    }
    root["adapters"] = adapters;

    Json::Value routes(Json::arrayValue);
    for (const auto& r : s.routes) {
        Json::Value v(Json::objectValue);
        v["destination"] = IpToText(r.destination);
        v["mask"] = IpToText(r.mask);
        v["next_hop"] = IpToText(r.next_hop);
        v["if_index"] = r.if_index;
        v["type"] = r.type;
        v["protocol"] = r.protocol;
        v["metric"] = r.metric;
        routes.append(v);
    }
    root["routes"] = routes;

    Json::Value hops(Json::arrayValue);
    for (const auto& h : s.hops) {
        Json::Value v(Json::objectValue);
        v["address"] = IpToText(h.address);
        v["hops"] = h.hops;
        v["rtt"] = h.rtt;
        hops.append(v);
    }
    root["hops"] = hops;

    Json::Value reg(Json::objectValue);
    for (const auto& [name, key] : s.registry) reg[name] = WriteRegKey(key);
    root["registry"] = reg;
    root["wmi"] = s.wmi;

    Json::Value faults(Json::objectValue);
    Json::Value calls(Json::objectValue);
    for (const auto& [name, fault] : s.faults.calls) {
        Json::Value c(Json::objectValue);
        c["error"] = fault.error;
        c["after"] = fault.after;
        c["times"] = fault.times;
        calls[name] = c;
    }
    faults["calls"] = calls;
    Json::Value modules(Json::arrayValue), functions(Json::arrayValue), dups(Json::arrayValue);
    for (const auto& m : s.faults.missing_modules) modules.append(m);
    for (const auto& m : s.faults.missing_functions) functions.append(m);
    for (IPAddr ip : s.faults.duplicate_addresses) dups.append(IpToText(ip));
    faults["missing_modules"] = modules;
    faults["missing_functions"] = functions;
    faults["duplicate_addresses"] = dups;
    root["faults"] = faults;
    root["next_context"] = s.next_context;
    Json::Value commands(Json::objectValue), scripts(Json::arrayValue), log(Json::arrayValue);
    for (const auto& c : s.command_scripts) {
        Json::Value v(Json::objectValue);
        v["prefix"] = c.prefix;
        v["output"] = c.output;
        v["exit_code"] = c.exit_code;
        scripts.append(v);
    }
    for (const auto& c : s.command_log) log.append(c);
    commands["scripts"] = scripts;
    commands["log"] = log;
    root["commands"] = commands;

    for (const char* section : kKeptSections)
        if (s.kept.isMember(section)) root[section] = s.kept[section];
    root["storage"] = DiskModelToJson(s.storage);

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, root) + "\n";
}

}  // namespace winhost
