// The plain service handler: start, stop and check over the simulated service manager.
#include <gtest/gtest.h>

#include "agent/resources/qov_agent_service_res.h"
#include "res_test_host.h"
#include "winhost/wh_command.h"

namespace {

namespace wh = winhost;

QovServiceInfo Entry(std::vector<std::string> names) {
    QovServiceInfo entry;
    entry.servicename = "group";
    for (const auto& name : names) {
        QovSubServiceInfo sub;
        sub.sub_service_name = name;
        sub.expected_status = 1;
        sub.cur_status = 9;
        entry.subservice.push_back(sub);
    }
    return entry;
}

class SvcHandlerTest : public restest::HostTest {
  protected:
    qov::QovAgentServiceRes handler_;
};

TEST_F(SvcHandlerTest, EmptyEntryAndUnknownServices) {
    QovServiceInfo empty = Entry({});
    EXPECT_EQ(0, handler_.startService(&empty));
    EXPECT_EQ(0, handler_.stopService(&empty));
    EXPECT_EQ(0, handler_.checkStatus(&empty));

    QovServiceInfo unknown = Entry({"NoSuchService"});
    EXPECT_EQ(6042, handler_.startService(&unknown));
    EXPECT_EQ(6043, handler_.stopService(&unknown));
    EXPECT_EQ(0, handler_.checkStatus(&unknown));
    EXPECT_EQ(3u, unknown.subservice[0].cur_status);
    EXPECT_NE(std::string::npos, Log().find("failed to start service NoSuchService\n"));
    EXPECT_NE(std::string::npos, Log().find("failed to stop service NoSuchService\n"));
}

TEST_F(SvcHandlerTest, CheckMapsStates) {
    struct Case {
        wh::DWORD state;
        uint32_t cur;
    } cases[] = {{wh::SERVICE_RUNNING, 1}, {wh::SERVICE_START_PENDING, 1},
                 {wh::SERVICE_STOPPED, 2}, {wh::SERVICE_STOP_PENDING, 2},
                 {wh::SERVICE_PAUSED, 3},  {wh::SERVICE_PAUSE_PENDING, 3}};
    for (const Case& c : cases) {
        host_.Update([&](wh::HostState& s) {
            wh::SvcRecord* svc = s.FindService("Spooler");
            svc->state = c.state;
            svc->polls_left = 5;  // a pending state stays so while the check looks
            svc->pending_target = 0;
        });
        QovServiceInfo entry = Entry({"Spooler"});
        EXPECT_EQ(0, handler_.checkStatus(&entry));
        EXPECT_EQ(c.cur, entry.subservice[0].cur_status) << c.state;
        EXPECT_EQ(1u, entry.subservice[0].expected_status);
    }
    host_.Update([](wh::HostState& s) { s.FindService("Spooler")->query_error = wh::ERROR_ACCESS_DENIED; });
    QovServiceInfo entry = Entry({"Spooler"});
    handler_.checkStatus(&entry);
    EXPECT_EQ(3u, entry.subservice[0].cur_status);
}

TEST_F(SvcHandlerTest, RunningStartAndStoppedStopSendNoRequest) {
    // A request would fail: the staged errors show that none was sent.
    host_.Update([](wh::HostState& s) {
        s.FindService("Spooler")->start_error = wh::ERROR_SERVICE_DISABLED;
        s.FindService("wuauserv")->stop_error = wh::ERROR_DEPENDENT_SERVICES_RUNNING;
    });
    QovServiceInfo running = Entry({"Spooler"});
    EXPECT_EQ(0, handler_.startService(&running));
    QovServiceInfo stopped = Entry({"wuauserv"});
    EXPECT_EQ(0, handler_.stopService(&stopped));
}

TEST_F(SvcHandlerTest, ThirdOfThreeFailsToStart) {
    ASSERT_EQ(0, Tool({"service", "add", "A"}));
    ASSERT_EQ(0, Tool({"service", "add", "B"}));
    ASSERT_EQ(0, Tool({"service", "add", "C"}));
    ASSERT_EQ(0, Tool({"service", "add", "D"}));
    ASSERT_EQ(0, Tool({"service", "fail", "C", "start", "1058"}));
    QovServiceInfo entry = Entry({"A", "B", "C", "D"});
    EXPECT_EQ(6042, handler_.startService(&entry));
    EXPECT_EQ(wh::SERVICE_RUNNING, State("A"));
    EXPECT_EQ(wh::SERVICE_RUNNING, State("B"));
    EXPECT_EQ(wh::SERVICE_STOPPED, State("C"));
    EXPECT_EQ(wh::SERVICE_STOPPED, State("D"));
    EXPECT_NE(std::string::npos, Log().find("failed to start service C\n"));

    // A start that hangs, or falls back, fails too; a stop refused fails the stop.
    ASSERT_EQ(0, Tool({"service", "hang", "D", "start"}));
    QovServiceInfo hang = Entry({"D"});
    EXPECT_EQ(6042, handler_.startService(&hang));
    ASSERT_EQ(0, Tool({"service", "fail", "A", "stop"}));
    QovServiceInfo stop = Entry({"B", "A"});
    EXPECT_EQ(6043, handler_.stopService(&stop));
    EXPECT_EQ(wh::SERVICE_STOPPED, State("B"));
    EXPECT_EQ(wh::SERVICE_RUNNING, State("A"));
}

// The command goes to the host's runner as a process; the wait has its limit, and each way out prints its
// line and gives its result. Here a virtual millisecond is 10 real microseconds: a run of an hour would take
// 36 s, so a run that passes its limit is never waited for.
TEST_F(SvcHandlerTest, RunCommandWaitsForTheCommandAtMostItsLimit) {
    bl::BlClock::SetScale(100);
    constexpr int kHour = 3600000;
    host_.Update([](wh::HostState& s) {
        s.command_scripts.push_back(wh::CommandScript{"backup", "", 2, 2000});
        s.command_scripts.push_back(wh::CommandScript{"stuck", "", 0, kHour});
    });
    const struct Row {
        const char* what;
        const char* command;
        int limit_ms;
        const char* fault;  // a staged call fault, or null
        int result;
        const char* lines;  // what the run prints, exactly
        int64_t min_ms;     // the least virtual time it takes
    } rows[] = {
        {"ends at once", "net start Spooler", 5000, nullptr, 0, "wait success\n", 0},
        {"ends within its limit, with a code of its own", "backup E:", kHour, nullptr, 0, "wait success\n", 2000},
        {"no limit", "backup F:", -1, nullptr, 0, "wait success\n", 2000},
        {"outlasts its limit", "stuck job", 5000, nullptr, 3, "wait time out\n", 5000},
        {"a zero limit", "stuck job", 0, nullptr, 3, "wait time out\n", 0},
        {"the wait fails", "backup G:", kHour, "WaitForSingleObject", 3, "WaitForSingleObject failed (5).\n", 0},
        {"no exit code", "backup H:", kHour, "GetExitCodeProcess", 3,
         "wait success\nGetExitCodeProcess failed (5).\n", 2000},
        {"cannot start", "backup I:", kHour, "CreateProcessA", 3, "CreateProcess failed (5).\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.fault) host_.SetCallFault(row.fault, wh::ERROR_ACCESS_DENIED, 0, 1);
        const size_t logged = host_.State().command_log.size();
        console_.Clear();
        const int64_t start = bl::BlClock::MonotonicNow();
        EXPECT_EQ(row.result, handler_.runCommandAndWait(row.command, row.limit_ms));
        const int64_t took_ms = (bl::BlClock::MonotonicNow() - start) / 10000;
        EXPECT_EQ(row.lines, console_.Out());
        EXPECT_GE(took_ms + 1, row.min_ms);  // one for the rounding of the readings
        EXPECT_LT(took_ms, kHour);
        EXPECT_EQ(0, wh::OpenProcessHandles());  // both handles closed, also of a process left running
        const std::vector<std::string> log = host_.State().command_log;
        const bool started = !row.fault || std::string(row.fault) != "CreateProcessA";
        if (!started) {
            EXPECT_EQ(logged, log.size());
        } else {
            ASSERT_EQ(logged + 1, log.size());
            EXPECT_EQ(row.command, log.back());
        }
    }
}

}  // namespace
