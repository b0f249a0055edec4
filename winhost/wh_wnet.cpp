/*
 * Simulates the Windows network-drive calls against share records kept as a JSON array in the
 * "shares" section of the host state. SharesOf parses that array into ShareRecord values, skipping
 * malformed entries, and SetShares writes a whole list back. Each WNet call works inside
 * UpdateHost on a parsed copy and writes it back only when something changed. A connection binds a
 * drive name such as "Z:" to a share already in the list; adding a connection never creates a
 * share. Each call first asks TakeCallFault about a fault set for it and, if one is set, returns
 * that fault's code.
 */
#include "winhost/wh_wnet.h"

#include <cctype>
#include <cstring>

#include "winhost/wh_host.h"

namespace winhost {

namespace {

// The key in the host's kept JSON under which the share list lives, used by both SharesOf and
// SetShares.
constexpr const char* kSection = "shares";

// "Z:" for a drive letter followed by a colon (either letter case), "" otherwise.
std::string DriveName(const char* name) {
    // The name must be exactly two characters, so "z:\" or "AB" yields "".
    if (!name || !std::isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':' || name[2] != '\0')
        return "";
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])))) + ":";
}

// The server part of "\\server\share...", "" when the text is no UNC name.
std::string ServerOf(const std::string& unc) {
    // For example, "\\srv\data" gives "srv", and "\\srv" with no further backslash also gives
    // "srv".
    if (unc.size() < 3 || unc[0] != '\\' || unc[1] != '\\') return "";
    size_t end = unc.find('\\', 2);
    return unc.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

// Returns the first share whose remote name matches, ignoring case. The pointer refers into the
// caller's vector.
ShareRecord* FindShare(std::vector<ShareRecord>& shares, const std::string& remote) {
    for (auto& share : shares)
        if (EqualNoCase(share.remote, remote)) return &share;
    return nullptr;
}

// Checks whether any connection of any share already uses this local name, ignoring case.
bool LetterConnected(const std::vector<ShareRecord>& shares, const std::string& local) {
    for (const auto& share : shares)
        for (const auto& c : share.connections)
            if (EqualNoCase(c.local, local)) return true;
    return false;
}

// A letter that a volume of the host's own disks holds.
bool LetterIsLocal(const HostState& s, const std::string& local) {
    // Only visible volumes count, and only paths of exactly three characters with ':' second,
    // compared on their first two characters; for example, "D:\" matches "d:".
    for (const auto& v : s.storage.volumes) {
        if (!s.storage.VolumeVisible(v)) continue;
        for (const auto& path : v.access_paths)
            if (path.size() == 3 && path[1] == ':' && EqualNoCase(path.substr(0, 2), local)) return true;
    }
    return false;
}

}  // namespace

std::vector<ShareRecord> SharesOf(const HostState& state) {
    std::vector<ShareRecord> out;
    // A missing section, or one that is not an array, gives an empty list.
    if (!state.kept.isMember(kSection)) return out;
    const Json::Value& list = state.kept[kSection];
    if (!list.isArray()) return out;
    for (const auto& item : list) {
        // Entries without a string remote are dropped, and so are connections without a string
        // local.
        if (!item.isObject() || !item["remote"].isString()) continue;
        ShareRecord share;
        share.remote = item["remote"].asString();
        const Json::Value& connections = item["connections"];
        if (connections.isArray()) {
            for (const auto& c : connections) {
                if (!c.isObject() || !c["local"].isString()) continue;
                ShareConnection connection;
                connection.local = c["local"].asString();
                // A connection's remote defaults to its share's remote.
                connection.remote = c["remote"].isString() ? c["remote"].asString() : share.remote;
                share.connections.push_back(connection);
            }
        }
        out.push_back(share);
    }
    return out;
}

void SetShares(HostState& state, const std::vector<ShareRecord>& shares) {
    Json::Value list(Json::arrayValue);
    for (const auto& share : shares) {
        Json::Value item(Json::objectValue);
        item["remote"] = share.remote;
        Json::Value connections(Json::arrayValue);
        for (const auto& c : share.connections) {
            Json::Value connection(Json::objectValue);
            connection["local"] = c.local;
            connection["remote"] = c.remote;
            connections.append(connection);
        }
        item["connections"] = connections;
        list.append(item);
    }
    // Replaces the whole section, so any share not in the list is dropped.
    state.kept[kSection] = list;
}

std::vector<ShareRecord> ListShares() {
    std::vector<ShareRecord> out;
    ReadHost([&](const HostState& s) { out = SharesOf(s); });
    return out;
}

DWORD WNetAddConnection2A(NETRESOURCEA* resource, const char*, const char*, DWORD) {
    // The password and user name are deliberately not looked at: the simulated shares ask for none, and a
    // secret must never reach the state file.
    if (!resource || !resource->lpRemoteName) return ERROR_INVALID_PARAMETER;
    const std::string remote = resource->lpRemoteName;
    // An absent or empty local name makes a deviceless connection, which only checks that the
    // share exists and stores nothing.
    const bool deviceless = !resource->lpLocalName || !resource->lpLocalName[0];
    // Any other local name must be a drive name; otherwise the update fails with ERROR_BAD_DEVICE.
    const std::string local = deviceless ? "" : DriveName(resource->lpLocalName);
    DWORD result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        // When a fault is set for this call, its code is returned, and changed tells UpdateHost
        // whether taking the fault altered the state.
        result = TakeCallFault(s, "WNetAddConnection2A", &changed);
        if (result) return changed;
        if (!deviceless && local.empty()) {
            result = ERROR_BAD_DEVICE;
            return changed;
        }
        std::vector<ShareRecord> shares = SharesOf(s);
        // A letter already used by a connection, or held by a visible local volume, is refused.
        if (!deviceless && (LetterConnected(shares, local) || LetterIsLocal(s, local))) {
            result = ERROR_ALREADY_ASSIGNED;
            return changed;
        }
        ShareRecord* share = FindShare(shares, remote);
        // An unknown share gives ERROR_BAD_NET_NAME when another share is on the same server, and
        // ERROR_BAD_NETPATH otherwise. For example, with "\\srv\a" listed, "\\srv\b" gives the
        // first code and "\\other\x" the second.
        if (!share) {
            const std::string server = ServerOf(remote);
            bool server_known = false;
            for (const auto& other : shares)
                if (!server.empty() && EqualNoCase(ServerOf(other.remote), server)) server_known = true;
            result = server_known ? ERROR_BAD_NET_NAME : ERROR_BAD_NETPATH;
            return changed;
        }
        if (deviceless) return changed;
        // A duplicate of a listed connection cannot reach this point, because the letter check
        // above already refused it.
        share->connections.push_back(ShareConnection{local, remote});
        SetShares(s, shares);
        return true;
    });
    // An error from UpdateHost takes precedence over the call's own result.
    return rc != ERROR_SUCCESS ? rc : result;
}

DWORD WNetGetConnectionA(const char* local_name, char* remote, DWORD* length) {
    if (!local_name || !length) return ERROR_INVALID_PARAMETER;
    const std::string local = DriveName(local_name);
    DWORD result = ERROR_SUCCESS;
    std::string found;
    // Uses UpdateHost rather than ReadHost, so TakeCallFault can change the state; the lookup
    // itself writes nothing.
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = TakeCallFault(s, "WNetGetConnectionA", &changed);
        if (result) return changed;
        if (local.empty()) {
            result = ERROR_BAD_DEVICE;
            return changed;
        }
        for (const auto& share : SharesOf(s))
            for (const auto& c : share.connections)
                if (EqualNoCase(c.local, local)) found = c.remote;
        if (found.empty()) result = ERROR_NOT_CONNECTED;
        return changed;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (result) return result;
    // needed counts the terminating null, so "\\srv\data" (10 characters) needs 11. A null buffer
    // or a shorter length reports that size through *length and returns ERROR_MORE_DATA.
    const DWORD needed = static_cast<DWORD>(found.size() + 1);
    if (!remote || *length < needed) {
        *length = needed;
        return ERROR_MORE_DATA;
    }
    // Copies the remote name including its terminating null.
    std::memcpy(remote, found.c_str(), needed);
    return ERROR_SUCCESS;
}

DWORD WNetCancelConnection2A(const char* name, DWORD, BOOL) {
    if (!name) return ERROR_INVALID_PARAMETER;
    // Only drive names can be cancelled; a UNC name or any other text matches nothing and gives
    // ERROR_NOT_CONNECTED.
    const std::string local = DriveName(name);
    DWORD result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        result = TakeCallFault(s, "WNetCancelConnection2A", &changed);
        if (result) return changed;
        std::vector<ShareRecord> shares = SharesOf(s);
        bool removed = false;
        for (auto& share : shares) {
            // Removes only the first matching connection and stops, so the erased iterator is
            // never advanced.
            for (auto it = share.connections.begin(); it != share.connections.end(); ++it) {
                if (!local.empty() && EqualNoCase(it->local, local)) {
                    share.connections.erase(it);
                    removed = true;
                    break;
                }
            }
            if (removed) break;
        }
        if (!removed) {
            result = ERROR_NOT_CONNECTED;
            return changed;
        }
        SetShares(s, shares);
        // Returning true writes the shortened list back through UpdateHost.
        return true;
    });
    return rc != ERROR_SUCCESS ? rc : result;
}

}  // namespace winhost
