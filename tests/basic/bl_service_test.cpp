/*
 * Drives the service start, stop, restart, status and scan calls against a simulated host whose
 * service records each test sets up, and checks both return values and the exact console text. A
 * test fills the host through UseServices, calls one bl function, then reads the captured console
 * and, where it matters, the record the host holds afterwards. Poll lines print the Windows
 * service state number after kCheck: 1 stopped, 2 start pending, 3 stop pending, 4 running, 7
 * paused. The fixture speeds the clock up so the 2000 ms polls of the waits cost almost no real
 * time.
 */
#include "basic/bl_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace {

namespace wh = winhost;

// Prefix of every poll line; the state number after it is what the tests count to learn how many
// polls ran and what each one saw.
constexpr const char kCheck[] = "check service status ,and the status is : ";

// Builds a record in the given state with a 3000 ms wait hint, the value the time-out lines print
// as dwWaitHint; the type defaults to an own-process Win32 service so that scans list it.
wh::SvcRecord Svc(const std::string& name, wh::DWORD state, wh::DWORD type = wh::SERVICE_WIN32_OWN_PROCESS) {
    wh::SvcRecord svc;
    svc.name = name;
    svc.display_name = name + " display";
    svc.type = type;
    svc.state = state;
    svc.wait_hint = 3000;
    svc.pending_polls = 1;
    return svc;
}

// Counts non-overlapping occurrences by restarting each search just past the previous hit, so
// Count("aaaa", "aa") is 2, not 3.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A host with the given services, time sped up so that a 2000 ms poll takes microseconds, and the console
// captured.
class BlServiceTest : public ::testing::Test {
  protected:
    // Saves the current clock scale and sets 1e6, so a 2000 ms poll sleeps about 2 µs; the
    // destructor puts the saved scale back so later tests run at normal speed.
    BlServiceTest() : scale_(bl::BlClock::GetScale()) { bl::BlClock::SetScale(1e6); }
    ~BlServiceTest() override { bl::BlClock::SetScale(scale_); }

    // Replaces the host's whole service list, so a second call in one test drops the services set
    // before it.
    void UseServices(const std::vector<wh::SvcRecord>& services) {
        host_.Update([&](wh::HostState& s) { s.services = services; });
    }
    // Reads a copy of the host state after the call under test; a name that is not found yields a
    // default record rather than failing.
    wh::SvcRecord Service(const std::string& name) {
        wh::HostState s = host_.State();
        wh::SvcRecord* svc = s.FindService(name);
        return svc ? *svc : wh::SvcRecord{};
    }
    std::string Out() const { return console_.Out(); }

    double scale_;
    wh::ScopedHost host_;
    // Holds everything the bl functions print; tests call Clear between steps so each expectation
    // covers one call's output.
    bl::BlConsole::Capture console_;
};

TEST_F(BlServiceTest, StartRunningServiceSettlesOnceAndSendsNoRequest) {
    wh::SvcRecord svc = Svc("Alpha", wh::SERVICE_RUNNING);
    svc.start_error = wh::ERROR_SERVICE_DISABLED;  // a start request would fail the call
    UseServices({svc});
    EXPECT_TRUE(bl::BlServiceStart("Alpha"));
    // One poll sees 4 and nothing follows it, which shows no start request went out; a sent
    // request would have hit start_error and failed the call.
    EXPECT_EQ(std::string(kCheck) + "4\nget service status is not pending \n", Out());
}

TEST_F(BlServiceTest, StartAndStopThroughPendingStates) {
    wh::SvcRecord svc = Svc("Alpha", wh::SERVICE_STOPPED);
    svc.pending_polls = 3;
    UseServices({svc});

    // The settle poll sees 1, the start wait prints its 175000 ms limit, then polls through 2
    // until the service reaches 4.
    EXPECT_TRUE(bl::BlServiceStart("Alpha"));
    EXPECT_EQ(wh::SERVICE_RUNNING, Service("Alpha").state);
    EXPECT_EQ(std::string(kCheck) + "1\nget service status is not pending \n" +
                  "the service now status is:1\nthe time limit is :175000\n" + kCheck + "2\n" + kCheck +
                  "4\nstart service success\n",
              Out());
    // A running service maps to status 1, and further down a stopped one maps to 2.
    EXPECT_EQ(1, bl::BlServiceGetStatus("Alpha"));

    console_.Clear();
    // The stop request leaves the service at 3, printed as the control status, and the wait polls
    // until it sees 1.
    EXPECT_TRUE(bl::BlServiceStop("Alpha"));
    EXPECT_EQ(wh::SERVICE_STOPPED, Service("Alpha").state);
    EXPECT_EQ(std::string(kCheck) + "4\nget service status is not pending \n" +
                  "the control status is:3\nthe time limit is :175000\n" + kCheck + "3\n" + kCheck +
                  "1\nstop  success\n",
              Out());
    EXPECT_EQ(2, bl::BlServiceGetStatus("Alpha"));
}

TEST_F(BlServiceTest, StopStoppedOrPausedServiceSendsNoControl) {
    wh::SvcRecord stopped = Svc("Stopped", wh::SERVICE_STOPPED);
    wh::SvcRecord paused = Svc("Paused", wh::SERVICE_PAUSED);
    stopped.stop_error = paused.stop_error = wh::ERROR_DEPENDENT_SERVICES_RUNNING;
    UseServices({stopped, paused});

    // A stopped service already meets the goal, so the stop returns true after one poll without
    // sending the control that stop_error would refuse.
    EXPECT_TRUE(bl::BlServiceStop("Stopped"));
    EXPECT_EQ(std::string(kCheck) + "1\nget service status is not pending \n", Out());

    console_.Clear();
    // A paused service (7) gets no control either, but the call returns false and the record stays
    // paused.
    EXPECT_FALSE(bl::BlServiceStop("Paused"));
    EXPECT_EQ(std::string(kCheck) + "7\nget service status is not pending \n", Out());
    EXPECT_EQ(wh::SERVICE_PAUSED, Service("Paused").state);
}

TEST_F(BlServiceTest, StuckStartGivesUpAtThe87thPoll) {
    wh::SvcRecord svc = Svc("Stuck", wh::SERVICE_STOPPED);
    svc.start_outcome = wh::SvcOutcome::Pending;
    UseServices({svc});

    // Real elapsed time is measured around the call to show the sped-up clock keeps all 88 polls
    // cheap.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(bl::BlServiceStart("Stuck"));
    auto real = std::chrono::steady_clock::now() - begin;

    const std::string out = Out();
    // One settle poll, then 87 polls of the start wait: 2000 + 174000 ms of (sped up) sleeping.
    EXPECT_EQ(1u, Count(out, std::string(kCheck) + "1\n"));
    // With the Pending outcome the service never leaves 2, so every one of the start wait's polls
    // prints that state.
    EXPECT_EQ(87u, Count(out, std::string(kCheck) + "2\n"));
    // The final line names the 3000 ms wait hint that Svc gave the record.
    const std::string tail = "the waiting_time_out is bigger than max value , status.dwWaitHint is:3000\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    // At scale 1e6 the 176000 ms of modeled sleeping is about 0.18 s of real time, so 5 s leaves a
    // wide margin.
    EXPECT_LT(real, std::chrono::seconds(5));  // the polls themselves take no real time
}

TEST_F(BlServiceTest, ServiceThatFallsBackFailsAtOnce) {
    wh::SvcRecord start = Svc("NoStart", wh::SERVICE_STOPPED);
    start.start_outcome = wh::SvcOutcome::Fallback;
    wh::SvcRecord stop = Svc("NoStop", wh::SERVICE_RUNNING);
    stop.stop_outcome = wh::SvcOutcome::Fallback;  // back to running after the stop request
    UseServices({start, stop});

    // After the start request a Fallback service is seen at 1 again on the first wait poll, and
    // the call fails on that poll.
    EXPECT_FALSE(bl::BlServiceStart("NoStart"));
    EXPECT_EQ(std::string(kCheck) + "1\nget service status is not pending \n" +
                  "the service now status is:1\nthe time limit is :175000\n" + kCheck +
                  "1\nstart service failed 0\n",
              Out());

    // A stop keeps polling a service that runs again until its time is used up, then fails quietly.
    console_.Clear();
    EXPECT_FALSE(bl::BlServiceStop("NoStop"));
    const std::string out = Out();
    // One settle poll plus 87 wait polls, all seeing 4: the stop wait runs to its end yet prints
    // neither the time-out line nor success.
    EXPECT_EQ(1u + 87u, Count(out, std::string(kCheck) + "4\n"));
    EXPECT_EQ(0u, Count(out, "the waiting_time_out"));
    EXPECT_EQ(0u, Count(out, "stop  success"));
}

TEST_F(BlServiceTest, PendingServiceSettlesBeforeTheStart) {
    wh::SvcRecord svc = Svc("Busy", wh::SERVICE_STOP_PENDING);
    svc.polls_left = 3;
    svc.pending_target = wh::SERVICE_STOPPED;
    UseServices({svc});
    // The settle wait polls while the record shows 3 until it reaches its pending_target of 1, and
    // only then is the start sent.
    EXPECT_TRUE(bl::BlServiceStart("Busy"));
    EXPECT_EQ(std::string(kCheck) + "3\n" + kCheck + "1\nget service status is not pending \n" +
                  "the service now status is:1\nthe time limit is :175000\n" + kCheck +
                  "4\nstart service success\n",
              Out());

    // One that never settles is given up by the settle wait.
    wh::SvcRecord stuck = Svc("Stuck", wh::SERVICE_START_PENDING);
    // A pending_target of 0 keeps the record in start pending on every poll.
    stuck.pending_target = 0;
    UseServices({stuck});
    console_.Clear();
    EXPECT_FALSE(bl::BlServiceStop("Stuck"));
    const std::string out = Out();
    // All 87 poll lines come from the settle wait, since the stop request is never sent.
    EXPECT_EQ(87u, Count(out, kCheck));
    EXPECT_NE(std::string::npos,
              out.find("the waiting_time_out is bigger than max value , status.dwWaitHint is:3000\n"
                       "the service status is still pending , so that service stop failed\n"));
}

// The host answers an unknown name with 1060; start and stop both print the same two open-failure
// lines followed by their still-pending line.
TEST_F(BlServiceTest, UnknownService) {
    UseServices({Svc("Alpha", wh::SERVICE_RUNNING)});
    const std::string open_failure =
        "OpenService failed (1060)\nopen service failed,the error code is:1060\n";
    EXPECT_FALSE(bl::BlServiceStart("Missing"));
    EXPECT_EQ(open_failure + "the service status is still pending , so that service start failed\n", Out());
    console_.Clear();
    EXPECT_FALSE(bl::BlServiceStop("Missing"));
    EXPECT_EQ(open_failure + "the service status is still pending , so that service stop failed\n", Out());
    // Status and restart for the missing name report 0 and false.
    EXPECT_EQ(0, bl::BlServiceGetStatus("Missing"));
    EXPECT_FALSE(bl::BlServiceRestart("Missing"));
}

TEST_F(BlServiceTest, StatusMapsStatesAndFailures) {
    wh::SvcRecord broken = Svc("Broken", wh::SERVICE_RUNNING);
    broken.query_error = wh::ERROR_INVALID_HANDLE;
    wh::SvcRecord start_pending = Svc("StartPending", wh::SERVICE_START_PENDING);
    wh::SvcRecord stop_pending = Svc("StopPending", wh::SERVICE_STOP_PENDING);
    start_pending.pending_target = stop_pending.pending_target = 0;
    UseServices({Svc("Running", wh::SERVICE_RUNNING), Svc("Stopped", wh::SERVICE_STOPPED), start_pending,
                 stop_pending, Svc("Paused", wh::SERVICE_PAUSED), broken});
    // Running and start pending map to 1, stopped and stop pending to 2, and paused to 0, none of
    // them printing anything.
    EXPECT_EQ(1, bl::BlServiceGetStatus("Running"));
    EXPECT_EQ(1, bl::BlServiceGetStatus("StartPending"));
    EXPECT_EQ(2, bl::BlServiceGetStatus("Stopped"));
    EXPECT_EQ(2, bl::BlServiceGetStatus("StopPending"));
    EXPECT_EQ(0, bl::BlServiceGetStatus("Paused"));
    EXPECT_EQ("", Out());
    // A failed query also gives 0 and prints its error code 6 with no trailing newline.
    EXPECT_EQ(0, bl::BlServiceGetStatus("Broken"));
    EXPECT_EQ("QueryServiceStatus failed (6)", Out());
}

TEST_F(BlServiceTest, RefusedRequestsAreReported) {
    wh::SvcRecord disabled = Svc("Disabled", wh::SERVICE_STOPPED);
    disabled.start_type = wh::SERVICE_DISABLED;
    wh::SvcRecord dependents = Svc("Dependents", wh::SERVICE_RUNNING);
    dependents.stop_error = wh::ERROR_DEPENDENT_SERVICES_RUNNING;
    UseServices({disabled, dependents});
    EXPECT_FALSE(bl::BlServiceStart("Disabled"));
    // A disabled start type makes the host refuse the start with 1058, and running dependents
    // refuse the stop with 1051; each code is printed.
    EXPECT_NE(std::string::npos, Out().find("StartService failed and the error is:1058\n"));
    EXPECT_FALSE(bl::BlServiceStop("Dependents"));
    EXPECT_NE(std::string::npos, Out().find("ControlService failed and the error is:1051\n"));
}

TEST_F(BlServiceTest, RestartStopsAndStartsAgain) {
    UseServices({Svc("Alpha", wh::SERVICE_RUNNING), Svc("Beta", wh::SERVICE_STOPPED)});
    EXPECT_TRUE(bl::BlServiceRestart("Alpha"));
    // Restarting a running service prints only the stop's success and the restart line and leaves
    // it running; a stopped one skips the stop line.
    EXPECT_EQ("stop  success\nrestart service Alpha  success\n", Out());
    EXPECT_EQ(wh::SERVICE_RUNNING, Service("Alpha").state);
    console_.Clear();
    EXPECT_TRUE(bl::BlServiceRestart("Beta"));
    EXPECT_EQ("restart service Beta  success\n", Out());
}

TEST_F(BlServiceTest, ScanListsServicesThatBeginWithThePrefix) {
    std::vector<wh::SvcRecord> services = {
        Svc("MySQL57", wh::SERVICE_RUNNING),
        Svc("mysql80", wh::SERVICE_RUNNING),  // case counts
        Svc("MySQ", wh::SERVICE_RUNNING),     // only the beginning of the prefix
        Svc("My", wh::SERVICE_STOPPED),
        Svc("AMySQL", wh::SERVICE_RUNNING),  // the prefix further on
        Svc("MySQLRouter", wh::SERVICE_PAUSED),
        Svc("MySQLDrv", wh::SERVICE_RUNNING, wh::SERVICE_KERNEL_DRIVER),  // drivers are not listed
        Svc("MySQLShared", wh::SERVICE_STOPPED, wh::SERVICE_WIN32_SHARE_PROCESS),
    };
    // Enough services that the 800-byte batches take several calls.
    for (int i = 0; i < 20; ++i)
        services.push_back(Svc("Filler" + std::to_string(100 + i), wh::SERVICE_RUNNING));
    // The scan keeps Win32 services whose names begin with the prefix, case counting, in host
    // order: MySQL57, MySQLRouter and MySQLShared; mysql80, MySQ, My, AMySQL and the kernel driver
    // are left out.
    UseServices(services);

    std::vector<bl::BlSubServiceInfo> found;
    EXPECT_EQ(0, bl::BlServiceScan("MySQL", found));
    ASSERT_EQ(3u, found.size());
    EXPECT_EQ("MySQL57", found[0].name);
    EXPECT_EQ("MySQL57 display", found[0].display_name);
    // Scan statuses use the same mapping as BlServiceGetStatus: running 1, paused 0, stopped 2;
    // data_volume stays empty.
    EXPECT_EQ(1, found[0].status);
    EXPECT_EQ("", found[0].data_volume);
    EXPECT_EQ("MySQLRouter", found[1].name);
    EXPECT_EQ(0, found[1].status);
    EXPECT_EQ("MySQLShared", found[2].name);
    EXPECT_EQ(2, found[2].status);

    const std::string out = Out();
    // Each batch call prints one ret num line, and every call but the last fails with 234 because
    // more entries remain.
    const size_t calls = Count(out, "ret num = ");
    EXPECT_GE(calls, 3u);
    EXPECT_EQ(calls - 1, Count(out, "EnumServicesStatus failed (234)\n"));
    // State 7 is printed once, for MySQLRouter, the only paused service in the list.
    EXPECT_EQ(1u, Count(out, "the status is 7\n"));
    // Only the last call has nothing more to give.
    const size_t last_call = out.rfind("ret num = ");
    // need byte = 0 first appears after the last ret num line, so every earlier call still
    // reported bytes needed.
    const size_t first_done = out.find(",need byte = 0\n");
    ASSERT_NE(std::string::npos, first_done);
    EXPECT_GT(first_done, last_call);

    // An empty prefix lists every Win32 service once; a second scan appends.
    std::vector<bl::BlSubServiceInfo> all;
    EXPECT_EQ(0, bl::BlServiceScan("", all));
    // The 28 services less the one kernel driver give 27 entries.
    EXPECT_EQ(services.size() - 1, all.size());
    // The vector is not cleared, so the three new MySQL entries land at indexes 3 to 5.
    EXPECT_EQ(0, bl::BlServiceScan("MySQL", found));
    ASSERT_EQ(6u, found.size());
    EXPECT_EQ("MySQL57", found[3].name);
}

TEST_F(BlServiceTest, ScanWithoutManager) {
    // Opening the manager fails with code 5: the scan returns -1, prints the code and leaves the
    // caller's vector at its one entry.
    host_.SetCallFault("OpenSCManagerA", wh::ERROR_ACCESS_DENIED);
    std::vector<bl::BlSubServiceInfo> found(1);
    EXPECT_EQ(-1, bl::BlServiceScan("", found));
    EXPECT_EQ(1u, found.size());
    EXPECT_EQ("OpenSCManager failed (5)\n", Out());
}

}  // namespace
