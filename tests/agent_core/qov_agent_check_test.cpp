// The periodic check, tick by tick: the hold-off, reports only when a manager finds a difference, the check
// kept off while start or stop requests run, and the quorum-disk report from the sixth failing check on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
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

// The monitor started with its handler checks that handler at once and then once every period (5000 ms, here
// 500 ms of real time): the virtual time of each of the first four checks is taken from the handler's own
// tick count.
TEST(QovAgentMonitor, ReachesItsOwnHandlerRightAwayAndThenEveryPeriod) {
    bl::BlConsole::Capture quiet;
    const double scale = bl::BlClock::GetScale();
    bl::BlClock::SetScale(10);
    constexpr int64_t kPeriodMs = 5000;
    auto now_ms = [] { return bl::BlClock::MonotonicNow() / 10000; };
    std::vector<int64_t> at;  // virtual ms from the start to the 1st, 2nd, ... check
    {
        const int64_t start = now_ms();
        Rig rig(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (at.size() < 4 && std::chrono::steady_clock::now() < deadline) {
            while (at.size() < rig.handler->GetTickCount() && at.size() < 4) at.push_back(now_ms() - start);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bl::BlClock::SetScale(scale);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_LT(at[0], kPeriodMs * 8 / 10) << "the first check waited";
    for (size_t i = 1; i < at.size(); ++i) {
        // Seen by polling: a gap may look shorter by the polling delay, never by a tenth of a period.
        EXPECT_GE(at[i] - at[i - 1], kPeriodMs * 9 / 10) << i;
        EXPECT_LT(at[i] - at[i - 1], kPeriodMs * 2) << i;
    }
}

TEST(QovAgentMonitor, NegativePeriodIsRefused) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    EXPECT_EQ(rig.handler->GetMonitor().init(-1), -1);
    EXPECT_EQ(rig.handler->GetMonitor().init(0), 0);
}

}  // namespace
