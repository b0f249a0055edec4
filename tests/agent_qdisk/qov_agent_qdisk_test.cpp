#include "agent/qdisk/qov_agent_qdisk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/messages/qov_message.h"
#include "basic/bl_clock.h"
#include "tests/agent_qdisk/qdisk_test_host.h"
#include "tests/winhost/host_tool_run.h"
#include "winhost/wh_device_file.h"
#include "winhost/wh_write_stall.h"

namespace {

using qdtest::kBase;
using qdtest::WaitFor;

QovMessage Request(const std::string& text) {
    QovMessage msg;
    msg.setMessage(text);
    return msg;
}

QovMessage SetRequest(const std::string& offset_member) {
    return Request(std::string("{\"serial_id\":\"") + qdtest::kSerial + "\"" + offset_member + "}");
}

// ---- the time-stamp thread, one tick at a time ----

TEST(QdiskTimer, StampsCountOnThroughFailuresAndFourFailuresMakeTheDiskInaccessible) {
    qdtest::QdiskHost disk;
    disk.Write(kBase + 512, std::vector<uint8_t>(512, 0xFF));
    disk.Write(kBase + 1024, std::vector<uint8_t>(512, 0xEE));
    qov::QOVAgentQdiskTimer timer(disk.Device(), kBase);
    timer.doTimer();
    EXPECT_EQ(disk.Read(kBase + 512, 512), std::vector<uint8_t>(512, 0x00));  // stamp 0, zeros behind
    timer.doTimer();
    timer.doTimer();
    std::vector<uint8_t> two(512, 0x00);
    two[0] = 0x02;
    EXPECT_EQ(disk.Read(kBase + 512, 512), two);
    EXPECT_EQ(disk.Read(kBase + 1024, 512), std::vector<uint8_t>(512, 0xEE)) << "the next sector is not touched";

    disk.host.SetCallFault("WriteFile@disk" + std::to_string(disk.disk_number), 1117, 0, 4);
    for (int i = 0; i < 3; ++i) timer.doTimer();
    EXPECT_TRUE(timer.isAccessible());
    timer.doTimer();
    EXPECT_FALSE(timer.isAccessible());
    EXPECT_EQ(timer.failTimes(), 4);
    timer.doTimer();  // the fault is used up: this write lands
    EXPECT_TRUE(timer.isAccessible());
    EXPECT_EQ(timer.failTimes(), 0);
    EXPECT_EQ(disk.Stamp(kBase), 7);  // 3, 4, 5 and 6 were counted though not written

    // Only failures in a row count: two, a good write, then three more leave the disk accessible.
    disk.host.SetCallFault("WriteFile@disk" + std::to_string(disk.disk_number), 1117, 0, 2);
    timer.doTimer();
    timer.doTimer();
    EXPECT_EQ(timer.failTimes(), 2);
    timer.doTimer();
    EXPECT_EQ(timer.failTimes(), 0);
    EXPECT_EQ(disk.Stamp(kBase), 10);
    disk.host.SetCallFault("WriteFile@disk" + std::to_string(disk.disk_number), 1117, 0, 4);
    for (int i = 0; i < 3; ++i) timer.doTimer();
    EXPECT_TRUE(timer.isAccessible());
    EXPECT_EQ(timer.failTimes(), 3);
    timer.doTimer();  // the fourth in a row
    EXPECT_FALSE(timer.isAccessible());

    // Re-pointed in place: the numbering goes on at the new place.
    timer.setTimer(disk.Device(), kBase + 4096);
    timer.doTimer();
    EXPECT_EQ(disk.Stamp(kBase + 4096), 15);
}

// ---- the command thread, one poll at a time ----

TEST(QdiskCmd, CarriesOutEachNewSeqOnceAndAnswersIt) {
    qdtest::QdiskHost disk;
    int calls = 0;
    int stop_result = 0;
    qov::QOVAgentQdiskCmd cmd(disk.Device(), kBase, [&] {
        ++calls;
        return stop_result;
    });
    const std::pair<uint32_t, int32_t> none{0, 0};

    EXPECT_EQ(cmd.doCheckCmd(), -1);  // zeroed block: wrong magic, nothing written
    EXPECT_EQ(disk.Reply(kBase), none);

    disk.PutCommand(kBase, 7, 1);
    EXPECT_EQ(cmd.doCheckCmd(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(disk.Reply(kBase), std::make_pair(7u, 0));
    EXPECT_EQ(cmd.doCheckCmd(), -1);  // the same block again
    EXPECT_EQ(calls, 1);

    // The reply sector as the outside party reads it: seq, result (little-endian), then zeros to 512.
    auto reply_sector = [](std::vector<uint8_t> block) {
        block.resize(512, 0x00);
        return block;
    };
    disk.Write(kBase + 1024, std::vector<uint8_t>(512, 0xEE));
    disk.PutCommand(kBase, 8, 2);  // an unknown command: result -1
    EXPECT_EQ(cmd.doCheckCmd(), 0);
    EXPECT_EQ(disk.Read(kBase + 1024, 512), reply_sector({0x08, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));

    stop_result = 6045;
    disk.PutCommand(kBase, 9, 1);
    EXPECT_EQ(cmd.doCheckCmd(), 0);
    EXPECT_EQ(disk.Read(kBase + 1024, 512), reply_sector({0x09, 0x00, 0x00, 0x00, 0x9D, 0x17, 0x00, 0x00}));
    EXPECT_EQ(calls, 2);

    disk.PutCommand(kBase, 0, 1);  // seq 0 is never valid
    EXPECT_EQ(cmd.doCheckCmd(), -1);
    std::vector<uint8_t> bad_magic = {0x6D, 0x71, 0x0D, 0x00, 10, 0, 0, 0, 1, 0, 0, 0};
    disk.Write(kBase, bad_magic);
    EXPECT_EQ(cmd.doCheckCmd(), -1);
    EXPECT_EQ(calls, 2);

    // A reply that cannot be written is not a reason to carry the command out again.
    disk.PutCommand(kBase, 11, 1);
    disk.host.SetCallFault("WriteFile@disk" + std::to_string(disk.disk_number), 1117, 0, 1);
    EXPECT_EQ(cmd.doCheckCmd(), -1);
    EXPECT_EQ(cmd.doCheckCmd(), -1);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(disk.Reply(kBase), std::make_pair(9u, 6045));
}

TEST(QdiskCmd, ANewCommandThreadSkipsTheCommandAlreadyAnswered) {
    qdtest::QdiskHost disk;
    int calls = 0;
    disk.PutCommand(kBase, 7, 1);
    // The reply of an earlier outage: seq 7, result 0.
    std::vector<uint8_t> reply = {7, 0, 0, 0, 0, 0, 0, 0};
    disk.Write(kBase + 1024, reply);
    qov::QOVAgentQdiskCmd cmd(disk.Device(), kBase, [&] { return ++calls, 0; });
    EXPECT_EQ(cmd.doCheckCmd(), -1);
    EXPECT_EQ(calls, 0);
    disk.PutCommand(kBase, 8, 1);
    EXPECT_EQ(cmd.doCheckCmd(), 0);
    EXPECT_EQ(calls, 1);
}

// The command threads of one place take turns: while one holds the place, the next does not get it; once
// it leaves, a waiting one gets it at once and takes over the seq it took, also when its reply could not be
// written, rather than reading the reply block. A thread that had read nothing passes nothing on: the next reads the
// reply block itself.
TEST(QdiskCmd, ThreadsTheNextThreadAtAPlaceTakesOverTheSeqTakenThere) {
    qdtest::QdiskHost disk;
    int calls = 0;
    auto stop_all = [&] { return ++calls, 0; };
    auto place = std::make_shared<qov::QdiskCmdPlace>();
    qov::QOVAgentQdiskCmd first(disk.Device(), kBase, stop_all, place);
    qov::QOVAgentQdiskCmd next(disk.Device(), kBase, stop_all, place);
    ASSERT_TRUE(first.enterPlace(0));
    EXPECT_FALSE(next.enterPlace(0));
    EXPECT_FALSE(next.enterPlace(100)) << "the place was given twice";

    // The next one waits for the place meanwhile (a wait far longer than the test), and gets it as soon as
    // the first one leaves.
    std::atomic<bool> entered{false};
    std::thread waiter([&] { entered = next.enterPlace(60 * 1000); });
    disk.PutCommand(kBase, 7, 1);
    disk.host.SetCallFault("WriteFile@disk" + std::to_string(disk.disk_number), 1117, 0, 1);
    EXPECT_EQ(first.doCheckCmd(), -1);  // carried out, the reply not written
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(disk.Reply(kBase), std::make_pair(0u, 0));
    EXPECT_FALSE(entered.load());
    first.leavePlace();
    EXPECT_TRUE(WaitFor([&] { return entered.load(); }));
    waiter.join();
    ASSERT_TRUE(entered.load());
    EXPECT_EQ(next.lastSeq(), 7u);
    EXPECT_EQ(next.doCheckCmd(), -1);
    EXPECT_EQ(calls, 1);
    disk.PutCommand(kBase, 8, 1);
    EXPECT_EQ(next.doCheckCmd(), 0);
    EXPECT_EQ(calls, 2);
    next.leavePlace();

    // The first thread of a place that held it without reading anything, then one more: it reads the reply
    // block (seq 8).
    auto fresh = std::make_shared<qov::QdiskCmdPlace>();
    qov::QOVAgentQdiskCmd idle(disk.Device(), kBase, stop_all, fresh);
    ASSERT_TRUE(idle.enterPlace(0));
    idle.leavePlace();
    qov::QOVAgentQdiskCmd last(disk.Device(), kBase, stop_all, fresh);
    ASSERT_TRUE(last.enterPlace(0));
    EXPECT_EQ(last.doCheckCmd(), -1);
    EXPECT_EQ(last.lastSeq(), 8u);
    EXPECT_EQ(calls, 2);
    last.leavePlace();
}

// ---- the manager's requests ----

class QdiskMgr : public ::testing::Test {
  protected:
    // Time runs 10 times faster: one period is 200 ms. A transfer bounded by one period would then take a
    // healthy disk that a busy machine slows down for a hanging one, so the disks here are given a day; a test
    // that needs a hanging disk given up on puts the limits back when the disk begins to hang, and not before
    // (KeepTransferLimitsForAStall): its healthy phases keep the day.
    void SetUp() override {
        bl::BlClock::SetScale(10);
        QdiskSetTransferLimit(24LL * 3600 * 1000);
    }
    static void KeepTransferLimits() { QdiskSetTransferLimit(0); }
    // Puts the limits back for the disk that is about to hang, and waits until the time stamp's transfer under
    // way began with them: one begun with a day would hang that long once the disk stalls.
    void KeepTransferLimitsForAStall() {
        KeepTransferLimits();
        const int64_t stamp = disk.Stamp(kBase);
        EXPECT_TRUE(WaitFor([&] { return disk.Stamp(kBase) >= stamp + 2; }));
    }
    void TearDown() override {
        KeepTransferLimits();
        release_stop_all = true;  // a test that failed while a stop-all was held lets it end
        // A write given up on while the disk was stalled must end before the host goes away.
        winhost::SetWriteStall(disk.disk_number, false);
        // Every thread of the manager ends before the manager goes: one that it gives up on leaves it in the
        // process for good.
        mgr->delQdisk();
        EXPECT_TRUE(AllThreadsEnded());
        mgr.reset();
        bl::BlClock::UseReal();
        EXPECT_TRUE(QdiskAwaitTransfers(10000));
    }
    // True once every thread the manager has stopped has ended and been freed. A stop waits a bounded time
    // only: on a slow machine a thread may end after it, and is then freed by the next periodic check.
    bool AllThreadsEnded() {
        return WaitFor([&] {
            mgr->checkQdiskStatus();
            return mgr->threadsLeftRunning() == 0;
        });
    }
    // The command thread's stop-all, once begun, holds it until release_stop_all is set.
    void HoldStopAll() {
        mgr->setStopAllTask([this] {
            stop_all_begun = true;
            while (!release_stop_all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        });
    }

    std::atomic<bool> stop_all_begun{false};
    std::atomic<bool> release_stop_all{false};
    qdtest::QdiskHost disk;
    std::unique_ptr<qov::QOVAgentQdiskMgr> mgr = std::make_unique<qov::QOVAgentQdiskMgr>();
};

TEST_F(QdiskMgr, RequestCodes) {
    struct Case {
        const char* name;
        std::string text;
        int expected;
    } cases[] = {
        {"bad json", "{not json", 250},
        {"missing offset", SetRequest("").message, 250},
        {"offset not a number", SetRequest(",\"offset\":\"12ab\"").message, 250},
        {"empty offset", SetRequest(",\"offset\":\"\"").message, 250},
        {"negative offset", SetRequest(",\"offset\":\"-512\"").message, 250},
        // Transfers are whole sectors: an offset within a sector would fail every one of them.
        {"offset not a whole sector", SetRequest(",\"offset\":\"100\"").message, 250},
        {"offset one byte past a sector", SetRequest(",\"offset\":\"65537\"").message, 250},
        {"offset one byte short of a sector", SetRequest(",\"offset\":\"65535\"").message, 250},
        {"area past the end", SetRequest(",\"offset\":\"1047552\"").message, 250},
        {"offset past the end", SetRequest(",\"offset\":\"99999999999\"").message, 250},
        {"unknown serial", "{\"serial_id\":\"NOPE\",\"offset\":\"0\"}", 6048},
    };
    for (const Case& c : cases) {
        QovMessage msg = Request(c.text);
        EXPECT_EQ(mgr->addQdisk(&msg), c.expected) << c.name;
    }
    EXPECT_EQ(mgr->heatbeatDownProc(), 1);  // nothing was set
    EXPECT_EQ(mgr->checkQdiskStatus(), 0);

    QovMessage bad = Request("[1,");
    EXPECT_EQ(mgr->checkQdisk(&bad), 6047);
    QovMessage unknown = Request("{\"serial_id\":\"NOPE\"}");
    EXPECT_EQ(mgr->checkQdisk(&unknown), 6048);
    QovMessage good = Request(std::string("{\"serial_id\":\"") + qdtest::kSerial + "\"}");
    EXPECT_EQ(mgr->checkQdisk(&good), 0);
    disk.host.SetCallFault("CreateFileA@disk" + std::to_string(disk.disk_number), 5, 0, 1);
    EXPECT_EQ(mgr->checkQdisk(&good), 6049);
    disk.host.Update([&](winhost::HostState& s) { s.storage.FindDisk(disk.disk_number)->status = 4; });  // offline
    EXPECT_EQ(mgr->checkQdisk(&good), 6050);
    EXPECT_EQ(mgr->heatbeatDownProc(), 1);  // checking sets nothing

    EXPECT_EQ(mgr->delQdisk(), 0);
}

// The "offset" member, as JSON: white space and one '+' may come before the digits (the message reader skips
// them too), nothing may follow them, and anything else is refused (250). An accepted text sets the area at
// that number: the time stamps land there.
TEST_F(QdiskMgr, ThreadsOffsetTexts) {
    struct Case {
        const char* member;  // the JSON value of "offset"
        int expected;
        int64_t base;  // where the stamps land when accepted
    } cases[] = {
        {R"("65536")", 0, 65536},
        {R"(" 131072")", 0, 131072},
        {R"("\t\n\r\u000b\f 196608")", 0, 196608},
        {R"("+262144")", 0, 262144},
        {R"("  +327680")", 0, 327680},
        {R"("000393216")", 0, 393216},
        {"458752", 0, 458752},  // a JSON number
        {R"("")", 250, 0},
        {R"(" ")", 250, 0},
        {R"("+")", 250, 0},
        {R"(" + ")", 250, 0},
        {R"("++65536")", 250, 0},
        {R"("+ 65536")", 250, 0},
        {R"("+-65536")", 250, 0},
        {R"("-65536")", 250, 0},
        {R"("-0")", 250, 0},
        {R"(" -1")", 250, 0},
        {R"("65536 ")", 250, 0},
        {R"("65536\n")", 250, 0},
        {R"("65536x")", 250, 0},
        {R"("6 5536")", 250, 0},
        {R"("65,536")", 250, 0},
        {R"("0x10000")", 250, 0},
        {R"("65536.0")", 250, 0},
        {R"("1e5")", 250, 0},
        {R"("\u00a065536")", 250, 0},  // a no-break space is not white space here
        {R"("99999999999999999999999")", 250, 0},
        {"65536.5", 250, 0},
        {"true", 250, 0},
        {"null", 250, 0},
    };
    for (const Case& c : cases) {
        if (c.expected == 0) disk.Write(c.base + 512, std::vector<uint8_t>(512, 0xFF));
        QovMessage msg = SetRequest(std::string(",\"offset\":") + c.member);
        ASSERT_EQ(mgr->addQdisk(&msg), c.expected) << c.member;
        if (c.expected == 0) {
            EXPECT_TRUE(WaitFor([&] { return disk.Stamp(c.base) != -1; })) << c.member;
        }
    }
    EXPECT_EQ(mgr->delQdisk(), 0);
}

// The area's end (offset + 1536) must be a 64-bit offset: a larger offset is refused before anything is set,
// also when the storage scan gives no size for the disk (so the area cannot be checked against it).
TEST_F(QdiskMgr, AnOffsetWhoseAreaEndOverflowsIsRefusedWhenTheDiskSizeIsUnknown) {
    QovQdiskBasicIntf::SetScanFunction([&](std::vector<bl::BlSanDiskInfo>& disks) {
        bl::BlSanDiskInfo d;
        d.name = disk.Device();
        d.serialId = qdtest::kSerial;
        d.status = bl::BlSanDiskOnline;
        d.totalSize = 0;  // no size
        disks = {d};
        return 0;
    });
    struct Case {
        const char* offset;
        int expected;
    } cases[] = {
        {"9223372036854775807", 250},  // the largest 64-bit offset
        {"9223372036854774400", 250},
        {"9223372036854774272", 250},  // a whole sector, but the area would end one byte past the largest offset
        {"9223372036854774271", 250},  // the area would end at the largest offset, but within a sector
        {"9223372036854773760", 0},    // the last whole sector whose area fits: set (its writes fail)
        {"65536", 0},
    };
    for (const Case& c : cases) {
        QovMessage msg = SetRequest(std::string(",\"offset\":\"") + c.offset + "\"");
        EXPECT_EQ(mgr->addQdisk(&msg), c.expected) << c.offset;
    }
    EXPECT_EQ(mgr->delQdisk(), 0);
    QovQdiskBasicIntf::SetScanFunction(nullptr);
}

// ---- the manager with its threads, time sped up ----

TEST_F(QdiskMgr, ThreadsOutsidePartyCommandsWhileTheLinkIsDown) {
    std::atomic<int> calls{0};
    mgr->setStopAllTask([&] { return ++calls, 0; });
    QovMessage set = SetRequest(",\"offset\":\"65536\"");
    ASSERT_EQ(mgr->addQdisk(&set), 0);

    // The counter advances every period.
    ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kBase) >= 1; }));
    int64_t seen = disk.Stamp(kBase);
    ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kBase) > seen; }));
    auto ticks_later = [&](int n) {
        int64_t from = disk.Stamp(kBase);
        return WaitFor([&] { return disk.Stamp(kBase) >= from + n; });
    };

    // While the link is up nothing reads the command block.
    disk.PutCommand(kBase, 7, 1);
    ASSERT_TRUE(ticks_later(3));
    EXPECT_EQ(calls.load(), 0);

    EXPECT_EQ(mgr->heatbeatDownProc(), 0);
    EXPECT_EQ(mgr->heatbeatDownProc(), 0);  // a second link-lost event starts no second thread
    ASSERT_TRUE(WaitFor([&] { return disk.Reply(kBase) == std::make_pair(7u, 0); }));
    ASSERT_TRUE(ticks_later(3));
    EXPECT_EQ(calls.load(), 1);

    // Link back, then lost again with the block unchanged: the answered command is not run again.
    EXPECT_EQ(mgr->heatbeatRecoverProc(), 0);
    EXPECT_EQ(mgr->heatbeatDownProc(), 0);
    ASSERT_TRUE(ticks_later(4));
    EXPECT_EQ(calls.load(), 1);
    disk.PutCommand(kBase, 8, 1);
    ASSERT_TRUE(WaitFor([&] { return disk.Reply(kBase) == std::make_pair(8u, 0); }));
    EXPECT_EQ(calls.load(), 2);

    EXPECT_EQ(mgr->delQdisk(), 0);
    EXPECT_EQ(mgr->heatbeatDownProc(), 1);
    EXPECT_EQ(mgr->checkQdiskStatus(), 0);

    // The last place the area fits: its three sectors end where the disk ends.
    const int64_t last = static_cast<int64_t>(qdtest::kDiskSize) - 1536;
    disk.Write(last + 512, std::vector<uint8_t>(512, 0xFF));
    QovMessage at_end = SetRequest(",\"offset\":\"" + std::to_string(last) + "\"");
    ASSERT_EQ(mgr->addQdisk(&at_end), 0);
    ASSERT_TRUE(WaitFor([&] { return disk.Stamp(last) >= 0; }));
    EXPECT_EQ(mgr->delQdisk(), 0);
}

TEST_F(QdiskMgr, ThreadsUnwritableOrStalledDiskIsReportedInaccessible) {
    QovMessage set = SetRequest(",\"offset\":65536");  // a JSON number is read as well
    ASSERT_EQ(mgr->addQdisk(&set), 0);
    ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kBase) >= 1; }));
    EXPECT_EQ(mgr->checkQdiskStatus(), 0);

    const std::string fault = "WriteFile@disk" + std::to_string(disk.disk_number);
    disk.host.SetCallFault(fault, 1117);
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == -1; }));
    disk.host.SetCallFault(fault, 0, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0; }));

    KeepTransferLimitsForAStall();  // the stalled disk's transfers are given up on after their period
    ASSERT_TRUE(winhost::SetWriteStall(disk.disk_number, true));
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == -1; }));
    // Stopping the threads does not hang on the stalled disk.
    EXPECT_EQ(mgr->delQdisk(), 0);
    ASSERT_TRUE(winhost::SetWriteStall(disk.disk_number, false));
}

// The management server moves the quorum to a healthy disk while the old one's writes hang: the check and the
// set of the healthy disk answer 0 and the time stamps go on there, although a write of the old disk still
// hangs (its caller gave up on it).
TEST_F(QdiskMgr, ThreadsTheQuorumMovesToAHealthyDiskWhileTheOldOneStalls) {
    const uint32_t healthy = disk.AddDisk("QLUN-0002", "qdisk-test-disk-2");
    QovMessage set = SetRequest(",\"offset\":\"65536\"");
    ASSERT_EQ(mgr->addQdisk(&set), 0);
    ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kBase) >= 1; }));
    // The stalled disk's transfers are given up on after their period; the limits are the process's, so the
    // healthy disk's transfers keep them too from here.
    KeepTransferLimitsForAStall();
    ASSERT_TRUE(winhost::SetWriteStall(disk.disk_number, true));
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == -1; }));

    QovMessage check = Request("{\"serial_id\":\"QLUN-0002\"}");
    EXPECT_EQ(mgr->checkQdisk(&check), 0);
    QovMessage move = Request("{\"serial_id\":\"QLUN-0002\",\"offset\":\"65536\"}");
    EXPECT_EQ(mgr->addQdisk(&move), 0);
    ASSERT_TRUE(WaitFor([&] { return qdtest::QdiskHost::StampOf(healthy, kBase) >= 1; }));
    const int64_t seen = qdtest::QdiskHost::StampOf(healthy, kBase);
    EXPECT_TRUE(WaitFor([&] { return qdtest::QdiskHost::StampOf(healthy, kBase) >= seen + 2; }));
    EXPECT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0; }));
    // The stalled disk is still unusable.
    QovMessage stalled = Request(std::string("{\"serial_id\":\"") + qdtest::kSerial + "\"}");
    EXPECT_EQ(mgr->checkQdisk(&stalled), 6049);
    EXPECT_EQ(mgr->delQdisk(), 0);
}

// The periodic check only tries the manager's guard: while another call holds it (here the link coming back
// waits for a command thread busy in a stop-all), the check answers 0 at once, even for a disk whose writes
// keep failing; once the manager is free again the check sees the failing disk.
TEST_F(QdiskMgr, ThreadsTheStatusCheckDoesNotWaitForABusyManager) {
    HoldStopAll();
    QovMessage set = SetRequest(",\"offset\":\"65536\"");
    ASSERT_EQ(mgr->addQdisk(&set), 0);
    disk.host.SetCallFault("WriteFile@disk" + std::to_string(disk.disk_number), 1117);
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == -1; }));
    ASSERT_EQ(mgr->heatbeatDownProc(), 0);
    disk.PutCommand(kBase, 7, 1);
    ASSERT_TRUE(WaitFor([&] { return stop_all_begun.load(); }));

    // Time slower from here: the link-back call holds the guard for up to its join bound (well over a real
    // second now), so the check's answer while the manager is busy is seen for sure.
    bl::BlClock::SetScale(5);
    std::thread link_back([&] { mgr->heatbeatRecoverProc(); });
    EXPECT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0; })) << "the check waited for the busy manager";
    release_stop_all = true;
    link_back.join();
    EXPECT_EQ(mgr->checkQdiskStatus(), -1);

    disk.host.SetCallFault("WriteFile@disk" + std::to_string(disk.disk_number), 0, 0, 0);
    EXPECT_EQ(mgr->delQdisk(), 0);
}

TEST_F(QdiskMgr, ThreadsAThreadLeftRunningIsFreedOnceItHasEnded) {
    HoldStopAll();
    QovMessage set = SetRequest(",\"offset\":\"65536\"");
    ASSERT_EQ(mgr->addQdisk(&set), 0);
    ASSERT_EQ(mgr->heatbeatDownProc(), 0);
    disk.PutCommand(kBase, 7, 1);
    ASSERT_TRUE(WaitFor([&] { return stop_all_begun.load(); }));

    // The command thread, held in its stop-all, outlasts the bounded join of the link-back call.
    EXPECT_EQ(mgr->heatbeatRecoverProc(), 0);
    EXPECT_EQ(mgr->threadsLeftRunning(), 1u);
    EXPECT_EQ(mgr->checkQdiskStatus(), 0);
    EXPECT_EQ(mgr->threadsLeftRunning(), 1u);  // still running: kept

    // Once it has ended, the periodic check joins and frees it.
    release_stop_all = true;
    ASSERT_TRUE(WaitFor([&] { return disk.Reply(kBase) == std::make_pair(7u, 0); }));
    EXPECT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0 && mgr->threadsLeftRunning() == 0; }));
    EXPECT_EQ(mgr->delQdisk(), 0);
}

// A command thread left running at its place while it carries out a stop-all, and a new command thread
// started at that place: after the link drops again, or after the quorum disk is removed and set again there
// while the link is down. The stop-all is carried out once and answered once; the new thread polls only
// after that, and obeys the next command. Neither the link events nor the removal and set wait for the
// stop-all: a new thread stopped while it waits ends within the bound (it is not left running), and the one
// started after it waits for the thread left running too.
TEST_F(QdiskMgr, ThreadsACommandBeingCarriedOutIsNotTakenAgainByTheNextThreadAtItsPlace) {
    QovMessage set = SetRequest(",\"offset\":\"65536\"");
    struct Case {
        const char* name;
        std::function<void()> stop;     // ends the command thread at the place
        std::function<void()> restart;  // starts a new one there
    } cases[] = {
        {"link flap", [&] { EXPECT_EQ(mgr->heatbeatRecoverProc(), 0); },
         [&] { EXPECT_EQ(mgr->heatbeatDownProc(), 0); }},
        {"removed and set again while the link is down", [&] { EXPECT_EQ(mgr->delQdisk(), 0); },
         [&] { EXPECT_EQ(mgr->addQdisk(&set), 0); }},
    };
    // Each stop-all notes the seq on the disk when it begins, is held until released, and answers with its
    // own number, so that a second answer to seq 7 would show.
    std::mutex seqs_lock;
    std::vector<uint32_t> seqs;
    auto stop_alls = [&] {
        std::lock_guard<std::mutex> guard(seqs_lock);
        return seqs;
    };
    auto run = [&](const Case& c) {
        mgr->setStopAllTask([&] {
            int number = 0;
            {
                std::lock_guard<std::mutex> guard(seqs_lock);
                seqs.push_back(static_cast<uint32_t>(qdtest::GetLe(disk.Read(kBase, 8), 4, 4)));
                number = static_cast<int>(seqs.size());
            }
            while (!release_stop_all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return number;
        });
        disk.Write(kBase, std::vector<uint8_t>(1536, 0x00));
        ASSERT_EQ(mgr->addQdisk(&set), 0);
        ASSERT_EQ(mgr->heatbeatDownProc(), 0);
        disk.PutCommand(kBase, 7, 1);
        ASSERT_TRUE(WaitFor([&] { return !stop_alls().empty(); }));

        for (int round = 0; round < 2; ++round) {
            c.stop();
            EXPECT_EQ(mgr->threadsLeftRunning(), 1u);
            c.restart();
            // Either the new thread waits, or (the fault) it has taken seq 7 once more.
            ASSERT_TRUE(WaitFor([&] { return mgr->commandThreadWaitsForItsPlace() || stop_alls().size() > 1; }));
            ASSERT_EQ(stop_alls(), std::vector<uint32_t>{7}) << "round " << round;
        }
        release_stop_all = true;
        ASSERT_TRUE(WaitFor([&] { return disk.Reply(kBase) == std::make_pair(7u, 1); }));
        disk.PutCommand(kBase, 8, 1);
        ASSERT_TRUE(WaitFor([&] { return disk.Reply(kBase) == std::make_pair(8u, 2); }));
        EXPECT_EQ(stop_alls(), (std::vector<uint32_t>{7, 8}));
        EXPECT_EQ(mgr->delQdisk(), 0);
        EXPECT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0 && mgr->threadsLeftRunning() == 0; }));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mgr = std::make_unique<qov::QOVAgentQdiskMgr>();
        release_stop_all = false;
        seqs.clear();
        run(c);
        // What a failed case left held ends before the next case.
        release_stop_all = true;
        mgr->delQdisk();
        EXPECT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0 && mgr->threadsLeftRunning() == 0; }));
    }
}

// A thread left running in a stop-all holds up its own place only (the disk and the offset): after the quorum
// disk moves, to another offset of the disk or to another disk at the same offset, the command thread there
// obeys at once.
TEST_F(QdiskMgr, ThreadsAThreadLeftRunningHoldsUpOnlyItsOwnPlace) {
    const uint32_t other = disk.AddDisk("QLUN-0002", "qdisk-test-disk-2");
    struct Case {
        const char* name;
        const char* set;  // the request that moves the quorum disk
        uint32_t disk;
        int64_t base;
    } cases[] = {
        {"another offset", R"({"serial_id":"QLUN-0001","offset":"131072"})", disk.disk_number, 131072},
        {"another disk", R"({"serial_id":"QLUN-0002","offset":"65536"})", other, kBase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mgr = std::make_unique<qov::QOVAgentQdiskMgr>();
        release_stop_all = false;
        std::atomic<int> calls{0};
        // The first stop-all is held until released, the others end at once.
        mgr->setStopAllTask([&] {
            if (++calls == 1) {
                while (!release_stop_all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return 0;
        });
        const std::string image = winhost::DiskImagePath(c.disk);
        qdtest::QdiskHost::WriteImage(image, c.base, std::vector<uint8_t>(1536, 0x00));
        disk.Write(kBase, std::vector<uint8_t>(1536, 0x00));
        QovMessage set = SetRequest(",\"offset\":\"65536\"");
        ASSERT_EQ(mgr->addQdisk(&set), 0);
        ASSERT_EQ(mgr->heatbeatDownProc(), 0);
        disk.PutCommand(kBase, 7, 1);
        ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
        EXPECT_EQ(mgr->heatbeatRecoverProc(), 0);
        ASSERT_EQ(mgr->threadsLeftRunning(), 1u);

        QovMessage move = Request(c.set);
        ASSERT_EQ(mgr->addQdisk(&move), 0);
        ASSERT_EQ(mgr->heatbeatDownProc(), 0);
        // Stop-all, seq 9, at the new place; answered {9, 0} while the first stop-all is still held.
        std::vector<uint8_t> command = {0x6C, 0x71, 0x0D, 0x00, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        qdtest::QdiskHost::WriteImage(image, c.base, command);
        const std::vector<uint8_t> answered = {9, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_TRUE(WaitFor([&] { return qdtest::QdiskHost::ReadImage(image, c.base + 1024, 8) == answered; }));
        EXPECT_EQ(calls.load(), 2);
        EXPECT_EQ(mgr->threadsLeftRunning(), 1u);

        release_stop_all = true;
        EXPECT_TRUE(WaitFor([&] { return disk.Reply(kBase) == std::make_pair(7u, 0); }));
        EXPECT_EQ(mgr->delQdisk(), 0);
        EXPECT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0 && mgr->threadsLeftRunning() == 0; }));
    }
}

// A quorum set carried out after the link was lost (its request came in before): the command thread reads
// the new place, so a stop-all written there is carried out and answered while the counter runs there, whether
// a command thread was already polling the earlier place or none had been started, nothing being set then.
TEST_F(QdiskMgr, ThreadsASetWhileTheLinkIsDownIsObeyedAtTheNewPlace) {
    constexpr int64_t kMoved = 131072;
    struct Case {
        const char* name;
        bool set_before_down;  // a quorum disk at kBase was set when the link dropped
    } cases[] = {
        {"moved after the drop", true},
        {"first set after the drop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mgr = std::make_unique<qov::QOVAgentQdiskMgr>();
        std::atomic<int> calls{0};
        mgr->setStopAllTask([&] { return ++calls, 0; });
        disk.Write(kBase, std::vector<uint8_t>(1536, 0x00));
        disk.Write(kMoved, std::vector<uint8_t>(1536, 0x00));
        disk.Write(kMoved + 512, std::vector<uint8_t>(512, 0xFF));
        if (c.set_before_down) {
            QovMessage set = SetRequest(",\"offset\":\"65536\"");
            ASSERT_EQ(mgr->addQdisk(&set), 0);
            ASSERT_EQ(mgr->heatbeatDownProc(), 0);
        } else {
            ASSERT_EQ(mgr->heatbeatDownProc(), 1);
        }
        QovMessage moved = SetRequest(",\"offset\":\"131072\"");
        ASSERT_EQ(mgr->addQdisk(&moved), 0);
        ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kMoved) >= 1; }));
        disk.PutCommand(kMoved, 7, 1);
        EXPECT_TRUE(WaitFor([&] { return disk.Reply(kMoved) == std::make_pair(7u, 0); }));
        EXPECT_EQ(calls.load(), 1);

        // Once the link is back, a set reads no commands.
        EXPECT_EQ(mgr->heatbeatRecoverProc(), 0);
        disk.PutCommand(kBase, 9, 1);
        disk.Write(kBase + 512, std::vector<uint8_t>(512, 0xFF));
        QovMessage back = SetRequest(",\"offset\":\"65536\"");
        ASSERT_EQ(mgr->addQdisk(&back), 0);
        ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kBase) != -1; }));
        const int64_t from = disk.Stamp(kBase);
        ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kBase) >= from + 3; }));
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(mgr->delQdisk(), 0);
        EXPECT_TRUE(AllThreadsEnded());
    }

    // Set again at the same place while its command thread carries out a stop-all: that thread goes on, the
    // command is neither cut short nor carried out a second time.
    std::atomic<int> calls{0};
    mgr = std::make_unique<qov::QOVAgentQdiskMgr>();
    mgr->setStopAllTask([&] {
        ++calls;
        stop_all_begun = true;
        while (!release_stop_all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    });
    disk.Write(kMoved, std::vector<uint8_t>(1536, 0x00));
    QovMessage again = SetRequest(",\"offset\":\"131072\"");
    ASSERT_EQ(mgr->addQdisk(&again), 0);
    ASSERT_EQ(mgr->heatbeatDownProc(), 0);
    disk.PutCommand(kMoved, 7, 1);
    ASSERT_TRUE(WaitFor([&] { return stop_all_begun.load(); }));
    ASSERT_EQ(mgr->addQdisk(&again), 0);
    EXPECT_EQ(mgr->threadsLeftRunning(), 0u);
    const int64_t from = disk.Stamp(kMoved);
    ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kMoved) >= from + 3; }));
    release_stop_all = true;
    ASSERT_TRUE(WaitFor([&] { return disk.Reply(kMoved) == std::make_pair(7u, 0); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(mgr->delQdisk(), 0);
}

// Keeps every time-stamp thread before its next tick, off the disk, while it lives.
class StampsHeld {
  public:
    StampsHeld() {
        {
            std::lock_guard<std::mutex> guard(Gate().lock);
            Gate().hold = true;
            Gate().held = false;
        }
        qov::QOVAgentQdiskTimer::SetTickPause(&Pause);
    }
    ~StampsHeld() {
        {
            std::lock_guard<std::mutex> guard(Gate().lock);
            Gate().hold = false;
        }
        Gate().changed.notify_all();
        qov::QOVAgentQdiskTimer::SetTickPause(nullptr);
    }
    // True once a time-stamp thread waits at the pause.
    bool WaitHeld() {
        std::unique_lock<std::mutex> guard(Gate().lock);
        return Gate().changed.wait_for(guard, std::chrono::seconds(10), [] { return Gate().held; });
    }

  private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool hold = false;
        bool held = false;
    };
    static State& Gate() {
        static State state;
        return state;
    }
    static void Pause() {
        std::unique_lock<std::mutex> guard(Gate().lock);
        Gate().held = true;
        Gate().changed.notify_all();
        Gate().changed.wait(guard, [] { return !Gate().hold; });
    }
};

// A re-assignment to a disk that cannot be opened answers 6049 and changes nothing: the quorum disk set
// earlier keeps its place and its threads, obeys the outside party's commands while the link is down, is
// still checked, and is stopped by the next removal.
TEST_F(QdiskMgr, ThreadsAFailedReassignmentLeavesTheEarlierQuorumDiskSetAndObeyed) {
    std::atomic<int> calls{0};
    mgr->setStopAllTask([&] { return ++calls, 0; });
    const uint32_t other = disk.AddDisk("QLUN-0002", "qdisk-test-disk-2");
    QovMessage set = SetRequest(",\"offset\":\"65536\"");
    ASSERT_EQ(mgr->addQdisk(&set), 0);
    ASSERT_TRUE(WaitFor([&] { return disk.Stamp(kBase) >= 1; }));
    auto ticks_later = [&](int n) {
        const int64_t from = disk.Stamp(kBase);
        return WaitFor([&] { return disk.Stamp(kBase) >= from + n; });
    };

    // Another disk whose open fails once (staged on that disk alone, so the running time-stamp thread's own
    // opens do not take it).
    disk.host.SetCallFault("CreateFileA@disk" + std::to_string(other), 5, 0, 1);
    QovMessage move = Request("{\"serial_id\":\"QLUN-0002\",\"offset\":\"65536\"}");
    EXPECT_EQ(mgr->addQdisk(&move), 6049);
    // The same disk at another offset, while it is held open exclusively elsewhere: the offset stays too. The
    // time-stamp thread, which opens this disk every period, is held off it meanwhile (its last write ended
    // too), so that the exclusive open here is the only one.
    QovMessage moved = SetRequest(",\"offset\":\"131072\"");
    {
        StampsHeld stamps;
        ASSERT_TRUE(stamps.WaitHeld());
        ASSERT_TRUE(QdiskAwaitTransfers(100000));  // virtual ms: 10 s
        winhost::HANDLE held = winhost::CreateFileA(disk.Device().c_str(), winhost::GENERIC_READ, 0, nullptr,
                                                    winhost::OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, winhost::INVALID_HANDLE_VALUE);
        EXPECT_EQ(mgr->addQdisk(&moved), 6049);
        winhost::CloseHandle(held);
    }

    // The counter goes on at the earlier place, and nowhere else.
    disk.Write(131072 + 512, std::vector<uint8_t>(512, 0xFF));
    ASSERT_TRUE(ticks_later(2));
    EXPECT_EQ(disk.Stamp(131072), -1);
    EXPECT_EQ(qdtest::QdiskHost::StampOf(other, kBase), 0);

    // Still checked: failing writes are reported, good ones clear the report.
    const std::string fault = "WriteFile@disk" + std::to_string(disk.disk_number);
    disk.host.SetCallFault(fault, 1117);
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == -1; }));
    disk.host.SetCallFault(fault, 0, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0; }));

    // Still obeyed: a stop-all written while the link is down is carried out and answered.
    EXPECT_EQ(mgr->heatbeatDownProc(), 0);
    disk.PutCommand(kBase, 7, 1);
    ASSERT_TRUE(WaitFor([&] { return disk.Reply(kBase) == std::make_pair(7u, 0); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(mgr->heatbeatRecoverProc(), 0);

    // Stopped by the next removal: both threads end, nothing set.
    EXPECT_EQ(mgr->delQdisk(), 0);
    EXPECT_TRUE(AllThreadsEnded());
    EXPECT_EQ(mgr->heatbeatDownProc(), 1);
    const int64_t last = disk.Stamp(kBase);
    // A new set-up elsewhere starts a new time-stamp thread, numbering from 0; while it ticks, nothing
    // writes at the earlier place any more.
    disk.Write(131072 + 512, std::vector<uint8_t>(512, 0xFF));
    ASSERT_EQ(mgr->addQdisk(&moved), 0);
    ASSERT_TRUE(WaitFor([&] { return disk.Stamp(131072) >= 2; }));
    EXPECT_EQ(disk.Stamp(kBase), last);
    EXPECT_EQ(mgr->delQdisk(), 0);
}

// An empty or missing serial names no disk, not a local disk whose LUN has no serial: the set and the check
// answer 6048, and nothing is written to that disk.
TEST_F(QdiskMgr, AnEmptySerialNamesNoDisk) {
    const uint32_t local = disk.AddDisk("", "qdisk-test-local-disk");
    disk.host.Update([&](winhost::HostState& s) { s.storage.FindDisk(local)->has_serial = false; });
    const std::string image = winhost::DiskImagePath(local);
    std::vector<uint8_t> before(1536);
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 7 + 1);
    qdtest::QdiskHost::WriteImage(image, kBase, before);
    // Counts the opens of that disk without failing them: each one passes and takes one off "after".
    const std::string opens = "CreateFileA@disk" + std::to_string(local);
    disk.host.SetCallFault(opens, 5, 1000);

    for (const char* text : {R"({"offset":"65536"})", R"({"serial_id":"","offset":"65536"})"}) {
        QovMessage msg = Request(text);
        EXPECT_EQ(mgr->addQdisk(&msg), 6048) << text;
    }
    for (const char* text : {"{}", R"({"serial_id":""})"}) {
        QovMessage msg = Request(text);
        EXPECT_EQ(mgr->checkQdisk(&msg), 6048) << text;
    }
    EXPECT_EQ(mgr->heatbeatDownProc(), 1);  // nothing was set
    EXPECT_TRUE(qdtest::QdiskHost::ReadImage(image, kBase, 1536) == before) << "the local disk was written";
    EXPECT_EQ(disk.host.State().faults.calls.at(opens).after, 1000) << "the disk was opened";
}

}  // namespace

namespace {

// Runs the host tool on `dir` as another process; its standard output, or "exit N" when it fails.
std::string RunTool(const std::string& dir, std::vector<std::string> args) {
    const wh_test::ToolRun run = wh_test::RunHostTool(dir, std::move(args));
    return run.status == 0 ? run.out : "exit " + std::to_string(run.status) + ": " + run.out;
}

TEST_F(QdiskMgr, ThreadsHostToolPlaysTheOutsidePartyFromAnotherProcess) {
    std::atomic<int> calls{0};
    mgr->setStopAllTask([&] { return ++calls, 6041; });
    QovMessage set = SetRequest(",\"offset\":\"65536\"");
    ASSERT_EQ(mgr->addQdisk(&set), 0);
    ASSERT_EQ(mgr->heatbeatDownProc(), 0);
    const std::string n = std::to_string(disk.disk_number);
    ASSERT_EQ(RunTool(disk.host.Dir(), {"qdisk", "put-cmd", n, "65536", "42", "1"}), "");
    ASSERT_TRUE(WaitFor([&] { return disk.Reply(kBase) == std::make_pair(42u, 6041); }));
    EXPECT_EQ(calls.load(), 1);
    std::string shown = RunTool(disk.host.Dir(), {"qdisk", "show", n, "65536"});
    EXPECT_NE(shown.find("command: magic 881004 seq 42 cmd 1\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("reply: seq 42 result 6041\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("time stamp: "), std::string::npos) << shown;

    ASSERT_EQ(RunTool(disk.host.Dir(), {"qdisk", "fail", n, "1117"}), "");
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == -1; }));
    ASSERT_EQ(RunTool(disk.host.Dir(), {"qdisk", "fail", n, "0"}), "");
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == 0; }));
    KeepTransferLimitsForAStall();  // the stalled disk's transfers are given up on after their period
    ASSERT_EQ(RunTool(disk.host.Dir(), {"qdisk", "stall", n, "on"}), "");
    ASSERT_TRUE(WaitFor([&] { return mgr->checkQdiskStatus() == -1; }));
    EXPECT_EQ(mgr->delQdisk(), 0);
    ASSERT_EQ(RunTool(disk.host.Dir(), {"qdisk", "stall", n, "off"}), "");
}

}  // namespace
