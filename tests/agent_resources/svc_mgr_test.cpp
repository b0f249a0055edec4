// The service resource manager: task list, requests, periodic check, stop-all, scripts, and the manager
// driven while the host tool changes the host from another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/resources/qov_agent_service_mgr.h"
#include "res_test_host.h"

namespace {

namespace wh = winhost;
using restest::Compact;
using restest::CompactText;
using restest::Request;

// The constructor calls initRes once per test. Add and Del place a JSON array text under the
// "service" key of a request. Tasks renders the current task list through setServiceTaskInfo, so
// it shows the fields the way a report would.
class SvcMgrTest : public restest::HostTest {
  protected:
    SvcMgrTest() { mgr_.initRes(); }

    int Add(const std::string& section) {
        QovMessage msg = Request("{\"service\": " + section + "}");
        return mgr_.addTaskRes(&msg);
    }
    int Del(const std::string& section) {
        QovMessage msg = Request("{\"service\": " + section + "}");
        return mgr_.delTaskRes(&msg);
    }
    std::string Tasks() {
        QovMessage msg;
        msg.setServiceTaskInfo(mgr_.TaskList());
        return Compact(msg.write_root["service"]);
    }
    // Runs the periodic check; its result and the "service" section it wrote.
    std::pair<int, std::string> Check() {
        QovMessage msg;
        // The section is read back even if the check wrote nothing; Compact then gives "null", as
        // the empty-list case shows.
        int ret = mgr_.checkLoaclResIsNormal(&msg);
        return {ret, Compact(msg.write_root["service"])};
    }

    QovAgentServiceMgr mgr_;
};

TEST_F(SvcMgrTest, AddMergesAndDeleteRemoves) {
    // The first add keeps the given cur_status 2, and the rendered entry gains an empty "script".
    ASSERT_EQ(0, Add(R"([{"servicename": "app", "is_selfdefine": true, "priority": 4, "subservice": [
        {"sub_service_name": "Spooler", "expected_status": 1, "cur_status": 2, "priority": 7}]}])"));
    EXPECT_EQ(CompactText(R"([{"servicename": "app", "is_selfdefine": true, "priority": 4, "script": "",
        "subservice": [{"sub_service_name": "Spooler", "cur_status": 2, "expected_status": 1, "priority": 7}]}])"),
              Tasks());

    // Known sub-service: new expected status as expected and current, priority kept; a new one appended with
    // current = expected; the group's own fields keep their values.
    ASSERT_EQ(0, Add(R"([{"servicename": "app", "is_selfdefine": false, "priority": 9, "subservice": [
        {"sub_service_name": "Spooler", "expected_status": 2, "cur_status": 1, "priority": 1},
        {"sub_service_name": "W32Time", "expected_status": 1, "cur_status": 3, "priority": 2}]}])"));
    // Spooler takes expected 2 as both expected and current and keeps its priority 7. W32Time gets
    // current 1 from its expected status despite the requested 3. The group keeps is_selfdefine
    // true and priority 4, ignoring false and 9.
    EXPECT_EQ(CompactText(R"([{"servicename": "app", "is_selfdefine": true, "priority": 4, "script": "",
        "subservice": [{"sub_service_name": "Spooler", "cur_status": 2, "expected_status": 2, "priority": 7},
                       {"sub_service_name": "W32Time", "cur_status": 1, "expected_status": 1, "priority": 2}]}])"),
              Tasks());
    EXPECT_NE(std::string::npos, Log().find("add the new service node (app)\n"));
    EXPECT_NE(std::string::npos, Log().find("update the service node(app)\n"));

    // Unknown group or sub-service: nothing changes.
    std::string before = Tasks();
    // An unknown group and an unknown sub-service in a known group are both passed over: the call
    // returns 0 and the rendered list is unchanged.
    EXPECT_EQ(0, Del(R"([{"servicename": "other", "subservice": [{"sub_service_name": "Spooler"}]},
                         {"servicename": "app", "subservice": [{"sub_service_name": "Nope"}]}])"));
    EXPECT_EQ(before, Tasks());
    // The group goes with its last sub-service.
    EXPECT_EQ(0, Del(R"([{"servicename": "app", "subservice": [{"sub_service_name": "Spooler"}]}])"));
    EXPECT_EQ(1u, mgr_.TaskList().at(0).subservice.size());
    EXPECT_EQ(0, Del(R"([{"servicename": "app", "subservice": [{"sub_service_name": "W32Time"}]}])"));
    // Removing W32Time, the group's last sub-service, removes the group "app" as well.
    EXPECT_TRUE(mgr_.TaskList().empty());
    EXPECT_NE(std::string::npos, Log().find("delete service type app\n"));

    // Unparsable requests: 250 and nothing else.
    QovMessage bad = Request("{not json");
    // Each of the five request entry points returns 250 for text that does not parse.
    EXPECT_EQ(250, mgr_.addTaskRes(&bad));
    EXPECT_EQ(250, mgr_.delTaskRes(&bad));
    EXPECT_EQ(250, mgr_.StartRes(&bad));
    EXPECT_EQ(250, mgr_.StopRes(&bad));
    EXPECT_EQ(250, mgr_.checkResIsNormal(&bad));
    EXPECT_NE(std::string::npos, Log().find("Error: can not phrase the service task message\n"));
}

TEST_F(SvcMgrTest, PeriodicCheckReportsOnlyAbnormalServices) {
    auto empty = Check();
    EXPECT_EQ(0, empty.first);
    EXPECT_EQ("null", empty.second);

    // Spooler runs on the default host, W32Time is stopped next, and Missing is not on the host at
    // all.
    ASSERT_EQ(0, Add(R"([{"servicename": "app", "is_selfdefine": true, "priority": 3, "subservice": [
        {"sub_service_name": "Spooler", "expected_status": 1, "priority": 1},
        {"sub_service_name": "W32Time", "expected_status": 1, "priority": 2},
        {"sub_service_name": "Missing", "expected_status": 2, "priority": 3}]}])"));
    SetState("W32Time", wh::SERVICE_STOPPED);
    auto report = Check();
    // Only entries whose state differs from the expected one are reported, and the result is -1.
    // Spooler matches and is left out. Missing gets current 3, which differs from its expected 2.
    EXPECT_EQ(-1, report.first);
    EXPECT_EQ(CompactText(R"([{"servicename": "app", "is_selfdefine": true, "priority": 3, "script": "",
        "subservice": [{"sub_service_name": "W32Time", "cur_status": 2, "expected_status": 1, "priority": 2},
                       {"sub_service_name": "Missing", "cur_status": 3, "expected_status": 2, "priority": 3}]}])"),
              report.second);
    EXPECT_NE(std::string::npos, Log().find("the service(app) is abnormal\n"));

    // A busy task list skips the tick: an empty section, 0.
    std::atomic<bool> held{false}, release{false};
    // The helper thread holds the manager's lock until `release` is set, and `release` is set only
    // after Check returns. So Check must skip the tick rather than wait for the lock, or the test
    // would hang.
    std::thread holder([&] {
        mgr_.Lock();
        held = true;
        while (!release) std::this_thread::yield();
        mgr_.Unlock();
    });
    while (!held) std::this_thread::yield();
    auto skipped = Check();
    release = true;
    holder.join();
    EXPECT_EQ(0, skipped.first);
    EXPECT_EQ("null", skipped.second);
}

TEST_F(SvcMgrTest, EntryWithoutHandlerIsNeverCalledAndReportedUnknown) {
    const char* section =
        R"([{"servicename": "POSTGRES", "is_selfdefine": false, "priority": 2, "subservice": [
        {"sub_service_name": "Spooler", "expected_status": 1, "cur_status": 1, "priority": 1}]}])";
    QovMessage start = Request(std::string("{\"service\": ") + section + "}");
    // POSTGRES has no handler, so the start returns 6042 and the stop returns 6043, and Spooler,
    // which it names, stays running.
    EXPECT_EQ(6042, mgr_.StartRes(&start));
    QovMessage stop = Request(std::string("{\"service\": ") + section + "}");
    EXPECT_EQ(6043, mgr_.StopRes(&stop));
    EXPECT_EQ(wh::SERVICE_RUNNING, State("Spooler"));  // nothing was stopped

    QovMessage status = Request(std::string("{\"service\": ") + section + "}");
    // The status request still returns 0, but it writes current 3 into the reply for the
    // sub-service of the unhandled group.
    EXPECT_EQ(0, mgr_.checkResIsNormal(&status));
    EXPECT_EQ(3u, status.write_root["service"][0]["subservice"][0]["cur_status"].asUInt());

    ASSERT_EQ(0, Add(section));
    // Once that group is in the task list, the periodic check reports it with current 3 and
    // returns -1.
    auto report = Check();
    EXPECT_EQ(-1, report.first);
    EXPECT_EQ(CompactText(R"([{"servicename": "POSTGRES", "is_selfdefine": false, "priority": 2, "script": "",
        "subservice": [{"sub_service_name": "Spooler", "cur_status": 3, "expected_status": 1, "priority": 1}]}])"),
              report.second);

    // The stop of everything passes it by with a warning and goes on to the entries after it.
    ASSERT_EQ(0, Add(R"([{"servicename": "app", "is_selfdefine": true, "subservice": [
        {"sub_service_name": "W32Time", "expected_status": 1}]}])"));
    // Stop-all skips the unhandled group with a warning, stops W32Time in the later group, returns
    // 0, and empties the list.
    EXPECT_EQ(0, mgr_.stopAllRes());
    EXPECT_EQ(wh::SERVICE_RUNNING, State("Spooler"));
    EXPECT_EQ(wh::SERVICE_STOPPED, State("W32Time"));
    EXPECT_TRUE(mgr_.TaskList().empty());
    EXPECT_NE(std::string::npos,
              Log().find("Warn: no service handler for the service type(POSTGRES), not stopped\n"));
    EXPECT_NE(std::string::npos, Log().find("stop service resource success"));
}

TEST_F(SvcMgrTest, StartStopInMessageOrderAndStatusRequest) {
    for (const char* name : {"A1", "A2", "B1", "C1"}) ASSERT_EQ(0, Tool({"service", "add", name}));
    ASSERT_EQ(0, Tool({"service", "fail", "B1", "start", "1058"}));
    QovMessage start = Request(R"({"service": [
        {"servicename": "a", "is_selfdefine": true, "priority": 9, "subservice": [
            {"sub_service_name": "A1", "priority": 2}, {"sub_service_name": "A2", "priority": 1}]},
        {"servicename": "b", "is_selfdefine": true, "priority": 1, "subservice": [{"sub_service_name": "B1"}]},
        {"servicename": "c", "is_selfdefine": true, "priority": 0, "subservice": [{"sub_service_name": "C1"}]}]})");
    // Groups are taken in message order a, b, c, whatever their priorities 9, 1, 0. A1 and A2
    // start, B1 fails with the staged 1058, the call returns 6042, and C1 is never started.
    EXPECT_EQ(6042, mgr_.StartRes(&start));
    EXPECT_EQ(wh::SERVICE_RUNNING, State("A1"));
    EXPECT_EQ(wh::SERVICE_RUNNING, State("A2"));
    EXPECT_EQ(wh::SERVICE_STOPPED, State("C1"));  // after the failure nothing more is started
    EXPECT_TRUE(mgr_.TaskList().empty());         // a start does not touch the task list

    QovMessage status = Request(R"({"service": [{"servicename": "a", "is_selfdefine": true, "subservice": [
        {"sub_service_name": "A1", "expected_status": 2}, {"sub_service_name": "C1", "expected_status": 2}]}]})");
    // The reply reports the actual states (A1 running gives 1, C1 stopped gives 2) next to the
    // requested expected 2. Absent priorities are written as 0, and the script is written as "".
    EXPECT_EQ(0, mgr_.checkResIsNormal(&status));
    EXPECT_EQ(CompactText(R"([{"servicename": "a", "is_selfdefine": true, "priority": 0, "script": "",
        "subservice": [{"sub_service_name": "A1", "cur_status": 1, "expected_status": 2, "priority": 0},
                       {"sub_service_name": "C1", "cur_status": 2, "expected_status": 2, "priority": 0}]}])"),
              Compact(status.write_root["service"]));

    QovMessage stop = Request(R"({"service": [{"servicename": "a", "is_selfdefine": true, "subservice": [
        {"sub_service_name": "A1"}, {"sub_service_name": "A2"}]}]})");
    EXPECT_EQ(0, mgr_.StopRes(&stop));
    EXPECT_EQ(wh::SERVICE_STOPPED, State("A1"));
    EXPECT_EQ(wh::SERVICE_STOPPED, State("A2"));
    EXPECT_NE(std::string::npos, Log().find(" stop service success\n"));

    QovMessage none = Request(R"({"service": []})");
    // An empty "service" array starts and stops nothing and returns 0.
    EXPECT_EQ(0, mgr_.StartRes(&none));
    EXPECT_EQ(0, mgr_.StopRes(&none));
}

TEST_F(SvcMgrTest, StopAll) {
    // Every entry expected stopped: nothing is stopped, the list is emptied.
    ASSERT_EQ(0, Add(R"([{"servicename": "app", "is_selfdefine": true, "subservice": [
        {"sub_service_name": "Spooler", "expected_status": 2}]}])"));
    // An entry whose expected status is already "stopped" is not stopped: Spooler keeps running,
    // and the list is still emptied.
    EXPECT_EQ(0, mgr_.stopAllRes());
    EXPECT_EQ(wh::SERVICE_RUNNING, State("Spooler"));
    EXPECT_TRUE(mgr_.TaskList().empty());
    EXPECT_NE(std::string::npos, Log().find("Info: start stop services in task.service resource size[1]\n"));

    // A stop that fails gives 6043, keeps the list and stops no later entry.
    ASSERT_EQ(0, Add(R"([{"servicename": "one", "is_selfdefine": true, "subservice": [
                          {"sub_service_name": "W32Time", "expected_status": 1}]},
                         {"servicename": "two", "is_selfdefine": true, "subservice": [
                          {"sub_service_name": "Spooler", "expected_status": 1}]},
                         {"servicename": "three", "is_selfdefine": true, "subservice": [
                          {"sub_service_name": "Dhcp", "expected_status": 1}]}])"));
    ASSERT_EQ(0, Tool({"service", "fail", "Spooler", "stop"}));
    // The groups are stopped in list order. W32Time stops, the staged failure of Spooler gives
    // 6043, Dhcp in the third group is left running, and all three entries stay in the list.
    EXPECT_EQ(6043, mgr_.stopAllRes());
    EXPECT_EQ(wh::SERVICE_STOPPED, State("W32Time"));
    EXPECT_EQ(wh::SERVICE_RUNNING, State("Dhcp"));
    EXPECT_EQ(3u, mgr_.TaskList().size());
    EXPECT_NE(std::string::npos, Log().find("Error: Stop task service failed\n"));
}

TEST_F(SvcMgrTest, CreateScript) {
    QovMessage empty = Request(R"({"service": []})");
    // An empty array returns 0 with a warning. One entry with a service name and a script returns
    // 0. A batch with an empty script, or text that does not parse, returns -1.
    EXPECT_EQ(0, mgr_.createScript(&empty));
    EXPECT_NE(std::string::npos, Log().find("Warn: the service name or script is null\n"));
    QovMessage valid = Request(R"({"service": [{"servicename": "app", "script": "net stop x"}]})");
    EXPECT_EQ(0, mgr_.createScript(&valid));
    QovMessage half = Request(R"({"service": [{"servicename": "app", "script": "pwd-less"},
                                              {"servicename": "b", "script": ""}]})");
    EXPECT_EQ(-1, mgr_.createScript(&half));
    QovMessage bad = Request("[");
    EXPECT_EQ(-1, mgr_.createScript(&bad));
    // Neither the script text shows up in the log nor does any command reach the host's runner.
    EXPECT_EQ(std::string::npos, Log().find("net stop x"));  // the script text is never logged
    EXPECT_TRUE(host_.State().command_log.empty());
}

// The host tool stops, breaks and removes services from another process while the manager adds, starts,
// checks and stops them; the periodic check runs on a thread of its own during the change.
TEST_F(SvcMgrTest, ToolChangesTheHostFromAnotherProcessThreads) {
    ASSERT_EQ(0, Tool({"service", "add", "AppSvc", "--display", "Application"}));
    // The task list expects both AppSvc and wuauserv running; after the start request the first
    // periodic check finds nothing abnormal.
    ASSERT_EQ(0, Add(R"([{"servicename": "app", "is_selfdefine": true, "subservice": [
        {"sub_service_name": "AppSvc", "expected_status": 1}, {"sub_service_name": "wuauserv", "expected_status": 1}]}])"));
    QovMessage start = Request(R"({"service": [{"servicename": "app", "is_selfdefine": true, "subservice": [
        {"sub_service_name": "AppSvc"}, {"sub_service_name": "wuauserv"}]}]})");
    ASSERT_EQ(0, mgr_.StartRes(&start));
    EXPECT_EQ(wh::SERVICE_RUNNING, State("AppSvc"));
    EXPECT_EQ(0, Check().first);

    std::atomic<bool> done{false};
    std::string report;
    // The monitor repeats the periodic check for at most 20 s and keeps the first non-normal
    // report. If the report never comes, `report` stays empty and the comparison below fails.
    std::thread monitor([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            auto r = Check();
            if (r.first != 0) {
                report = r.second;
                break;
            }
        }
        done = true;
    });
    // The tool stops wuauserv from another process while the monitor is checking, so the report
    // holds only wuauserv, with current 2.
    EXPECT_EQ(0, Tool({"service", "set", "wuauserv", "stopped"}));
    monitor.join();
    EXPECT_EQ(CompactText(R"([{"servicename": "app", "is_selfdefine": true, "priority": 0, "script": "",
        "subservice": [{"sub_service_name": "wuauserv", "cur_status": 2, "expected_status": 1, "priority": 0}]}])"),
              report);

    QovMessage status = Request(R"({"service": [{"servicename": "app", "is_selfdefine": true, "subservice": [
        {"sub_service_name": "AppSvc", "expected_status": 1}, {"sub_service_name": "wuauserv", "expected_status": 1}]}]})");
    // The status request reads the states directly: AppSvc is running (1) and wuauserv is stopped
    // (2).
    EXPECT_EQ(0, mgr_.checkResIsNormal(&status));
    EXPECT_EQ(1u, status.write_root["service"][0]["subservice"][0]["cur_status"].asUInt());
    EXPECT_EQ(2u, status.write_root["service"][0]["subservice"][1]["cur_status"].asUInt());

    ASSERT_EQ(0, Tool({"service", "fail", "AppSvc", "stop", "1051"}));
    QovMessage stop = Request(R"({"service": [{"servicename": "app", "is_selfdefine": true, "subservice": [
        {"sub_service_name": "AppSvc"}]}]})");
    // The staged 1051 on AppSvc's stop makes the stop request return 6043.
    EXPECT_EQ(6043, mgr_.StopRes(&stop));

    ASSERT_EQ(0, Tool({"service", "remove", "wuauserv"}));
    // With wuauserv removed from the host, the check returns -1 and gives it current 3.
    auto gone = Check();
    EXPECT_EQ(-1, gone.first);
    EXPECT_NE(std::string::npos, gone.second.find(R"("cur_status":3,"expected_status":1)")) << gone.second;
    // Stop-all returns 6043 and keeps the one entry in the list, as a failed stop does in StopAll.
    EXPECT_EQ(6043, mgr_.stopAllRes());
    EXPECT_EQ(1u, mgr_.TaskList().size());
}

}  // namespace
