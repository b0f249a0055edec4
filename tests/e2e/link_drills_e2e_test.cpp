// Fault drills on the links of the real programs, with the clock sped up: the management server killed and
// restarted fifty times in a row, one of two links cut and restored, and a server that dies in the middle
// of the handshake or sends garbage after it. Each time the link must come back with a new handshake and
// requests must be answered; the program must neither grow, nor spin while a link is down, nor lose a
// reply on the link that stayed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_aes.h"
#include "tests/basic/bl_test_dir.h"
#include "tests/e2e/qov_agent_e2e_site.h"
#include "tools/test_server/ts_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using agent_e2e::AgentSite;
using agent_e2e::Frame;
using agent_e2e::Frames;
using agent_e2e::RequestFrame;

constexpr const char* kKey = "0123456789abcdefABCDEF0123456789";
// AddressSanitizer holds freed memory back in its quarantine, so resident memory says nothing of a leak in
// its builds; there the memory bound is left to the other builds (the thread count is checked in all).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif
constexpr int kBoundMs = 20000;
const std::string kPing = R"({"control_type":4,"control_code":4})";
const std::string kPingAnswer =
    "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n";

// What /proc says of a process: resident memory (kB), threads, and CPU time (clock ticks, user and system).
struct ProcFigures {
    long rss_kb = -1;
    int threads = -1;
    long cpu_ticks = -1;
};

ProcFigures ReadProc(pid_t pid) {
    ProcFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "VmRSS:") words >> figures.rss_kb;
        if (key == "Threads:") words >> figures.threads;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold blanks) start at its closing parenthesis: state is
    // field 3, utime 14 and stime 15.
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 14) utime = std::stol(field);
            if (n == 15) stime = std::stol(field);
        }
        figures.cpu_ticks = utime + stime;
    }
    return figures;
}

// The share of one core that the process spends over `ms` of real time.
double CpuShare(pid_t pid, int ms) {
    const long before = ReadProc(pid).cpu_ticks;
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const long after = ReadProc(pid).cpu_ticks;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return (after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

bool Alive(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

// The first frame of `kind` under packet id `id` on connection `conn`, within the bound.
bool WaitFrameOn(ts::TsServer& server, size_t conn, uint32_t kind, uint64_t id, Frame* out = nullptr,
                 int timeout_ms = kBoundMs) {
    return server.WaitFor(
        [&] {
            if (server.ConnectionCount() <= conn) return false;
            for (const Frame& frame : Frames(server, conn)) {
                if (frame.kind == kind && frame.id == id) {
                    if (out) *out = frame;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
}

// The connection on which the program answered packet id `id` (a data packet under that id), or -1.
int ReplyConnection(ts::TsServer& server, uint64_t id) {
    for (const ts::TsConnection& conn : server.GetConnections()) {
        for (const ts::TsPacket& packet : conn.packets) {
            if (!packet.IsHeartbeat() && packet.id == id) return static_cast<int>(conn.index);
        }
    }
    return -1;
}

// The newest connection from a peer address after `after` (-1: any), or -1.
int NewestFrom(ts::TsServer& server, const std::string& peer, int after = -1) {
    int found = -1;
    for (const ts::TsConnection& conn : server.GetConnections()) {
        if (conn.peer_address == peer && static_cast<int>(conn.index) > after && !conn.closed)
            found = static_cast<int>(conn.index);
    }
    return found;
}

// Clock speed of the drills on a single link.
constexpr int kDrillScale = 20;

// Starts the server on an ephemeral port, answering the link handshake with the drills' key (also the
// process-wide key, which its side of the handshake uses).
void StartKeyedServer(ts::TsServer& server) {
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    ASSERT_TRUE(server.SetKeyText(kKey));
    bl::BlAesSetDefaultKeyText(kKey);
    bl::BlAesInitDefaultKey();
    server.SetAuthMode(ts::TsAuthMode::kNormal);
}

// The server as above and the agent on its own site, linked to it with the key, the clock sped up.
void StartKeyedAgent(ts::TsServer& server, AgentSite& site, pid_t* pid) {
    ASSERT_NO_FATAL_FAILURE(StartKeyedServer(server));
    site.WriteSettings("127.0.0.1", server.GetPort(), std::string("LinkKey=") + kKey + "\n");
    *pid = site.Start({}, kDrillScale);
    ASSERT_GT(*pid, 0);
}

bool Ask(ts::TsServer& server, size_t conn, uint64_t id, std::string* text = nullptr) {
    ts::TsSendOptions options;
    options.encrypt = server.GetConnection(conn).auth_ok;
    const std::string body = RequestFrame(kPing);
    if (!server.SendPacket(conn, id, body, options)) return false;
    Frame reply;
    if (!WaitFrameOn(server, conn, 3, id, &reply)) return false;
    if (text) *text = reply.text;
    return true;
}

// The server restarted fifty times, every other time with a reset. The program's first connection (restart
// 0) and its new connection after each restart (a connect that met the closed listener is retried) are
// handed to `back` with the restart's number, to check the handshakes and a request on it. The program
// neither grows nor gains threads from the fifth restart to the last.
void RestartFiftyTimes(ts::TsServer& server, pid_t pid, const char* program,
                       const std::function<void(size_t conn, int restart)>& back) {
    constexpr int kRestarts = 50;
    back(0, 0);
    if (::testing::Test::HasFatalFailure()) return;
    ProcFigures after5, after50;
    for (int i = 1; i <= kRestarts; ++i) {
        ASSERT_TRUE(server.Restart(i % 2 == 0)) << "restart " << i;
        ASSERT_TRUE(server.WaitFor([&] { return NewestFrom(server, "127.0.0.1") >= 0; }, kBoundMs))
            << "restart " << i;
        back(static_cast<size_t>(NewestFrom(server, "127.0.0.1")), i);
        if (::testing::Test::HasFatalFailure()) return;
        if (i == 5) after5 = ReadProc(pid);
        if (i == kRestarts) after50 = ReadProc(pid);
    }
    ASSERT_TRUE(Alive(pid));
    ASSERT_GT(after5.rss_kb, 0);
    if (kResidentMemoryMeaningful) {
        EXPECT_LE(after50.rss_kb - after5.rss_kb, 1024)
            << after5.rss_kb << " kB after 5, " << after50.rss_kb << " kB after 50";
    }
    EXPECT_EQ(after50.threads, after5.threads);
    std::printf("[ drill    ] %s: %ld kB, %d threads after 5 restarts; %ld kB, %d threads after 50\n",
                program, after5.rss_kb, after5.threads, after50.rss_kb, after50.threads);
}

// The management server killed and started again fifty times, every other time with a reset: each time
// a new link handshake and application handshake, and a request answered. The agent neither grows nor
// gains threads from one restart to the next.
TEST(LinkDrills, AgentComesBackAfterFiftyServerRestarts) {
    ts::TsServer server;
    AgentSite site;
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(StartKeyedAgent(server, site, &pid));
    std::string first_handshake;
    ASSERT_NO_FATAL_FAILURE(RestartFiftyTimes(server, pid, "qov_win_agent", [&](size_t conn, int i) {
        Frame handshake;
        ASSERT_TRUE(WaitFrameOn(server, conn, 1, 0, &handshake)) << "no handshake after restart " << i;
        EXPECT_TRUE(server.GetConnection(conn).auth_ok);
        if (i == 0) first_handshake = handshake.text;
        EXPECT_EQ(handshake.text, first_handshake);
        std::string text;
        ASSERT_TRUE(Ask(server, conn, 1000 + i, &text)) << "no reply after restart " << i;
        EXPECT_EQ(text, kPingAnswer);
    }));
}

// One WyAgent installation (bin/ with the program and its link settings, the shared settings above it) on
// a host directory of its own; the process it started is ended with it.
class WyAgentSite {
  public:
    WyAgentSite() {
        fs::create_directories(root_ / "bin");
        bl_test::PlaceProgram(WYAGENT_PATH, root_ / "bin/WyAgent");
    }
    ~WyAgentSite() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    WyAgentSite(const WyAgentSite&) = delete;
    WyAgentSite& operator=(const WyAgentSite&) = delete;

    // The link settings beside the program (`link`: how many links, from which local addresses) and the
    // shared settings above it.
    void WriteSettings(int port, const std::string& shared_extra, const std::string& link = "") {
        bl_test::WriteFile(root_ / "bin/wyagentd.conf",
                           "ServerIP=192.0.2.250\nServerPort=" + std::to_string(port) +
                               "\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\nReadTimeout=5000\n"
                               "WriteTimeout=5000\nReadQueueSize=100\nWriteQueueSize=100\nWorkThreadNum=5\n" +
                               link);
        bl_test::WriteFile(root_ / "cd_agent.conf",
                           "ServerIP=127.0.0.1\nClientUuid=drill-wyagent\nClientName=drill\nUserName=u\n"
                           "ApiKey=k\nSafeEnable=0\n" +
                               shared_extra);
    }

    pid_t Start(int time_scale) {
        std::vector<std::string> env = {"WINHOST_DIR=" + (root_ / "host"),
                                        "BL_TIME_SCALE=" + std::to_string(time_scale)};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("WINHOST_DIR=", 0) != 0 && entry.rfind("BL_TIME_SCALE=", 0) != 0)
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string program = root_ / "bin/WyAgent";
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = root_ / "wyagent.out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid_;
    }

  private:
    bl_test::TempDir root_;
    pid_t pid_ = -1;
};

// The first data packet on a connection whose id is `id` and whose body satisfies `check`, within the bound.
bool WaitPacketOn(
    ts::TsServer& server, size_t conn, uint64_t id,
    const std::function<bool(const std::string&)>& check = [](const std::string&) { return true; }) {
    return server.WaitFor(
        [&] {
            if (server.ConnectionCount() <= conn) return false;
            for (const ts::TsPacket& packet : server.GetConnection(conn).DataPackets()) {
                if (packet.id == id && check(packet.body)) return true;
            }
            return false;
        },
        kBoundMs);
}

// Two links, the master from 127.0.0.1 and the slave from 127.0.0.2 (both programs may hold two); the
// server refuses one address for a while. Requests sent on the link that stays are all answered on it,
// also those sent just as the other link is cut; while the cut link is down the program keeps trying it at
// its pace without spinning (its CPU time over a few seconds of downtime stays low); once the address is
// served again the link comes back.
void CutOneOfTwoLinks(bool wyagent) {
    // A refused connect comes up for the program only after its 2 s pause; the server's reset must reach it
    // first, or a reply it sends meanwhile goes down with that connection. At this scale the pause is
    // 400 ms of real time, far above the test server's time to accept and reset.
    constexpr int kScale = 5;
    const std::string two_links = "DoubleLinkFlag=1\nMasterIP=127.0.0.1\nSlaveIP=127.0.0.2\n";
    struct Case {
        bool wyagent;
        const char* cut;
        const char* kept;
    } cases[] = {{wyagent, "127.0.0.2", "127.0.0.1"}, {wyagent, "127.0.0.1", "127.0.0.2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wyagent ? "WyAgent" : "qov_win_agent") + ", cut " + c.cut);
        ts::TsServer server;
        ASSERT_TRUE(server.Start("127.0.0.1", 0));
        // Each program's request: its reply comes under the request's packet id.
        const std::string request = c.wyagent ? "{\"ctl_code\":1}" : RequestFrame(kPing);
        std::unique_ptr<AgentSite> agent;
        std::unique_ptr<WyAgentSite> wyagent;
        pid_t pid = -1;
        if (c.wyagent) {
            wyagent = std::make_unique<WyAgentSite>();
            wyagent->WriteSettings(server.GetPort(), "EnableCrypto=0\n", two_links);
            pid = wyagent->Start(kScale);
        } else {
            agent = std::make_unique<AgentSite>();
            agent->WriteSettings("127.0.0.1", server.GetPort(), "EnableCrypto=0\n", two_links);
            pid = agent->Start({}, kScale);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(server.WaitFor(
            [&] { return NewestFrom(server, "127.0.0.1") >= 0 && NewestFrom(server, "127.0.0.2") >= 0; },
            kBoundMs))
            << "not both links up";
        const size_t master = static_cast<size_t>(NewestFrom(server, "127.0.0.1"));
        ASSERT_TRUE(WaitPacketOn(server, master, 0)) << "no handshake on the master link";
        const size_t kept = static_cast<size_t>(NewestFrom(server, c.kept));
        const size_t cut = static_cast<size_t>(NewestFrom(server, c.cut));
        uint64_t id = 100;
        for (size_t conn : {kept, cut}) {
            ASSERT_TRUE(server.SendPacket(conn, ++id, request));
            ASSERT_TRUE(server.WaitFor([&] { return ReplyConnection(server, id) >= 0; }, kBoundMs));
        }

        const double both_up = CpuShare(pid, 3000);

        // A burst on the link that stays, then the cut. While the master is up it carries the replies,
        // so the burst goes on the master when it is the one that stays.
        std::vector<uint64_t> asked;
        const bool burst_before_cut = std::string(c.kept) == "127.0.0.1";
        if (burst_before_cut) {
            for (int i = 0; i < 20; ++i) {
                asked.push_back(++id);
                ASSERT_TRUE(server.SendPacket(kept, id, request));
            }
        }
        server.SetRefuseFrom(c.cut, true);
        ASSERT_TRUE(server.WaitForClosed(cut, kBoundMs));
        // The program has seen the cut once it tries the address again.
        ASSERT_TRUE(server.WaitFor([&] { return server.RefusedCount() >= 1; }, kBoundMs))
            << "the cut link is not tried again";
        if (!burst_before_cut) {
            for (int i = 0; i < 20; ++i) {
                asked.push_back(++id);
                ASSERT_TRUE(server.SendPacket(kept, id, request));
            }
        }
        for (uint64_t one : asked) {
            ASSERT_TRUE(WaitPacketOn(server, kept, one)) << "reply " << one << " lost";
        }

        // Downtime with nothing to do: the program spends about the CPU time it spends with both links up
        // (a loop that spins while a link is down would add a whole core).
        const size_t refused_before = server.RefusedCount();
        const auto window_start = std::chrono::steady_clock::now();
        const double downtime = CpuShare(pid, 3000);
        const size_t attempts = server.RefusedCount() - refused_before;
        // The window as it was: a loaded machine may wake the test well after its 3 s.
        const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
        std::printf(
            "[ drill    ] %s, cut %s: %.1f %% of a core over 3 s of downtime (%.1f %% with both links up), "
            "%zu attempts\n",
            c.wyagent ? "WyAgent" : "qov_win_agent", c.cut, downtime * 100, both_up * 100, attempts);
        EXPECT_LT(downtime, 2 * both_up + 0.05) << "spinning while a link is down";
        // Tried again at its pace: at least once, and no faster than a try per 2 s of the clock (the
        // master waits 2 s between tries, the slave 3 s, each after the 2 s pause that follows a connect):
        // each second of the window holds kScale seconds of the clock.
        EXPECT_GE(attempts, 1u);
        EXPECT_LE(attempts, static_cast<size_t>(window * kScale / 2)) << "over " << window << " s";
        // Requests on the link that stays are answered on it during the downtime too.
        for (int i = 0; i < 5; ++i) {
            ++id;
            ASSERT_TRUE(server.SendPacket(kept, id, request));
            ASSERT_TRUE(WaitPacketOn(server, kept, id)) << "reply " << id << " lost";
        }

        // Served again: the link comes back and carries requests.
        const int last = static_cast<int>(server.ConnectionCount()) - 1;
        server.SetRefuseFrom(c.cut, false);
        ASSERT_TRUE(server.WaitFor([&] { return NewestFrom(server, c.cut, last) >= 0; }, kBoundMs))
            << "the cut link does not come back";
        const size_t back = static_cast<size_t>(NewestFrom(server, c.cut, last));
        ++id;
        ASSERT_TRUE(server.SendPacket(back, id, request));
        ASSERT_TRUE(server.WaitFor([&] { return ReplyConnection(server, id) >= 0; }, kBoundMs));
        ++id;
        ASSERT_TRUE(server.SendPacket(kept, id, request));
        ASSERT_TRUE(server.WaitFor([&] { return ReplyConnection(server, id) >= 0; }, kBoundMs));
        EXPECT_TRUE(Alive(pid));
    }
}

TEST(LinkDrills, AgentOneOfTwoLinksCutAndRestored) {
    CutOneOfTwoLinks(false);
}

TEST(LinkDrills, WyAgentOneOfTwoLinksCutAndRestored) {
    CutOneOfTwoLinks(true);
}

std::string Bytes(std::initializer_list<uint32_t> words) {
    std::string out;
    for (uint32_t word : words) out += agent_e2e::Le32(word);
    return out;
}

// A server that fails in or after the link handshake, one way after another, on one running agent: each
// time the agent gives the connection up, connects again, completes a new handshake and answers requests.
TEST(LinkDrills, HandshakeCutShortOrGarbageAfterItAndTheLinkRecovers) {
    ts::TsServer server;
    AgentSite site;
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(StartKeyedAgent(server, site, &pid));
    ASSERT_TRUE(WaitFrameOn(server, 0, 1, 0)) << "no handshake";
    size_t current = 0;

    // A packet header as the server would send it, announcing `length` body bytes.
    const auto header = [](uint32_t magic, uint32_t length) {
        return std::string(40, '\0') + Bytes({7, 0, magic, length});
    };
    struct Case {
        const char* name;
        bool in_handshake;  // the fault replaces the server's handshake reply; otherwise it follows it
        std::function<void(size_t conn)> fault;
        bool agent_closes;  // the agent ends the connection by itself; otherwise the server dies
    } cases[] = {
        {"dies before it answers the handshake", true, [](size_t) {}, false},
        {"dies after half a reply", true,
         [&](size_t conn) {
             server.SendRaw(conn, Bytes({0xEFCFEFCFu, 0, 4, 16}));
         },
         false},
        {"answers the handshake with garbage", true,
         [&](size_t conn) { server.SendRaw(conn, std::string(32, '\xA5')); }, true},
        {"sends garbage after the handshake", false,
         [&](size_t conn) { server.SendRaw(conn, std::string(200, '\x5A')); }, true},
        {"announces a body far too long", false,
         [&](size_t conn) { server.SendRaw(conn, header(0xFEFCFEFCu, 0x07FFFFFFu)); }, true},
        {"dies in the middle of a packet", false,
         [&](size_t conn) { server.SendRaw(conn, header(0xFEFCFEFCu, 100) + std::string(30, 'x')); }, false},
    };
    uint64_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t faulty = current;
        if (c.in_handshake) {
            faulty = server.ConnectionCount();
            server.SetAuthMode(ts::TsAuthMode::kSilent);
            server.CloseConnection(current);
            ASSERT_TRUE(server.WaitFor(
                [&] {
                    return server.ConnectionCount() > faulty && server.GetConnection(faulty).auth_requested;
                },
                kBoundMs))
                << "no new handshake request";
        }
        c.fault(faulty);
        if (c.agent_closes) {
            ASSERT_TRUE(server.WaitForClosed(faulty, kBoundMs)) << "the agent keeps the broken connection";
        } else {
            server.CloseConnection(faulty);
        }
        server.SetAuthMode(ts::TsAuthMode::kNormal);
        // A new connection with a completed handshake, the application handshake on it, and a request
        // answered.
        ASSERT_TRUE(server.WaitFor(
            [&] {
                for (size_t n = faulty + 1; n < server.ConnectionCount(); ++n) {
                    if (server.GetConnection(n).auth_ok && !server.GetConnection(n).closed) {
                        current = n;
                        return true;
                    }
                }
                return false;
            },
            kBoundMs))
            << "no new handshake";
        ASSERT_TRUE(WaitFrameOn(server, current, 1, 0)) << "no application handshake";
        std::string text;
        ASSERT_TRUE(Ask(server, current, ++id, &text));
        EXPECT_EQ(text, kPingAnswer);
        ASSERT_TRUE(Alive(pid));
    }
}

// The same drill for the platform client: after each of fifty restarts of the server a new link
// handshake and host-facts handshake, and a refresh answered; no growth from one restart to the next.
TEST(LinkDrills, WyAgentComesBackAfterFiftyServerRestarts) {
    ts::TsServer server;
    ASSERT_NO_FATAL_FAILURE(StartKeyedServer(server));
    WyAgentSite site;
    site.WriteSettings(server.GetPort(), std::string("EnableCrypto=1\nLinkKey=") + kKey + "\n");
    const pid_t pid = site.Start(kDrillScale);
    ASSERT_GT(pid, 0);
    const auto handshake = [](const std::string& body) {
        return body.size() > 32 && agent_e2e::U32(body, 0) == 51 && agent_e2e::U32(body, 24) == 1;
    };
    const auto document = [](const std::string& body) {
        return !body.empty() && body.front() == '{' && body.find("\"client_name\"") != std::string::npos;
    };
    const auto refresh = [&](size_t conn, uint64_t id) {
        // A body shorter than the encrypted prefix travels plain.
        return server.SendPacket(conn, id, "{\"ctl_code\":1}") && WaitPacketOn(server, conn, id, document);
    };
    ASSERT_NO_FATAL_FAILURE(RestartFiftyTimes(server, pid, "WyAgent", [&](size_t conn, int i) {
        ASSERT_TRUE(WaitPacketOn(server, conn, 0, handshake)) << "no handshake after restart " << i;
        EXPECT_TRUE(server.GetConnection(conn).auth_ok);
        ASSERT_TRUE(refresh(conn, 1000 + i)) << "no answer after restart " << i;
    }));
}

}  // namespace
