// The host tool's iSCSI commands:
//   iscsi portal add ADDRESS [PORT]     a send-target portal of the initiator
//   iscsi portal drop ADDRESS [PORT]
//   iscsi target add IQN ADDRESS [PORT] a target (without disks) answering at ADDRESS:PORT
//   iscsi target drop IQN               the target goes away: its sessions end and its disks leave the host
//   iscsi address ADDRESS               every target answers at ADDRESS from now on (the agent's ServerIP)
//   iscsi session add IQN               one more session to a target (a second path)
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

int IscsiFail(const std::string& text) {
    std::cerr << "winhost_tool: " << text << "\n";
    return 1;
}

int IscsiChange(const std::function<std::string(HostState&)>& fn) {
    std::string error;
    DWORD rc = UpdateHost([&](HostState& s) {
        error = fn(s);
        return error.empty();
    });
    if (rc != ERROR_SUCCESS) return IscsiFail("cannot change the host in " + HostDir());
    return error.empty() ? 0 : IscsiFail(error);
}

bool Port(const std::vector<std::string>& a, size_t at, uint32_t* port) {
    *port = 3260;
    if (a.size() <= at) return true;
    char* end = nullptr;
    unsigned long v = std::strtoul(a[at].c_str(), &end, 10);
    if (a[at].empty() || *end || v < 1 || v > 65535) return false;
    *port = static_cast<uint32_t>(v);
    return true;
}

// Ends every session of the target through the initiator, so that its disks leave with the last one.
void EndSessions(const std::string& iqn) {
    ULONG size = 0, count = 0;
    if (GetIScsiSessionListA(&size, &count, nullptr) != ERROR_INSUFFICIENT_BUFFER) return;
    std::vector<char> buffer(size);
    auto* sessions = reinterpret_cast<ISCSI_SESSION_INFOA*>(buffer.data());
    if (GetIScsiSessionListA(&size, &count, sessions) != ERROR_SUCCESS) return;
    std::vector<ISCSI_UNIQUE_SESSION_ID> ids;
    for (ULONG i = 0; i < count; ++i)
        if (sessions[i].TargetName && iqn == sessions[i].TargetName) ids.push_back(sessions[i].SessionId);
    for (const auto& id : ids) LogoutIScsiTarget(&id);
}

}  // namespace

// -1 when the arguments are no iSCSI command.
int IscsiCommand(const std::vector<std::string>& a) {
    if (a.size() >= 3 && a[0] == "portal" && (a[1] == "add" || a[1] == "drop")) {
        uint32_t port;
        if (!Port(a, 3, &port)) return IscsiFail("a port is 1-65535");
        bool add = a[1] == "add";
        return IscsiChange([&](HostState& s) -> std::string {
            auto& portals = s.storage.iscsi.portals;
            for (auto it = portals.begin(); it != portals.end(); ++it)
                if (it->address == a[2] && it->port == port) {
                    if (add) return "";
                    portals.erase(it);
                    return "";
                }
            if (!add) return "no portal " + a[2];
            IscsiPortalRecord p;
            p.address = a[2];
            p.port = port;
            portals.push_back(p);
            return "";
        });
    }
    if (a.size() >= 4 && a[0] == "target" && a[1] == "add") {
        uint32_t port;
        if (!Port(a, 4, &port)) return IscsiFail("a port is 1-65535");
        return IscsiChange([&](HostState& s) -> std::string {
            for (const auto& t : s.storage.iscsi.targets)
                if (t.iqn == a[2]) return "a target named " + a[2] + " exists";
            IscsiTargetRecord t;
            t.iqn = a[2];
            t.portal_address = a[3];
            t.portal_port = port;
            s.storage.iscsi.targets.push_back(t);
            return "";
        });
    }
    if (a.size() == 3 && a[0] == "target" && a[1] == "drop") {
        // One step: nobody sees the target logged out but still offered.
        HostTransaction transaction;
        if (!transaction.Ok()) return IscsiFail("cannot change the host in " + HostDir());
        EndSessions(a[2]);
        return IscsiChange([&](HostState& s) -> std::string {
            auto& targets = s.storage.iscsi.targets;
            for (auto it = targets.begin(); it != targets.end(); ++it)
                if (it->iqn == a[2]) {
                    targets.erase(it);
                    return "";
                }
            return "no target " + a[2];
        });
    }
    if (a.size() == 2 && a[0] == "address") {
        return IscsiChange([&](HostState& s) -> std::string {
            for (auto& t : s.storage.iscsi.targets) t.portal_address = a[1];
            return "";
        });
    }
    if (a.size() == 3 && a[0] == "session" && a[1] == "add") {
        DWORD rc = AddIScsiSession(a[2]);
        return rc == ERROR_SUCCESS ? 0 : IscsiFail("no session opened: " + std::to_string(rc));
    }
    return -1;
}
