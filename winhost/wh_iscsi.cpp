/*
 * Implements the simulated host's iSCSI initiator calls on top of the stored host state. Each
 * exported call checks its arguments and then edits the disk model's iSCSI section inside
 * UpdateHost, whose callback returns whether the state changed; most calls first consume a staged
 * call fault for their own name. Sessions are kept as a JSON array under extra["sessions"],
 * numbered from the counter extra["next_session"], and Sessions() lazily gives each login without
 * one its own entry. A login's first session brings the target's disks and volumes into the model,
 * and a logout of the last session takes them out; image files are made or unlinked only after the
 * update returns. The target report and the session listing are first tried from a read, cached
 * per ReadSnapshot value in never-freed globals, and fall back to an update when a fault is staged
 * or a session is missing.
 */
#include "winhost/wh_iscsi.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace winhost {

namespace {

// Every session and connection id handed out pairs this value with the session number in
// AdapterSpecific, and lookups by id match both halves.
constexpr uint64_t kAdapterUnique = 0xFFFFE00000001000ull;  // the one initiator adapter of the host
// Passed with a disk's id to DiskModel::NoteChange when BringDisks adds a disk (with kDiskArrive)
// or DropDisks removes one (with kDiskDepart).
constexpr int32_t kNttDisk = 13;
constexpr uint32_t kDiskArrive = 8;
constexpr uint32_t kDiskDepart = 9;

// A copy of one valid entry of the "sessions" array; id is what callers see as AdapterSpecific.
struct Session {
    uint64_t id = 0;
    std::string target;
};

// Null counts as too long. strnlen reads at most limit + 1 bytes, so an unterminated field is
// bounded: with limit 255, a 256-character address gives 256 > 255 and is refused.
bool TooLong(const char* text, size_t limit) {
    return !text || strnlen(text, limit + 1) > limit;
}

// The sessions of the section, after giving every logged-in target without one a session of its own.
// True in *changed when a session was added.
std::vector<Session> Sessions(IscsiSection& iscsi, bool* changed) {
    // A missing or non-array value is replaced here by an empty array before it is read or
    // appended to.
    Json::Value& list = iscsi.extra["sessions"];
    if (!list.isArray()) list = Json::Value(Json::arrayValue);
    std::vector<Session> out;
    for (const auto& item : list) {
        // Malformed entries are left out of the result; they stay in the stored array only until
        // StoreSessions rewrites it from a list built on this one.
        if (!item.isObject() || !item["id"].isUInt64() || !item["target"].isString()) continue;
        out.push_back(Session{item["id"].asUInt64(), item["target"].asString()});
    }
    // The targets with a session, looked up once per login rather than walked for each.
    std::unordered_set<std::string> with_session;
    with_session.reserve(out.size() + iscsi.logins.size());
    for (const auto& x : out) with_session.insert(x.target);
    for (const auto& login : iscsi.logins) {
        // insert fails for a target that already has a session and for a repeated login of the
        // same target, so each target gains at most one session here.
        if (!with_session.insert(login.target).second) continue;
        Json::Value& next = iscsi.extra["next_session"];
        // A missing, zero or non-integer counter starts at 1. With next_session 5 the login gets
        // session 5 and the counter becomes 6.
        uint64_t id = next.isUInt64() && next.asUInt64() > 0 ? next.asUInt64() : 1;
        next = Json::UInt64(id + 1);
        Json::Value item(Json::objectValue);
        item["id"] = Json::UInt64(id);
        item["target"] = login.target;
        list.append(item);
        out.push_back(Session{id, login.target});
        *changed = true;
    }
    return out;
}

// A member of an object without copying its key (Json::Value::find takes the key's bounds).
const Json::Value* FindMember(const Json::Value& object, std::string_view key) {
    return object.find(key.data(), key.data() + key.size());
}

// A recorded session as the listing needs it: the target's name lives in the state being read.
struct SessionView {
    uint64_t id = 0;
    std::string_view target;
};

// The sessions as recorded, when every logged-in target has one (so that Sessions() would change nothing);
// false otherwise. Lets the usual listing be answered from a read instead of an update, without copying a
// name: the views are good while `iscsi` is.
bool RecordedSessions(const IscsiSection& iscsi, std::vector<SessionView>* out) {
    // With no "sessions" array nothing is recorded, so the read is enough only when no target is
    // logged in.
    const Json::Value* list = FindMember(iscsi.extra, "sessions");
    if (!list || !list->isArray()) return iscsi.logins.empty();
    out->reserve(list->size());
    for (const auto& item : *list) {
        if (!item.isObject()) continue;
        const Json::Value* id = FindMember(item, "id");
        const Json::Value* target = FindMember(item, "target");
        if (!id || !id->isUInt64() || !target || !target->isString()) continue;
        const char* begin = nullptr;
        const char* end = nullptr;
        // getString yields the bounds of the stored string itself; each view stays valid only
        // while that Json value is neither changed nor freed.
        target->getString(&begin, &end);
        out->push_back(
            SessionView{id->asUInt64(), std::string_view(begin, static_cast<size_t>(end - begin))});
    }
    std::unordered_set<std::string_view> with_session;
    with_session.reserve(out->size());
    for (const auto& x : *out) with_session.insert(x.target);
    // Any login whose target has no recorded session means Sessions() would add one, which a read
    // cannot do.
    for (const auto& login : iscsi.logins)
        if (!with_session.count(login.target)) return false;
    return true;
}

// Replaces the whole array, in the vector's order; sessions are appended when opened, so this
// keeps the opening order the listing reports.
void StoreSessions(IscsiSection& iscsi, const std::vector<Session>& sessions) {
    Json::Value list(Json::arrayValue);
    for (const auto& s : sessions) {
        Json::Value item(Json::objectValue);
        item["id"] = Json::UInt64(s.id);
        item["target"] = s.target;
        list.append(item);
    }
    iscsi.extra["sessions"] = list;
}

// Exact string and port match; the same host written two ways counts as two portals.
bool PortalAdded(const IscsiSection& iscsi, const std::string& address, uint32_t port) {
    for (const auto& p : iscsi.portals)
        if (p.address == address && p.port == port) return true;
    return false;
}

// The first target of that name whose portal was added; a same-named target at a portal not added
// is passed over.
const IscsiTargetRecord* OfferedTarget(const IscsiSection& iscsi, const std::string& name) {
    for (const auto& t : iscsi.targets)
        if (t.iqn == name && PortalAdded(iscsi, t.portal_address, t.portal_port)) return &t;
    return nullptr;
}

// Zero-fills the field, then copies at most size - 1 characters, so the result is always
// terminated and longer text is cut. size must be at least 1.
void Copy(char* out, size_t size, const std::string& text) {
    std::memset(out, 0, size);
    std::strncpy(out, text.c_str(), size - 1);
}

// Brings the target's disks (and their volumes) into the model; the numbers of the disks added.
std::vector<uint32_t> BringDisks(DiskModel& model, const IscsiTargetRecord& target) {
    std::vector<uint32_t> added;
    std::vector<std::pair<uint32_t, uint32_t>> renumber;  // template number -> number on the host
    // Each template disk keeps its number if free, else takes the next free one above: template
    // disk 1 with host disks 1 and 2 present becomes 3, and renumber records 1 -> 3.
    for (const DiskRecord& tmpl : target.disks) {
        DiskRecord disk = tmpl;
        disk.iscsi_target = target.iqn;
        uint32_t number = tmpl.number;
        while (model.FindDisk(number)) ++number;
        disk.number = number;
        renumber.emplace_back(tmpl.number, number);
        // Inserting before the first higher number keeps model.disks in ascending number order
        // when it already is.
        auto at = std::find_if(model.disks.begin(), model.disks.end(),
                               [&](const DiskRecord& d) { return d.number > number; });
        model.disks.insert(at, disk);
        model.NoteChange(kNttDisk, kDiskArrive, disk.id);
        added.push_back(number);
    }
    // Taken by value so the target's template volumes keep their template disk numbers for a later
    // login.
    for (VolumeRecord volume : target.volumes) {
        // A volume whose id is already in the model is not added twice.
        if (model.FindVolume(volume.id)) continue;
        for (auto& plex : volume.plexes)
            for (auto& extent : plex.extents)
                for (const auto& r : renumber)
                    if (extent.disk == r.first) {
                        extent.disk = r.second;
                        // Stops after the first remap; with 1 -> 3 and 3 -> 4 both recorded, an
                        // extent on template disk 1 must end on 3 and not move on to 4.
                        break;
                    }
        model.volumes.push_back(volume);
    }
    return added;
}

// Removes the target's disks and the volumes on them; the numbers removed.
std::vector<uint32_t> DropDisks(DiskModel& model, const std::string& target) {
    std::vector<uint32_t> removed;
    for (auto it = model.disks.begin(); it != model.disks.end();) {
        if (it->iscsi_target != target) {
            ++it;
            continue;
        }
        // The number and id are read before erase invalidates the iterator; erase returns the next
        // element, so the loop does not advance after it.
        removed.push_back(it->number);
        model.NoteChange(kNttDisk, kDiskDepart, it->id);
        it = model.disks.erase(it);
    }
    // A volume goes if it lies on any removed disk, even when it also spans disks that stay.
    model.volumes.erase(std::remove_if(model.volumes.begin(), model.volumes.end(),
                                       [&](const VolumeRecord& v) {
                                           for (uint32_t n : removed)
                                               if (DiskModel::VolumeOnDisk(v, n)) return true;
                                           return false;
                                       }),
                        model.volumes.end());
    return removed;
}

// Opens a session; brings the disks with the target's first one.
DWORD OpenSession(HostState& s, const std::string& name, bool refuse_logged_in, uint64_t* id, bool* changed,
                  std::vector<uint32_t>* added) {
    IscsiSection& iscsi = s.storage.iscsi;
    // Called first so that a login without a recorded session counts as logged in and is written
    // back with its own session.
    std::vector<Session> sessions = Sessions(iscsi, changed);
    const IscsiTargetRecord* target = OfferedTarget(iscsi, name);
    // On this failure *changed may already be true from Sessions(), so the sessions it added are
    // still saved.
    if (!target) return ISDSC_TARGET_NOT_FOUND;
    bool logged_in =
        std::any_of(sessions.begin(), sessions.end(), [&](const Session& x) { return x.target == name; });
    if (logged_in && refuse_logged_in) return ISDSC_TARGET_ALREADY_LOGGED_IN;
    Json::Value& next = iscsi.extra["next_session"];
    uint64_t new_id = next.isUInt64() && next.asUInt64() > 0 ? next.asUInt64() : 1;
    // Takes the larger of the counter and one past every existing id, so no live number is reused:
    // counter 2 with sessions 1 and 4 gives 5, and the counter becomes 6.
    for (const auto& x : sessions) new_id = std::max(new_id, x.id + 1);
    next = Json::UInt64(new_id + 1);
    sessions.push_back(Session{new_id, name});
    StoreSessions(iscsi, sessions);
    // Disks and the login record come only with a target's first session; further sessions from
    // AddIScsiSession share them.
    if (!logged_in) {
        IscsiTargetRecord copy = *target;
        *added = BringDisks(s.storage, copy);
        iscsi.logins.push_back(IscsiLoginRecord{name, false});
    }
    *id = new_id;
    *changed = true;
    return ERROR_SUCCESS;
}

// The image files of newly added disks come through DiskImagePath; callers run this after
// UpdateHost returns, outside the state update.
void MakeImages(const std::vector<uint32_t>& numbers) {
    for (uint32_t n : numbers) DiskImagePath(n);
}

}  // namespace

// Only initiator_port and the portal are used. The address must be non-empty and at most 255
// characters; a symbolic name that is too long is stored empty rather than refused.
DWORD AddIScsiSendTargetPortalA(const char*, ULONG initiator_port, const ISCSI_LOGIN_OPTIONS*, uint64_t,
                                const ISCSI_TARGET_PORTALA* portal) {
    if (!portal || TooLong(portal->Address, MAX_ISCSI_PORTAL_ADDRESS_LEN - 1) || !portal->Address[0])
        return ERROR_INVALID_PARAMETER;
    std::string address = portal->Address;
    uint32_t port = portal->Socket;
    DWORD result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = TakeCallFault(s, "AddIScsiSendTargetPortalA", &changed);
        // A consumed fault may itself change the state, so changed is returned even when the call
        // fails.
        if (result) return changed;
        IscsiSection& iscsi = s.storage.iscsi;
        // A portal already added succeeds again with nothing changed.
        if (PortalAdded(iscsi, address, port)) return changed;
        bool answers = std::any_of(
            iscsi.targets.begin(), iscsi.targets.end(),
            [&](const IscsiTargetRecord& t) { return t.portal_address == address && t.portal_port == port; });
        if (!answers) {
            result = ISDSC_CONNECTION_FAILED;
            return changed;
        }
        IscsiPortalRecord record;
        record.address = address;
        record.port = port;
        record.symbolic_name =
            TooLong(portal->SymbolicName, MAX_ISCSI_PORTAL_NAME_LEN - 1) ? "" : portal->SymbolicName;
        record.initiator_port = initiator_port;
        iscsi.portals.push_back(record);
        return true;
    });
    // A failure of UpdateHost itself takes precedence over the call's own status.
    return rc != ERROR_SUCCESS ? rc : result;
}

namespace {

// The target report of the last state read, kept while the host hands readers that same state: an
// initiator check asks for the whole report once or twice per target it checks. Touched only inside
// ReadHost functions (under the host's in-process lock).
struct KeptReport {
    uint64_t snapshot = 0;
    bool readable = false;  // false: a staged fault needs a change of the state
    std::string text;       // as written into the caller's buffer, with its closing terminators
};
KeptReport& g_kept_report = *new KeptReport;  // never destroyed: the host may be read while exiting

// The names of the targets at an added portal, each closed by a zero, then one more zero (two for none).
std::string TargetReport(const HostState& s) {
    std::string text;
    for (const auto& t : s.storage.iscsi.targets)
        if (PortalAdded(s.storage.iscsi, t.portal_address, t.portal_port)) {
            text += t.iqn;
            text.push_back('\0');
        }
    if (text.empty()) text.push_back('\0');
    text.push_back('\0');
    return text;
}

// Copies a report into the caller's buffer, or states the size it needs.
DWORD WriteReport(const std::string& text, ULONG* buffer_size, char* buffer) {
    const ULONG needed = static_cast<ULONG>(text.size());
    // A null buffer counts as too small whatever *buffer_size says; both failure and success
    // report the full size, terminators included.
    if (!buffer || *buffer_size < needed) {
        *buffer_size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.data(), text.size());
    *buffer_size = needed;
    return ERROR_SUCCESS;
}

}  // namespace

// force_update is ignored. The answer comes from a read when this call has no staged fault, and
// otherwise from an update that consumes the fault.
DWORD ReportIScsiTargetsA(bool, ULONG* buffer_size, char* buffer) {
    if (!buffer_size) return ERROR_INVALID_PARAMETER;
    DWORD result = ERROR_SUCCESS;
    // Without a staged fault the report changes nothing: a read answers it.
    bool answered = false;
    DWORD rc = ReadHost([&](const HostState& s) {
        const uint64_t snapshot = ReadSnapshot();
        KeptReport fresh;
        // A zero snapshot means the state cannot be cached, so a local report is built and dropped
        // after this call.
        KeptReport& kept = snapshot ? g_kept_report : fresh;
        // A caller that asks for the size and then the data against the same snapshot has the
        // report built once; any other snapshot rebuilds it.
        if (!snapshot || kept.snapshot != snapshot) {
            kept.readable = !s.faults.calls.count("ReportIScsiTargetsA");
            kept.text = kept.readable ? TargetReport(s) : std::string();
            kept.snapshot = snapshot;
        }
        // A staged fault leaves answered false, so the update below consumes it.
        if (!kept.readable) return;
        result = WriteReport(kept.text, buffer_size, buffer);
        answered = true;
    });
    if (rc == ERROR_SUCCESS && !answered) {
        std::string text;
        rc = UpdateHost([&](HostState& s) {
            bool changed = false;
            result = TakeCallFault(s, "ReportIScsiTargetsA", &changed);
            if (!result) text = TargetReport(s);
            return changed;
        });
        // The report is built inside the update but copied into the caller's buffer after it
        // returns.
        if (rc == ERROR_SUCCESS && !result) result = WriteReport(text, buffer_size, buffer);
    }
    if (rc != ERROR_SUCCESS) return rc;
    return result;
}

namespace {

// A session listing as written into the caller's buffer, taken from one state.
struct SessionListing {
    // address and port come from the first target of the session's name; with no such target they
    // are empty and 0.
    struct Row {
        uint64_t id;
        std::string target, address;
        uint32_t port;
    };
    std::string initiator;
    std::vector<Row> rows;
    // The session records, their connection records, then every text with its terminator, all in
    // bytes.
    ULONG needed = 0;  // bytes the listing takes in the caller's buffer
};

SessionListing MakeListing(const HostState& s, const std::vector<SessionView>& views) {
    SessionListing listing;
    listing.initiator = s.storage.iscsi.initiator;
    // The first target of each name, found without a search per session.
    std::unordered_map<std::string_view, const IscsiTargetRecord*> targets;
    targets.reserve(s.storage.iscsi.targets.size());
    // emplace keeps the first record of a name and ignores later duplicates, matching the
    // first-found rule.
    for (const auto& t : s.storage.iscsi.targets) targets.emplace(t.iqn, &t);
    listing.rows.reserve(views.size());
    for (const auto& x : views) {
        auto found = targets.find(x.target);
        const IscsiTargetRecord* t = found == targets.end() ? nullptr : found->second;
        listing.rows.push_back(SessionListing::Row{
            x.id, std::string(x.target), t ? t->portal_address : std::string(), t ? t->portal_port : 0});
    }
    size_t fixed = listing.rows.size() * (sizeof(ISCSI_SESSION_INFOA) + sizeof(ISCSI_CONNECTION_INFOA));
    size_t texts = 0;
    for (const auto& r : listing.rows)
        texts += 2 * (r.target.size() + 1) + listing.initiator.size() + 1 + r.address.size() + 1;
    listing.needed = static_cast<ULONG>(fixed + texts);
    return listing;
}

// Writes `listing` into the caller's buffer, or states the size it needs.
DWORD WriteListing(const SessionListing& listing, ULONG* buffer_size, ULONG* session_count,
                   ISCSI_SESSION_INFOA* sessions) {
    const auto& rows = listing.rows;
    // With no session this succeeds whatever the buffer, and *buffer_size is left as given.
    if (rows.empty()) {
        *session_count = 0;
        return ERROR_SUCCESS;
    }
    // A null array counts as too small, so the caller learns the size it must allocate.
    if (!sessions || *buffer_size < listing.needed) {
        *buffer_size = listing.needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // The records' fields this listing does not set are zero; the texts behind them are written whole.
    auto* connections = reinterpret_cast<ISCSI_CONNECTION_INFOA*>(sessions + rows.size());
    std::memset(sessions, 0,
                reinterpret_cast<char*>(connections + rows.size()) - reinterpret_cast<char*>(sessions));
    char* text = reinterpret_cast<char*>(connections + rows.size());
    // Copies a text with its terminator at the running cursor, advances the cursor and returns
    // where the text starts.
    auto put = [&](const std::string& value) {
        char* at = text;
        std::memcpy(text, value.data(), value.size());
        text[value.size()] = '\0';
        text += value.size() + 1;
        return at;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        ISCSI_SESSION_INFOA& info = sessions[i];
        // The session id and its one connection id are the same pair, so either one is accepted
        // where a session id is looked up.
        info.SessionId = {kAdapterUnique, rows[i].id};
        info.InitiatorName = put(listing.initiator);
        info.TargetNodeName = put(rows[i].target);
        info.TargetName = put(rows[i].target);
        info.ConnectionCount = 1;
        info.Connections = &connections[i];
        connections[i].ConnectionId = {kAdapterUnique, rows[i].id};
        connections[i].TargetAddress = put(rows[i].address);
        // The stored port is cut to 16 bits to fit the field.
        connections[i].TargetSocket = static_cast<uint16_t>(rows[i].port);
    }
    *session_count = static_cast<ULONG>(rows.size());
    *buffer_size = listing.needed;
    return ERROR_SUCCESS;
}

// The listing of the last state read, kept while the host hands readers that same state: an initiator
// asks for it twice per target it checks (size, then data), so a check over many targets would otherwise
// rebuild the same listing hundreds of times. Touched only inside ReadHost functions (under the host's
// in-process lock).
struct KeptListing {
    uint64_t snapshot = 0;
    // Built from a read; views in the listing are turned into owned strings so it outlives the
    // state it came from.
    bool readable = false;  // false: a staged fault or a session not yet given needs a change of the state
    SessionListing listing;
};
KeptListing& g_kept_listing = *new KeptListing;  // never destroyed: the host may be read while exiting

}  // namespace

DWORD GetIScsiSessionListA(ULONG* buffer_size, ULONG* session_count, ISCSI_SESSION_INFOA* sessions) {
    if (!buffer_size || !session_count) return ERROR_INVALID_PARAMETER;
    DWORD result = ERROR_SUCCESS;
    // Without a staged fault and with every session given already, the listing changes nothing: a read
    // answers it.
    bool answered = false;
    DWORD rc = ReadHost([&](const HostState& s) {
        const uint64_t snapshot = ReadSnapshot();
        KeptListing fresh;
        // As in the report, a zero snapshot builds a listing for this call only.
        KeptListing& kept = snapshot ? g_kept_listing : fresh;
        if (!snapshot || kept.snapshot != snapshot) {
            std::vector<SessionView> views;
            kept.readable =
                !s.faults.calls.count("GetIScsiSessionListA") && RecordedSessions(s.storage.iscsi, &views);
            kept.listing = kept.readable ? MakeListing(s, views) : SessionListing();
            kept.snapshot = snapshot;
        }
        if (!kept.readable) return;
        result = WriteListing(kept.listing, buffer_size, session_count, sessions);
        answered = true;
    });
    if (rc == ERROR_SUCCESS && !answered) {
        rc = UpdateHost([&](HostState& s) {
            bool changed = false;
            result = TakeCallFault(s, "GetIScsiSessionListA", &changed);
            // Runs before the fault's status is checked, so missing sessions are given and saved
            // even when the fault fails the call.
            const std::vector<Session> recorded = Sessions(s.storage.iscsi, &changed);
            if (result) return changed;
            std::vector<SessionView> views;
            views.reserve(recorded.size());
            // The views point into recorded's strings, which live until the listing is written.
            for (const auto& x : recorded) views.push_back(SessionView{x.id, x.target});
            // Here the listing is written into the caller's buffer while the update is still
            // running.
            result = WriteListing(MakeListing(s, views), buffer_size, session_count, sessions);
            return changed;
        });
    }
    if (rc != ERROR_SUCCESS) return rc;
    return result;
}

// Finds the session's target inside the update, copies its disks, then sorts and writes them after
// the update returns.
DWORD GetDevicesForIScsiSessionA(const ISCSI_UNIQUE_SESSION_ID* session, ULONG* device_count,
                                 ISCSI_DEVICE_ON_SESSIONA* devices) {
    if (!session || !device_count) return ERROR_INVALID_PARAMETER;
    std::vector<DiskRecord> disks;
    std::string target, initiator;
    DWORD result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = TakeCallFault(s, "GetDevicesForIScsiSessionA", &changed);
        if (result) return changed;
        initiator = s.storage.iscsi.initiator;
        // Sessions() may add sessions first, so an id from a login not yet recorded can be found
        // once given.
        for (const auto& x : Sessions(s.storage.iscsi, &changed))
            if (session->AdapterUnique == kAdapterUnique && x.id == session->AdapterSpecific)
                target = x.target;
        // No matching id or a foreign AdapterUnique leaves target empty.
        if (target.empty()) {
            result = ISDSC_SESSION_NOT_FOUND;
            return changed;
        }
        for (const auto& d : s.storage.disks)
            if (d.iscsi_target == target) disks.push_back(d);
        return changed;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (result) return result;
    // stable_sort keeps the model's order for disks sharing a LUN.
    std::stable_sort(disks.begin(), disks.end(),
                     [](const DiskRecord& a, const DiskRecord& b) { return a.iscsi_lun < b.iscsi_lun; });
    // A null array counts as too small, so with no disks and a null array the answer is 122 with a
    // count of 0.
    if (!devices || *device_count < disks.size()) {
        *device_count = static_cast<ULONG>(disks.size());
        return ERROR_INSUFFICIENT_BUFFER;
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        ISCSI_DEVICE_ON_SESSIONA& d = devices[i];
        std::memset(&d, 0, sizeof d);
        Copy(d.InitiatorName, sizeof d.InitiatorName, initiator);
        Copy(d.TargetName, sizeof d.TargetName, target);
        d.DeviceInterfaceType = GUID_DEVINTERFACE_DISK;
        // Disk 3 gives \\.\PhysicalDrive3, which serves as both the legacy and the interface name.
        std::string legacy = "\\\\.\\PhysicalDrive" + std::to_string(disks[i].number);
        Copy(d.LegacyName, sizeof d.LegacyName, legacy);
        Copy(d.DeviceInterfaceName, sizeof d.DeviceInterfaceName, legacy);
        d.StorageDeviceNumber = {7, disks[i].number, 0};
    }
    *device_count = static_cast<ULONG>(disks.size());
    return ERROR_SUCCESS;
}

// The name must be non-empty and at most 223 characters; every argument other than target_name and
// the two output pointers is ignored, and either output may be null.
DWORD LoginIScsiTargetA(const char* target_name, bool, const char*, ULONG, const ISCSI_TARGET_PORTALA*,
                        uint64_t, const void*, const ISCSI_LOGIN_OPTIONS*, ULONG, const char*, bool,
                        ISCSI_UNIQUE_SESSION_ID* session, ISCSI_UNIQUE_CONNECTION_ID* connection) {
    if (TooLong(target_name, MAX_ISCSI_NAME_LEN) || !target_name[0]) return ERROR_INVALID_PARAMETER;
    std::string name = target_name;
    DWORD result = ERROR_SUCCESS;
    uint64_t id = 0;
    std::vector<uint32_t> added;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = TakeCallFault(s, "LoginIScsiTargetA", &changed);
        if (result) return changed;
        // refuse_logged_in is true, so a target that already has a session (recorded or given just
        // now) is refused.
        result = OpenSession(s, name, true, &id, &changed, &added);
        return changed;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (result) return result;
    // added is filled only for a first session; a failed login returns before this and makes no
    // image.
    MakeImages(added);
    if (session) *session = {kAdapterUnique, id};
    if (connection) *connection = {kAdapterUnique, id};
    return ERROR_SUCCESS;
}

// Does not take a staged call fault, and may add sessions to a target that already has one.
DWORD AddIScsiSession(const std::string& target_name) {
    DWORD result = ERROR_SUCCESS;
    uint64_t id = 0;
    std::vector<uint32_t> added;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = OpenSession(s, target_name, false, &id, &changed, &added);
        return changed;
    });
    if (rc != ERROR_SUCCESS) return rc;
    // When OpenSession fails, added stays empty and this does nothing.
    MakeImages(added);
    return result;
}

DWORD LogoutIScsiTarget(const ISCSI_UNIQUE_SESSION_ID* session) {
    if (!session) return ERROR_INVALID_PARAMETER;
    DWORD result = ERROR_SUCCESS;
    std::vector<uint32_t> removed;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = TakeCallFault(s, "LogoutIScsiTarget", &changed);
        if (result) return changed;
        IscsiSection& iscsi = s.storage.iscsi;
        std::vector<Session> sessions = Sessions(iscsi, &changed);
        // The id must carry kAdapterUnique and the session number; the first match is taken.
        auto it = std::find_if(sessions.begin(), sessions.end(), [&](const Session& x) {
            return session->AdapterUnique == kAdapterUnique && x.id == session->AdapterSpecific;
        });
        if (it == sessions.end()) {
            result = ISDSC_SESSION_NOT_FOUND;
            return changed;
        }
        std::string target = it->target;
        sessions.erase(it);
        StoreSessions(iscsi, sessions);
        // Two sessions to one target: the first logout leaves the disks in place, and the second
        // removes them, the target's logins and their volumes.
        bool last = std::none_of(sessions.begin(), sessions.end(),
                                 [&](const Session& x) { return x.target == target; });
        if (last) {
            iscsi.logins.erase(std::remove_if(iscsi.logins.begin(), iscsi.logins.end(),
                                              [&](const IscsiLoginRecord& l) { return l.target == target; }),
                               iscsi.logins.end());
            removed = DropDisks(s.storage, target);
        }
        return true;
    });
    if (rc != ERROR_SUCCESS) return rc;
    // Image files are unlinked after the update returns; a failed unlink is not reported.
    for (uint32_t n : removed) unlink((HostDir() + "/disks/disk" + std::to_string(n) + ".img").c_str());
    return result;
}

// The portal list is copied inside the update, even when a fault is taken, and written out after
// it returns.
DWORD ReportIScsiSendTargetPortalsA(ULONG* count, ISCSI_TARGET_PORTAL_INFOA* portals) {
    if (!count) return ERROR_INVALID_PARAMETER;
    std::vector<IscsiPortalRecord> list;
    std::string initiator;
    DWORD result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = TakeCallFault(s, "ReportIScsiSendTargetPortalsA", &changed);
        list = s.storage.iscsi.portals;
        initiator = s.storage.iscsi.initiator;
        return changed;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (result) return result;
    // With no portals this succeeds with a count of 0 even for a null array; otherwise a null or
    // short array gets 122 and the count.
    if (!portals || *count < list.size()) {
        *count = static_cast<ULONG>(list.size());
        return list.empty() ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        ISCSI_TARGET_PORTAL_INFOA& p = portals[i];
        std::memset(&p, 0, sizeof p);
        Copy(p.InitiatorName, sizeof p.InitiatorName, list[i].initiator_name);
        p.InitiatorPortNumber = list[i].initiator_port;
        Copy(p.SymbolicName, sizeof p.SymbolicName, list[i].symbolic_name);
        Copy(p.Address, sizeof p.Address, list[i].address);
        p.Socket = static_cast<uint16_t>(list[i].port);
    }
    *count = static_cast<ULONG>(list.size());
    return ERROR_SUCCESS;
}

DWORD RemoveIScsiSendTargetPortalA(const char*, ULONG, const ISCSI_TARGET_PORTALA* portal) {
    // The address is length-checked but may be empty; an empty address then matches only a stored
    // empty address.
    if (!portal || TooLong(portal->Address, MAX_ISCSI_PORTAL_ADDRESS_LEN - 1)) return ERROR_INVALID_PARAMETER;
    std::string address = portal->Address;
    uint32_t port = portal->Socket;
    DWORD result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = TakeCallFault(s, "RemoveIScsiSendTargetPortalA", &changed);
        if (result) return changed;
        auto& portals = s.storage.iscsi.portals;
        auto it = std::find_if(portals.begin(), portals.end(), [&](const IscsiPortalRecord& p) {
            return p.address == address && p.port == port;
        });
        if (it == portals.end()) {
            result = ISDSC_PORTAL_NOT_FOUND;
            return changed;
        }
        // Removes the first match only. Targets at that portal are no longer reported or offered
        // for login, but their open sessions and disks stay.
        portals.erase(it);
        return true;
    });
    return rc != ERROR_SUCCESS ? rc : result;
}

}  // namespace winhost
