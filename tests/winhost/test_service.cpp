// The Service Control Manager: enumeration in batches, pending states that advance per query, codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

// Opens the manager and a service with all access; closes both at the end.
class Svc {
  public:
    // Keeps the last error right after the open, so a failed open's code survives later calls.
    // With no manager, the service handle stays null and error holds the manager's code.
    explicit Svc(const char* name, DWORD access = SERVICE_ALL_ACCESS) {
        manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        service = manager ? OpenServiceA(manager, name, access) : nullptr;
        error = GetLastError();
    }
    // Closes the service before the manager, and skips any handle that was never opened.
    ~Svc() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
    // Returns the current state, or 0 when the query fails. Since 0 is no service state, a failed
    // query shows up as a mismatch.
    DWORD Query() {
        SERVICE_STATUS status{};
        return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    }
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    DWORD error = 0;
};

// Sets a service's starting state, how many status queries stay pending, and what each request
// ends in. An ASSERT inside the lambda returns only from the lambda, so a missing service records
// a failure and skips the remaining assignments.
void Script(ScopedHost& host, const std::string& name, DWORD state, uint32_t polls, SvcOutcome start,
            SvcOutcome stop) {
    host.Update([&](HostState& s) {
        SvcRecord* svc = s.FindService(name);
        ASSERT_NE(nullptr, svc);
        svc->state = state;
        svc->pending_polls = polls;
        svc->start_outcome = start;
        svc->stop_outcome = stop;
    });
}

}  // namespace

TEST(WinhostService, EnumerationComesInBatchesInNameOrderWithoutDrivers) {
    ScopedHost host;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm);
    // Aligned for the entry structs, which hold pointers.
    alignas(8) BYTE buffer[800];
    DWORD needed = 0, returned = 0, resume = 0;
    std::vector<std::string> names;
    int calls = 0;
    BOOL done = FALSE;
    // Capped at 20 calls, so a resume position that never reaches the end fails the test instead
    // of looping forever.
    while (!done && calls < 20) {
        ++calls;
        done = EnumServicesStatusA(scm, SERVICE_WIN32, SERVICE_STATE_ALL,
                                   reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer), sizeof buffer, &needed,
                                   &returned, &resume);
        // A partial batch must fail with ERROR_MORE_DATA, report the bytes still needed and return
        // at least one entry; otherwise the loop would make no progress.
        if (!done) {
            ASSERT_EQ(ERROR_MORE_DATA, GetLastError());
            ASSERT_GT(needed, 0u);
            ASSERT_GT(returned, 0u);
        }
        auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer);
        for (DWORD i = 0; i < returned; ++i) {
            names.push_back(entries[i].lpServiceName);
            if (names.back() == "MSSQLSERVER") {
                EXPECT_STREQ("SQL Server (MSSQLSERVER)", entries[i].lpDisplayName);
                EXPECT_EQ(SERVICE_RUNNING, entries[i].ServiceStatus.dwCurrentState);
            }
        }
    }
    // The last batch ends the enumeration: nothing more is needed, and the resume position goes
    // back to 0.
    EXPECT_TRUE(done);
    EXPECT_EQ(0u, needed);
    EXPECT_EQ(0u, resume);
    EXPECT_GT(calls, 1);  // more services than one 800-byte batch holds
    std::vector<std::string> expected = {"Dhcp",
                                         "DmServiceDMSERVER",
                                         "MSSQLSERVER",
                                         "MSSQLServerADHelper100",
                                         "MySQL57",
                                         "OracleOraDb11g_home1TNSListener",
                                         "OracleServiceORCL",
                                         "Spooler",
                                         "SQLWriter",
                                         "W32Time",
                                         "wuauserv"};
    // Names come in order ignoring case. For example, Spooler precedes SQLWriter, though byte
    // order would put the capital Q first.
    EXPECT_EQ(expected, names);

    // State filters, and a buffer too small for even one entry.
    returned = 0;
    resume = 0;
    // With no buffer at all, the call cannot hold even one entry: it fails with ERROR_MORE_DATA
    // and returns none.
    EXPECT_FALSE(
        EnumServicesStatusA(scm, SERVICE_WIN32, SERVICE_ACTIVE, nullptr, 0, &needed, &returned, &resume));
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
    EXPECT_EQ(0u, returned);
    std::vector<BYTE> big(4096);
    // The extended form, with process information and the inactive filter, fits in 4096 bytes in a
    // single call.
    ASSERT_TRUE(EnumServicesStatusExA(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_INACTIVE, big.data(),
                                      static_cast<DWORD>(big.size()), &needed, &returned, &resume, nullptr));
    auto* stopped = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(big.data());
    EXPECT_EQ(4u, returned);  // DmService, ADHelper, Oracle, wuauserv
    for (DWORD i = 0; i < returned; ++i) {
        // Every stopped service reports process id 0.
        EXPECT_EQ(SERVICE_STOPPED, stopped[i].ServiceStatusProcess.dwCurrentState);
        EXPECT_EQ(0u, stopped[i].ServiceStatusProcess.dwProcessId);
    }
    CloseServiceHandle(scm);
}

TEST(WinhostService, PendingStatesAdvanceAsTheHostSays) {
    // Each case scripts one request. Polls is how many status queries after it answer pending
    // before the outcome applies; with 2 polls, a start gives pending, pending, then running. A
    // Pending outcome never leaves the pending state, which is checked over 100 queries.
    struct Case {
        const char* what;
        bool start;  // else stop
        uint32_t polls;
        SvcOutcome outcome;
        std::vector<DWORD> seen;  // states of the queries after the request
    } cases[] = {
        {"start, 2 polls",
         true,
         2,
         SvcOutcome::Target,
         {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING}},
        {"start, at once", true, 0, SvcOutcome::Target, {SERVICE_RUNNING}},
        {"start falls back", true, 1, SvcOutcome::Fallback, {SERVICE_START_PENDING, SERVICE_STOPPED}},
        {"start stays pending", true, 1, SvcOutcome::Pending, std::vector<DWORD>(100, SERVICE_START_PENDING)},
        {"stop, 1 poll", false, 1, SvcOutcome::Target, {SERVICE_STOP_PENDING, SERVICE_STOPPED}},
        {"stop returns to running", false, 1, SvcOutcome::Fallback, {SERVICE_STOP_PENDING, SERVICE_RUNNING}},
        {"stop stays pending", false, 0, SvcOutcome::Pending, std::vector<DWORD>(100, SERVICE_STOP_PENDING)},
    };
    for (const auto& c : cases) {
        // A fresh host for each case, so one case's scripted state does not reach the next.
        ScopedHost host;
        // A start begins from stopped and a stop from running. Only the direction under test gets
        // the case's outcome; the other keeps Target.
        Script(host, "MySQL57", c.start ? SERVICE_STOPPED : SERVICE_RUNNING, c.polls,
               c.start ? c.outcome : SvcOutcome::Target, c.start ? SvcOutcome::Target : c.outcome);
        Svc svc("mysql57");  // the manager compares names without case
        ASSERT_NE(nullptr, svc.service) << c.what;
        if (c.start) {
            ASSERT_TRUE(StartServiceA(svc.service, 0, nullptr)) << c.what;
        } else {
            SERVICE_STATUS status{};
            ASSERT_TRUE(ControlService(svc.service, SERVICE_CONTROL_STOP, &status)) << c.what;
            // The stop request itself already reports stop-pending, before any query is made.
            EXPECT_EQ(SERVICE_STOP_PENDING, status.dwCurrentState);
        }
        std::vector<DWORD> seen;
        // One query per expected state, and each query advances the scripted state by one poll.
        for (size_t i = 0; i < c.seen.size(); ++i) seen.push_back(svc.Query());
        EXPECT_EQ(c.seen, seen) << c.what;
    }
}

TEST(WinhostService, RequestsAreRefusedWithTheManagersCodes) {
    ScopedHost host;
    // Errors are staged per service, each for one kind of request, and one service is set to
    // paused.
    host.Update([](HostState& s) {
        s.FindService("Spooler")->stop_error = ERROR_DEPENDENT_SERVICES_RUNNING;
        s.FindService("W32Time")->query_error = ERROR_INVALID_HANDLE;
        s.FindService("Dhcp")->open_error = ERROR_ACCESS_DENIED;
        s.FindService("wuauserv")->start_error = ERROR_SERVICE_REQUEST_TIMEOUT;
        s.FindService("OracleServiceORCL")->state = SERVICE_PAUSED;
    });
    SERVICE_STATUS status{};
    {
        // Svc keeps the open's own code, because with a null service handle the later calls say
        // nothing.
        Svc svc("NoSuchService");
        EXPECT_EQ(nullptr, svc.service);
        EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, svc.error);
    }
    {
        Svc svc("Dhcp");
        EXPECT_EQ(nullptr, svc.service);
        EXPECT_EQ(ERROR_ACCESS_DENIED, svc.error);
    }
    {
        Svc svc("MySQL57");  // running
        EXPECT_FALSE(StartServiceA(svc.service, 0, nullptr));
        EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());
        // Control code 2 is pause, which this running service refuses.
        EXPECT_FALSE(ControlService(svc.service, 2 /*pause*/, &status));
        EXPECT_EQ(ERROR_INVALID_SERVICE_CONTROL, GetLastError());
        EXPECT_TRUE(ControlService(svc.service, SERVICE_CONTROL_INTERROGATE, &status));
        EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);
        ASSERT_TRUE(ControlService(svc.service, SERVICE_CONTROL_STOP, &status));
        EXPECT_FALSE(ControlService(svc.service, SERVICE_CONTROL_STOP, &status));  // stop pending
        EXPECT_EQ(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, GetLastError());
        // The refused second stop still fills in the status, which stays stop-pending.
        EXPECT_EQ(SERVICE_STOP_PENDING, status.dwCurrentState);
    }
    {
        Svc svc("OracleServiceORCL");  // paused: not startable, but stoppable
        EXPECT_FALSE(StartServiceA(svc.service, 0, nullptr));
        EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());
        EXPECT_TRUE(ControlService(svc.service, SERVICE_CONTROL_STOP, &status));
    }
    {
        Svc svc("DmServiceDMSERVER");  // stopped
        // Stopping a stopped service fails but still fills the status with the stopped state.
        EXPECT_FALSE(ControlService(svc.service, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
        EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);
    }
    {
        Svc svc("MSSQLServerADHelper100");  // disabled
        EXPECT_FALSE(StartServiceA(svc.service, 0, nullptr));
        EXPECT_EQ(ERROR_SERVICE_DISABLED, GetLastError());
    }
    {
        Svc svc("Spooler");
        EXPECT_FALSE(ControlService(svc.service, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(ERROR_DEPENDENT_SERVICES_RUNNING, GetLastError());
    }
    {
        Svc svc("W32Time");
        // The staged query error makes a query on a valid handle fail with ERROR_INVALID_HANDLE.
        EXPECT_FALSE(QueryServiceStatus(svc.service, &status));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    }
    {
        Svc svc("wuauserv");
        EXPECT_FALSE(StartServiceA(svc.service, 0, nullptr));
        EXPECT_EQ(ERROR_SERVICE_REQUEST_TIMEOUT, GetLastError());
        // The failed start leaves the service stopped.
        EXPECT_EQ(SERVICE_STOPPED, svc.Query());
    }
    {
        Svc svc("wuauserv", SERVICE_QUERY_STATUS);  // a handle without the start right
        // The staged start error is cleared after the handle is opened, so the refusal below comes
        // only from the handle's missing start right.
        host.Update([](HostState& s) { s.FindService("wuauserv")->start_error = 0; });
        EXPECT_FALSE(StartServiceA(svc.service, 0, nullptr));
        EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    }
}

TEST(WinhostService, HandlesAndStagedCallFaults) {
    ScopedHost host;
    // A skip count of 0 and a count of 1 make only the first call fail.
    host.SetCallFault("OpenSCManagerA", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(nullptr, OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);  // only once
    ASSERT_NE(nullptr, scm);
    // A manager on another machine name is refused.
    EXPECT_EQ(nullptr, OpenSCManagerA("OTHERHOST", nullptr, SC_MANAGER_ALL_ACCESS));

    // A manager handle is no service handle, and a closed handle is refused.
    SERVICE_STATUS status{};
    EXPECT_FALSE(QueryServiceStatus(scm, &status));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SC_HANDLE svc = OpenServiceA(scm, "Spooler", SERVICE_ALL_ACCESS);
    ASSERT_NE(nullptr, svc);
    EXPECT_TRUE(CloseServiceHandle(svc));
    // A second close of the same handle fails as invalid, and so does a close of a null handle.
    EXPECT_FALSE(CloseServiceHandle(svc));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(CloseServiceHandle(nullptr));

    // A service removed from the host while open.
    svc = OpenServiceA(scm, "Spooler", SERVICE_ALL_ACCESS);
    // The service is removed while its handle stays open. The next query answers that it does not
    // exist, and the handle can still be closed.
    host.Update([](HostState& s) {
        s.services.erase(std::remove_if(s.services.begin(), s.services.end(),
                                        [](const SvcRecord& r) { return r.name == "Spooler"; }),
                         s.services.end());
    });
    EXPECT_FALSE(QueryServiceStatus(svc, &status));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
    CloseServiceHandle(svc);

    // The enumeration fails part of the way when staged so.
    host.SetCallFault("EnumServicesStatusA", ERROR_INVALID_HANDLE, 1, 1);
    alignas(8) BYTE buffer[800];
    // Resume starts at 0, so the enumeration begins at the first service.
    DWORD needed, returned, resume = 0;
    EXPECT_FALSE(EnumServicesStatusA(scm, SERVICE_WIN32, SERVICE_STATE_ALL,
                                     reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer), sizeof buffer, &needed,
                                     &returned, &resume));
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
    EXPECT_FALSE(EnumServicesStatusA(scm, SERVICE_WIN32, SERVICE_STATE_ALL,
                                     reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer), sizeof buffer, &needed,
                                     &returned, &resume));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    CloseServiceHandle(scm);
}

// A staged failure of opening a service is counted down and consumed once, whatever the name asked for
// (case aside); the opens around it find the service, or say it does not exist.
TEST(WinhostService, AStagedOpenFailureIsCountedDownThenConsumedOnce) {
    ScopedHost host;
    // With a skip count of 1 and a count of 1, the first open passes and counts down. The second
    // fails whatever the case of its name, and after that the fault is spent.
    host.SetCallFault("OpenServiceA", ERROR_ACCESS_DENIED, 1, 1);
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm);
    SC_HANDLE first = OpenServiceA(scm, "mysql57", SERVICE_QUERY_STATUS);  // counted down, opened
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(nullptr, OpenServiceA(scm, "MySQL57", SERVICE_QUERY_STATUS));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    SC_HANDLE third = OpenServiceA(scm, "MySQL57", SERVICE_QUERY_STATUS);
    EXPECT_NE(nullptr, third);
    // The successful open resets the last error to ERROR_SUCCESS rather than leaving the staged
    // code.
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(nullptr, OpenServiceA(scm, "NoSuchService", SERVICE_QUERY_STATUS));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
    SERVICE_STATUS status{};
    // The handle opened while the fault was counting down works normally.
    EXPECT_TRUE(QueryServiceStatus(first, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
    // A consumed fault leaves no entry under its call name.
    EXPECT_EQ(0u, host.State().faults.calls.count("OpenServiceA"));
    CloseServiceHandle(first);
    CloseServiceHandle(third);
    CloseServiceHandle(scm);
}

// Services are found by name without case, the first of two names that differ only in case, and a change of
// the services is seen by the next open and the next status query (a check of many services opens and polls
// each of them, so the names are looked up rather than walked).
TEST(WinhostService, ServicesAreFoundByNameWithoutCaseAfterEveryChange) {
    ScopedHost host;
    {
        Svc svc("mysql57");
        ASSERT_NE(nullptr, svc.service);
        EXPECT_EQ(SERVICE_RUNNING, svc.Query());
    }
    // Two services whose names differ only in case: the running one is added first, the stopped
    // one second.
    host.Update([](HostState& s) {
        SvcRecord added;
        added.name = "LateSvc";
        added.state = SERVICE_RUNNING;
        s.services.push_back(added);
        added.name = "LATESVC";
        added.state = SERVICE_STOPPED;
        s.services.push_back(added);
    });
    {
        // An open without case picks the first match, which is the running one.
        Svc svc("latesvc");
        ASSERT_NE(nullptr, svc.service);
        EXPECT_EQ(SERVICE_RUNNING, svc.Query());
        host.Update([](HostState& s) { s.FindService("LateSvc")->state = SERVICE_PAUSED; });
        // The state is read from the host at every query rather than kept in the handle.
        EXPECT_EQ(SERVICE_PAUSED, svc.Query());
        host.Update([](HostState& s) {
            s.services.erase(std::find_if(s.services.begin(), s.services.end(),
                                          [](const SvcRecord& r) { return r.name == "LateSvc"; }));
        });
        // The handle holds the service's name: the one left of that name answers now.
        EXPECT_EQ(SERVICE_STOPPED, svc.Query());
    }
    // Once no record carries the name, a new open fails with ERROR_SERVICE_DOES_NOT_EXIST.
    host.Update([](HostState& s) {
        s.services.erase(std::find_if(s.services.begin(), s.services.end(),
                                      [](const SvcRecord& r) { return r.name == "LATESVC"; }));
    });
    Svc gone("LateSvc");
    EXPECT_EQ(nullptr, gone.service);
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, gone.error);
}
