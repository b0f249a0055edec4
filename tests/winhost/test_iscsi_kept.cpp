// The iSCSI target report and session listing are kept between calls while the host hands readers the same
// state: every change must still show at the very next call, whoever made it (this process, another process
// replacing or rewriting host.json, a transaction of this thread, an in-memory host put back).
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

const std::string kLun3 = "iqn.2024-01.org.example.storage:velbrin-lun3";
const std::string kLun4 = "iqn.2024-01.org.example.storage:velbrin-lun4";
const std::string kOther = "iqn.2024-01.org.example.storage:elsewhere";

// The report's bytes as the initiator writes them: each name closed by a zero, then one more zero.
std::string Names(const std::vector<std::string>& names) {
    std::string bytes;
    for (const std::string& name : names) bytes += name + std::string(1, '\0');
    if (bytes.empty()) bytes.push_back('\0');
    bytes.push_back('\0');
    return bytes;
}

// The whole report (size first, then the data), or "error N".
std::string Report() {
    ULONG size = 0;
    DWORD rc = ReportIScsiTargetsA(false, &size, nullptr);
    if (rc != ERROR_INSUFFICIENT_BUFFER) return "error " + std::to_string(rc);
    std::vector<char> buffer(size + 16, 'x');
    ULONG given = static_cast<ULONG>(buffer.size());
    rc = ReportIScsiTargetsA(false, &given, buffer.data());
    if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
    if (given != size) return "size " + std::to_string(given) + " after " + std::to_string(size);
    return std::string(buffer.data(), given);
}

// The report in one call with a buffer large enough, or "error N".
std::string ReportOnce() {
    std::vector<char> buffer(4096, 'x');
    ULONG size = static_cast<ULONG>(buffer.size());
    const DWORD rc = ReportIScsiTargetsA(false, &size, buffer.data());
    if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
    return std::string(buffer.data(), size);
}

// "target@address:port" per session, or "error N".
std::vector<std::string> Sessions() {
    ULONG size = 0, count = 0;
    DWORD rc = GetIScsiSessionListA(&size, &count, nullptr);
    if (rc == ERROR_SUCCESS && count == 0) return {};
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {"error " + std::to_string(rc)};
    std::vector<char> buffer(size);
    auto* sessions = reinterpret_cast<ISCSI_SESSION_INFOA*>(buffer.data());
    rc = GetIScsiSessionListA(&size, &count, sessions);
    if (rc != ERROR_SUCCESS) return {"error " + std::to_string(rc)};
    std::vector<std::string> out;
    for (ULONG i = 0; i < count; ++i) {
        const ISCSI_CONNECTION_INFOA& c = sessions[i].Connections[0];
        out.push_back(std::string(sessions[i].TargetName) + "@" + c.TargetAddress + ":" +
                      std::to_string(c.TargetSocket));
    }
    return out;
}

void AddTarget(HostState& s, const std::string& iqn, bool login) {
    IscsiTargetRecord target;
    target.iqn = iqn;
    target.portal_address = "192.0.2.50";
    s.storage.iscsi.targets.push_back(target);
    if (login) s.storage.iscsi.logins.push_back(IscsiLoginRecord{iqn, true});
}

// Writes a state as another process would: to a temporary file renamed over host.json.
void ReplaceFromOutside(const std::string& dir, const HostState& state) {
    const std::string path = dir + "/host.json";
    std::ofstream(path + ".other") << StateToJsonText(state);
    ASSERT_EQ(0, rename((path + ".other").c_str(), path.c_str()));
}

}  // namespace

TEST(WinhostIscsiKept, TheReportFollowsEveryChangeAtTheNextCall) {
    ScopedHost host;
    EXPECT_EQ(Names({kLun3, kLun4}), Report());
    EXPECT_EQ(Names({kLun3, kLun4}), Report());

    // A change of this process.
    host.Update([](HostState& s) { AddTarget(s, kOther, false); });
    EXPECT_EQ(Names({kLun3, kLun4, kOther}), Report());

    // Another process replaces the file.
    HostState outside = host.State();
    outside.storage.iscsi.targets.erase(outside.storage.iscsi.targets.begin());
    ReplaceFromOutside(host.Dir(), outside);
    EXPECT_EQ(Names({kLun4, kOther}), Report());

    // A file rewritten in place: no portal left, so no target is reported.
    outside.storage.iscsi.portals.clear();
    std::ofstream(host.Dir() + "/host.json", std::ios::trunc) << StateToJsonText(outside);
    EXPECT_EQ(Names({}), Report());

    // A staged failure is still consumed once, then the report is given again.
    host.Update([](HostState& s) { s.storage.iscsi.portals = DefaultMachine().storage.iscsi.portals; });
    EXPECT_EQ(Names({kLun4, kOther}), Report());
    host.SetCallFault("ReportIScsiTargetsA", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ("error " + std::to_string(ERROR_ACCESS_DENIED), Report());
    EXPECT_EQ(Names({kLun4, kOther}), Report());
}

TEST(WinhostIscsiKept, ATransactionSeesItsOwnChangeAndOthersSeeItWhenItEnds) {
    ScopedHost host;
    EXPECT_EQ(Names({kLun3, kLun4}), Report());
    EXPECT_EQ((std::vector<std::string>{kLun3 + "@192.0.2.50:3260"}), Sessions());
    {
        HostTransaction transaction;
        ASSERT_TRUE(transaction.Ok());
        EXPECT_EQ(Names({kLun3, kLun4}), Report());
        ASSERT_EQ(ERROR_SUCCESS, UpdateHost([](HostState& s) {
                      AddTarget(s, kOther, true);
                      return true;
                  }));
        EXPECT_EQ(Names({kLun3, kLun4, kOther}), Report());
        EXPECT_EQ((std::vector<std::string>{kLun3 + "@192.0.2.50:3260", kOther + "@192.0.2.50:3260"}),
                  Sessions());
        // An update that returns false leaves the held state as it was.
        ASSERT_EQ(ERROR_SUCCESS, UpdateHost([](HostState& s) {
                      s.storage.iscsi.targets.clear();
                      return false;
                  }));
        EXPECT_EQ(Names({kLun3, kLun4, kOther}), Report());
        ASSERT_EQ(ERROR_SUCCESS, transaction.End());
    }
    EXPECT_EQ(Names({kLun3, kLun4, kOther}), Report());
    EXPECT_EQ((std::vector<std::string>{kLun3 + "@192.0.2.50:3260", kOther + "@192.0.2.50:3260"}),
              Sessions());
}

TEST(WinhostIscsiKept, TheListingFollowsAnotherProcessAndAnInMemoryHostPutBack) {
    {
        ScopedHost host;
        EXPECT_EQ((std::vector<std::string>{kLun3 + "@192.0.2.50:3260"}), Sessions());
        HostState outside = host.State();
        outside.storage.iscsi.logins.clear();
        outside.storage.iscsi.extra.removeMember("sessions");
        ReplaceFromOutside(host.Dir(), outside);
        EXPECT_EQ(std::vector<std::string>{}, Sessions());
        EXPECT_EQ(Names({kLun3, kLun4}), Report());
    }
    MemoryHost memory;
    EXPECT_EQ(Names({kLun3, kLun4}), Report());
    EXPECT_EQ((std::vector<std::string>{kLun3 + "@192.0.2.50:3260"}), Sessions());
    HostState other = DefaultMachine();
    other.storage.iscsi.targets[1].portal_port = 3261;  // at a portal never added
    other.storage.iscsi.logins.clear();
    memory.Reset(other);
    EXPECT_EQ(Names({kLun3}), Report());
    EXPECT_EQ(std::vector<std::string>{}, Sessions());
}

// Readers on several threads while another changes the host: every report is one the host held at some
// moment, never a mix or a stale one after the change is known to be done.
TEST(WinhostConcurrency, KeptIscsiReportsAreWholeWhileTheHostChanges) {
    ScopedHost host;
    const std::string before = Names({kLun3, kLun4});
    const std::string after = Names({kLun3, kLun4, kOther});
    std::atomic<bool> changed{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const bool done = changed.load();
                const std::string report = ReportOnce();
                if (report != after && (done || report != before)) ++bad;
            }
        });
    host.Update([](HostState& s) { AddTarget(s, kOther, false); });
    changed = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(after, Report());
}
