// The host shared between processes and threads, and the host tool run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/winhost/host_tool_run.h"
#include "winhost/winhost.h"

using namespace winhost;

namespace {

using wh_test::RunHostTool;
using wh_test::ToolRun;

// QueryState opens the manager and the service, reads the current state, and closes whatever it
// opened. It returns 0 when any step fails, so callers can compare against SERVICE_ constants
// without handling errors.
DWORD QueryState(const char* name) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = scm ? OpenServiceA(scm, name, SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS status{};
    DWORD state = svc && QueryServiceStatus(svc, &status) ? status.dwCurrentState : 0;
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
    return state;
}

size_t ValueCount(const HostState& s, const char* key) {
    // FindKey is called through const_cast because it takes a non-const state. The function counts
    // the values under HKEY_LOCAL_MACHINE\SOFTWARE\key, giving 0 when the key is absent.
    const RegKeyRecord* k = const_cast<HostState&>(s).FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", key});
    return k ? k->values.size() : 0;
}

}  // namespace

TEST(WinhostTool, ChangesMadeByTheToolAreSeenByTheLibraryAndBack) {
    ScopedHost host;
    // MySQL57 runs in the default state. The tool, run as a separate process, stops it in the
    // shared state, and the library's next query sees the change.
    EXPECT_EQ(SERVICE_RUNNING, QueryState("MySQL57"));
    ASSERT_EQ(0, RunHostTool(host.Dir(), {"service", "set", "MySQL57", "stopped"}).status);
    EXPECT_EQ(SERVICE_STOPPED, QueryState("MySQL57"));

    // A start made here shows in the tool's list; a pending state staged there advances here.
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = OpenServiceA(scm, "MySQL57", SERVICE_ALL_ACCESS);
    // A start made through the library shows in the tool's tab-separated list as start_pending.
    // The line carries the name, the state in lower case, and the name again.
    ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    ToolRun list = RunHostTool(host.Dir(), {"service", "list"});
    EXPECT_EQ(0, list.status);
    EXPECT_NE(std::string::npos, list.out.find("MySQL57\tstart_pending\tMySQL57\n")) << list.out;
    // The service is set to stop_pending with a 2 and a following state. The three queries see the
    // pending state twice and then running, so the 2 counts the polls before it moves on.
    ASSERT_EQ(0,
              RunHostTool(host.Dir(), {"service", "set", "Spooler", "stop_pending", "2", "running"}).status);
    EXPECT_EQ(SERVICE_STOP_PENDING, QueryState("Spooler"));
    EXPECT_EQ(SERVICE_STOP_PENDING, QueryState("Spooler"));
    EXPECT_EQ(SERVICE_RUNNING, QueryState("Spooler"));
    // The tool's script writes stop_error into the service record, read back from the state as
    // 1051.
    ASSERT_EQ(0,
              RunHostTool(host.Dir(), {"service", "script", "Spooler", "stop_error=1051", "pending_polls=3"})
                  .status);
    EXPECT_EQ(1051u, host.State().FindService("Spooler")->stop_error);

    // Addresses: taken away, added with the stored configuration, staged as duplicate.
    ASSERT_EQ(0, RunHostTool(host.Dir(), {"addr", "del", "198.51.100.21"}).status);
    ASSERT_EQ(0, RunHostTool(host.Dir(), {"addr", "add", "00-1A-2B-3C-4D-5E", "192.0.2.99", "255.255.255.0",
                                          "--persist", "--dad", "duplicate"})
                     .status);
    // Adding an address that an adapter already holds makes the tool exit with 1.
    EXPECT_EQ(1, RunHostTool(host.Dir(), {"addr", "add", "11", "192.0.2.99", "255.255.255.0"})
                     .status);  // held already
    HostState s = host.State();
    EXPECT_TRUE(s.adapters[1].addresses.empty());
    ASSERT_EQ(2u, s.adapters[0].addresses.size());
    EXPECT_EQ(IpDadStateDuplicate, s.adapters[0].addresses[1].dad_state);
    EXPECT_EQ(std::string("192.0.2.21\0"
                          "192.0.2.99\0\0",
                          23),
              s.FindKey("HKEY_LOCAL_MACHINE",
                        SplitRegPath("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\"
                                     "Interfaces\\{6B29FC40-CA47-1067-B31D-00DD010662DA}"))
                  ->FindValue("IPAddress")
                  ->data);
    ToolRun addrs = RunHostTool(host.Dir(), {"addr", "list"});
    EXPECT_NE(std::string::npos, addrs.out.find("192.0.2.99\t255.255.255.0\t11\t")) << addrs.out;

    // A staged call fault, once; the registry; a drive path.
    ASSERT_EQ(0, RunHostTool(host.Dir(), {"fault", "call", "OpenSCManagerA", "5", "--times", "1"}).status);
    EXPECT_EQ(nullptr, OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(SERVICE_RUNNING, QueryState("MSSQLSERVER"));
    // The value is set under oracle and read under ORACLE, so key paths compare without case; a
    // 600-character string comes back whole. After the delete, the tool's get exits 1.
    ASSERT_EQ(0, RunHostTool(host.Dir(), {"reg", "set", "HKLM\\SOFTWARE\\oracle\\KEY_OraDb11g_home1",
                                          "ORACLE_BASE", "sz", std::string(600, 'x')})
                     .status);
    ToolRun value =
        RunHostTool(host.Dir(), {"reg", "get", "HKLM\\SOFTWARE\\ORACLE\\KEY_OraDb11g_home1", "ORACLE_BASE"});
    EXPECT_EQ("REG_SZ " + std::string(600, 'x') + "\n", value.out);
    EXPECT_EQ(0, RunHostTool(host.Dir(),
                             {"reg", "del", "HKLM\\SOFTWARE\\oracle\\KEY_OraDb11g_home1", "ORACLE_BASE"})
                     .status);
    EXPECT_EQ(1, RunHostTool(host.Dir(),
                             {"reg", "get", "HKLM\\SOFTWARE\\oracle\\KEY_OraDb11g_home1", "ORACLE_BASE"})
                     .status);
    // The tool maps E:\oracle\data into the host directory under drives/E, turning backslashes
    // into slashes.
    EXPECT_EQ(host.Dir() + "/drives/E/oracle/data\n",
              RunHostTool(host.Dir(), {"path", "E:\\oracle\\data"}).out);

    // Bad input is refused with the usage, nothing changes.
    uint64_t generation = host.State().generation;
    EXPECT_EQ(2, RunHostTool(host.Dir(), {"service", "set", "MySQL57", "sleeping"}).status);
    EXPECT_EQ(1, RunHostTool(host.Dir(), {"service", "set", "NoSuch", "stopped"}).status);
    EXPECT_EQ(2, RunHostTool(host.Dir(), {"frobnicate"}).status);
    EXPECT_EQ(generation, host.State().generation);

    // reset restores the default machine, so MySQL57 runs again.
    ASSERT_EQ(0, RunHostTool(host.Dir(), {"reset"}).status);
    EXPECT_EQ(SERVICE_RUNNING, QueryState("MySQL57"));
}

TEST(WinhostTool, ANewHostDirectoryGetsTheDefaultMachine) {
    // The tool is given a host directory that does not exist yet, below a fresh temporary one. It
    // creates host.json there with the default machine, whose name show prints.
    char pattern[] = "/tmp/winhost-tool-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::string dir = std::string(pattern) + "/host";
    ToolRun show = RunHostTool(dir, {"show"});
    EXPECT_EQ(0, show.status);
    EXPECT_NE(std::string::npos, show.out.find("VELBRIN-HOST01"));
    EXPECT_EQ(0, access((dir + "/host.json").c_str(), R_OK));
    RemoveTree(pattern);
}

TEST(WinhostTool, SharesConnectionsAndStagedFailures) {
    ScopedHost host;
    const std::string dir = host.Dir();
    // The connect names the share DATA and finds data, so share names compare without case. The
    // list keeps the text as given, and the drive z is taken as Z:. Connecting a drive already in
    // use, connecting to an unknown share, and adding a name that is not a server path each exit
    // 1.
    EXPECT_EQ(0, RunHostTool(dir, {"share", "add", "\\\\192.0.2.10\\data"}).status);
    EXPECT_EQ(0, RunHostTool(dir, {"share", "add", "\\\\192.0.2.10\\logs"}).status);
    EXPECT_EQ(0, RunHostTool(dir, {"share", "connect", "z", "\\\\192.0.2.10\\DATA"}).status);
    EXPECT_EQ(1, RunHostTool(dir, {"share", "connect", "Z:", "\\\\192.0.2.10\\logs"}).status);  // taken
    EXPECT_EQ(1, RunHostTool(dir, {"share", "connect", "Y:", "\\\\192.0.2.10\\none"}).status);
    EXPECT_EQ(1, RunHostTool(dir, {"share", "add", "data"}).status);
    // Each share is listed on its own line, and each of its connections follows, indented by two
    // spaces, with the drive and the remote path separated by a tab.
    EXPECT_EQ("\\\\192.0.2.10\\data\n  Z:\t\\\\192.0.2.10\\DATA\n\\\\192.0.2.10\\logs\n",
              RunHostTool(dir, {"share", "list"}).out);
    char buffer[64];
    DWORD length = sizeof buffer;
    // length offers the 64-byte buffer; WNetGetConnectionA returns 0 and writes the remote path as
    // it was given to connect.
    ASSERT_EQ(0u, WNetGetConnectionA("Z:", buffer, &length));
    EXPECT_STREQ("\\\\192.0.2.10\\DATA", buffer);

    // The staged failure makes the next WNetCancelConnection2A return 2401 once. The tool's
    // disconnect then ends the connection, so the drive is reported as not connected.
    EXPECT_EQ(0, RunHostTool(dir, {"share", "fail", "cancel", "2401", "--times", "1"}).status);
    EXPECT_EQ(2401u, WNetCancelConnection2A("Z:", 0, TRUE));
    EXPECT_EQ(0, RunHostTool(dir, {"share", "disconnect", "Z"}).status);
    EXPECT_EQ(ERROR_NOT_CONNECTED, WNetGetConnectionA("Z:", buffer, &length));
    // Dropping a share ends its connections.
    EXPECT_EQ(0, RunHostTool(dir, {"share", "connect", "X:", "\\\\192.0.2.10\\logs"}).status);
    EXPECT_EQ(0, RunHostTool(dir, {"share", "drop", "\\\\192.0.2.10\\LOGS"}).status);
    EXPECT_EQ("\\\\192.0.2.10\\data\n", RunHostTool(dir, {"share", "list"}).out);
    EXPECT_EQ(ERROR_NOT_CONNECTED, WNetGetConnectionA("X:", buffer, &length));
}

// The host tool's iSCSI commands seen by the initiator calls: a target it adds is offered only once its
// portal was added; a login failure staged by the tool is met once; a second session opens; a dropped
// target ends its sessions and is no longer offered; portals are dropped by address and port.
TEST(WinhostTool, IscsiPortalsTargetsSessionsAndStagedFailures) {
    ScopedHost host;
    const std::string dir = host.Dir();
    const std::string iqn = "iqn.2024-01.test:from-the-tool";
    // The names are read as NUL-terminated strings ending with an empty one, and the zero-filled
    // buffer ensures that end is found. Each name gets a trailing ;, so a search for iqn plus ;
    // matches the whole name.
    const auto offered = [] {
        std::vector<char> buffer(8192, 0);
        ULONG size = static_cast<ULONG>(buffer.size());
        if (ReportIScsiTargetsA(true, &size, buffer.data()) != 0) return std::string("report failed");
        std::string names;
        for (const char* p = buffer.data(); *p; p += std::strlen(p) + 1) names += std::string(p) + ";";
        return names;
    };
    // The first call, with a null list, learns the size. The buffer is then made of uint64_t
    // words, one more than needed, so the records are 8-byte aligned and have room. Only sessions
    // to iqn are counted, and -1 means the second call failed.
    const auto sessions = [&] {
        ULONG size = 0, count = 0;
        GetIScsiSessionListA(&size, &count, nullptr);
        std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1, 0);
        size = static_cast<ULONG>(buffer.size() * sizeof(uint64_t));
        auto* list = reinterpret_cast<ISCSI_SESSION_INFOA*>(buffer.data());
        if (GetIScsiSessionListA(&size, &count, list) != 0) return -1;
        int n = 0;
        for (ULONG i = 0; i < count; ++i)
            if (list[i].TargetName && iqn == list[i].TargetName) ++n;
        return n;
    };
    const auto login = [&] {
        ISCSI_UNIQUE_SESSION_ID session{};
        ISCSI_UNIQUE_CONNECTION_ID connection{};
        return LoginIScsiTargetA(iqn.c_str(), false, nullptr, 0xFFFFFFFFu, nullptr, 0, nullptr, nullptr, 0,
                                 nullptr, false, &session, &connection);
    };

    EXPECT_EQ(0, RunHostTool(dir, {"iscsi", "target", "add", iqn, "192.0.2.61", "3261"}).status);
    EXPECT_EQ(1, RunHostTool(dir, {"iscsi", "target", "add", iqn, "192.0.2.61"}).status);  // one of that name
    EXPECT_EQ(1, RunHostTool(dir, {"iscsi", "portal", "add", "192.0.2.61", "70000"}).status);
    EXPECT_EQ(std::string::npos, offered().find(iqn));
    EXPECT_EQ(0, RunHostTool(dir, {"iscsi", "portal", "add", "192.0.2.61", "3261"}).status);
    EXPECT_NE(std::string::npos, offered().find(iqn + ";"));

    // With the staged fault, the first login returns 1460 and opens no session. The second login
    // opens one, and the session the tool adds makes 2.
    EXPECT_EQ(0, RunHostTool(dir, {"disk", "fault", "LoginIScsiTargetA", "1460", "--times", "1"}).status);
    EXPECT_EQ(1460u, login());
    EXPECT_EQ(0, sessions());
    EXPECT_EQ(0u, login());
    EXPECT_EQ(1, sessions());
    EXPECT_EQ(0, RunHostTool(dir, {"iscsi", "session", "add", iqn}).status);
    EXPECT_EQ(2, sessions());

    // Dropping the target ends both sessions and stops offering it, and a second drop exits 1. The
    // portal is dropped only by address and port together, and a repeat drop fails because it is
    // gone.
    EXPECT_EQ(0, RunHostTool(dir, {"iscsi", "target", "drop", iqn}).status);
    EXPECT_EQ(0, sessions());
    EXPECT_EQ(std::string::npos, offered().find(iqn));
    EXPECT_EQ(1, RunHostTool(dir, {"iscsi", "target", "drop", iqn}).status);
    EXPECT_EQ(1, RunHostTool(dir, {"iscsi", "portal", "drop", "192.0.2.61"}).status);  // added with port 3261
    EXPECT_EQ(0, RunHostTool(dir, {"iscsi", "portal", "drop", "192.0.2.61", "3261"}).status);
    EXPECT_EQ(1, RunHostTool(dir, {"iscsi", "portal", "drop", "192.0.2.61", "3261"}).status);
}

// Four threads each write 40 distinct values under SOFTWARE\Counter while also opening the service
// manager. 160 values at the end show that no thread's write overwrote another's. A failed key
// create is skipped by continue and would show as a shortfall.
TEST(WinhostConcurrency, ThreadsChangingOneHostLoseNoChange) {
    ScopedHost host;
    constexpr int kThreads = 4, kChanges = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kChanges; ++i) {
                HKEY key;
                if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Counter", &key) != ERROR_SUCCESS) continue;
                std::string name = std::to_string(t) + "-" + std::to_string(i);
                // The four bytes 1, 0, 0, 0 are the DWORD 1 in little-endian order.
                RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4);
                RegCloseKey(key);
                // Reads interleave with the changes.
                SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
                if (scm) CloseServiceHandle(scm);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(static_cast<size_t>(kThreads * kChanges), ValueCount(host.State(), "Counter"));
}

TEST(WinhostProcesses, TwoProcessesChangingOneHostLoseNoChange) {
    ScopedHost host;
    constexpr int kProcesses = 2, kChanges = 60;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child process makes 60 changes through UpdateHost and counts failures. It ends with
        // _exit, so it skips the atexit handlers and buffered output it inherited from the test
        // process.
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kChanges; ++i) {
                DWORD rc = UpdateHost([&](HostState& s) {
                    s.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Counter"})
                        .SetValue(std::to_string(p) + "-" + std::to_string(i), REG_DWORD, Dword(1));
                    return true;
                });
                if (rc != ERROR_SUCCESS) ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // The host tool joins in as a third writer.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(0, RunHostTool(host.Dir(), {"reg", "set", "HKLM\\SOFTWARE\\Counter",
                                              "tool-" + std::to_string(i), "dword", "1"})
                         .status);
    // A normal exit with status 0 shows that every update in that child returned ERROR_SUCCESS.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(static_cast<size_t>(kProcesses * kChanges + 10), ValueCount(host.State(), "Counter"));
}
