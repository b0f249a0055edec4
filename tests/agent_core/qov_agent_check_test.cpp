// The periodic check, tick by tick: the hold-off, reports only when a manager finds a difference, the check
// kept off while start or stop requests run, and the quorum-disk report from the sixth failing check on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "agent/core/qov_agent_monitor.h"
#include "tests/agent_core/qov_agent_test_parts.h"

namespace {

using qov_test::Rig;

std::string Text(const qov_test::SentFrame& frame) {
    return frame.bytes.substr(32, frame.bytes.size() - 33);
}

uint32_t Kind(const qov_test::SentFrame& frame) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(frame.bytes.data());
    return b[24] | b[25] << 8 | b[26] << 16 | static_cast<uint32_t>(b[27]) << 24;
}

TEST(QovAgentCheck, ReportsFromTheNinthTickOnlyWhatDiffers) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    rig.managers[0]->WriteNet({"00:1a:2b:3c:4d:5e", "192.0.2.80", "255.255.255.0", "", 1, 2});
    rig.managers[0]->Answer("checkLoaclResIsNormal", -1);
    for (int tick = 1; tick <= 8; ++tick) rig.handler->CheckLocalResStatus();
    EXPECT_TRUE(rig.handler->Sent().empty());
    EXPECT_TRUE(rig.journal.Calls().empty());
    rig.handler->CheckLocalResStatus();
    rig.handler->CheckLocalResStatus();
    const auto sent = rig.handler->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, 0u);
    EXPECT_EQ(Kind(sent[0]), 4u);
    EXPECT_EQ(Text(sent[0]),
              "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 2,\n\t\"net\" : \n\t[\n\t\t{\n\t\t\t\"cur_status\" : 2,\n"
              "\t\t\t\"expected_status\" : 1,\n\t\t\t\"gateway\" : \"\",\n\t\t\t\"ip\" : \"192.0.2.80\",\n\t\t\t\"mac\" : "
              "\"00:1a:2b:3c:4d:5e\",\n\t\t\t\"mask\" : \"255.255.255.0\"\n\t\t}\n\t]\n}\n");
    EXPECT_EQ(rig.journal.Calls().size(), 8u);  // all four managers, each tick
}

TEST(QovAgentCheck, NothingDiffersNothingIsSent) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    for (int tick = 1; tick <= 12; ++tick) rig.handler->CheckLocalResStatus();
    EXPECT_TRUE(rig.handler->Sent().empty());
    EXPECT_EQ(rig.journal.Calls().size(), 16u);  // ticks 9 to 12
}

TEST(QovAgentCheck, QuorumDiskReportedFromTheSixthFailingCheckUntilAGoodOne) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    for (int tick = 1; tick <= 8; ++tick) rig.handler->CheckLocalResStatus();
    rig.qdisk->SetStatus(-1);
    for (int check = 1; check <= 5; ++check) rig.handler->CheckLocalResStatus();
    EXPECT_TRUE(rig.handler->Sent().empty());
    EXPECT_EQ(rig.handler->GetQdiskAnomalyCount(), 5);
    rig.handler->CheckLocalResStatus();
    rig.handler->CheckLocalResStatus();
    auto sent = rig.handler->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Kind(sent[0]), 4u);
    EXPECT_EQ(sent[0].id, 0u);
    EXPECT_EQ(Text(sent[0]), "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 3,\n\t\"error_code\" : -1\n}\n");
    rig.qdisk->SetStatus(0);
    rig.handler->CheckLocalResStatus();
    EXPECT_EQ(rig.handler->GetQdiskAnomalyCount(), 0);
    rig.qdisk->SetStatus(6048);
    for (int check = 1; check <= 5; ++check) rig.handler->CheckLocalResStatus();
    EXPECT_EQ(rig.handler->Sent().size(), 2u);
    rig.handler->CheckLocalResStatus();
    sent = rig.handler->Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Text(sent[2]), "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 3,\n\t\"error_code\" : 6048\n}\n");
}

// Start and stop requests on other threads: a manager holds the start until released.
TEST(QovAgentCheckThreads, OverlappingStartAndStopKeepTheCheckOffUntilTheLastEnds) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    rig.managers[0]->Answer("checkLoaclResIsNormal", -1);
    rig.managers[0]->WriteNet({"m", "192.0.2.80", "255.255.255.0", "", 1, 2});
    for (int tick = 1; tick <= 8; ++tick) rig.handler->CheckLocalResStatus();

    rig.managers[3]->HoldStart();
    const std::string start = R"({"control_type":4,"control_code":9})";
    std::thread first([&] {
        std::string reply;
        rig.handler->ctlMsgHandler(start.c_str(), static_cast<int>(start.size() + 1), reply);
    });
    ASSERT_TRUE(rig.managers[3]->WaitHeld(10000));
    // A stop that begins and ends while the start still runs.
    std::string reply;
    const std::string stop = R"({"control_type":4,"control_code":8})";
    ASSERT_EQ(rig.handler->ctlMsgHandler(stop.c_str(), static_cast<int>(stop.size() + 1), reply), 0);
    EXPECT_FALSE(rig.handler->IsCheckEnabled());
    for (int tick = 1; tick <= 3; ++tick) rig.handler->CheckLocalResStatus();
    EXPECT_EQ(rig.handler->GetTickCount(), 0u);
    EXPECT_TRUE(rig.handler->Sent().empty());
    rig.managers[3]->Release();
    first.join();
    EXPECT_TRUE(rig.handler->IsCheckEnabled());
    // Eight ticks count again before the next check reports.
    for (int tick = 1; tick <= 8; ++tick) rig.handler->CheckLocalResStatus();
    EXPECT_TRUE(rig.handler->Sent().empty());
    rig.handler->CheckLocalResStatus();
    EXPECT_EQ(rig.handler->Sent().size(), 1u);
}

// The monitor started with its handler checks that handler at once and then once every period. The times are
// those the checks read themselves from the library clock (the quorum-disk part is reached by every check
// once the hold-off of eight ticks is over), counted from the monitor's start, not from the rig's set-up and
// not as a poller happened to see them.
TEST(QovAgentMonitor, ReachesItsOwnHandlerRightAwayAndThenEveryPeriod) {
    bl::BlConsole::Capture quiet;
    const double scale = bl::BlClock::GetScale();
    bl::BlClock::SetScale(10);  // a period of 5000 ms lasts 500 ms
    constexpr int64_t kPeriodMs = 5000;
    {
        // Started by the handler's constructor, the monitor ticks that very handler.
        Rig rig(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rig.handler->GetTickCount() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(rig.handler->GetTickCount(), 1u) << "the monitor never reached its own handler";
    }
    Rig rig;
    for (int tick = 1; tick <= 8; ++tick) rig.handler->CheckLocalResStatus();
    qov::QovAgentMonitor& monitor = rig.handler->GetMonitor();

    // Right away: with a period of a (virtual) day, a check seen within 20 s of real time is one made before
    // the first pause, however slowly the thread came up.
    ASSERT_EQ(monitor.init(24 * 3600 * 1000), 0);
    ASSERT_TRUE(monitor.Start());
    EXPECT_EQ(rig.qdisk->WaitChecks(1, 20000).size(), 1u) << "the first check waited";
    monitor.RequestStop();
    monitor.Join();
    EXPECT_EQ(rig.qdisk->WaitChecks(1, 0).size(), 1u);

    // Every period: each gap between two checks holds the whole pause (the library clock's readings are
    // whole ms, hence the 1 ms); a late wake-up can only lengthen a gap, so the shortest one shows the period.
    rig.qdisk->ClearChecks();
    ASSERT_EQ(monitor.init(static_cast<int>(kPeriodMs)), 0);
    ASSERT_TRUE(monitor.Start());
    const std::vector<int64_t> at = rig.qdisk->WaitChecks(4, 20000);
    monitor.RequestStop();
    monitor.Join();
    bl::BlClock::SetScale(scale);
    ASSERT_GE(at.size(), 4u);
    int64_t shortest = INT64_MAX;
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], kPeriodMs - 1) << i;
        shortest = std::min(shortest, at[i] - at[i - 1]);
    }
    EXPECT_LT(shortest, kPeriodMs * 3 / 2);
}

TEST(QovAgentMonitor, NegativePeriodIsRefused) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    EXPECT_EQ(rig.handler->GetMonitor().init(-1), -1);
    EXPECT_EQ(rig.handler->GetMonitor().init(0), 0);
}

}  // namespace
