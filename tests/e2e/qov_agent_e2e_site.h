#pragma once
// Helpers of the end-to-end tests of the real qov_win_agent: application frames as the management server
// writes them and as the agent answers, and a site that runs its own copy of the program in a temporary
// bin/ (the shared settings "cd_agent.conf" sit in its parent) on a host directory of its own, with the
// clock sped up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/basic/bl_test_dir.h"
#include "tests/winhost/host_tool_run.h"
#include "tools/test_server/ts_server.h"

extern char** environ;

namespace agent_e2e {

constexpr int kTimeScale = 10;

inline std::string Le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

inline uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// A control request frame as the management server writes it: source 1, class 7.7, kind 2, the text and
// its NUL.
inline std::string RequestFrame(const std::string& json) {
    const uint32_t size = static_cast<uint32_t>(json.size() + 1);
    return Le32(1) + std::string("\x07\x07", 2) + std::string(14, '\0') + Le32(size + 8) + Le32(2) +
           Le32(size) + json + '\0';
}

// The reply text of a control request of type 4 that carries only its code.
inline std::string Answer(int code, int error_code) {
    return "{\n\t\"control_code\" : " + std::to_string(code) +
           ",\n\t\"control_type\" : 4,\n\t\"error_code\" : " + std::to_string(error_code) + "\n}\n";
}

struct Frame {
    uint64_t id = 0;
    uint32_t kind = 0;
    std::string bytes;
    std::string text;  // without the NUL
};

// A frame as the agent writes it, checked field by field; kind 0 when the body is not one.
inline Frame ReadFrame(const ts::TsPacket& packet) {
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

// The frames the agent sent on one connection.
inline std::vector<Frame> Frames(ts::TsServer& server, size_t conn) {
    std::vector<Frame> frames;
    for (const ts::TsPacket& packet : server.GetConnection(conn).DataPackets())
        frames.push_back(ReadFrame(packet));
    return frames;
}

// Starts `program` with `args` (after its name) and the environment `env`; standard input from /dev/null,
// standard output and error to the files named. The process id, or -1.
inline pid_t Spawn(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                   const std::string& out, const std::string& err) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// This process's environment as a list of "NAME=value" entries.
inline std::vector<std::string> InheritedEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    return env;
}

class AgentSite {
  public:
    // The copy goes to <root>/<place>/bin, the shared settings to <root>/<place>; the host is <root>/host.
    explicit AgentSite(const std::string& place = "") {
        base_ = place.empty() ? root_.path() : root_ / place;
        bin_ = base_ + "/bin";
        host_ = root_ / "host";
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(host_);
        agent_ = bin_ + "/qov_win_agent";
        bl_test::PlaceProgram(QOV_WIN_AGENT_PATH, agent_);
    }
    ~AgentSite() {
        for (pid_t pid : running_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    AgentSite(const AgentSite&) = delete;
    AgentSite& operator=(const AgentSite&) = delete;

    // The shared settings name `server_ip` (the management server, and the iSCSI portal); the agent's own
    // settings the port and, in `link`, how many links to hold and from which local addresses.
    void WriteSettings(const std::string& server_ip, int port, const std::string& shared_extra,
                       const std::string& link = "DoubleLinkFlag=0\n") {
        WriteShared("ServerIP=" + server_ip + "\nClientUuid=e2e-agent-01\nClientName=host-a\n" +
                    shared_extra);
        WriteAgentSettings(port, link);
    }
    // The shared settings "cd_agent.conf", in the parent of bin/.
    void WriteShared(const std::string& text) const { bl_test::WriteFile(base_ + "/cd_agent.conf", text); }
    // The agent's own settings "qovagent.conf" beside the copy (the shared settings' server address goes
    // before the one in them).
    void WriteAgentSettings(int port, const std::string& link = "DoubleLinkFlag=0\n") const {
        bl_test::WriteFile(bin_ + "/qovagent.conf", AgentSettings("192.0.2.250", port, link));
    }
    // The agent's own settings (link and agent keys) with the given server address.
    static std::string AgentSettings(const std::string& server_ip, int port,
                                     const std::string& link = "DoubleLinkFlag=0\n") {
        return "ServerIP=" + server_ip + "\nServerPort=" + std::to_string(port) +
               "\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\nReadTimeout=5000\n"
               "WriteTimeout=5000\nReadQueueSize=100\nWriteQueueSize=100\nWorkThreadNum=5\n"
               "HostName=h\nLogPath=/nowhere\nLogOutLevel=2\n" +
               link;
    }

    // A variable set for every later start, in place of an inherited one of that name.
    void SetEnv(const std::string& name, const std::string& value) {
        extra_env_.push_back(name + "=" + value);
    }

    // Starts the copy with `args`, its host and the sped-up clock; stdout and stderr go to Out(n) and
    // Err(n), n counting the starts from 0.
    pid_t Start(std::vector<std::string> args = {}, int time_scale = kTimeScale) {
        return StartProgram(agent_, std::move(args), time_scale);
    }

    // Starts the copy as Start does, as another user of the host: uid and gid 65534 through setpriv, which
    // needs root. The site's directories are opened to that user first (searchable and readable, never
    // writable); every directory above them must let it pass already. -1 (with the reason as a test
    // failure) when it cannot be done.
    pid_t StartAsAnotherUser(std::vector<std::string> args = {}) {
        std::string setpriv;
        for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
            if (access(path, X_OK) == 0) setpriv = path;
        }
        if (setpriv.empty()) {
            ADD_FAILURE() << "setpriv is not installed";
            return -1;
        }
        for (const std::string& dir : {root_.path(), base_, bin_, host_}) {
            std::filesystem::permissions(dir, std::filesystem::perms(0755));
        }
        for (std::filesystem::path dir = std::filesystem::path(root_.path()).parent_path();; dir = dir.parent_path()) {
            const auto perms = std::filesystem::status(dir).permissions();
            if ((perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none) {
                ADD_FAILURE() << dir << " cannot be passed by another user: set TMPDIR to a directory it can";
                return -1;
            }
            if (dir == dir.root_path()) break;
        }
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", agent_});
        return StartProgram(setpriv, std::move(args), kTimeScale);
    }

    // Starts `program` with `args`, the site's host and the sped-up clock; stdout and stderr go to Out(n) and
    // Err(n), n counting the starts from 0.
    pid_t StartProgram(const std::string& program, std::vector<std::string> args, int time_scale) {
        const int n = starts_++;
        std::vector<std::string> env = {"WINHOST_DIR=" + host_,
                                        "BL_TIME_SCALE=" + std::to_string(time_scale)};
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        const size_t own = env.size();
        for (const std::string& entry : InheritedEnvironment()) {
            const auto same_name = [&](const std::string& set) {
                const size_t name = set.find('=') + 1;
                return entry.compare(0, name, set, 0, name) == 0;
            };
            if (std::none_of(env.begin(), env.begin() + own, same_name)) env.push_back(entry);
        }
        const pid_t pid = Spawn(program, std::move(args), std::move(env), Out(n), Err(n));
        if (pid > 0) running_.push_back(pid);
        return pid;
    }

    // The exit code of a started copy that ends by itself within the bound, or -1.
    int WaitExit(pid_t pid, int timeout_ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
                if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Runs the host tool on this site's host as another process; its exit status, or -1.
    int Tool(std::vector<std::string> args) const { return wh_test::RunTool(host_, std::move(args)); }
    // What the host tool printed: "" when it failed, "\n" when it printed nothing.
    std::string ToolOutput(std::vector<std::string> args) const {
        const wh_test::ToolRun run = wh_test::RunHostTool(host_, std::move(args));
        if (run.status != 0) return "";
        return run.out.empty() ? "\n" : run.out;
    }

    std::string Out(int n) const { return root_ / ("stdout." + std::to_string(n)); }
    std::string Err(int n) const { return root_ / ("stderr." + std::to_string(n)); }
    std::string Root() const { return root_.path(); }
    std::string Base() const { return base_; }
    std::string Bin() const { return bin_; }
    std::string Host() const { return host_; }

  private:
    bl_test::TempDir root_;
    std::string base_;
    std::string bin_;
    std::string host_;
    std::string agent_;
    std::vector<std::string> extra_env_;
    int starts_ = 0;
    std::vector<pid_t> running_;
};

// A test server and one agent site; requests are sent as control frames and their replies awaited.
class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.Start("127.0.0.1", 0)); }
    void TearDown() override { server_.Stop(); }

    // Starts the agent against the test server and waits for its handshake on connection 0.
    void StartAgent(const std::string& shared = "EnableCrypto=0\n") {
        site_.WriteSettings(server_.GetAddress(), server_.GetPort(), shared);
        ASSERT_GT(site_.Start(), 0);
        ASSERT_TRUE(WaitFrame(1, 0, nullptr)) << "no handshake";
    }

    // The first frame of `kind` with packet id `id` (and, when given, holding `part`) within the bound.
    bool WaitFrame(uint32_t kind, uint64_t id, Frame* out, const std::string& part = "",
                   int timeout_ms = 30000) {
        return server_.WaitFor(
            [&] {
                if (server_.ConnectionCount() == 0) return false;
                for (const Frame& frame : Frames(server_, 0)) {
                    if (frame.kind == kind && frame.id == id && frame.text.find(part) != std::string::npos) {
                        if (out) *out = frame;
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
    }

    // Sends one request and returns the text of its reply ("" when none came).
    std::string Ask(uint64_t id, const std::string& json) {
        EXPECT_TRUE(server_.SendPacket(0, id, RequestFrame(json), ts::TsSendOptions()));
        Frame reply;
        EXPECT_TRUE(WaitFrame(3, id, &reply)) << "no reply to " << json;
        return reply.text;
    }

    ts::TsServer server_;
    AgentSite site_;
};

}  // namespace agent_e2e
