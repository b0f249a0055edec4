// The real qov_win_agent with a quorum disk: the management server (the test server, in process) sets the
// quorum disk by its control request, and the outside party on the SAN (the host tool, another process)
// reads the time stamps, writes commands and stalls the disk's writes. Each test runs its own copy of the
// program in a temporary bin/ on a host directory of its own, with the clock sped up. Expected texts and
// tool lines are written out by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/basic/bl_test_dir.h"
#include "tests/e2e/qov_agent_e2e_site.h"
#include "tools/test_server/ts_server.h"

namespace {

namespace fs = std::filesystem;
using agent_e2e::Answer;
using agent_e2e::Frame;
using agent_e2e::Frames;
using agent_e2e::RequestFrame;

// Five times faster: a period of the program (2000 ms) is 400 ms, wide enough that a disk transfer bounded by
// one period is not failed by a loaded machine's scheduling alone.
constexpr int kTimeScale = 5;
// The default host's quorum disk: disk 2, LUN serial 600507680C808044A800000000000013, 1 GiB, its quorum area
// in the gap before its first partition.
constexpr const char* kDisk = "2";
constexpr const char* kSerial = "600507680C808044A800000000000013";
constexpr const char* kBase = "65536";
// A healthy disk to move the quorum to: disk 1 (FC, 200 GiB, its LUN id is its FC port name in lower-case hex),
// the area in the gap before its first partition (1 MiB).
constexpr const char* kHealthyDisk = "1";
constexpr const char* kHealthySerial = "600507680c808044a800000000000012";

// The quorum-disk report: control type 3, code 0, the failing status of the check (-1: writes keep failing).
// The log line of a time stamp 0 written to the quorum disk at its offset (the area's time-stamp sector).
const char* const kStampZero = "write time stamp(0) offset(66048) ret 0";

const char* const kQdiskReport = "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 3,\n\t\"error_code\" : -1\n}\n";

const char* const kSetQdisk = R"({"control_type":4,"control_code":3,"serial_id":"600507680C808044A800000000000013",)"
                              R"("offset":"65536"})";
// A service task: MySQL57 expected running (the stop-all command stops it).
const char* const kServiceTask =
    R"({"control_type":4,"control_code":5,"service":[{"servicename":"mysql","is_selfdefine":false,)"
    R"("priority":1,"subservice":[{"sub_service_name":"MySQL57","cur_status":1,"expected_status":1,"priority":1}]}]})";

// A service group of a type this agent has no handler for, expected running, and the SAN disk 1 (online, E: at
// 1 MiB) as a storage task.
const char* const kUnknownServiceTask =
    R"({"control_type":4,"control_code":5,"service":[{"servicename":"POSTGRES","is_selfdefine":false,)"
    R"("priority":1,"subservice":[{"sub_service_name":"Spooler","cur_status":1,"expected_status":1,"priority":1}]}]})";
const char* const kSanDiskTask =
    R"({"control_type":4,"control_code":5,"storage":[{"serial_id":"600507680c808044a800000000000012",)"
    R"("is_mirror_iscsi":0,"expected_status":1,"current_status":1,"disk_name":"\\\\?\\PhysicalDrive1",)"
    R"("vol_list":[{"offset":"1048576","vol_name":"E","expected_status":1,"current_status":1,)"
    R"("access_path_list":[{"access_path":"E"}]}]}]})";

// Storage tasks: the SAN disk 1, then the system disk 0 (System Reserved and C:), as a server with a wrong LUN
// id would name it.
const char* const kSanAndSystemDiskTask =
    R"({"control_type":4,"control_code":5,"storage":[{"serial_id":"600507680c808044a800000000000012",)"
    R"("is_mirror_iscsi":0,"expected_status":1,"current_status":1,"disk_name":"\\\\?\\PhysicalDrive1",)"
    R"("vol_list":[{"offset":"1048576","vol_name":"E","expected_status":1,"current_status":1,)"
    R"("access_path_list":[{"access_path":"E"}]}]},{"serial_id":"VB7f3a9c21-5e8d0b14","is_mirror_iscsi":0,)"
    R"("expected_status":1,"current_status":1,"disk_name":"\\\\?\\PhysicalDrive0","vol_list":[{"offset":)"
    R"("525336576","vol_name":"C","expected_status":1,"current_status":1,"access_path_list":)"
    R"([{"access_path":"C"}]}]}]})";

int Count(const std::vector<Frame>& frames, uint32_t kind, const std::string& text) {
    return static_cast<int>(
        std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.kind == kind && f.text == text; }));
}

// Polls until `done` holds, at most bound_ms of real time.
template <typename F>
bool Eventually(F done, int bound_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class QovWinAgentQdiskEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start("127.0.0.1", 0));
        site_.WriteShared("ServerIP=127.0.0.1\nClientUuid=e2e-qdisk-01\nClientName=host-q\nEnableCrypto=0\n");
        site_.WriteAgentSettings(server_.GetPort());
        // The program's wall clock is moved by writing a number of seconds to this file (none yet: no offset).
        site_.SetEnv("BL_WALL_OFFSET_FILE", OffsetFile());
        // The host exists before the program starts (the tool creates the default machine).
        ASSERT_NE(Tool({"disk", "list"}), "");
        started_wall_ = time(nullptr);
        started_ = std::chrono::steady_clock::now();
        agent_ = site_.Start({}, kTimeScale);
        ASSERT_GT(agent_, 0);
        ASSERT_TRUE(WaitHandshake(0)) << bl_test::ReadFile(site_.Err(0));
    }

    void TearDown() override {
        Tool({"qdisk", "stall", kDisk, "off"});
        server_.Stop();
    }

    std::string OffsetFile() const { return site_.Root() + "/wall_offset"; }

    // The program's wall clock now, as near as the test can tell: it starts at the real time and runs
    // kTimeScale times faster from then on, plus the offset. It gains (scale - 1) times the test's age on the
    // real clock, so in a slow run the real clock would name the wrong hour.
    time_t ProgramWallNow(long long offset) const {
        const auto age =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
        return started_wall_ + static_cast<time_t>(age.count() * kTimeScale + offset);
    }

    bool WaitHandshake(size_t conn) {
        return server_.WaitFor(
            [&] {
                for (const Frame& f : Frames(server_, conn))
                    if (f.kind == 1) return true;
                return false;
            },
            30000);
    }

    // Sends one request on `conn` and returns its reply text ("" when none came).
    std::string Ask(size_t conn, uint64_t id, const std::string& json, int bound_ms = 20000) {
        EXPECT_TRUE(server_.SendPacket(conn, id, RequestFrame(json)));
        std::string text;
        server_.WaitFor(
            [&] {
                for (const Frame& f : Frames(server_, conn)) {
                    if (f.id == id && f.kind == 3) {
                        text = f.text;
                        return true;
                    }
                }
                return false;
            },
            bound_ms);
        return text;
    }

    // Runs the host tool on this test's host (another process); what it printed, "" when it failed.
    std::string Tool(std::vector<std::string> args) { return site_.ToolOutput(std::move(args)); }

    // A line of `qdisk show` ("time stamp: ", "command: ", "reply: ") without its name.
    std::string Area(const std::string& name, const char* disk = kDisk) {
        const std::string text = Tool({"qdisk", "show", disk, kBase});
        const size_t at = text.find(name);
        if (at == std::string::npos) return "";
        return text.substr(at + name.size(), text.find('\n', at) - at - name.size());
    }
    long long Stamp(const char* disk = kDisk) {
        const std::string value = Area("time stamp: ", disk);
        return value.empty() ? -1 : std::atoll(value.c_str());
    }
    // The state of a disk in the tool's list ("online", "offline"), "" when not listed.
    std::string DiskState(const std::string& number) {
        const std::string text = Tool({"disk", "list"});
        const std::string start = number + "\t";
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.compare(0, start.size(), start) == 0)
                return line.substr(start.size(), line.find('\t', start.size()) - start.size());
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return "";
    }
    std::string MySqlState() {
        const std::string text = Tool({"service", "list"});
        const size_t at = text.find("MySQL57\t");
        return at == std::string::npos ? "" : text.substr(at + 8, text.find('\t', at + 8) - at - 8);
    }
    // How often the command thread polled so far (it prints a line on standard output at each poll).
    int CommandPolls() {
        const std::string out = bl_test::ReadFile(site_.Out(0));
        int n = 0;
        for (size_t at = out.find("INFO: CMD RUNNING\n"); at != std::string::npos;
             at = out.find("INFO: CMD RUNNING\n", at + 1))
            ++n;
        return n;
    }
    // Every log file of the program under its host, concatenated.
    std::string Logs() {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(site_.Host(), ec)) {
            if (entry.is_regular_file() && entry.path().string().find("velbrin-winagent") != std::string::npos)
                all += bl_test::ReadFile(entry.path().string());
        }
        return all;
    }

    ts::TsServer server_;
    agent_e2e::AgentSite site_;
    pid_t agent_ = -1;
    time_t started_wall_ = 0;
    std::chrono::steady_clock::time_point started_;
};

TEST_F(QovWinAgentQdiskEndToEnd, SetByRequestTheCounterAdvancesOnTheDiskUntilRemoved) {
    const std::string check =
        std::string(R"({"control_type":4,"control_code":2,"serial_id":")") + kSerial + "\"}";
    EXPECT_EQ(Ask(0, 1, check), Answer(2, 0));
    // Checking sets nothing: no time stamp is written.
    EXPECT_EQ(Area("time stamp: "), "0");
    EXPECT_EQ(Ask(0, 2, R"({"control_type":4,"control_code":3,"serial_id":")" + std::string(kSerial) +
                            R"(","offset":"-512"})"),
              Answer(3, 250));
    // Not a whole sector: every transfer there would fail.
    EXPECT_EQ(Ask(0, 7, R"({"control_type":4,"control_code":3,"serial_id":")" + std::string(kSerial) +
                            R"(","offset":"100"})"),
              Answer(3, 250));
    EXPECT_EQ(Ask(0, 3, kSetQdisk), Answer(3, 0));
    // The outside party sees the counter advance, every 2000 ms of the program's clock.
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));
    const long long seen = Stamp();
    ASSERT_TRUE(Eventually([&] { return Stamp() >= seen + 2; }));
    // While the link is up, no command is read.
    EXPECT_EQ(CommandPolls(), 0);

    EXPECT_EQ(Ask(0, 4, R"({"control_type":4,"control_code":4})"), Answer(4, 0));
    // Removed: a new set starts a new time-stamp thread, numbering from 0 again. The program logs every fifth
    // stamp it wrote, the first included, so each thread's stamp 0 is on record however late the outside
    // party would have looked at the disk (a poll that came after the new count passed the old one's last
    // value could not tell a new count from the old one going on).
    const auto zero_stamps = [&] {
        const std::string logs = Logs();
        int n = 0;
        for (size_t at = logs.find(kStampZero); at != std::string::npos; at = logs.find(kStampZero, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(zero_stamps(), 1) << Logs();
    EXPECT_EQ(Ask(0, 5, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return zero_stamps() == 2; })) << Logs();
    EXPECT_EQ(Ask(0, 6, R"({"control_type":4,"control_code":4})"), Answer(4, 0));
}

// Drill: the quorum disk's writes stall. The disk is reported inaccessible (the type-3 report, from the sixth
// failing check on) while the agent goes on answering requests.
TEST_F(QovWinAgentQdiskEndToEnd, StalledWritesAreReportedFromTheSixthFailingCheckAndTheAgentStaysResponsive) {
    ASSERT_EQ(Ask(0, 1, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));
    ASSERT_EQ(Tool({"qdisk", "stall", kDisk, "on"}), "\n");

    ASSERT_TRUE(server_.WaitFor([&] { return Count(Frames(server_, 0), 4, kQdiskReport) >= 2; }, 60000))
        << Logs();
    // Five failing checks were only logged before the first report.
    const std::string logs = Logs();
    for (int n = 0; n < 5; ++n) {
        EXPECT_NE(logs.find("Detected " + std::to_string(n) + " anomalies for the qdisk status, not report to server"),
                  std::string::npos)
            << n;
    }
    EXPECT_NE(logs.find("Detected 5 anomalies for the qdisk status, report qdisk error to server"), std::string::npos);
    EXPECT_LT(logs.find("Detected 4 anomalies for the qdisk status, not report"),
              logs.find("Detected 5 anomalies for the qdisk status, report"));

    // Requests are answered while the disk hangs: an unknown code, the client information, a check of the
    // stalled disk (it cannot be used: 6049) and its removal.
    EXPECT_EQ(Ask(0, 2, R"({"control_type":4,"control_code":7})"), Answer(7, 6046));
    EXPECT_NE(Ask(0, 3, R"({"control_type":4,"control_code":1})").find("\t\"client_name\" : \"host-q\",\n"),
              std::string::npos);
    EXPECT_EQ(Ask(0, 4, R"({"control_type":4,"control_code":2,"serial_id":")" + std::string(kSerial) + "\"}"),
              Answer(2, 6049));
    EXPECT_EQ(Ask(0, 5, R"({"control_type":4,"control_code":4})"), Answer(4, 0));
    EXPECT_EQ(kill(agent_, 0), 0);

    // Released: the one write that hung lands (nothing else writes now), and the disk set again is usable
    // and its counter advances again.
    const long long landed = Stamp();
    ASSERT_EQ(Tool({"qdisk", "stall", kDisk, "off"}), "\n");
    ASSERT_TRUE(Eventually([&] { return Stamp() != landed; })) << landed;
    EXPECT_EQ(Ask(0, 6, kSetQdisk), Answer(3, 0));
    const long long seen = Stamp();
    ASSERT_TRUE(Eventually([&] { return Stamp() > seen; }));
}

// Drill: the quorum disk's writes hang, and the management server does what it should: it checks a healthy
// disk and moves the quorum there while the old one still hangs. Both answer 0, and the counter goes on on the
// healthy disk; the stalled disk stays unusable (6049) until it is released.
TEST_F(QovWinAgentQdiskEndToEnd, TheQuorumMovesToAHealthyDiskWhileTheOldOneStalls) {
    ASSERT_EQ(Ask(0, 1, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));
    ASSERT_EQ(Tool({"qdisk", "stall", kDisk, "on"}), "\n");
    // A time stamp was given up on: its write hangs on the stalled disk.
    ASSERT_TRUE(Eventually([&] { return Logs().find("WARNNING: qdisk write time stamp failed") != std::string::npos; }))
        << Logs();

    const std::string healthy = std::string(R"("serial_id":")") + kHealthySerial + "\"";
    EXPECT_EQ(Ask(0, 2, R"({"control_type":4,"control_code":2,)" + healthy + "}"), Answer(2, 0));
    EXPECT_EQ(Ask(0, 3, R"({"control_type":4,"control_code":3,)" + healthy + R"(,"offset":")" + kBase + "\"}"),
              Answer(3, 0));
    // The time stamps now land on the healthy disk and advance there.
    ASSERT_TRUE(Eventually([&] { return Stamp(kHealthyDisk) >= 1; })) << Area("time stamp: ", kHealthyDisk);
    const long long seen = Stamp(kHealthyDisk);
    EXPECT_TRUE(Eventually([&] { return Stamp(kHealthyDisk) >= seen + 2; })) << seen;
    // The stalled disk, checked meanwhile, cannot be used.
    EXPECT_EQ(Ask(0, 4, R"({"control_type":4,"control_code":2,"serial_id":")" + std::string(kSerial) + "\"}"),
              Answer(2, 6049));
    EXPECT_EQ(Ask(0, 5, R"({"control_type":4,"control_code":4})"), Answer(4, 0));
    EXPECT_EQ(kill(agent_, 0), 0);
}

// Drill: the management server moves the quorum to another disk, whose open fails (once): 6049. The quorum
// disk set earlier stays set: its counter goes on, a stop-all written to it while the link is down is carried
// out and answered, and the removal at the next connect stops its counter.
TEST_F(QovWinAgentQdiskEndToEnd, AFailedReassignmentLeavesTheEarlierQuorumDiskObeyingItsCommands) {
    ASSERT_EQ(MySqlState(), "running");
    ASSERT_EQ(Ask(0, 1, kServiceTask), Answer(5, 0));
    ASSERT_EQ(Ask(0, 2, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));

    // Staged on the other disk alone, so the counter's own opens of the quorum disk do not take it.
    ASSERT_EQ(Tool({"fault", "call", std::string("CreateFileA@disk") + kHealthyDisk, "5", "--times", "1"}), "\n");
    const std::string move = std::string(R"({"control_type":4,"control_code":3,"serial_id":")") + kHealthySerial +
                             R"(","offset":")" + kBase + "\"}";
    ASSERT_EQ(Ask(0, 3, move), Answer(3, 6049));
    EXPECT_NE(Logs().find("ERROR:the quoram disk(\\\\?\\PhysicalDrive1) is invalidate"), std::string::npos) << Logs();
    const long long seen = Stamp();
    ASSERT_TRUE(Eventually([&] { return Stamp() >= seen + 2; })) << seen;
    EXPECT_EQ(Area("time stamp: ", kHealthyDisk), "0");

    // The link goes down; the outside party orders a stop of all resources on the earlier disk.
    const int port = server_.GetPort();
    server_.Stop();
    ASSERT_EQ(Tool({"qdisk", "put-cmd", kDisk, kBase, "7", "1"}), "\n");
    ASSERT_TRUE(Eventually([&] { return Area("reply: ") == "seq 7 result 0"; })) << Area("reply: ") << Logs();
    EXPECT_TRUE(Eventually([&] { return MySqlState() == "stopped"; })) << MySqlState();

    // The server comes back: the connect removes the quorum disk before the handshake. Set on the other disk
    // now (its fault is used up), the counter runs there while the earlier disk's stays where it stopped.
    ASSERT_TRUE(server_.Start("127.0.0.1", port));
    ASSERT_TRUE(WaitHandshake(1));
    const long long stopped = Stamp();
    ASSERT_EQ(Ask(1, 4, move), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp(kHealthyDisk) >= 2; })) << Area("time stamp: ", kHealthyDisk);
    EXPECT_EQ(Stamp(), stopped);
    EXPECT_EQ(Ask(1, 5, R"({"control_type":4,"control_code":4})"), Answer(4, 0));
}

// Drill: a local disk whose LUN has no serial (disk 5, its volume H: over the offset), and a set and a check
// of the quorum disk that carry no serial or an empty one. Each names no disk: 6048, and nothing is written
// into the local disk.
TEST_F(QovWinAgentQdiskEndToEnd, ASetOrCheckWithoutASerialNamesNoDiskAndLeavesALocalDiskAlone) {
    ASSERT_EQ(Tool({"disk", "set", "5", "has_serial=0"}), "\n");
    const std::string image = Tool({"disk", "image", "5"});
    ASSERT_FALSE(image.empty());
    const std::string path = image.substr(0, image.find('\n'));
    // What volume H: holds there: bytes of its own, over the three sectors the area would take.
    constexpr long long kLocalBase = 2129408;
    std::string before(1536, '\0');
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 7 + 1);
    const auto bytes = [&] {
        std::string out(1536, '\0');
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return std::string();
        if (std::fseek(f, kLocalBase, SEEK_SET) != 0 || std::fread(&out[0], 1, out.size(), f) != out.size())
            out.clear();
        std::fclose(f);
        return out;
    };
    {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr) << path;
        ASSERT_EQ(std::fseek(f, kLocalBase, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(before.data(), 1, before.size(), f), before.size());
        std::fclose(f);
    }

    EXPECT_EQ(Ask(0, 1, R"({"control_type":4,"control_code":3,"offset":"2129408"})"), Answer(3, 6048));
    EXPECT_EQ(Ask(0, 2, R"({"control_type":4,"control_code":3,"serial_id":"","offset":"2129408"})"),
              Answer(3, 6048));
    EXPECT_EQ(Ask(0, 3, R"({"control_type":4,"control_code":2})"), Answer(2, 6048));
    EXPECT_EQ(Ask(0, 4, R"({"control_type":4,"control_code":2,"serial_id":""})"), Answer(2, 6048));

    // Three heartbeats later (more than three periods of a time-stamp thread) the local disk is untouched.
    const size_t beats = server_.GetConnection(0).HeartbeatCount();
    ASSERT_TRUE(Eventually([&] { return server_.GetConnection(0).HeartbeatCount() >= beats + 3; }));
    EXPECT_TRUE(bytes() == before) << "the local disk was written";
    // A quorum disk named by its serial is still set as ever.
    ASSERT_EQ(Ask(0, 5, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));
    EXPECT_EQ(Ask(0, 6, R"({"control_type":4,"control_code":4})"), Answer(4, 0));
}

// Drill: a stop-all command answered in one outage is still on the disk at the next outage (the management
// server killed and restarted); it is not carried out again, while a new one is.
TEST_F(QovWinAgentQdiskEndToEnd, AStaleStopAllCommandIsNotCarriedOutAgainAtTheNextOutage) {
    ASSERT_EQ(MySqlState(), "running");
    ASSERT_EQ(Ask(0, 1, kServiceTask), Answer(5, 0));
    ASSERT_EQ(Ask(0, 2, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));

    // First outage: the outside party orders a stop of all resources; it is carried out and answered.
    const int port = server_.GetPort();
    server_.Stop();
    ASSERT_EQ(Tool({"qdisk", "put-cmd", kDisk, kBase, "7", "1"}), "\n");
    ASSERT_TRUE(Eventually([&] { return Area("reply: ") == "seq 7 result 0"; })) << Area("reply: ");
    ASSERT_TRUE(Eventually([&] { return MySqlState() == "stopped"; })) << MySqlState();

    // The server comes back: the agent reconnects; the server gives it its service and its quorum disk again
    // (a connect forgets both), and the service runs again.
    ASSERT_TRUE(server_.Start("127.0.0.1", port));
    ASSERT_TRUE(WaitHandshake(1));
    ASSERT_NE(Tool({"service", "set", "MySQL57", "running"}), "");
    ASSERT_EQ(Ask(1, 3, kServiceTask), Answer(5, 0));
    ASSERT_EQ(Ask(1, 4, kSetQdisk), Answer(3, 0));

    // Second outage with the command block unchanged: polled several times, not carried out again.
    const int polls = CommandPolls();
    server_.Stop();
    ASSERT_TRUE(Eventually([&] { return CommandPolls() >= polls + 3; })) << CommandPolls() << " polls";
    EXPECT_EQ(MySqlState(), "running");
    EXPECT_EQ(Area("reply: "), "seq 7 result 0");
    EXPECT_EQ(Area("command: "), "magic 881004 seq 7 cmd 1");

    // A new command is.
    ASSERT_EQ(Tool({"qdisk", "put-cmd", kDisk, kBase, "8", "1"}), "\n");
    ASSERT_TRUE(Eventually([&] { return Area("reply: ") == "seq 8 result 0"; })) << Area("reply: ");
    EXPECT_TRUE(Eventually([&] { return MySqlState() == "stopped"; })) << MySqlState();
    ASSERT_TRUE(server_.Start("127.0.0.1", port));
    EXPECT_TRUE(WaitHandshake(2));
}

// Drill: the task lists hold a service group that no handler of this agent serves (so none can have started
// it) and a SAN disk; the outside party orders a stop of all resources while the link is down. The group is
// passed by and the SAN disk is released: the stop answers 0 and the disk goes offline.
TEST_F(QovWinAgentQdiskEndToEnd, AStopAllCommandReleasesTheSanDiskPastAGroupWithoutAHandler) {
    ASSERT_EQ(DiskState("1"), "online");
    ASSERT_EQ(Ask(0, 1, kUnknownServiceTask), Answer(5, 0));
    ASSERT_EQ(Ask(0, 2, kSanDiskTask), Answer(5, 0));
    ASSERT_EQ(Ask(0, 3, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));

    server_.Stop();
    ASSERT_EQ(Tool({"qdisk", "put-cmd", kDisk, kBase, "5", "1"}), "\n");
    ASSERT_TRUE(Eventually([&] { return Area("reply: ").rfind("seq 5 ", 0) == 0; })) << Area("reply: ");
    EXPECT_EQ(Area("reply: "), "seq 5 result 0");
    EXPECT_TRUE(Eventually([&] { return DiskState("1") == "offline"; })) << DiskState("1");
    EXPECT_EQ(DiskState("2"), "online");  // the quorum disk itself stays
}

// Drill: the storage tasks name a SAN disk and then the system disk; the outside party orders a stop of all
// resources while the link is down. The SAN disk goes offline, the disk service refuses the system disk: the
// command's reply carries 6045 and the system disk stays online with its volumes shown.
TEST_F(QovWinAgentQdiskEndToEnd, AStopAllCommandNamingTheSystemDiskAnswers6045AndLeavesItOnline) {
    ASSERT_EQ(Ask(0, 1, kSanAndSystemDiskTask), Answer(5, 0));
    ASSERT_EQ(Ask(0, 2, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));

    server_.Stop();
    ASSERT_EQ(Tool({"qdisk", "put-cmd", kDisk, kBase, "6", "1"}), "\n");
    ASSERT_TRUE(Eventually([&] { return Area("reply: ").rfind("seq 6 ", 0) == 0; })) << Area("reply: ");
    EXPECT_EQ(Area("reply: "), "seq 6 result 6045");
    EXPECT_EQ(DiskState("1"), "offline");
    EXPECT_EQ(DiskState("0"), "online");
    const std::string volumes = Tool({"volume", "list"});
    EXPECT_NE(volumes.find("\tshown\t0@525336576\tC:\\\t"), std::string::npos) << volumes;
    EXPECT_NE(volumes.find("\tshown\t0@1048576\t"), std::string::npos) << volumes;
    EXPECT_NE(Logs().find("Error: failed to offline storage."), std::string::npos);
}

// Drill: the program's wall clock jumps an hour forward, back to now and an hour back while it runs with a
// quorum disk, a service task and a stopped service. At each step the heartbeats, the time stamps on the disk,
// the reports of the stopped service and the answers to requests go on; after the last jump the link comes
// back with a new handshake when the server restarts.
TEST_F(QovWinAgentQdiskEndToEnd, WallClockJumpsForwardAndBackAnHourEverythingPeriodicGoesOn) {
    ASSERT_EQ(Ask(0, 1, kServiceTask), Answer(5, 0));
    ASSERT_EQ(Ask(0, 2, kSetQdisk), Answer(3, 0));
    ASSERT_TRUE(Eventually([&] { return Stamp() >= 1; }));
    ASSERT_NE(Tool({"service", "set", "MySQL57", "stopped"}), "");
    // Reports of the stopped service come once the check's hold-off is over (one per tick).
    const auto reports = [&] {
        int n = 0;
        for (const Frame& f : Frames(server_, 0))
            if (f.kind == 4 && f.text.find("\"sub_service_name\" : \"MySQL57\"") != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return reports() >= 1; })) << Logs();
    // The service is not started again by the agent: keep it stopped for every step below.
    ASSERT_NE(Tool({"service", "hang", "MySQL57", "start"}), "");

    uint64_t id = 10;
    for (const char* offset : {"3600", "0", "-3600"}) {
        SCOPED_TRACE(std::string("wall offset ") + offset + " s");
        bl_test::WriteFile(OffsetFile(), offset);
        const size_t beats = server_.GetConnection(0).HeartbeatCount();
        const long long stamp = Stamp();
        const int reported = reports();
        // Each goes on: two more heartbeats (a period is 500 ms of real time), two more stamps (200 ms each),
        // two more reports (a tick is 500 ms), all well within the bound.
        EXPECT_TRUE(Eventually([&] { return server_.GetConnection(0).HeartbeatCount() >= beats + 2; }, 10000));
        EXPECT_TRUE(Eventually([&] { return Stamp() >= stamp + 2; }, 10000)) << Stamp();
        EXPECT_TRUE(Eventually([&] { return reports() >= reported + 2; }, 10000)) << reports();
        EXPECT_NE(Ask(0, ++id, R"({"control_type":4,"control_code":1})", 5000).find("\t\"client_name\" : \"host-q\",\n"),
                  std::string::npos);
        // The program's clock did move: its log lines carry the hour of the moved wall clock (a line starts
        // with the local hour, not zero-padded).
        const long long shift = std::atoll(offset);
        if (shift != 0) {
            // A line starts with its hour and minute ("1:5:" for 01:05). A line of the moved clock's last
            // minute or so will do, whatever start-up delay the estimate leaves out; a line of the unmoved
            // clock never matches, being an hour away.
            const auto moved_starts = [&] {
                std::vector<std::string> starts;
                for (const time_t delta : {-60, 0, 60}) {
                    const time_t moved = ProgramWallNow(shift) + delta;
                    tm local{};
                    localtime_r(&moved, &local);
                    starts.push_back("\n" + std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min) +
                                     ":");
                }
                return starts;
            };
            const auto moved_line_seen = [&] {
                const std::string logs = Logs();
                for (const std::string& start : moved_starts())
                    if (logs.find(start) != std::string::npos) return true;
                return false;
            };
            if (!Eventually(moved_line_seen, 10000)) {
                const std::string logs = Logs();
                ADD_FAILURE() << "no log line at " << moved_starts()[1]
                              << " (or a minute either side), the last lines:\n"
                              << logs.substr(logs.size() > 3000 ? logs.size() - 3000 : 0);
            }
        }
    }

    // The link after the jumps: the server goes away and comes back; the agent connects again.
    const int port = server_.GetPort();
    server_.Stop();
    ASSERT_TRUE(server_.Start("127.0.0.1", port));
    ASSERT_TRUE(WaitHandshake(1));
    EXPECT_NE(Ask(1, ++id, R"({"control_type":4,"control_code":1})", 5000).find("\t\"client_name\" : \"host-q\",\n"),
              std::string::npos);
    EXPECT_EQ(kill(agent_, 0), 0);
}

}  // namespace
