// The host's access counters, and the reads that must stay reads: a state read is served from the cache
// until host.json is replaced or rewritten, and the usual service and iSCSI polls change nothing.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "winhost/wh_host_counters.h"
#include "winhost/winhost.h"

using namespace winhost;

namespace {

std::string ComputerName() {
    std::string name;
    ReadHost([&](const HostState& s) { name = s.system.computer_name; });
    return name;
}

// Writes a state as another process would: to a temporary file renamed over host.json.
void ReplaceFromOutside(const std::string& dir, const HostState& state) {
    const std::string path = dir + "/host.json";
    std::ofstream(path + ".other") << StateToJsonText(state);
    ASSERT_EQ(0, rename((path + ".other").c_str(), path.c_str()));
}

DWORD PollState(const char* name, DWORD* error) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(scm, name, SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    const BOOL ok = QueryServiceStatus(service, &status);
    *error = ok ? 0 : GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return ok ? status.dwCurrentState : 0;
}

std::vector<std::string> SessionTargets(ULONG* count) {
    ULONG size = 0;
    *count = 0;
    std::vector<std::string> targets;
    if (GetIScsiSessionListA(&size, count, nullptr) != ERROR_INSUFFICIENT_BUFFER) return targets;
    std::vector<char> buffer(size);
    auto* sessions = reinterpret_cast<ISCSI_SESSION_INFOA*>(buffer.data());
    if (GetIScsiSessionListA(&size, count, sessions) != ERROR_SUCCESS) return targets;
    for (ULONG i = 0; i < *count; ++i)
        targets.push_back(std::string(sessions[i].TargetName) + "#" +
                          std::to_string(sessions[i].SessionId.AdapterSpecific));
    return targets;
}

}  // namespace

TEST(WinhostCounters, ReadsComeFromTheCacheUntilTheFileChanges) {
    ScopedHost host;
    ASSERT_EQ("VELBRIN-HOST01", ComputerName());
    ResetHostCounters();
    for (int i = 0; i < 5; ++i) EXPECT_EQ("VELBRIN-HOST01", ComputerName());
    HostCounters c = GetHostCounters();
    EXPECT_EQ(5u, c.reads);
    EXPECT_EQ(0u, c.reloads);
    EXPECT_EQ(0u, c.updates);

    // Another process replaces the file: the next read loads it, once.
    HostState other = host.State();
    other.system.computer_name = "OTHER-NAME";
    ReplaceFromOutside(host.Dir(), other);
    EXPECT_EQ("OTHER-NAME", ComputerName());
    EXPECT_EQ("OTHER-NAME", ComputerName());
    c = GetHostCounters();
    EXPECT_EQ(1u, c.reloads);

    // A file rewritten in place (same inode, other length) is seen too.
    other.system.computer_name = "REWRITTEN-IN-PLACE";
    std::ofstream(host.Dir() + "/host.json", std::ios::trunc) << StateToJsonText(other);
    EXPECT_EQ("REWRITTEN-IN-PLACE", ComputerName());
    EXPECT_EQ(2u, GetHostCounters().reloads);

    // A change is an update and a store; the lock was held for some time.
    host.Update([](HostState& s) { s.system.computer_name = "CHANGED"; });
    c = GetHostCounters();
    EXPECT_EQ(1u, c.updates);
    EXPECT_EQ(1u, c.stores);
    EXPECT_GT(c.locked_ns, 0u);
    EXPECT_EQ("CHANGED", ComputerName());
    EXPECT_EQ(2u, GetHostCounters().reloads);  // its own write is not reloaded
}

TEST(WinhostCounters, ServicePollsThatChangeNothingAreReadsAndPendingOnesStillCountDown) {
    ScopedHost host;
    DWORD error = 0;
    ResetHostCounters();
    EXPECT_EQ(SERVICE_RUNNING, PollState("MySQL57", &error));
    EXPECT_EQ(SERVICE_RUNNING, PollState("mysql57", &error));  // names are compared without case
    EXPECT_EQ(0u, GetHostCounters().updates);
    EXPECT_EQ(0u, GetHostCounters().stores);

    // A pending start is counted down by the polls, as before.
    host.Update([](HostState& s) {
        SvcRecord* svc = s.FindService("OracleServiceORCL");
        svc->state = SERVICE_START_PENDING;
        svc->polls_left = 1;
        svc->pending_target = SERVICE_RUNNING;
    });
    EXPECT_EQ(SERVICE_START_PENDING, PollState("OracleServiceORCL", &error));
    EXPECT_EQ(SERVICE_RUNNING, PollState("OracleServiceORCL", &error));
    EXPECT_EQ(SERVICE_RUNNING, host.State().FindService("OracleServiceORCL")->state);

    // A staged failure of the poll is still consumed, once; a query error of the service still answers.
    host.SetCallFault("QueryServiceStatus", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(0u, PollState("MySQL57", &error));
    EXPECT_EQ(ERROR_ACCESS_DENIED, error);
    EXPECT_EQ(SERVICE_RUNNING, PollState("MySQL57", &error));
    host.Update([](HostState& s) { s.FindService("MySQL57")->query_error = ERROR_SERVICE_REQUEST_TIMEOUT; });
    EXPECT_EQ(0u, PollState("MySQL57", &error));
    EXPECT_EQ(ERROR_SERVICE_REQUEST_TIMEOUT, error);
}

TEST(WinhostCounters, IscsiListingsKeepTheirSessionsAndChangeNothingOnceGiven) {
    ScopedHost host;
    ULONG count = 0;
    const std::vector<std::string> first = SessionTargets(&count);  // gives the logged-in target its session
    ASSERT_EQ(1u, count);
    ResetHostCounters();
    EXPECT_EQ(first, SessionTargets(&count));
    EXPECT_EQ(first, SessionTargets(&count));
    ULONG size = 0;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, ReportIScsiTargetsA(false, &size, nullptr));
    EXPECT_EQ(0u, GetHostCounters().updates);

    // A target logged in behind the listing's back gets a session of its own at the next listing.
    host.Update([](HostState& s) {
        s.storage.iscsi.logins.push_back({"iqn.2024-01.org.example.storage:velbrin-lun4", true});
    });
    std::vector<std::string> second = SessionTargets(&count);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(first[0], second[0]);
    EXPECT_EQ(second, SessionTargets(&count));

    // Staged failures are consumed once.
    host.SetCallFault("GetIScsiSessionListA", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetIScsiSessionListA(&size, &count, nullptr));
    host.SetCallFault("ReportIScsiTargetsA", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(ERROR_ACCESS_DENIED, ReportIScsiTargetsA(false, &size, nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, ReportIScsiTargetsA(false, &size, nullptr));
    EXPECT_EQ(second, SessionTargets(&count));
}
