// The real qov_win_agent against the test management server: each test runs its own copy of the program in a
// temporary bin/ (the shared settings "cd_agent.conf" sit in its parent) on a host directory of its own, with
// the clock sped up. Expected replies are written out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "basic/bl_aes.h"
#include "tests/basic/bl_test_dir.h"
#include "tests/e2e/qov_agent_e2e_site.h"
#include "tools/test_server/ts_server.h"

namespace {

namespace fs = std::filesystem;

using agent_e2e::AgentSite;
using agent_e2e::Answer;
using agent_e2e::Frame;
using agent_e2e::Frames;
using agent_e2e::kTimeScale;
using agent_e2e::Le32;
using agent_e2e::RequestFrame;

constexpr const char* kKey = "0123456789abcdefABCDEF0123456789";

// The empty reply, 33 bytes.
const std::string kEmptyReply = std::string("\x01\x00\x00\x00\x07\x06", 6) + std::string(14, '\0') +
                                std::string("\x09\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00", 13);

// The first frame of that kind and id on the connection, not counting the first `from` frames.
bool WaitFrame(ts::TsServer& server, size_t conn, uint32_t kind, uint64_t id, Frame* out,
               int timeout_ms = 20000, size_t from = 0) {
    return server.WaitFor(
        [&] {
            if (server.ConnectionCount() <= conn) return false;
            const std::vector<Frame> frames = Frames(server, conn);
            for (size_t at = from; at < frames.size(); ++at) {
                const Frame& frame = frames[at];
                if (frame.id == id && (frame.kind == kind || (kind == 0 && frame.bytes == kEmptyReply))) {
                    *out = frame;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
}

std::string Request(int code, const std::string& sections) {
    return RequestFrame("{\"control_type\":4,\"control_code\":" + std::to_string(code) +
                        (sections.empty() ? "" : "," + sections) + "}");
}

class QovWinAgentEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.Start("127.0.0.1", 0)); }
    void TearDown() override { server_.Stop(); }

    // Starts the agent and waits for its handshake on connection `conn`.
    void StartAndHandshake(size_t conn, Frame* handshake, const std::string& shared = "EnableCrypto=0\n",
                           int time_scale = kTimeScale, const std::string& link = "DoubleLinkFlag=0\n") {
        site_.WriteSettings("127.0.0.1", server_.GetPort(), shared, link);
        ASSERT_GT(site_.Start({}, time_scale), 0);
        ASSERT_TRUE(WaitFrame(server_, conn, 1, 0, handshake)) << "no handshake";
    }

    // Sends one request and returns the reply's frame.
    Frame Ask(size_t conn, uint64_t id, const std::string& body) {
        Send(conn, id, body);
        Frame reply;
        EXPECT_TRUE(WaitReply(conn, id, &reply)) << "no reply to " << id;
        return reply;
    }

    void Send(size_t conn, uint64_t id, const std::string& body) {
        ts::TsSendOptions options;
        options.encrypt = encrypt_ && body.size() > 48;
        EXPECT_TRUE(server_.SendPacket(conn, id, body, options));
    }

    // Waits until the agent has sent `beats` heartbeats on `conn` after this call. Its heartbeat period (5 s)
    // is its monitor's tick, so as many ticks have passed on the agent's own clock since the call, however
    // slowly the machine runs it; a wait on the test's clock would count ticks the agent may not have had.
    bool WaitHeartbeats(size_t conn, size_t beats, int timeout_ms = 60000) {
        const size_t from = server_.GetConnection(conn).HeartbeatCount();
        return server_.WaitFor([&] { return server_.GetConnection(conn).HeartbeatCount() >= from + beats; },
                               timeout_ms);
    }

    bool WaitReply(size_t conn, uint64_t id, Frame* reply, int timeout_ms = 20000) {
        return server_.WaitFor([&] { return HasReply(conn, id, reply); }, timeout_ms);
    }

    // The reply to `id` on `conn`, if it has come.
    bool HasReply(size_t conn, uint64_t id, Frame* reply) {
        for (const Frame& frame : Frames(server_, conn)) {
            if (frame.id == id && (frame.kind == 3 || frame.bytes == kEmptyReply)) {
                *reply = frame;
                return true;
            }
        }
        return false;
    }

    ts::TsServer server_;
    AgentSite site_;
    bool encrypt_ = false;
};

TEST_F(QovWinAgentEndToEnd, HandshakeThenEveryControlCodeAnsweredAsWritten) {
    Frame handshake;
    // The agent's DoubleLinkFlag=0 makes the master link's local address "0.0.0.0", whatever the link's own
    // MasterIP says: the connection comes from the address the system picks for the server.
    StartAndHandshake(0, &handshake, "EnableCrypto=0\n", kTimeScale, "DoubleLinkFlag=0\nMasterIP=127.0.0.2\n");
    EXPECT_EQ(server_.GetConnection(0).packets[0].name, "e2e-agent-01");
    EXPECT_EQ(server_.GetConnection(0).peer_address, "127.0.0.1");
    // The handshake: client name from the shared settings, one link, the default host's system code.
    const std::string head =
        "{\n\t\"client_name\" : \"host-a\",\n\t\"control_code\" : 0,\n\t\"control_type\" : 1,\n"
        "\t\"master_ip\" : \"0.0.0.0\",\n\t\"os_type\" : 23,\n";
    EXPECT_EQ(handshake.text.substr(0, head.size()), head) << handshake.text;
    EXPECT_EQ(handshake.text.substr(handshake.text.size() - 26), "\t\"slave_ip\" : \"0.0.0.0\"\n}\n");
    EXPECT_EQ(handshake.text.find("error_code"), std::string::npos);

    struct Row {
        const char* request;
        const char* reply;  // the whole text; null: only the head and the code below are checked
        int error_code;
    } rows[] = {
        // Codes outside the table.
        {R"({"control_type":4,"control_code":7})",
         "{\n\t\"control_code\" : 7,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n", 6046},
        {R"({"control_type":4,"control_code":14})",
         "{\n\t\"control_code\" : 14,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n", 6046},
        {R"({"control_type":4,"control_code":-3})",
         "{\n\t\"control_code\" : -3,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n", 6046},
        {R"({"control_type":1,"control_code":1})",
         "{\n\t\"control_code\" : 1,\n\t\"control_type\" : 1,\n\t\"error_code\" : 6046\n}\n", 6046},
        {R"({"control_type":2,"control_code":0})",
         "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 2,\n\t\"error_code\" : 6046\n}\n", 6046},
        {R"({"control_type":3,"control_code":0})",
         "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 3,\n\t\"error_code\" : 6046\n}\n", 6046},
        {R"({})", "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 0,\n\t\"error_code\" : 6046\n}\n", 6046},
        // Service scripts: nothing to create.
        {R"({"control_type":1,"control_code":3,"service":[]})",
         "{\n\t\"control_code\" : 3,\n\t\"control_type\" : 1,\n\t\"error_code\" : 0\n}\n", 0},
        // Client information: the handshake's fields under the request's head.
        {R"({"control_type":4,"control_code":1})", nullptr, 0},
        // Quorum disk: no disk has this serial; a serial that is not a text; removing when none is set.
        {R"({"control_type":4,"control_code":2,"serial_id":"NO-SUCH-LUN"})",
         "{\n\t\"control_code\" : 2,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6048\n}\n", 6048},
        {R"({"control_type":4,"control_code":2,"serial_id":{"lun":5}})",
         "{\n\t\"control_code\" : 2,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6047\n}\n", 6047},
        {R"({"control_type":4,"control_code":3,"serial_id":"NO-SUCH-LUN","offset":"0"})",
         "{\n\t\"control_code\" : 3,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6048\n}\n", 6048},
        {R"({"control_type":4,"control_code":3,"serial_id":[],"offset":"0"})",
         "{\n\t\"control_code\" : 3,\n\t\"control_type\" : 4,\n\t\"error_code\" : 250\n}\n", 250},
        {R"({"control_type":4,"control_code":4})",
         "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n", 0},
        // Task lists with no sections: every manager has nothing to do.
        {R"({"control_type":4,"control_code":5})",
         "{\n\t\"control_code\" : 5,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n", 0},
        {R"({"control_type":4,"control_code":6})",
         "{\n\t\"control_code\" : 6,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n", 0},
        {R"({"control_type":4,"control_code":8})",
         "{\n\t\"control_code\" : 8,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n", 0},
        {R"({"control_type":4,"control_code":9})",
         "{\n\t\"control_code\" : 9,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n", 0},
        {R"({"control_type":4,"control_code":10})", nullptr, 0},
        // Volumes: a "storage" section that is not a list does not parse.
        {R"({"control_type":4,"control_code":11,"storage":{}})",
         "{\n\t\"control_code\" : 11,\n\t\"control_type\" : 4,\n\t\"error_code\" : 250\n}\n", 250},
        {R"({"control_type":4,"control_code":12,"storage":"x"})",
         "{\n\t\"control_code\" : 12,\n\t\"control_type\" : 4,\n\t\"error_code\" : 250\n}\n", 250},
        {R"({"control_type":4,"control_code":13,"storage":7})",
         "{\n\t\"control_code\" : 13,\n\t\"control_type\" : 4,\n\t\"error_code\" : 250\n}\n", 250},
        {R"({"control_type":4,"control_code":12,"storage":[]})",
         "{\n\t\"control_code\" : 12,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n", 0},
    };
    uint64_t id = 100;
    for (const Row& row : rows) {
        const Frame reply = Ask(0, ++id, RequestFrame(row.request));
        ASSERT_EQ(reply.kind, 3u) << row.request;
        if (row.reply != nullptr) {
            EXPECT_EQ(reply.text, row.reply) << row.request;
        } else {
            const std::string code = "\t\"error_code\" : " + std::to_string(row.error_code);
            const size_t at = reply.text.find(code);
            ASSERT_NE(at, std::string::npos) << row.request << "\n" << reply.text;
            const char next = reply.text[at + code.size()];
            EXPECT_TRUE(next == ',' || next == '\n') << row.request << "\n" << reply.text;
            EXPECT_NE(reply.text.find("\t\"control_type\" : 4,\n"), std::string::npos) << reply.text;
        }
    }
    // Client information: the handshake's fields under the request's head, with the default host's database
    // services as the service manager's scanners find them (groups in the order of their handler keys).
    const auto sub = [](const char* volume, const char* display, const char* name, int status) {
        return std::string("\t\t\t\t{\n\t\t\t\t\t\"data_volume\" : \"") + volume +
               "\",\n\t\t\t\t\t\"display_name\" : \"" + display + "\",\n\t\t\t\t\t\"name\" : \"" + name +
               "\",\n\t\t\t\t\t\"status\" : " + std::to_string(status) + "\n\t\t\t\t}";
    };
    const auto group = [](const char* name, const std::string& subs) {
        return std::string("\t\t{\n\t\t\t\"servicename\" : \"") + name +
               "\",\n\t\t\t\"subservice\" : \n\t\t\t[\n" + subs + "\n\t\t\t]\n\t\t}";
    };
    const std::string inventory =
        "\t\"service\" : \n\t[\n" +
        group("DmService", sub("", "DmServiceDMSERVER", "DmServiceDMSERVER", 2)) + ",\n" +
        group("ORACLE", sub("E", "OracleServiceORCL", "OracleServiceORCL", 2)) + ",\n" +
        group("SQLSERVER", sub("", "SQL Server VSS Writer", "SQLWriter", 1) + ",\n" +
                               sub("D", "SQL Server (MSSQLSERVER)", "MSSQLSERVER", 1)) +
        ",\n" + group("mysql", sub("", "MySQL57", "MySQL57", 1)) + "\n\t],\n";
    EXPECT_EQ(handshake.text,
              "{\n\t\"client_name\" : \"host-a\",\n\t\"control_code\" : 0,\n\t\"control_type\" : 1,\n"
              "\t\"master_ip\" : \"0.0.0.0\",\n\t\"os_type\" : 23,\n" +
                  inventory + "\t\"slave_ip\" : \"0.0.0.0\"\n}\n");
    const Frame info = Ask(0, 200, RequestFrame(R"({"control_type":4,"control_code":1})"));
    EXPECT_EQ(info.text,
              "{\n\t\"client_name\" : \"host-a\",\n\t\"control_code\" : 1,\n\t\"control_type\" : 4,\n"
              "\t\"error_code\" : 0,\n\t\"master_ip\" : \"0.0.0.0\",\n\t\"os_type\" : 23,\n" +
                  inventory + "\t\"slave_ip\" : \"0.0.0.0\"\n}\n");
}

TEST_F(QovWinAgentEndToEnd, MalformedFramesAreAnsweredEmptyAndTheFullIdComesBack) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    const std::string json = R"({"control_type":4,"control_code":4})";
    const std::string good = RequestFrame(json);
    struct Row {
        const char* name;
        std::string body;
    } rows[] = {
        {"10 bytes", std::string(10, '\x02')},
        {"header only, 32 bytes", good.substr(0, 32)},
        {"kind 3", good.substr(0, 24) + Le32(3) + good.substr(28)},
        {"kind 1", good.substr(0, 24) + Le32(1) + good.substr(28)},
        {"text size 0", good.substr(0, 28) + Le32(0) + good.substr(32)},
        {"no NUL in the body", good.substr(0, good.size() - 1)},
        {"head does not parse", RequestFrame("{\"control_type\":")},
        {"head of the wrong type", RequestFrame(R"({"control_type":"4","control_code":4})")},
    };
    uint64_t id = 300;
    for (const Row& row : rows) {
        const Frame reply = Ask(0, ++id, row.body);
        EXPECT_EQ(reply.bytes, kEmptyReply) << row.name;
    }
    // A request id above 2^32 comes back whole.
    const uint64_t big = 0x1122334455ull;
    const Frame reply = Ask(0, big, good);
    EXPECT_EQ(reply.id, big);
    EXPECT_EQ(reply.text, "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n");
}

TEST_F(QovWinAgentEndToEnd, EncryptedLinkWithTheKeyFromTheSharedSettings) {
    ASSERT_TRUE(server_.SetKeyText(kKey));
    // The server's side of the link handshake uses the process-wide key.
    bl::BlAesSetDefaultKeyText(kKey);
    bl::BlAesInitDefaultKey();
    server_.SetAuthMode(ts::TsAuthMode::kNormal);
    encrypt_ = true;
    Frame handshake;
    StartAndHandshake(0, &handshake, std::string("LinkKey=") + kKey + "\n");  // EnableCrypto missing: on
    EXPECT_TRUE(server_.GetConnection(0).auth_ok);
    const Frame reply = Ask(0, 9, RequestFrame(R"({"control_type":4,"control_code":7})"));
    EXPECT_EQ(reply.text,
              "{\n\t\"control_code\" : 7,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n");
}

TEST_F(QovWinAgentEndToEnd, EncryptionWithoutAKeyDoesNotStart) {
    site_.WriteSettings("127.0.0.1", server_.GetPort(), "EnableCrypto=1\n");
    const pid_t pid = site_.Start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(site_.WaitExit(pid), 255);
    const std::string err = bl_test::ReadFile(site_.Err(0));
    EXPECT_NE(err.find("LinkKey"), std::string::npos) << err;
    EXPECT_NE(err.find("start service error\n"), std::string::npos) << err;
    EXPECT_EQ(server_.ConnectionCount(), 0u);
}

TEST_F(QovWinAgentEndToEnd, ReconnectsWithANewHandshakeAfterTheServerRestarts) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    ASSERT_TRUE(server_.Restart());
    Frame second;
    ASSERT_TRUE(WaitFrame(server_, 1, 1, 0, &second, 30000)) << "no handshake after the restart";
    EXPECT_EQ(second.text, handshake.text);
    const Frame reply = Ask(1, 5, RequestFrame(R"({"control_type":4,"control_code":4})"));
    EXPECT_EQ(reply.text, "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n");
}

TEST_F(QovWinAgentEndToEnd, SecondInstanceIsRefusedAndLeavesTheMarkerAlone) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    const std::string marker = site_.Bin() + "/qovagent.exit";
    EXPECT_EQ(bl_test::ReadFile(marker), "1");
    bl_test::WriteFile(marker, "0");
    const pid_t second = site_.Start();
    ASSERT_GT(second, 0);
    EXPECT_EQ(site_.WaitExit(second), 0);
    EXPECT_EQ(bl_test::ReadFile(site_.Out(1)), "the program:qov_win_agent is already running ,so exit ");
    EXPECT_EQ(bl_test::ReadFile(marker), "0");
    EXPECT_EQ(server_.ConnectionCount(), 1u);
    // The single-instance name belongs to the host: an agent of another host runs beside the first.
    AgentSite other;
    other.WriteSettings("127.0.0.1", server_.GetPort(), "EnableCrypto=0\n");
    ASSERT_GT(other.Start(), 0);
    Frame other_handshake;
    ASSERT_TRUE(WaitFrame(server_, 1, 1, 0, &other_handshake)) << bl_test::ReadFile(other.Out(0));
    EXPECT_EQ(Ask(0, 7, RequestFrame(R"({"control_type":4,"control_code":4})")).text, Answer(4, 0));
}

// A copy started by another user of the host, which may read the host's files but not write them, is refused
// as well; and so it is when the running copy's lock is a file that user may not even open.
TEST_F(QovWinAgentEndToEnd, SecondInstanceOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
    Frame handshake;
    StartAndHandshake(0, &handshake);
    const pid_t second = site_.StartAsAnotherUser();
    ASSERT_GT(second, 0);
    EXPECT_EQ(site_.WaitExit(second), 0) << bl_test::ReadFile(site_.Err(1));
    EXPECT_EQ(bl_test::ReadFile(site_.Out(1)), "the program:qov_win_agent is already running ,so exit ");

    std::string lock;
    for (const auto& entry : fs::directory_iterator(site_.Host() + "/mutexes")) {
        if (entry.path().filename().string().rfind("Global_qov_win_agent.", 0) == 0) lock = entry.path();
    }
    ASSERT_FALSE(lock.empty());
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
    const pid_t third = site_.StartAsAnotherUser();
    ASSERT_GT(third, 0);
    EXPECT_EQ(site_.WaitExit(third), 0) << bl_test::ReadFile(site_.Err(2));
    EXPECT_EQ(bl_test::ReadFile(site_.Out(2)), "the program:qov_win_agent is already running ,so exit ");
    EXPECT_EQ(server_.ConnectionCount(), 1u);
}

TEST_F(QovWinAgentEndToEnd, NoReportWhileNothingDiffersAndLogsUnderTheHost) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    // Twelve monitor ticks of the agent's clock: past the hold-off of eight.
    ASSERT_TRUE(WaitHeartbeats(0, 12));
    for (const Frame& frame : Frames(server_, 0)) EXPECT_NE(frame.kind, 4u) << frame.text;
    // The logs are below the host's common application data, named after the program.
    bool found = false;
    for (const auto& entry : fs::recursive_directory_iterator(site_.Host())) {
        if (entry.path().string().find("velbrin-winagent/qov_win_agent") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found);
}

// The line of a tool listing that begins with `prefix` ("" when none).
std::string ToolLine(const AgentSite& site, std::vector<std::string> args, const std::string& prefix) {
    const std::string text = site.ToolOutput(std::move(args));
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

// A reply or report text without its top-level null sections: managers with nothing to say write their
// section as null, or (the ones that keep the interface's bodies) not at all.
std::string WithoutNullSections(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::string out;
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        const bool null_section = line.size() > 2 && line[0] == '\t' && line[1] == '"' &&
                                  (line.size() >= 7 && (line.compare(line.size() - 7, 7, " : null") == 0 ||
                                                        line.compare(line.size() - 8, 8, " : null,") == 0));
        if (!null_section) {
            kept.push_back(line);
        } else if (line.back() != ',' && !kept.empty() && kept.back().back() == ',') {
            kept.back().pop_back();  // the dropped section was the last one
        }
    }
    for (const std::string& line : kept) out += line + "\n";
    return out;
}

// A service task whose service another process stops: no report while it runs as expected (past the
// hold-off), then one report per tick naming only the stopped service.
TEST_F(QovWinAgentEndToEnd, ReportsOnlyWhatDiffersAfterTheHoldOff) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    const Frame added = Ask(
        0, 1,
        RequestFrame(
            R"({"control_type":4,"control_code":5,"service":[{"servicename":"mysql","is_selfdefine":false,)"
            R"("priority":1,"subservice":[{"sub_service_name":"MySQL57","cur_status":1,"expected_status":1,"priority":1}]}]})"));
    ASSERT_EQ(added.text, "{\n\t\"control_code\" : 5,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n");
    // Twelve ticks of the agent's clock from the task's record on: past the hold-off of eight (which counts
    // from the agent's start), and at least two checks that find nothing.
    ASSERT_TRUE(WaitHeartbeats(0, 12));
    for (const Frame& frame : Frames(server_, 0)) ASSERT_NE(frame.kind, 4u) << frame.text;
    ASSERT_EQ(site_.Tool({"service", "set", "MySQL57", "stopped"}), 0);
    Frame report;
    ASSERT_TRUE(WaitFrame(server_, 0, 4, 0, &report));
    // Managers without a task entry write their section empty (null) or not at all.
    std::string text = report.text;
    for (const char* empty : {"\t\"iscsi_info\" : null,\n", "\t\"net\" : null,\n"}) {
        const size_t at = text.find(empty);
        if (at != std::string::npos) text.erase(at, std::string(empty).size());
    }
    const std::string last_storage = "\t],\n\t\"storage\" : null\n}\n";
    if (text.size() > last_storage.size() &&
        text.compare(text.size() - last_storage.size(), last_storage.size(), last_storage) == 0) {
        text.replace(text.size() - last_storage.size(), last_storage.size(), "\t]\n}\n");
    }
    EXPECT_EQ(
        text,
        "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 2,\n\t\"service\" : \n\t[\n\t\t{\n"
        "\t\t\t\"is_selfdefine\" : false,\n\t\t\t\"priority\" : 1,\n\t\t\t\"script\" : \"\",\n"
        "\t\t\t\"servicename\" : \"mysql\",\n\t\t\t\"subservice\" : \n\t\t\t[\n\t\t\t\t{\n"
        "\t\t\t\t\t\"cur_status\" : 2,\n\t\t\t\t\t\"expected_status\" : 1,\n\t\t\t\t\t\"priority\" : 1,\n"
        "\t\t\t\t\t\"sub_service_name\" : \"MySQL57\"\n\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]\n}\n");
}

TEST_F(QovWinAgentEndToEnd, OptionsAndMissingSettings) {
    site_.WriteSettings("127.0.0.1", server_.GetPort(), "EnableCrypto=0\n");
    pid_t pid = site_.Start({"--version"});
    EXPECT_EQ(site_.WaitExit(pid), 0);
    EXPECT_EQ(bl_test::ReadFile(site_.Out(0)), "the program is not running ,so run it\nv1.0\n");
    pid = site_.Start({"--directory"});
    EXPECT_EQ(site_.WaitExit(pid), 255);
    EXPECT_NE(bl_test::ReadFile(site_.Out(1))
                  .find("qov_win_agent: option '--directory' requires an argument\n"
                        "Try 'qov_win_agent -h or --help' for more information.\n"),
              std::string::npos);
    // An agent key missing from the settings named by -d and -f stops the start-up.
    bl_test::WriteFile(site_.Host() + "/other.conf",
                       "ServerIP=127.0.0.1\nServerPort=1\nConnectionType=1\n"
                       "HeartBeatPeriod=5\nConnectTimeout=5\nReadTimeout=5\n"
                       "WriteTimeout=5\nReadQueueSize=10\nWriteQueueSize=10\n"
                       "WorkThreadNum=5\nLogPath=x\nLogOutLevel=2\nDoubleLinkFlag=0\n");
    pid = site_.Start({"-d", site_.Host(), "-f", "other.conf"});
    EXPECT_EQ(site_.WaitExit(pid), 255);
    EXPECT_NE(bl_test::ReadFile(site_.Err(2)).find("init service error\n"), std::string::npos);
    EXPECT_EQ(bl_test::ReadFile(site_.Host() + "/qovagent.exit"), "1");
}

// The program lies under a path far longer than 260 characters, in directories whose names hold dots; its
// settings directory is given by -d without a trailing separator; the shared settings name no server. The
// program still finds its shared settings beside its bin/ (the client name of the handshake), reads its own
// settings from that directory with a separator added (the link connects to the address they give) and keeps
// its last-exit marker there; its usage text names it.
TEST_F(QovWinAgentEndToEnd, LongProgramPathSettingsDirectoryWithoutSeparatorAndNoSharedServer) {
    const std::string part(90, 'p');
    AgentSite site(part + ".one/" + part + ".two/" + part + ".three");
    ASSERT_GT(site.Bin().size(), 300u);
    site.WriteShared("ClientUuid=e2e-agent-02\nClientName=host-long\nEnableCrypto=0\n");
    const std::string settings = site.Base() + "/settings.d";
    fs::create_directories(settings);
    bl_test::WriteFile(settings + "/agent.conf", AgentSite::AgentSettings("127.0.0.1", server_.GetPort()));

    const pid_t help = site.Start({"-h"});
    ASSERT_GT(help, 0);
    EXPECT_EQ(site.WaitExit(help), 0);
    EXPECT_NE(bl_test::ReadFile(site.Out(0)).find("Usage: qov_win_agent [options]\n"), std::string::npos)
        << bl_test::ReadFile(site.Out(0));

    ASSERT_GT(site.Start({"-d", settings, "-f", "agent.conf"}), 0);
    Frame handshake;
    ASSERT_TRUE(WaitFrame(server_, 0, 1, 0, &handshake))
        << bl_test::ReadFile(site.Out(1)) << bl_test::ReadFile(site.Err(1));
    EXPECT_EQ(server_.GetConnection(0).packets[0].name, "e2e-agent-02");
    const std::string head = "{\n\t\"client_name\" : \"host-long\",\n";
    EXPECT_EQ(handshake.text.substr(0, head.size()), head) << handshake.text;
    EXPECT_EQ(bl_test::ReadFile(settings + "/qovagent.exit"), "1");
    EXPECT_FALSE(fs::exists(settings + "qovagent.exit"));
}

// The task sections of the tests below, as the management server writes them: a virtual address on the
// first adapter, the MySQL service group and the offline FC SAN disk 3 of the default host with its volume G.
constexpr const char kNet80[] =
    R"("net":[{"ip":"192.0.2.80","mac":"00:1a:2b:3c:4d:5e","mask":"255.255.255.0","gateway":"",)"
    R"("expected_status":1,"cur_status":2}])";
constexpr const char kMysql[] =
    R"("service":[{"servicename":"mysql","is_selfdefine":false,"priority":1,"subservice":)"
    R"([{"sub_service_name":"MySQL57","cur_status":2,"expected_status":1,"priority":1}]}])";
constexpr const char kDisk3[] =
    R"("storage":[{"serial_id":"600507680c808044a800000000000014","is_mirror_iscsi":0,"expected_status":1,)"
    R"("current_status":2,"disk_name":"\\\\?\\PhysicalDrive3","vol_list":[{"offset":"135266304",)"
    R"("vol_name":"G","expected_status":1,"current_status":1,"access_path_list":[{"access_path":"G"}]}]}])";

// A virtual address, a service and a SAN disk recorded, started, asked for, changed from outside and
// stopped: each step seen on the host through the host tool, each reply and the report written by hand.
TEST_F(QovWinAgentEndToEnd, VirtualAddressServiceAndSanDiskStartedReportedAndStopped) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    ASSERT_EQ(site_.Tool({"service", "set", "MySQL57", "stopped"}), 0);
    ASSERT_EQ(ToolLine(site_, {"disk", "list"}, "3\t").substr(0, 9), "3\toffline");

    const std::string all = std::string(kNet80) + "," + kMysql + "," + kDisk3;
    EXPECT_EQ(Ask(0, 1, Request(5, all)).text, Answer(5, 0));
    EXPECT_EQ(Ask(0, 2, Request(9, all)).text, Answer(9, 0));
    // On a slow run the start-up hold-off may be over before the start: a check between the record and the
    // start then reports, soundly, what differed. Only what comes after the start's reply counts here.
    const size_t started = Frames(server_, 0).size();
    EXPECT_EQ(ToolLine(site_, {"disk", "list"}, "3\t").substr(0, 8), "3\tonline");
    EXPECT_NE(ToolLine(site_, {"volume", "list"}, "{65A6B005").find("\t3@135266304\tG:\\\t"),
              std::string::npos);
    EXPECT_EQ(ToolLine(site_, {"addr", "list"}, "192.0.2.80\t"),
              "192.0.2.80\t255.255.255.0\t11\t3\tpreferred");
    EXPECT_EQ(ToolLine(site_, {"service", "list"}, "MySQL57\t"), "MySQL57\trunning\tMySQL57");

    // The status of each: everything as expected.
    const std::string net_status =
        "\t\"net\" : \n\t[\n\t\t{\n\t\t\t\"cur_status\" : 1,\n\t\t\t\"expected_status\" : 1,\n"
        "\t\t\t\"gateway\" : \"\",\n\t\t\t\"ip\" : \"192.0.2.80\",\n\t\t\t\"mac\" : \"00:1a:2b:3c:4d:5e\",\n"
        "\t\t\t\"mask\" : \"255.255.255.0\"\n\t\t}\n\t],\n";
    const auto service_status = [](int cur) {
        return "\t\"service\" : \n\t[\n\t\t{\n\t\t\t\"is_selfdefine\" : false,\n\t\t\t\"priority\" : 1,\n"
               "\t\t\t\"script\" : \"\",\n\t\t\t\"servicename\" : \"mysql\",\n\t\t\t\"subservice\" : "
               "\n\t\t\t[\n"
               "\t\t\t\t{\n\t\t\t\t\t\"cur_status\" : " +
               std::to_string(cur) +
               ",\n\t\t\t\t\t\"expected_status\" : 1,\n\t\t\t\t\t\"priority\" : 1,\n"
               "\t\t\t\t\t\"sub_service_name\" : \"MySQL57\"\n\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]";
    };
    const std::string storage_status =
        "\t\"storage\" : \n\t[\n\t\t{\n\t\t\t\"current_status\" : 1,\n"
        "\t\t\t\"disk_name\" : \"\\\\\\\\?\\\\PhysicalDrive3\",\n\t\t\t\"expected_status\" : 1,\n"
        "\t\t\t\"is_mirror_iscsi\" : 0,\n\t\t\t\"serial_id\" : \"600507680c808044a800000000000014\",\n"
        "\t\t\t\"vol_list\" : \n\t\t\t[\n\t\t\t\t{\n\t\t\t\t\t\"access_path_list\" : \n\t\t\t\t\t[\n"
        "\t\t\t\t\t\t{\n\t\t\t\t\t\t\t\"access_path\" : \"G\"\n\t\t\t\t\t\t}\n\t\t\t\t\t],\n"
        "\t\t\t\t\t\"current_status\" : 1,\n\t\t\t\t\t\"expected_status\" : 1,\n"
        "\t\t\t\t\t\"offset\" : \"135266304\",\n\t\t\t\t\t\"vol_name\" : "
        "\"G\"\n\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]\n";
    EXPECT_EQ(WithoutNullSections(Ask(0, 3, Request(10, all)).text),
              "{\n\t\"control_code\" : 10,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0,\n" + net_status +
                  service_status(1) + ",\n" + storage_status + "}\n");

    // Past the hold-off (eight ticks, counted again from the start's end) nothing differs: twelve ticks of the
    // agent's clock hold at least two checks. The service stopped from outside is then reported alone.
    ASSERT_TRUE(WaitHeartbeats(0, 12));
    const std::vector<Frame> frames = Frames(server_, 0);
    for (size_t at = started; at < frames.size(); ++at) ASSERT_NE(frames[at].kind, 4u) << frames[at].text;
    ASSERT_EQ(site_.Tool({"service", "set", "MySQL57", "stopped"}), 0);
    Frame report;
    ASSERT_TRUE(WaitFrame(server_, 0, 4, 0, &report, 20000, started));
    EXPECT_EQ(WithoutNullSections(report.text),
              "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 2,\n" + service_status(2) + "\n}\n");

    // The stop takes all three down again.
    EXPECT_EQ(Ask(0, 4, Request(8, all)).text, Answer(8, 0));
    EXPECT_EQ(ToolLine(site_, {"disk", "list"}, "3\t").substr(0, 9), "3\toffline");
    EXPECT_EQ(ToolLine(site_, {"addr", "list"}, "192.0.2.80\t"), "");
    EXPECT_EQ(ToolLine(site_, {"service", "list"}, "MySQL57\t"), "MySQL57\tstopped\tMySQL57");
}

// The volume requests, answered by the real storage manager on the default host: disk 1 holds E: at 1 MiB.
TEST_F(QovWinAgentEndToEnd, VolumeRequestsDismountCheckAndMount) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    const auto disk1 = [](const char* letter, int expected) {
        return std::string(
                   R"("storage":[{"serial_id":"600507680c808044a800000000000012","is_mirror_iscsi":0,)") +
               R"("expected_status":)" + std::to_string(expected) +
               R"(,"current_status":0,"disk_name":"\\\\?\\PhysicalDrive1","vol_list":[{"offset":"1048576",)" +
               R"("vol_name":"E","expected_status":1,"current_status":1,"access_path_list":[{"access_path":")" +
               letter + R"("}]}]}])";
    };
    const auto check_reply = [](const char* letter, int current, int error_code) {
        return "{\n\t\"control_code\" : 13,\n\t\"control_type\" : 4,\n\t\"error_code\" : " +
               std::to_string(error_code) +
               ",\n\t\"storage\" : \n\t[\n\t\t{\n\t\t\t\"current_status\" : " + std::to_string(current) +
               ",\n\t\t\t\"disk_name\" : \"\\\\\\\\?\\\\PhysicalDrive1\",\n\t\t\t\"expected_status\" : 2,\n"
               "\t\t\t\"is_mirror_iscsi\" : 0,\n\t\t\t\"serial_id\" : \"600507680c808044a800000000000012\",\n"
               "\t\t\t\"vol_list\" : \n\t\t\t[\n\t\t\t\t{\n\t\t\t\t\t\"access_path_list\" : \n\t\t\t\t\t[\n"
               "\t\t\t\t\t\t{\n\t\t\t\t\t\t\t\"access_path\" : \"" +
               letter +
               "\"\n\t\t\t\t\t\t}\n\t\t\t\t\t],\n\t\t\t\t\t\"current_status\" : 1,\n"
               "\t\t\t\t\t\"expected_status\" : 1,\n\t\t\t\t\t\"offset\" : \"1048576\",\n"
               "\t\t\t\t\t\"vol_name\" : \"E\"\n\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]\n}\n";
    };
    // E: is held by the volume itself: "in use" (3, 6085); K: is free (2).
    EXPECT_EQ(Ask(0, 1, Request(13, disk1("E", 2))).text, check_reply("E", 3, 6085));
    EXPECT_EQ(Ask(0, 2, Request(13, disk1("K", 2))).text, check_reply("K", 2, 0));
    // Dismount frees E:; mount puts the volume at K:.
    EXPECT_EQ(Ask(0, 3, Request(11, disk1("E", 2))).text, Answer(11, 0));
    EXPECT_EQ(ToolLine(site_, {"volume", "list"}, "{089E133D").find("E:\\"), std::string::npos);
    EXPECT_EQ(Ask(0, 4, Request(12, disk1("K", 1))).text, Answer(12, 0));
    EXPECT_NE(ToolLine(site_, {"volume", "list"}, "{089E133D").find("\t1@1048576\tK:\\\t"),
              std::string::npos);
    // A letter that is not one drive letter is refused before anything changes.
    EXPECT_EQ(Ask(0, 5, Request(11, disk1("C:\\\\Windows", 2))).text, Answer(11, 250));
    EXPECT_NE(ToolLine(site_, {"volume", "list"}, "{665627B9").find("C:\\"), std::string::npos);
}

// The system disk (disk 0: System Reserved and C:) named in a stop, as a server with a wrong LUN id would.
constexpr const char kSystemDisk[] =
    R"("storage":[{"serial_id":"VB7f3a9c21-5e8d0b14","is_mirror_iscsi":0,"expected_status":2,)"
    R"("current_status":1,"disk_name":"\\\\?\\PhysicalDrive0","vol_list":[{"offset":"525336576",)"
    R"("vol_name":"C","expected_status":2,"current_status":1,"access_path_list":[{"access_path":"C"}]}]}])";
constexpr const char kDisk1[] =
    R"("storage":[{"serial_id":"600507680c808044a800000000000012","is_mirror_iscsi":0,"expected_status":2,)"
    R"("current_status":1,"disk_name":"\\\\?\\PhysicalDrive1","vol_list":[{"offset":"1048576",)"
    R"("vol_name":"E","expected_status":2,"current_status":1,"access_path_list":[{"access_path":"E"}]}]}])";

// A stop naming the system disk: the disk service refuses to take it offline, the stop answers 6045 and the
// disk stays online with its volumes shown. A SAN disk's stop afterwards takes it offline as before.
TEST_F(QovWinAgentEndToEnd, AStopNamingTheSystemDiskIsRefusedAndTheDiskStaysOnline) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    EXPECT_EQ(Ask(0, 1, Request(8, kSystemDisk)).text, Answer(8, 6045));
    EXPECT_EQ(ToolLine(site_, {"disk", "list"}, "0\t").substr(0, 8), "0\tonline");
    EXPECT_NE(ToolLine(site_, {"volume", "list"}, "{665627B9").find("\tshown\t0@525336576\tC:\\\t"),
              std::string::npos);
    EXPECT_NE(ToolLine(site_, {"volume", "list"}, "{D0795B17").find("\tshown\t0@1048576\t"), std::string::npos);

    EXPECT_EQ(Ask(0, 2, Request(8, kDisk1)).text, Answer(8, 0));
    EXPECT_EQ(ToolLine(site_, {"disk", "list"}, "1\t").substr(0, 9), "1\toffline");
    EXPECT_NE(ToolLine(site_, {"volume", "list"}, "{089E133D").find("\thidden\t1@1048576\tE:\\\t"),
              std::string::npos);
}

// A start whose service stays start pending (the service manager waits for it, up to its limit) overlaps a
// stop of a virtual address that ends at once: the check stays off until the start ends too, so the
// address the stop took away is reported only after the start's reply. The test ends the start itself, by
// letting the service run, once the agent's own clock has passed more than the hold-off since the stop's
// reply: a check turned on again by the stop's end would have reported the address by then.
TEST_F(QovWinAgentEndToEnd, OverlappingStartAndStopKeepTheCheckOffUntilTheLastEnds) {
    // A tick is 250 ms; the service manager gives up on the start after 175 s of the agent's clock (8.75 s),
    // far more than the steps below take.
    constexpr int kFast = 20;
    Frame handshake;
    StartAndHandshake(0, &handshake, "EnableCrypto=0\n", kFast);
    ASSERT_EQ(site_.Tool({"addr", "add", "11", "192.0.2.81", "255.255.255.0"}), 0);
    ASSERT_EQ(site_.Tool({"service", "set", "MySQL57", "stopped"}), 0);
    ASSERT_EQ(site_.Tool({"service", "hang", "MySQL57", "start"}), 0);
    const std::string net81 =
        R"("net":[{"ip":"192.0.2.81","mac":"00:1a:2b:3c:4d:5e","mask":"255.255.255.0","gateway":"",)"
        R"("expected_status":1,"cur_status":1}])";
    EXPECT_EQ(Ask(0, 1, Request(5, net81)).text, Answer(5, 0));

    Send(0, 2, Request(9, kMysql));
    ASSERT_TRUE(server_.WaitFor(
        [&] {
            return ToolLine(site_, {"service", "list"}, "MySQL57\t") == "MySQL57\tstart_pending\tMySQL57";
        },
        20000));
    const Frame stopped = Ask(0, 3, Request(8, net81));
    EXPECT_EQ(stopped.text, Answer(8, 0));
    EXPECT_EQ(ToolLine(site_, {"addr", "list"}, "192.0.2.81\t"), "");
    // Twelve ticks of the agent's clock after the stop's reply: the hold-off of eight and the check that
    // would report, with room for the ticks' own time. Then the start, still waiting, is let go.
    ASSERT_TRUE(WaitHeartbeats(0, 12));
    Frame started;
    ASSERT_FALSE(WaitReply(0, 2, &started, 0)) << "the start ended by itself: " << started.text;
    ASSERT_EQ(site_.Tool({"service", "set", "MySQL57", "running"}), 0);
    ASSERT_TRUE(WaitReply(0, 2, &started));
    EXPECT_EQ(started.text, Answer(9, 0));

    // No report between the two replies; after the start's reply the missing address is reported.
    Frame report;
    ASSERT_TRUE(WaitFrame(server_, 0, 4, 0, &report));
    bool stop_seen = false, start_seen = false;
    for (const Frame& frame : Frames(server_, 0)) {
        if (frame.id == 3 && frame.kind == 3) stop_seen = true;
        if (frame.id == 2 && frame.kind == 3) start_seen = true;
        if (frame.kind == 4) {
            EXPECT_TRUE(!stop_seen || start_seen) << "report while the start ran";
        }
    }
    EXPECT_EQ(WithoutNullSections(report.text),
              "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 2,\n\t\"net\" : \n\t[\n\t\t{\n"
              "\t\t\t\"cur_status\" : 2,\n\t\t\t\"expected_status\" : 1,\n\t\t\t\"gateway\" : \"\",\n"
              "\t\t\t\"ip\" : \"192.0.2.81\",\n\t\t\t\"mac\" : \"00:1a:2b:3c:4d:5e\",\n"
              "\t\t\t\"mask\" : \"255.255.255.0\"\n\t\t}\n\t]\n}\n");
}

// Drill: a service start that hangs in the host (the service stays start pending; the service manager waits
// for it up to its limit, 175 s of the agent's clock). Meanwhile a status request over the same service, the
// client information and a request of another manager are each answered while the start still waits: the
// reply is seen before the start has given up (its line "the waiting_time_out is bigger than max value" on
// the agent's output, written before anything the start held is let go) and before the start's own reply.
// The bound is the start's own limit, not the test's clock: a request held up behind the start can only be
// answered after that line, however fast or slow the machine.
TEST_F(QovWinAgentEndToEnd, RequestsAreAnsweredWhileAServiceStartHangs) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    ASSERT_EQ(site_.Tool({"service", "set", "MySQL57", "stopped"}), 0);
    ASSERT_EQ(site_.Tool({"service", "hang", "MySQL57", "start"}), 0);
    Send(0, 1, Request(9, kMysql));
    ASSERT_TRUE(server_.WaitFor(
        [&] {
            return ToolLine(site_, {"service", "list"}, "MySQL57\t") == "MySQL57\tstart_pending\tMySQL57";
        },
        20000));
    const auto start_gave_up = [&] {
        return bl_test::ReadFile(site_.Out(0)).find("the waiting_time_out is bigger than max value") !=
               std::string::npos;
    };

    struct Case {
        const char* what;
        std::string request;
        std::string reply_part;
    };
    const std::vector<Case> cases = {
        {"status of the service being started", Request(10, kMysql), "\t\"control_code\" : 10,\n"},
        {"client information", Request(1, ""), "\t\"client_name\" : \"host-a\",\n"},
        {"status of a virtual address", Request(10, kNet80), "\t\"control_code\" : 10,\n"},
    };
    uint64_t id = 10;
    std::chrono::steady_clock::duration slowest{};
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const auto sent = std::chrono::steady_clock::now();
            Send(0, ++id, c.request);
            Frame reply;
            // The start gives up 17.5 s of real time after it began; this bound only ends a stuck run.
            ASSERT_TRUE(server_.WaitFor([&] { return HasReply(0, id, &reply) || start_gave_up(); }, 60000));
            ASSERT_TRUE(HasReply(0, id, &reply)) << "not answered before the start gave up";
            // Read after the reply was seen: the start had not given up when the reply was sent.
            ASSERT_FALSE(start_gave_up()) << "answered only once the start gave up";
            slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
            EXPECT_NE(reply.text.find(c.reply_part), std::string::npos) << reply.text;
        }
    }
    std::printf("slowest answer while the start hangs: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    // The start is still running: its reply has not come.
    Frame start_reply;
    EXPECT_FALSE(HasReply(0, 1, &start_reply));
    EXPECT_EQ(ToolLine(site_, {"service", "list"}, "MySQL57\t"), "MySQL57\tstart_pending\tMySQL57");
}

// A daemon's output reader may go away (`qov_win_agent | head -c 10`, a service manager restarting its log
// reader): the writes to the pipe without a reader fail and the program goes on. Its reader is gone before
// the program starts (the first write is the start-up line), or after the handshake; either way the agent
// answers the requests that follow and stays up.
class QovWinAgentOutputPipe : public QovWinAgentEndToEnd {
  protected:
    void ReaderGoneThenAsk(bool before_start) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        if (before_start) close(fds[0]);
        site_.WriteSettings("127.0.0.1", server_.GetPort(), "EnableCrypto=0\n");
        const pid_t agent = site_.Start({}, kTimeScale, fds[1]);
        close(fds[1]);
        ASSERT_GT(agent, 0);
        Frame handshake;
        const bool shook = WaitFrame(server_, 0, 1, 0, &handshake);
        if (!before_start) close(fds[0]);
        ASSERT_TRUE(shook) << "no handshake";
        for (uint64_t id : {71, 72, 73}) {
            const Frame reply = Ask(0, id, Request(id == 72 ? 1 : 4, ""));
            ASSERT_EQ(reply.kind, 3u) << id;
            if (id != 72) {
                EXPECT_EQ(reply.text, Answer(4, 0));
            }
        }
        EXPECT_EQ(waitpid(agent, nullptr, WNOHANG), 0) << "the agent ended";
    }
};

TEST_F(QovWinAgentOutputPipe, ReaderGoneBeforeStartUp) {
    ReaderGoneThenAsk(true);
}

TEST_F(QovWinAgentOutputPipe, ReaderGoneAfterTheHandshake) {
    ReaderGoneThenAsk(false);
}

}  // namespace
