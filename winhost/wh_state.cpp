/*
 * Holds the text helpers of the host state, the lookups of the registry tree and the conversion of
 * a whole HostState to and from its JSON text. StateFromJsonText parses with a per-thread reader
 * and refuses a document that is not an object or that has an older `format`. It then builds a
 * fresh HostState section by section, dropping or defaulting bad records, and moves it into *state
 * only once everything has been read. StateToJsonText writes the sections, and each record's
 * members, in byte order of their names, so the same state always gives the same text. The wmi
 * section and the sections named in kKeptSections are carried through unparsed: reading swaps them
 * out of the parsed document, and writing puts them back as they were.
 */
#include "winhost/wh_state.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "winhost/wh_json_text.h"

namespace winhost {

// ---------------------------------------------------------------- helpers

bool EqualNoCase(const std::string& a, const std::string& b) {
    // Names of different length never match. Equal bytes pass without tolower, and other bytes
    // must fold to the same lower case, so "Run" and "RUN" match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] &&
            std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The case-insensitive order that AddKey keeps a key's children in. A prefix sorts before the
// longer name, so "Net" comes before "network".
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

// The inverse of IpToText. It needs exactly four parts of one to three digits, each at most 255,
// separated by single dots with nothing after. Leading zeros read as decimal ("010" is 10), and on
// failure *ip is left as it was.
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
        // The three-digit cap makes a part like "1234" stop after "123" and then fail at the
        // separator check, so the value cannot grow large.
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

// Lower-case hex bytes joined by colons; an empty vector gives an empty text.
std::string MacToText(const std::vector<uint8_t>& mac) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", mac[i]);
        text += part;
    }
    return text;
}

// Accepts colon or dash separators, even mixed, exactly two hex digits per byte and at most 8
// bytes. An empty text succeeds with an empty MAC. A trailing separator fails because no two
// digits follow it, and *mac changes only on success.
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

// Splits on either kind of slash and drops empty parts, so leading, trailing and doubled
// separators vanish: A//B/ gives A and B.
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

// Each item ends with a NUL and the list with one more, so {"a","b"} gives a NUL b NUL NUL and an
// empty list gives a single NUL. An empty item would end the list early when it is parsed back.
std::string MultiSz(const std::vector<std::string>& items) {
    std::string data;
    for (const auto& item : items) {
        data += item;
        data.push_back('\0');
    }
    data.push_back('\0');
    return data;
}

// Four bytes, least significant first: 0x01020304 is stored as 04 03 02 01.
std::string Dword(uint32_t value) {
    std::string data(4, '\0');
    for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    return data;
}

// ---------------------------------------------------------------- registry records

RegKeyRecord* RegKeyRecord::FindKey(const std::string& child) {
    // A linear search by case-insensitive name; the first match wins.
    for (auto& key : keys)
        if (EqualNoCase(key.name, child)) return &key;
    return nullptr;
}

const RegKeyRecord* RegKeyRecord::FindKey(const std::string& child) const {
    for (const auto& key : keys)
        if (EqualNoCase(key.name, child)) return &key;
    return nullptr;
}

// Returns an existing child of any case unchanged, keeping its stored name. Otherwise it inserts
// the new child before the first one that sorts after it, so children added only through here stay
// in case-insensitive order. The returned reference points into `keys`, and a later insert into
// the same vector may invalidate it.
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
    // A value found by case-insensitive name keeps its stored name and takes only the new type and
    // data. A new value goes at the end, so values keep the order in which they were first set.
    if (RegValueRecord* found = FindValue(value)) {
        found->type = type;
        found->data = data;
        return;
    }
    values.push_back(RegValueRecord{value, type, data});
}

// Case-insensitive; the first service of a matching name is returned.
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

// operator[] creates an empty root of that name when none exists.
RegKeyRecord& HostState::Root(const std::string& root_name) {
    return registry[root_name];
}

// A read-only walk that returns null as soon as the root or any part is missing, without creating
// anything. An empty path gives the root itself.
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

// Creates the root and each missing part on the way; a part that exists in another case is reused.
RegKeyRecord& HostState::MakeKey(const std::string& root_name, const std::vector<std::string>& path) {
    RegKeyRecord* key = &registry[root_name];
    for (const auto& part : path) key = &key->AddKey(part);
    return *key;
}

// ---------------------------------------------------------------- JSON reading (never throws)

namespace {

// Gives 0 when the member is missing or not a valid dotted address, because TextToIp leaves ip
// untouched on failure.
IPAddr GetIp(const Json::Value& obj, const char* name) {
    IPAddr ip = 0;
    TextToIp(GetText(obj, name), &ip);
    return ip;
}

// Any other text, including the empty one a missing member gives, means Target.
SvcOutcome OutcomeFromText(const std::string& text) {
    if (text == "fallback") return SvcOutcome::Fallback;
    if (text == "pending") return SvcOutcome::Pending;
    return SvcOutcome::Target;
}

// The inverse of OutcomeFromText, so a state that is written and read back keeps its outcomes.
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

// Two lower-case digits per byte, high nibble first.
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

// Rejects an odd length and any non-hex character; *data changes only on success.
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
        // An empty element ends the list and is valid only as the data's last byte: a NUL b NUL
        // NUL gives a and b, while a NUL NUL x fails.
        if (end == pos) return pos + 1 == data.size();
        items->push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    // Running out of data before the final empty element, as in a NUL b NUL, fails.
    return false;
}

void ReadRegKey(const Json::Value& obj, RegKeyRecord* key, int depth) {
    // A member that is not an object is ignored, and so is nesting deeper than 64 levels. Values
    // and child keys are merged into the key passed in, which may already hold some.
    if (!obj.isObject() || depth > 64) return;
    key->deny_access = GetBool(obj, "deny_access", false);
    for (const auto& v : GetArray(obj, "values")) {
        if (!v.isObject()) continue;
        RegValueRecord value;
        value.name = GetText(v, "name");
        value.type = GetU32(v, "type", REG_NONE);
        // Only one data form is taken, in this order: hex data, sz, multi_sz, dword, qword.
        // Malformed hex drops the whole value, while a value with none of these forms is still
        // set, with empty data.
        if (v["data"].isString()) {
            if (!HexDecode(v["data"].asString(), &value.data)) continue;
        } else if (v["sz"].isString()) {
            value.data = v["sz"].asString();
            // sz texts are stored with their terminator, which WriteRegKey strips again.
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
            // The low half comes first, so the eight bytes are little-endian like Dword's.
            value.data = Dword(static_cast<uint32_t>(q)) + Dword(static_cast<uint32_t>(q >> 32));
        }
        // SetValue merges a repeated name, in any case, into the earlier value, so the last one
        // read wins.
        key->SetValue(value.name, value.type, value.data);
    }
    const Json::Value& keys = obj["keys"];
    if (keys.isObject()) {
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            std::string name = MemberName(it);
            // A nameless key is skipped, and keys whose names differ only in case merge through
            // AddKey.
            if (name.empty()) continue;
            ReadRegKey(*it, &key->AddKey(name), depth + 1);
        }
    }
}

// Writes the members in name order: deny_access only when it is set, then keys, then values, each
// only when not empty.
void WriteRegKey(StyledText& out, const RegKeyRecord& key) {
    out.BeginObject();
    if (key.deny_access) {
        out.Key("deny_access");
        out.Bool(true);
    }
    if (!key.keys.empty()) {
        // By name in byte order, as a JSON object keeps its members; of two keys of the very same name the
        // later one is the one kept.
        std::vector<const RegKeyRecord*> sorted;
        sorted.reserve(key.keys.size());
        for (const auto& sub : key.keys) sorted.push_back(&sub);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const RegKeyRecord* a, const RegKeyRecord* b) { return a->name < b->name; });
        out.Key("keys");
        out.BeginObject();
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (i + 1 < sorted.size() && sorted[i + 1]->name == sorted[i]->name) continue;
            out.Key(sorted[i]->name);
            WriteRegKey(out, *sorted[i]);
        }
        out.EndObject();
    }
    if (!key.values.empty()) {
        out.Key("values");
        out.BeginArray();
        std::vector<std::string> items;
        for (const auto& value : key.values) {
            out.Element();
            out.BeginObject();
            // Members in name order: data, dword, multi_sz, name, qword, sz, type.
            items.clear();
            // A readable form is chosen only when the type and the bytes fit it exactly; anything
            // else is written as hex `data`, which ReadRegKey reads back byte for byte.
            enum { kData, kDword, kMultiSz, kQword, kSz } form = kData;
            // The sz form needs exactly one NUL, as the last byte: a b c NUL qualifies, while a
            // NUL b NUL does not.
            if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && !value.data.empty() &&
                value.data.find('\0') == value.data.size() - 1) {
                form = kSz;
            } else if (value.type == REG_MULTI_SZ && ParseMultiSz(value.data, &items) &&
                       MultiSz(items) == value.data) {
                form = kMultiSz;
            } else if (value.type == REG_DWORD && value.data.size() == 4) {
                form = kDword;
            } else if (value.type == REG_QWORD && value.data.size() == 8) {
                form = kQword;
            }
            switch (form) {
                case kData:
                    out.Key("data");
                    out.Text(HexEncode(value.data));
                    break;
                case kDword: {
                    uint32_t d = 0;
                    // Rebuilds the little-endian value: bytes 04 03 02 01 give 0x01020304.
                    for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(value.data[i]);
                    out.Key("dword");
                    out.Unsigned(d);
                    break;
                }
                case kMultiSz:
                    out.Key("multi_sz");
                    out.BeginArray();
                    for (const auto& item : items) {
                        out.Element();
                        out.Text(item);
                    }
                    out.EndArray();
                    break;
                default:
                    break;
            }
            out.Key("name");
            out.Text(value.name);
            // qword and sz sort after "name", so they are written here to keep the member order.
            if (form == kQword) {
                uint64_t q = 0;
                for (int i = 7; i >= 0; --i) q = (q << 8) | static_cast<unsigned char>(value.data[i]);
                out.Key("qword");
                out.Unsigned(q);
            } else if (form == kSz) {
                out.Key("sz");
                // The terminator is left out; ReadRegKey adds it back.
                out.Text(value.data.data(), value.data.size() - 1);
            }
            out.Key("type");
            out.Unsigned(value.type);
            out.EndObject();
        }
        out.EndArray();
    }
    out.EndObject();
}

// Top-level sections carried through unread: reading swaps them into `kept`, and writing puts them
// back among the members by name.
const char* const kKeptSections[] = {"shares"};

// DeleteIPAddress names an address row by its context, so each row needs one of its own: a row without one
// (the file may leave it out) or with one an earlier row holds gets a fresh one, and the next context handed
// out stays above every context in use.
void GiveRowsUniqueContexts(HostState& s) {
    // Example: contexts 5, 0, 5 with next_context 1. The highest is 5, so next_context becomes 6;
    // the first row keeps 5, the second gets 6, the third (5 again) gets 7, and next_context ends
    // at 8.
    uint32_t highest = 0;
    for (const auto& a : s.adapters)
        for (const auto& addr : a.addresses) highest = std::max(highest, addr.context);
    if (s.next_context <= highest) s.next_context = highest + 1;
    // Context 0 marks a row without one, so it is never handed out, also after the counter wraps.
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

// The reader is built once per thread: building one makes and copies a whole settings document. Each parse
// starts afresh (one that threw included), so one per thread serves every load on it.
Json::CharReader* ThreadReader() {
    thread_local std::unique_ptr<Json::CharReader> reader;
    if (!reader) {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        // Bounds the nesting depth of a parsed document; comments are not collected.
        builder["stackLimit"] = 200;
        reader.reset(builder.newCharReader());
    }
    return reader.get();
}

}  // namespace

// On any failure *state is left as it was and *error, when given, says why. All reading goes into
// a local HostState that is moved in only at the end.
bool StateFromJsonText(const std::string& text, HostState* state, std::string* error) {
    Json::Value parsed_root;
    std::string errors;
    bool parsed = false;
    // A parse exception becomes an ordinary failure that carries its message.
    try {
        parsed = ThreadReader()->parse(text.data(), text.data() + text.size(), &parsed_root, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    // Members are looked up through a const view: a lookup of a missing member must not insert one.
    const Json::Value& root = parsed_root;
    // A parse error passes on the reader's messages; valid JSON that is not an object gets its own
    // message.
    if (!parsed || !root.isObject()) {
        if (error) *error = parsed ? "the state is not a JSON object" : errors;
        return false;
    }
    // Only a number below the current format is refused; a missing or non-integer format is read
    // as the current one.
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
        // next_context defaults to 1, and GiveRowsUniqueContexts raises it above every context in
        // use anyway.
        s.next_context = GetU32(root, "next_context", 1);

        const Json::Value& sys = root["system"];
        SysFacts& f = s.system;
        f.computer_name = GetText(sys, "computer_name");
        // A system section that is not an object gives the null value, so every OS field keeps its
        // default.
        const Json::Value& os = sys.isObject() ? sys["os"] : Json::Value::nullSingleton();
        f.platform_id = GetU32(os, "platform_id", f.platform_id);
        f.major = GetU32(os, "major", f.major);
        f.minor = GetU32(os, "minor", f.minor);
        f.build = GetU32(os, "build", f.build);
        f.product_type = GetU32(os, "product_type", f.product_type);
        f.suite_mask = GetU32(os, "suite_mask", f.suite_mask);
        f.service_pack = GetText(os, "service_pack");
        f.sm_serverr2 = GetI32(sys, "sm_serverr2", 0);
        // Only the low 16 bits are kept.
        f.architecture = static_cast<uint16_t>(GetU32(sys, "architecture", 0) & 0xFFFFu);
        for (const auto& p : GetArray(sys, "processors"))
            f.processors.push_back(SysProcessorRecord{GetU32(p, "mask", 0), GetU32(p, "relationship", 0)});
        f.memory_total = GetU64(sys, "memory_total", 0);
        f.memory_available = GetU64(sys, "memory_available", 0);
        f.system_directory = GetText(sys, "system_directory", f.system_directory);
        f.common_appdata = GetText(sys, "common_appdata", f.common_appdata);
        // A missing flag reads as elevated.
        f.elevated = GetBool(sys, "elevated", true);
        f.placeholder_address = GetText(sys, "placeholder_address", f.placeholder_address);

        for (const auto& v : GetArray(root, "services")) {
            SvcRecord svc;
            svc.name = GetText(v, "name");
            // A service without a name cannot be looked up by one, so it is dropped.
            if (svc.name.empty()) continue;
            svc.display_name = GetText(v, "display_name", svc.name);
            svc.type = GetU32(v, "type", svc.type);
            svc.state = GetU32(v, "state", svc.state);
            // A state outside SERVICE_STOPPED through SERVICE_PAUSED is reset to stopped.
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
            // polls_left and pending_target carry an unfinished pending state over a save and a
            // load, so a wait loop goes on where it was.
            svc.polls_left = GetU32(v, "polls_left", 0);
            svc.pending_target = GetU32(v, "pending_target", 0);
            s.services.push_back(std::move(svc));
        }

        for (const auto& v : GetArray(root, "adapters")) {
            AdapterRecord a;
            a.name = GetText(v, "name");
            a.description = GetText(v, "description");
            a.friendly_name = GetText(v, "friendly_name");
            // A malformed MAC is dropped to empty rather than failing the load.
            if (!TextToMac(GetText(v, "mac"), &a.mac)) a.mac.clear();
            a.type = GetU32(v, "type", a.type);
            a.index = GetU32(v, "index", 0);
            a.luid = GetU64(v, "luid", 0);
            a.oper_status = GetU32(v, "oper_status", a.oper_status);
            for (const auto& r : GetArray(v, "addresses")) {
                AddrRecord addr;
                // A row without a valid ip is skipped, and a bad mask reads as 0.
                if (!TextToIp(GetText(r, "ip"), &addr.ip)) continue;
                addr.mask = GetIp(r, "mask");
                addr.context = GetU32(r, "context", 0);
                addr.dad_state = GetI32(r, "dad_state", IpDadStatePreferred);
                a.addresses.push_back(addr);
            }
            if (a.index == 0) continue;  // an adapter without an index cannot be named by any call
            s.adapters.push_back(std::move(a));
        }
        // Runs after every adapter is in, since contexts must be unique across all adapters' rows.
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
            // A hop without a valid address is skipped.
            if (!TextToIp(GetText(v, "address"), &h.address)) continue;
            h.hops = GetU32(v, "hops", 0);
            h.rtt = GetU32(v, "rtt", 0);
            s.hops.push_back(h);
        }

        const Json::Value& reg = root["registry"];
        if (reg.isObject()) {
            // Each member of `registry` becomes a root, created through Root even when its
            // contents are not an object.
            for (auto it = reg.begin(); it != reg.end(); ++it) ReadRegKey(*it, &s.Root(MemberName(it)), 0);
        }

        // The parsed document is thrown away afterwards: its sections are taken over, not copied.
        if (root["wmi"].isObject()) s.wmi.swap(parsed_root["wmi"]);

        const Json::Value& faults = root["faults"];
        if (faults.isObject()) {
            const Json::Value& calls = faults["calls"];
            if (calls.isObject()) {
                for (auto it = calls.begin(); it != calls.end(); ++it) {
                    const Json::Value& c = *it;
                    CallFault fault;
                    // A bare number is shorthand for the error code alone, with after and times
                    // left at CallFault's defaults. The object form defaults to after 0 and times
                    // -1.
                    if (c.isUInt()) {
                        fault.error = c.asUInt();
                    } else {
                        fault.error = GetU32(c, "error", 0);
                        fault.after = GetI32(c, "after", 0);
                        fault.times = GetI32(c, "times", -1);
                    }
                    s.faults.calls[MemberName(it)] = fault;
                }
            }
            // Non-string entries are skipped in each of these lists.
            for (const auto& m : GetArray(faults, "missing_modules"))
                if (m.isString()) s.faults.missing_modules.push_back(m.asString());
            for (const auto& m : GetArray(faults, "missing_functions"))
                if (m.isString()) s.faults.missing_functions.push_back(m.asString());
            for (const auto& m : GetArray(faults, "duplicate_addresses")) {
                IPAddr ip;
                // Only valid dotted addresses are kept.
                if (m.isString() && TextToIp(m.asString(), &ip)) s.faults.duplicate_addresses.push_back(ip);
            }
        }

        const Json::Value& commands = root["commands"];
        for (const auto& c : GetArray(commands, "scripts"))
            s.command_scripts.push_back(CommandScript{GetText(c, "prefix"), GetText(c, "output"),
                                                     GetU32(c, "exit_code", 0), GetU32(c, "run_ms", 0)});
        for (const auto& c : GetArray(commands, "log"))
            if (c.isString()) s.command_log.push_back(c.asString());

        DiskModelFromJson(root["storage"], &s.storage);
        // Kept sections are swapped out of the non-const document, because `root` is only a const
        // view of it.
        for (const char* section : kKeptSections)
            if (root.isMember(section)) s.kept[section].swap(parsed_root[section]);

        *state = std::move(s);
        return true;
    } catch (const std::exception& e) {
        // jsoncpp only throws on a type mismatch, which the getters above rule out; stay safe anyway.
        if (error) *error = e.what();
        return false;
    }
}

std::string StateToJsonText(const HostState& s) {
    // The whole document is built in one string, reserved at 8 KiB up front.
    std::string text;
    text.reserve(8192);
    StyledText out(&text);
    out.BeginObject();
    // The members of the document in name order: the fixed sections and the kept ones among them.
    enum Section { kAdapters, kCommands, kFaults, kFormat, kGeneration, kHops, kNextContext, kRegistry,
                   kRoutes, kServices, kStorage, kSystem, kWmi, kKept };
    struct Member {
        const char* name;
        Section section;
    };
    // Built once: the fixed sections plus kKeptSections, sorted by strcmp so that a kept section
    // such as "shares" lands between "services" and "storage".
    static const std::vector<Member>* const members = [] {
        auto* list = new std::vector<Member>{
            {"adapters", kAdapters}, {"commands", kCommands},   {"faults", kFaults},
            {"format", kFormat},     {"generation", kGeneration}, {"hops", kHops},
            {"next_context", kNextContext}, {"registry", kRegistry}, {"routes", kRoutes},
            {"services", kServices}, {"storage", kStorage},     {"system", kSystem},
            {"wmi", kWmi}};
        for (const char* section : kKeptSections) list->push_back({section, kKept});
        std::stable_sort(list->begin(), list->end(),
                         [](const Member& a, const Member& b) { return std::strcmp(a.name, b.name) < 0; });
        return list;
    }();
    for (const Member& member : *members) {
        // A kept section is written only when the state holds it; the fixed sections are always
        // written.
        if (member.section == kKept && !s.kept.isMember(member.name)) continue;
        out.Key(member.name);
        switch (member.section) {
            case kAdapters:
                // Each record's members are written in name order, matching the sorted section
                // order.
                out.BeginArray();
                for (const auto& a : s.adapters) {
                    out.Element();
                    out.BeginObject();
                    out.Key("addresses");
                    out.BeginArray();
                    for (const auto& addr : a.addresses) {
                        out.Element();
                        out.BeginObject();
                        out.Key("context");
                        out.Unsigned(addr.context);
                        out.Key("dad_state");
                        out.Signed(addr.dad_state);
                        out.Key("ip");
                        out.Text(IpToText(addr.ip));
                        out.Key("mask");
                        out.Text(IpToText(addr.mask));
                        out.EndObject();
                    }
                    out.EndArray();
                    out.Key("description");
                    out.Text(a.description);
                    out.Key("friendly_name");
                    out.Text(a.friendly_name);
                    out.Key("index");
                    out.Unsigned(a.index);
                    out.Key("luid");
                    out.Unsigned(a.luid);
                    out.Key("mac");
                    out.Text(MacToText(a.mac));
                    out.Key("name");
                    out.Text(a.name);
                    out.Key("oper_status");
                    out.Unsigned(a.oper_status);
                    out.Key("type");
                    out.Unsigned(a.type);
                    out.EndObject();
                }
                out.EndArray();
                break;
            case kCommands:
                out.BeginObject();
                out.Key("log");
                out.BeginArray();
                for (const auto& c : s.command_log) {
                    out.Element();
                    out.Text(c);
                }
                out.EndArray();
                out.Key("scripts");
                out.BeginArray();
                for (const auto& c : s.command_scripts) {
                    out.Element();
                    out.BeginObject();
                    out.Key("exit_code");
                    out.Unsigned(c.exit_code);
                    out.Key("output");
                    out.Text(c.output);
                    out.Key("prefix");
                    out.Text(c.prefix);
                    if (c.run_ms != 0) {  // a script without a run time is written as it always was
                        out.Key("run_ms");
                        out.Unsigned(c.run_ms);
                    }
                    out.EndObject();
                }
                out.EndArray();
                out.EndObject();
                break;
            case kFaults:
                out.BeginObject();
                out.Key("calls");
                out.BeginObject();
                // Each fault is written in its full object form, even one that was read as a bare
                // number.
                for (const auto& [name, fault] : s.faults.calls) {
                    out.Key(name);
                    out.BeginObject();
                    out.Key("after");
                    out.Signed(fault.after);
                    out.Key("error");
                    out.Unsigned(fault.error);
                    out.Key("times");
                    out.Signed(fault.times);
                    out.EndObject();
                }
                out.EndObject();
                out.Key("duplicate_addresses");
                out.BeginArray();
                for (IPAddr ip : s.faults.duplicate_addresses) {
                    out.Element();
                    out.Text(IpToText(ip));
                }
                out.EndArray();
                out.Key("missing_functions");
                out.BeginArray();
                for (const auto& m : s.faults.missing_functions) {
                    out.Element();
                    out.Text(m);
                }
                out.EndArray();
                out.Key("missing_modules");
                out.BeginArray();
                for (const auto& m : s.faults.missing_modules) {
                    out.Element();
                    out.Text(m);
                }
                out.EndArray();
                out.EndObject();
                break;
            case kFormat:
                // Always the current format, whatever format the state was read with.
                out.Signed(kHostStateFormat);
                break;
            case kGeneration:
                out.Unsigned(s.generation);
                break;
            case kHops:
                out.BeginArray();
                for (const auto& h : s.hops) {
                    out.Element();
                    out.BeginObject();
                    out.Key("address");
                    out.Text(IpToText(h.address));
                    out.Key("hops");
                    out.Unsigned(h.hops);
                    out.Key("rtt");
                    out.Unsigned(h.rtt);
                    out.EndObject();
                }
                out.EndArray();
                break;
            case kNextContext:
                out.Unsigned(s.next_context);
                break;
            case kRegistry:
                out.BeginObject();
                for (const auto& [name, key] : s.registry) {
                    out.Key(name);
                    WriteRegKey(out, key);
                }
                out.EndObject();
                break;
            case kRoutes:
                out.BeginArray();
                for (const auto& r : s.routes) {
                    out.Element();
                    out.BeginObject();
                    out.Key("destination");
                    out.Text(IpToText(r.destination));
                    out.Key("if_index");
                    out.Unsigned(r.if_index);
                    out.Key("mask");
                    out.Text(IpToText(r.mask));
                    out.Key("metric");
                    out.Unsigned(r.metric);
                    out.Key("next_hop");
                    out.Text(IpToText(r.next_hop));
                    out.Key("protocol");
                    out.Unsigned(r.protocol);
                    out.Key("type");
                    out.Unsigned(r.type);
                    out.EndObject();
                }
                out.EndArray();
                break;
            case kServices:
                out.BeginArray();
                for (const auto& svc : s.services) {
                    out.Element();
                    out.BeginObject();
                    out.Key("display_name");
                    out.Text(svc.display_name);
                    out.Key("name");
                    out.Text(svc.name);
                    // The staged errors are written only when nonzero, because reading defaults
                    // each missing one to 0.
                    if (svc.open_error) {
                        out.Key("open_error");
                        out.Unsigned(svc.open_error);
                    }
                    out.Key("pending_polls");
                    out.Unsigned(svc.pending_polls);
                    // Either field being nonzero marks an unfinished pending state; both are then
                    // written so it survives a reload.
                    const bool pending = svc.polls_left || svc.pending_target;
                    if (pending) {
                        out.Key("pending_target");
                        out.Unsigned(svc.pending_target);
                        out.Key("polls_left");
                        out.Unsigned(svc.polls_left);
                    }
                    if (svc.query_error) {
                        out.Key("query_error");
                        out.Unsigned(svc.query_error);
                    }
                    if (svc.start_error) {
                        out.Key("start_error");
                        out.Unsigned(svc.start_error);
                    }
                    out.Key("start_outcome");
                    out.Text(OutcomeText(svc.start_outcome));
                    out.Key("start_type");
                    out.Unsigned(svc.start_type);
                    out.Key("state");
                    out.Unsigned(svc.state);
                    if (svc.stop_error) {
                        out.Key("stop_error");
                        out.Unsigned(svc.stop_error);
                    }
                    out.Key("stop_outcome");
                    out.Text(OutcomeText(svc.stop_outcome));
                    out.Key("type");
                    out.Unsigned(svc.type);
                    out.Key("wait_hint");
                    out.Unsigned(svc.wait_hint);
                    out.EndObject();
                }
                out.EndArray();
                break;
            case kStorage:
                WriteDiskModel(out, s.storage);
                break;
            case kSystem: {
                const SysFacts& f = s.system;
                out.BeginObject();
                out.Key("architecture");
                out.Unsigned(f.architecture);
                out.Key("common_appdata");
                out.Text(f.common_appdata);
                out.Key("computer_name");
                out.Text(f.computer_name);
                out.Key("elevated");
                out.Bool(f.elevated);
                out.Key("memory_available");
                out.Unsigned(f.memory_available);
                out.Key("memory_total");
                out.Unsigned(f.memory_total);
                out.Key("os");
                out.BeginObject();
                out.Key("build");
                out.Unsigned(f.build);
                out.Key("major");
                out.Unsigned(f.major);
                out.Key("minor");
                out.Unsigned(f.minor);
                out.Key("platform_id");
                out.Unsigned(f.platform_id);
                out.Key("product_type");
                out.Unsigned(f.product_type);
                out.Key("service_pack");
                out.Text(f.service_pack);
                out.Key("suite_mask");
                out.Unsigned(f.suite_mask);
                out.EndObject();
                out.Key("placeholder_address");
                out.Text(f.placeholder_address);
                out.Key("processors");
                out.BeginArray();
                for (const auto& p : f.processors) {
                    out.Element();
                    out.BeginObject();
                    out.Key("mask");
                    out.Unsigned(p.mask);
                    out.Key("relationship");
                    out.Unsigned(p.relationship);
                    out.EndObject();
                }
                out.EndArray();
                out.Key("sm_serverr2");
                out.Signed(f.sm_serverr2);
                out.Key("system_directory");
                out.Text(f.system_directory);
                out.EndObject();
                break;
            }
            case kWmi:
                // The wmi section goes back out as it was read.
                out.Value(s.wmi);
                break;
            case kKept:
                out.Value(s.kept[member.name]);
                break;
        }
    }
    out.EndObject();
    // A trailing newline ends the text.
    text += '\n';
    return text;
}

}  // namespace winhost
