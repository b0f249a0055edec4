// The real qov_win_agent against the test management server: each test runs its own copy of the program in a
// temporary bin/ (the shared settings "cd_agent.conf" sit in its parent) on a host directory of its own, with
// the clock sped up. Expected replies are written out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_aes.h"
#include "tests/basic/bl_test_dir.h"
#include "tools/test_server/ts_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "0123456789abcdefABCDEF0123456789";
constexpr int kTimeScale = 10;

std::string Le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// A control request frame as the management server writes it: source 1, class 7.7, kind 2, the text and
// its NUL.
std::string RequestFrame(const std::string& json) {
    const uint32_t size = static_cast<uint32_t>(json.size() + 1);
    return Le32(1) + std::string("\x07\x07", 2) + std::string(14, '\0') + Le32(size + 8) + Le32(2) + Le32(size) +
           json + '\0';
}

// The empty reply, 33 bytes.
const std::string kEmptyReply = std::string("\x01\x00\x00\x00\x07\x06", 6) + std::string(14, '\0') +
                                std::string("\x09\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00", 13);

struct Frame {
    uint64_t id = 0;
    uint32_t kind = 0;
    std::string bytes;
    std::string text;  // without the NUL
};

// A frame as the agent writes it, checked field by field; kind 0 when the body is not one.
Frame ReadFrame(const ts::TsPacket& packet) {
    Frame frame;
    frame.id = packet.id;
    frame.bytes = packet.body;
    const std::string& b = packet.body;
    if (b.size() < 33) return frame;
    const uint32_t text_size = U32(b, 28);
    if (U32(b, 0) != 1 || b[4] != 7 || b[5] != 6 || b.substr(6, 14) != std::string(14, '\0') ||
        U32(b, 20) != text_size + 8 || b.size() != 32 + text_size || b.back() != '\0') {
        return frame;
    }
    frame.kind = U32(b, 24);
    frame.text = b.substr(32, text_size - 1);
    return frame;
}

class AgentSite {
  public:
    AgentSite() {
        bin_ = root_ / "bin";
        host_ = root_ / "host";
        fs::create_directories(bin_);
        fs::create_directories(host_);
        agent_ = bin_ + "/qov_win_agent";
        fs::copy_file(QOV_WIN_AGENT_PATH, agent_);
    }
    ~AgentSite() {
        for (pid_t pid : running_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void WriteSettings(int port, const std::string& shared_extra, const std::string& agent_extra = "") {
        bl_test::WriteFile(root_ / "cd_agent.conf",
                           "ServerIP=127.0.0.1\nClientUuid=e2e-agent-01\nClientName=host-a\n" + shared_extra);
        bl_test::WriteFile(bin_ + "/qovagent.conf",
                           "ServerIP=192.0.2.250\nServerPort=" + std::to_string(port) +
                               "\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\nReadTimeout=5000\n"
                               "WriteTimeout=5000\nReadQueueSize=100\nWriteQueueSize=100\nWorkThreadNum=5\n"
                               "HostName=h\nLogPath=/nowhere\nLogOutLevel=2\nDoubleLinkFlag=0\n" +
                               agent_extra);
    }

    // Starts the copy with its host and the sped-up clock; stdout and stderr go to files.
    pid_t Start(std::vector<std::string> args = {}) {
        const int n = starts_++;
        args.insert(args.begin(), agent_);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> env = {"WINHOST_DIR=" + host_, "BL_TIME_SCALE=" + std::to_string(kTimeScale)};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("WINHOST_DIR=", 0) != 0 && entry.rfind("BL_TIME_SCALE=", 0) != 0) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, Out(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, Err(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, agent_.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        running_.push_back(pid);
        return pid;
    }

    // The exit code of a program that ends by itself within the bound, or -1.
    int WaitExit(pid_t pid, int timeout_ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string Out(int n) const { return root_ / ("stdout." + std::to_string(n)); }
    std::string Err(int n) const { return root_ / ("stderr." + std::to_string(n)); }
    std::string Bin() const { return bin_; }
    std::string Host() const { return host_; }

  private:
    bl_test::TempDir root_;
    std::string bin_;
    std::string host_;
    std::string agent_;
    int starts_ = 0;
    std::vector<pid_t> running_;
};

// The frames the agent sent on one connection.
std::vector<Frame> Frames(ts::TsServer& server, size_t conn) {
    std::vector<Frame> frames;
    for (const ts::TsPacket& packet : server.GetConnection(conn).DataPackets()) frames.push_back(ReadFrame(packet));
    return frames;
}

bool WaitFrame(ts::TsServer& server, size_t conn, uint32_t kind, uint64_t id, Frame* out, int timeout_ms = 20000) {
    return server.WaitFor(
        [&] {
            if (server.ConnectionCount() <= conn) return false;
            for (const Frame& frame : Frames(server, conn)) {
                if (frame.id == id && (frame.kind == kind || (kind == 0 && frame.bytes == kEmptyReply))) {
                    *out = frame;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
}

// The program's single-instance lock is shared by every run on this machine: the tests that start it take
// turns through a file lock (ctest runs test processes side by side).
class InstanceTurn {
  public:
    InstanceTurn() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string path = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/qov_win_agent_e2e.lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~InstanceTurn() {
        if (fd_ >= 0) close(fd_);
    }

  private:
    int fd_ = -1;
};

class QovWinAgentEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.Start("127.0.0.1", 0)); }
    void TearDown() override { server_.Stop(); }

    InstanceTurn turn_;

    // Starts the agent and waits for its handshake on connection `conn`.
    void StartAndHandshake(size_t conn, Frame* handshake, const std::string& shared = "EnableCrypto=0\n") {
        site_.WriteSettings(server_.GetPort(), shared);
        ASSERT_GT(site_.Start(), 0);
        ASSERT_TRUE(WaitFrame(server_, conn, 1, 0, handshake)) << "no handshake";
    }

    // Sends one request and returns the reply's frame.
    Frame Ask(size_t conn, uint64_t id, const std::string& body) {
        ts::TsSendOptions options;
        options.encrypt = encrypt_ && body.size() > 48;
        EXPECT_TRUE(server_.SendPacket(conn, id, body, options));
        Frame reply;
        EXPECT_TRUE(server_.WaitFor(
            [&] {
                for (const Frame& frame : Frames(server_, conn)) {
                    if (frame.id == id && (frame.kind == 3 || frame.bytes == kEmptyReply)) {
                        reply = frame;
                        return true;
                    }
                }
                return false;
            },
            20000))
            << "no reply to " << id;
        return reply;
    }

    ts::TsServer server_;
    AgentSite site_;
    bool encrypt_ = false;
};

TEST_F(QovWinAgentEndToEnd, HandshakeThenEveryControlCodeAnsweredAsWritten) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    EXPECT_EQ(server_.GetConnection(0).packets[0].name, "e2e-agent-01");
    // The handshake: client name from the shared settings, one link, the default host's system code.
    const std::string head = "{\n\t\"client_name\" : \"host-a\",\n\t\"control_code\" : 0,\n\t\"control_type\" : 1,\n"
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
    // Client information repeats the handshake's fields.
    const Frame info = Ask(0, 200, RequestFrame(R"({"control_type":4,"control_code":1})"));
    const std::string info_head = "{\n\t\"client_name\" : \"host-a\",\n\t\"control_code\" : 1,\n\t\"control_type\" : 4,\n"
                                  "\t\"error_code\" : 0,\n\t\"master_ip\" : \"0.0.0.0\",\n\t\"os_type\" : 23,\n";
    EXPECT_EQ(info.text.substr(0, info_head.size()), info_head) << info.text;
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
    EXPECT_EQ(reply.text, "{\n\t\"control_code\" : 7,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n");
}

TEST_F(QovWinAgentEndToEnd, EncryptionWithoutAKeyDoesNotStart) {
    site_.WriteSettings(server_.GetPort(), "EnableCrypto=1\n");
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
}

TEST_F(QovWinAgentEndToEnd, NoReportWhileNothingDiffersAndLogsUnderTheHost) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    // Twelve monitor ticks at the sped-up clock: past the hold-off of eight.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(12 * 5000 / kTimeScale);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const Frame& frame : Frames(server_, 0)) EXPECT_NE(frame.kind, 4u) << frame.text;
    // The logs are below the host's common application data, named after the program.
    bool found = false;
    for (const auto& entry : fs::recursive_directory_iterator(site_.Host())) {
        if (entry.path().string().find("velbrin-winagent/qov_win_agent") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found);
}

// Runs the host tool on the site's host; its exit status, or -1.
int RunTool(const std::string& host, std::vector<std::string> args) {
    args.insert(args.begin(), {WINHOST_TOOL_PATH, "--dir", host});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A service task whose service another process stops: no report while it runs as expected (past the
// hold-off), then one report per tick naming only the stopped service.
TEST_F(QovWinAgentEndToEnd, ReportsOnlyWhatDiffersAfterTheHoldOff) {
    Frame handshake;
    StartAndHandshake(0, &handshake);
    const auto started = std::chrono::steady_clock::now();
    const Frame added = Ask(0, 1, RequestFrame(
        R"({"control_type":4,"control_code":5,"service":[{"servicename":"mysql","is_selfdefine":false,)"
        R"("priority":1,"subservice":[{"sub_service_name":"MySQL57","cur_status":1,"expected_status":1,"priority":1}]}]})"));
    ASSERT_EQ(added.text, "{\n\t\"control_code\" : 5,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n");
    // Ten ticks: the hold-off of eight and two checks that find nothing.
    while (std::chrono::steady_clock::now() < started + std::chrono::milliseconds(10 * 5000 / kTimeScale)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const Frame& frame : Frames(server_, 0)) ASSERT_NE(frame.kind, 4u) << frame.text;
    ASSERT_EQ(RunTool(site_.Host(), {"service", "set", "MySQL57", "stopped"}), 0);
    Frame report;
    ASSERT_TRUE(WaitFrame(server_, 0, 4, 0, &report));
    // Managers without a task entry write their section empty (null) or not at all.
    std::string text = report.text;
    for (const char* empty : {"\t\"iscsi_info\" : null,\n", "\t\"net\" : null,\n"}) {
        const size_t at = text.find(empty);
        if (at != std::string::npos) text.erase(at, std::string(empty).size());
    }
    const std::string last_storage = "\t],\n\t\"storage\" : null\n}\n";
    if (text.size() > last_storage.size() && text.compare(text.size() - last_storage.size(), last_storage.size(), last_storage) == 0) {
        text.replace(text.size() - last_storage.size(), last_storage.size(), "\t]\n}\n");
    }
    EXPECT_EQ(text,
              "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 2,\n\t\"service\" : \n\t[\n\t\t{\n"
              "\t\t\t\"is_selfdefine\" : false,\n\t\t\t\"priority\" : 1,\n\t\t\t\"script\" : \"\",\n"
              "\t\t\t\"servicename\" : \"mysql\",\n\t\t\t\"subservice\" : \n\t\t\t[\n\t\t\t\t{\n"
              "\t\t\t\t\t\"cur_status\" : 2,\n\t\t\t\t\t\"expected_status\" : 1,\n\t\t\t\t\t\"priority\" : 1,\n"
              "\t\t\t\t\t\"sub_service_name\" : \"MySQL57\"\n\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]\n}\n");
}

TEST_F(QovWinAgentEndToEnd, OptionsAndMissingSettings) {
    site_.WriteSettings(server_.GetPort(), "EnableCrypto=0\n");
    pid_t pid = site_.Start({"--version"});
    EXPECT_EQ(site_.WaitExit(pid), 0);
    EXPECT_EQ(bl_test::ReadFile(site_.Out(0)), "the program is not running ,so run it\nv1.0\n");
    pid = site_.Start({"--directory"});
    EXPECT_EQ(site_.WaitExit(pid), 255);
    EXPECT_NE(bl_test::ReadFile(site_.Out(1)).find("qov_win_agent: option '--directory' requires an argument\n"
                                                   "Try 'qov_win_agent -h or --help' for more information.\n"),
              std::string::npos);
    // An agent key missing from the settings named by -d and -f stops the start-up.
    bl_test::WriteFile(site_.Host() + "/other.conf", "ServerIP=127.0.0.1\nServerPort=1\nConnectionType=1\n"
                                                     "HeartBeatPeriod=5\nConnectTimeout=5\nReadTimeout=5\n"
                                                     "WriteTimeout=5\nReadQueueSize=10\nWriteQueueSize=10\n"
                                                     "WorkThreadNum=5\nLogPath=x\nLogOutLevel=2\nDoubleLinkFlag=0\n");
    pid = site_.Start({"-d", site_.Host(), "-f", "other.conf"});
    EXPECT_EQ(site_.WaitExit(pid), 255);
    EXPECT_NE(bl_test::ReadFile(site_.Err(2)).find("init service error\n"), std::string::npos);
    EXPECT_EQ(bl_test::ReadFile(site_.Host() + "/qovagent.exit"), "1");
}

}  // namespace
