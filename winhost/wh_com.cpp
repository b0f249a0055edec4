/*
 * Emulates a slice of COM and WMI for the simulated host: apartment counting per thread, random or
 * seeded GUIDs with parsing and upper-case text, and a WMI chain. In that chain
 * CoCreateWbemLocator needs an initialised thread, ConnectServer yields WbemServices, and
 * ExecQuery parses one WQL form, builds rows from the host state and filters them into a
 * WbemEnumerator read with Next. Each step of the chain first asks StagedHresult for a staged call
 * fault under a fixed name, so tests can fail any one of them. All GUID draws share one
 * mutex-guarded source that SetGuidSeed can replace.
 */
#include "winhost/wh_com.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <random>
#include <regex>

#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace winhost {

// ---------------------------------------------------------------- COM apartment per thread

namespace {

// Successful initialisations still in force on this thread; it never drops below zero.
thread_local int t_com_count = 0;
// The model fixed by the first successful call; it is only read while the count is above zero.
thread_local DWORD t_com_model = 0;

// Turns a staged fault into an HRESULT: 0 gives S_OK, a code with the top bit set is returned
// unchanged, and any other code is wrapped, so a staged 5 becomes 0x80070005.
HRESULT StagedHresult(const char* function) {
    DWORD code = CheckCallFault(function);
    if (code == 0) return S_OK;
    return (code & 0x80000000u) ? static_cast<HRESULT>(code) : HRESULT_FROM_WIN32(code);
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD model) {
    // Only the apartment bit counts, so any other bits in model make no difference to the later
    // comparison.
    DWORD wanted = model & COINIT_APARTMENTTHREADED;
    if (t_com_count > 0) {
        // A mismatched model is refused without raising the count, so the caller must not pair
        // this failure with CoUninitialize.
        if (wanted != t_com_model) return RPC_E_CHANGED_MODE;
        ++t_com_count;
        return S_FALSE;
    }
    // A staged fault is consulted only on the first initialisation; if it fails, the count stays 0
    // and the next call tries again.
    HRESULT staged = StagedHresult("CoInitializeEx");
    if (FAILED(staged)) return staged;
    t_com_model = wanted;
    t_com_count = 1;
    return S_OK;
}

void CoUninitialize() {
    // Extra calls past zero are ignored rather than driving the count negative.
    if (t_com_count > 0) --t_com_count;
}

int CoInitializeCount() {
    return t_com_count;
}

// ---------------------------------------------------------------- GUIDs

namespace {

std::mutex g_guid_mutex;
// A fresh generator per nonzero seed, so the same seed replays the same GUIDs from the start.
std::unique_ptr<std::mt19937_64> g_seeded;  // set while a test asks for a repeatable sequence

uint64_t RandomWord() {
    std::lock_guard<std::mutex> guard(g_guid_mutex);
    // The mutex is held across the draw because the seeded generator and the device are shared by
    // all threads.
    if (g_seeded) return (*g_seeded)();
    static std::random_device device;
    // Two draws of the device are combined to fill 64 bits.
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
    if (!guid) return E_INVALIDARG;
    uint64_t a = RandomWord(), b = RandomWord();
    // Data1 takes the top 32 bits of a and Data2 the next 16; Data3 keeps only a's low 12 bits
    // under the version nibble, so low bits 0xABCD give 0x4BCD.
    guid->Data1 = static_cast<uint32_t>(a >> 32);
    guid->Data2 = static_cast<uint16_t>(a >> 16);
    guid->Data3 = static_cast<uint16_t>((a & 0x0FFFu) | 0x4000u);  // version 4
    // b fills Data4 from its lowest byte upward.
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(b >> (8 * i));
    // The top two bits of Data4[0] are forced to 10, so 0xFF becomes 0xBF and 0x00 becomes 0x80.
    guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3Fu) | 0x80u);  // RFC 4122 variant
    return S_OK;
}

void SetGuidSeed(uint64_t seed) {
    std::lock_guard<std::mutex> guard(g_guid_mutex);
    if (seed)
        g_seeded.reset(new std::mt19937_64(seed));
    else
        g_seeded.reset();
}

HRESULT CLSIDFromString(const WCHAR* text, GUID* guid) {
    if (!text || !guid) return E_INVALIDARG;
    std::string narrow;
    // Copying stops after 64 characters; a longer input can then never match the 38-character form
    // and is rejected.
    for (const WCHAR* p = text; *p && narrow.size() < 64; ++p) {
        // Any non-ASCII character rejects the text before the regex sees it.
        if (*p > 0x7F) return CO_E_CLASSSTRING;
        narrow.push_back(static_cast<char>(*p));
    }
    static const std::regex form(
        "^\\{([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{12})\\}$");
    std::smatch m;
    if (!std::regex_match(narrow, m, form)) return CO_E_CLASSSTRING;
    // The last two groups hold Data4's eight bytes as 16 hex digits, split two at a time below.
    std::string rest = m[4].str() + m[5].str();
    guid->Data1 = static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    guid->Data2 = static_cast<uint16_t>(std::stoul(m[2].str(), nullptr, 16));
    guid->Data3 = static_cast<uint16_t>(std::stoul(m[3].str(), nullptr, 16));
    for (int i = 0; i < 8; ++i)
        guid->Data4[i] = static_cast<uint8_t>(std::stoul(rest.substr(2 * i, 2), nullptr, 16));
    return S_OK;
}

std::string GuidToText(const GUID& g) {
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal, written digit by digit: the disk
    // service names every object by its GUID on every call, and a formatted print per name cost more than
    // the call's own work.
    static const char kHex[] = "0123456789ABCDEF";
    // Starting from all dashes leaves the separators at 9, 14, 19 and 24 in place, so only the
    // digit runs are written.
    std::string text(38, '-');
    // Writes the value's low nibble at the rightmost position and moves left, padding with zeros
    // to the given width.
    auto put = [&](size_t at, uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value >>= 4)
            text[at + static_cast<size_t>(i)] = kHex[value & 0xF];
    };
    text[0] = '{';
    put(1, g.Data1, 8);
    put(10, g.Data2, 4);
    put(15, g.Data3, 4);
    // Data4[0] and Data4[1] fill 20 to 23; the other six bytes fill 25 to 36.
    put(20, g.Data4[0], 2);
    put(22, g.Data4[1], 2);
    for (int i = 0; i < 6; ++i) put(25 + 2 * static_cast<size_t>(i), g.Data4[2 + i], 2);
    text[37] = '}';
    return text;
}

// ---------------------------------------------------------------- WMI

HRESULT WbemObject::Get(const std::string& name, WbemValue* value) const {
    if (!value) return E_POINTER;
    // The first property whose name matches case-insensitively wins, and its value is copied out.
    for (const auto& [key, v] : properties) {
        if (!EqualNoCase(key, name)) continue;
        *value = v;
        return S_OK;
    }
    return WBEM_E_NOT_FOUND;
}

HRESULT WbemEnumerator::Next(std::unique_ptr<WbemObject>* object, ULONG* returned) {
    if (!object || !returned) return E_POINTER;
    // Once past the end every further call keeps returning S_FALSE; position is never reset.
    if (position >= rows.size()) {
        *returned = 0;
        return S_FALSE;
    }
    object->reset(new WbemObject(rows[position++]));
    *returned = 1;
    return S_OK;
}

HRESULT WbemServices::SetProxyBlanket() {
    return StagedHresult("CoSetProxyBlanket");
}

namespace {

WbemValue Text(const std::string& text) {
    WbemValue v;
    v.kind = WbemValue::Kind::Text;
    v.text = text;
    return v;
}

WbemValue Number(int64_t number) {
    WbemValue v;
    v.kind = WbemValue::Kind::Number;
    v.number = number;
    return v;
}

WbemValue Flag(bool flag) {
    WbemValue v;
    v.kind = WbemValue::Kind::Bool;
    v.flag = flag;
    return v;
}

// Bool is tested first; any other JSON kind (null, non-integer numbers, arrays, objects) becomes a
// Null value, which Matches never accepts.
WbemValue FromJson(const Json::Value& j) {
    if (j.isBool()) return Flag(j.asBool());
    if (j.isInt64()) return Number(j.asInt64());
    if (j.isString()) return Text(j.asString());
    return WbemValue();
}

std::vector<WbemObject> ClassRows(const HostState& s, const std::string& cls) {
    std::vector<WbemObject> rows;
    for (const auto& name : s.wmi.getMemberNames()) {
        // The first state entry whose name matches the class case-insensitively and holds an array
        // replaces the built-in rows entirely, even when the array is empty.
        if (!EqualNoCase(name, cls) || !s.wmi[name].isArray()) continue;
        for (const auto& row : s.wmi[name]) {
            // Entries that are not objects are skipped rather than failing the query.
            if (!row.isObject()) continue;
            WbemObject object;
            for (const auto& prop : row.getMemberNames())
                object.properties.emplace_back(prop, FromJson(row[prop]));
            rows.push_back(object);
        }
        return rows;
    }
    static const char* const kBus[] = {"Unknown", "SCSI", "IDE",  "IDE",  "1394", "SSA",
                                       "SCSI",    "USB",  "SCSI", "SCSI", "SCSI", "IDE"};
    for (const auto& disk : s.storage.disks) {
        int64_t index = disk.number;
        // Devices of any other type yield no rows for either class; an unknown class name yields
        // an empty result.
        if (disk.device_type != 7) continue;  // not a disk drive
        if (EqualNoCase(cls, "Win32_DiskDrive")) {
            WbemObject o;
            // A bus type outside 0 to 11 is reported as "Unknown" instead of indexing past the
            // table.
            const char* bus = disk.bus_type >= 0 && disk.bus_type < 12 ? kBus[disk.bus_type] : "Unknown";
            o.properties = {{"Index", Number(index)},
                            {"DeviceID", Text("\\\\.\\PHYSICALDRIVE" + std::to_string(index))},
                            {"SerialNumber", Text(disk.has_serial ? disk.serial : "")},
                            {"Model", Text(disk.vendor + " " + disk.product)},
                            {"InterfaceType", Text(bus)},
                            {"Size", Number(static_cast<int64_t>(disk.size))}};
            rows.push_back(o);
        } else if (EqualNoCase(cls, "Win32_DiskPartition")) {
            for (const auto& part : disk.partitions) {
                int64_t number = part.number;
                // A partition counts as bootable only when partition_style is 1 and the partition
                // is active; both flags take this one value.
                bool active = disk.partition_style == 1 && part.active;
                WbemObject o;
                o.properties = {{"DiskIndex", Number(index)},
                                {"Index", Number(number > 0 ? number - 1 : 0)},
                                {"Bootable", Flag(active)},
                                {"BootPartition", Flag(active)},
                                {"Size", Number(static_cast<int64_t>(part.size))},
                                {"StartingOffset", Number(static_cast<int64_t>(part.offset))}};
                rows.push_back(o);
            }
        }
    }
    return rows;
}

bool Matches(const WbemValue& v, const std::string& literal, bool quoted) {
    switch (v.kind) {
        case WbemValue::Kind::Text:
            // Text compares case-insensitively whether or not the literal was quoted.
            return EqualNoCase(v.text, literal);
        case WbemValue::Kind::Bool:
            // A Boolean matches only an unquoted true or false in any case, so WHERE Bootable =
            // 'true' finds nothing.
            return !quoted &&
                   ((v.flag && EqualNoCase(literal, "true")) || (!v.flag && EqualNoCase(literal, "false")));
        case WbemValue::Kind::Number: {
            // Numbers accept quoted and unquoted literals alike, so Index = '2' matches 2; at most
            // 19 digit or minus characters are passed on.
            if (literal.empty() || literal.size() > 19) return false;
            for (char c : literal)
                if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') return false;
            try {
                return std::stoll(literal) == v.number;
            } catch (const std::exception&) {
                return false;
            }
        }
        default:
            return false;
    }
}

// The one query form the service takes: SELECT * FROM <class> [WHERE <property> = <literal>], the keywords
// in any case, blanks (space, tab, line feed, vertical tab, form feed, carriage return) around the parts and at
// least one where they stand apart, names of ASCII letters, digits and '_', and the literal in single or
// double quotes (without that quote inside) or a bare run of name characters, '.' and '-'. Read by hand: a
// regular expression's match cost more than the rest of a query.
struct WqlQuery {
    std::string cls, property, literal;
    bool quoted = false;
};

// Reads q with one cursor i; each helper advances i past what it accepts, and on failure out may
// hold partial fields.
bool ParseWql(const std::string& q, WqlQuery* out) {
    size_t i = 0;
    auto blanks = [&]() {
        const size_t start = i;
        while (i < q.size() && (q[i] == ' ' || (q[i] >= '\t' && q[i] <= '\r'))) ++i;
        return i > start;
    };
    auto keyword = [&](const char* lower) {  // an ASCII word in any case
        size_t n = 0;
        for (; lower[n] != '\0'; ++n) {
            // Running out of input partway through the word fails without moving i.
            if (i + n >= q.size()) return false;
            char c = q[i + n];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[n]) return false;
        }
        i += n;
        return true;
    };
    auto is_name = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    auto run = [&](std::string* text, bool literal) {
        const size_t start = i;
        while (i < q.size() && (is_name(q[i]) || (literal && (q[i] == '.' || q[i] == '-')))) ++i;
        text->assign(q, start, i - start);
        return i > start;
    };
    blanks();
    // The checks before reading '*' keep the cursor from indexing past the end.
    if (!keyword("select") || !blanks() || i == q.size() || q[i++] != '*') return false;
    if (!blanks() || !keyword("from") || !blanks() || !run(&out->cls, false)) return false;
    // Blanks after the class are consumed now, so trailing blanks still end a query with no WHERE
    // clause and an empty property.
    const bool apart = blanks();
    if (i == q.size()) return true;
    // WHERE must be set apart from the class by a blank; "FROM xWHERE" fails here.
    if (!apart || !keyword("where") || !blanks() || !run(&out->property, false)) return false;
    blanks();
    if (i == q.size() || q[i++] != '=') return false;
    blanks();
    if (i < q.size() && (q[i] == '\'' || q[i] == '"')) {
        // The literal ends at the next copy of the opening quote; '' gives an empty quoted
        // literal.
        const size_t end = q.find(q[i], i + 1);
        if (end == std::string::npos) return false;
        out->literal.assign(q, i + 1, end - i - 1);
        out->quoted = true;
        i = end + 1;
    } else if (!run(&out->literal, true)) {
        return false;
    }
    // Only blanks may follow the literal; anything else makes the query invalid.
    blanks();
    return i == q.size();
}

}  // namespace

HRESULT WbemServices::ExecQuery(const std::string& language, const std::string& query,
                                std::unique_ptr<WbemEnumerator>* result) {
    // Checks run in order: pointer, language, staged fault, then length and form, so a staged
    // ExecQuery fault wins over a bad query text but not over a wrong language.
    if (!result) return E_POINTER;
    if (!EqualNoCase(language, "WQL")) return WBEM_E_INVALID_QUERY;
    HRESULT staged = StagedHresult("ExecQuery");
    if (FAILED(staged)) return staged;
    WqlQuery parsed;
    if (query.size() > 1024 || !ParseWql(query, &parsed)) return WBEM_E_INVALID_QUERY;
    const std::string& cls = parsed.cls;
    const std::string& property = parsed.property;
    const std::string& literal = parsed.literal;
    const bool quoted = parsed.quoted;
    auto rows = std::make_unique<WbemEnumerator>();
    // Rows are built and filtered inside the host read; a row lacking the WHERE property is
    // dropped.
    DWORD rc = ReadHost([&](const HostState& s) {
        for (auto& row : ClassRows(s, cls)) {
            if (!property.empty()) {
                WbemValue v;
                if (FAILED(row.Get(property, &v)) || !Matches(v, literal, quoted)) continue;
            }
            rows->rows.push_back(std::move(row));
        }
    });
    // On failure *result is left untouched and the host's error code is wrapped as an HRESULT.
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    *result = std::move(rows);
    return S_OK;
}

HRESULT WbemLocator::ConnectServer(const std::string& name_space, std::unique_ptr<WbemServices>* services) {
    if (!services) return E_POINTER;
    // The staged fault is checked before the namespace, so it also fires for an unknown namespace.
    HRESULT staged = StagedHresult("ConnectServer");
    if (FAILED(staged)) return staged;
    if (!EqualNoCase(name_space, "ROOT\\CIMV2")) return WBEM_E_INVALID_NAMESPACE;
    services->reset(new WbemServices());
    return S_OK;
}

HRESULT CoCreateWbemLocator(std::unique_ptr<WbemLocator>* locator) {
    if (!locator) return E_POINTER;
    // The COM check comes first: an uninitialised thread gets CO_E_NOTINITIALIZED even when a
    // fault is staged.
    if (t_com_count == 0) return CO_E_NOTINITIALIZED;
    HRESULT staged = StagedHresult("CoCreateInstance");
    if (FAILED(staged)) return staged;
    locator->reset(new WbemLocator());
    return S_OK;
}

}  // namespace winhost
