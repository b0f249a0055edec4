// cluster_bench: what an operator of a cluster feels, measured on the real programs at real clock speed.
// Each agent runs from a copy of its binary in a temporary installation with a host directory of its own,
// against the test management server (the library the qov_test_server program is built on, here in process so
// that every arriving frame is time-stamped the moment it is read).
//
//   cluster_bench failure [--samples N] [--kind service|address]
//       Failure to report: a resource of the agent's task list (the service MySQL57, or a virtual address)
//       is taken away by the host tool (winhost_tool, another process) and the time until the agent's
//       periodic report reaches the server is measured; then the tool puts it back and the next sample waits
//       until the agent has seen it normal again. Sampling starts nine ticks after the agent started (no
//       start or stop request is ever sent), nothing else is abnormal and the storage flag is clear. The
//       moments at which the resource is taken away are spread over the whole tick period.
//   cluster_bench handshake [--samples N]
//       Start to handshake: from starting qov_win_agent to its handshake frame at the server (the link is
//       authenticated and encrypted, as deployed).
//   cluster_bench idle [--seconds N]
//       Idle cost: qov_win_agent and WyAgent side by side on the default host, each connected to its server;
//       resident memory and CPU over N seconds (default 60) after both have settled.
//
// Every figure is printed on a line of its own: "figure <name> <value> <unit> goal <goal>  <verdict>".
// Options common to all: --agent PATH, --wyagent PATH, --tool PATH (default: beside this program's build).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_aes.h"
#include "tools/test_server/ts_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "6b3f0e2a9c4d7f1b8e5a2c6d0f3b9e7a";  // a bench-only link key
constexpr int kTickMs = 5000;                                     // the agent's check period
constexpr int kSkippedTicks = 9;                                  // checks start after these ticks

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string Here() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

struct Paths {
    std::string agent, wyagent, tool;
};

Paths DefaultPaths() {
    const fs::path build = fs::path(Here()).parent_path();  // build/<preset>/bench -> build/<preset>
    return {(build / "agent/core/qov_win_agent").string(), (build / "platform_client/WyAgent").string(),
            (build / "tools/winhost_tool/winhost_tool").string()};
}

uint32_t U32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::string Le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

// A control request frame as the management server writes it (source 1, class 7.7, kind 2).
std::string RequestFrame(const std::string& json) {
    const uint32_t size = static_cast<uint32_t>(json.size() + 1);
    return Le32(1) + std::string("\x07\x07", 2) + std::string(14, '\0') + Le32(size + 8) + Le32(2) +
           Le32(size) + json + '\0';
}

// Starts a program with WINHOST_DIR set (and no time scale), its output to a file; -1 when it cannot.
pid_t Spawn(const std::vector<std::string>& args, const std::string& host, const std::string& out_file) {
    std::vector<std::string> env = {"WINHOST_DIR=" + host};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("WINHOST_DIR=", 0) != 0 && entry.rfind("BL_TIME_SCALE=", 0) != 0)
            env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Kill(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A temporary installation: <root>/bin/<program> with its link settings, the shared settings in <root>, the
// host directory in <root>/host. Removed with everything in it.
class Site {
  public:
    explicit Site(const Paths& paths) : paths_(paths) {
        std::string pattern = (fs::temp_directory_path() / "cluster_bench_XXXXXX").string();
        if (mkdtemp(pattern.data())) root_ = pattern;
        bin_ = root_ + "/bin";
        host_ = root_ + "/host";
        fs::create_directories(bin_);
    }
    ~Site() {
        for (pid_t pid : pids_) Kill(pid);
        std::error_code ignored;
        if (!root_.empty() && !std::getenv("CLUSTER_BENCH_KEEP")) fs::remove_all(root_, ignored);
    }
    bool Ok() const { return !root_.empty(); }
    const std::string& Host() const { return host_; }
    const std::string& Root() const { return root_; }
    // The end of a program's output, for a failure message.
    std::string Tail(const std::string& name) const {
        std::ifstream in(root_ + "/" + name);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 600 ? text.substr(text.size() - 600) : text;
    }

    // Makes the default host by running the host tool once.
    bool MakeHost() { return Tool({"show"}) == 0; }

    // Runs the host tool on this site's host; its exit code.
    int Tool(std::vector<std::string> args) {
        args.insert(args.begin(), {paths_.tool, "--dir", host_});
        const pid_t pid = Spawn(args, host_, root_ + "/tool.out");
        return pid > 0 ? WaitExit(pid) : -1;
    }

    pid_t StartAgent(int port) {
        CopyOnce(paths_.agent, "qov_win_agent");
        WriteText(root_ + "/cd_agent.conf", std::string("ServerIP=127.0.0.1\nClientUuid=bench-agent-01\n"
                                                        "ClientName=bench-host\nEnableCrypto=1\nLinkKey=") +
                                                kKey + "\n");
        WriteText(bin_ + "/qovagent.conf", "ServerIP=192.0.2.250\nServerPort=" + std::to_string(port) +
                                               "\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\n"
                                               "ReadTimeout=5000\nWriteTimeout=5000\nReadQueueSize=100\n"
                                               "WriteQueueSize=100\nWorkThreadNum=5\nHostName=h\n"
                                               "LogPath=/nowhere\nLogOutLevel=2\nDoubleLinkFlag=0\n");
        return Track(Spawn({bin_ + "/qov_win_agent"}, host_, root_ + "/agent.out"));
    }

    pid_t StartWyAgent(int port) {
        CopyOnce(paths_.wyagent, "WyAgent");
        WriteText(root_ + "/cd_agent.conf",
                  "ServerIP=127.0.0.1\nClientUuid=bench-wyagent-01\nClientName=bench-host\n"
                  "UserName=bench\nApiKey=bench\nEnableCrypto=0\nSafeEnable=0\n");
        WriteText(bin_ + "/wyagentd.conf", "ServerIP=192.0.2.250\nServerPort=" + std::to_string(port) +
                                               "\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\n"
                                               "ReadTimeout=5000\nWriteTimeout=5000\nReadQueueSize=100\n"
                                               "WriteQueueSize=100\nWorkThreadNum=5\n");
        // The platform client's host id lives in the host's common application data.
        fs::create_directories(host_ + "/drives/C/ProgramData/marsoli");
        WriteText(host_ + "/drives/C/ProgramData/marsoli/hostid", "host-id-bench\r\n");
        return Track(Spawn({bin_ + "/WyAgent"}, host_, root_ + "/wyagent.out"));
    }

    void Stop(pid_t pid) {
        Kill(pid);
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    }

  private:
    void CopyOnce(const std::string& from, const std::string& name) {
        std::error_code ec;
        if (!fs::exists(bin_ + "/" + name)) fs::copy_file(from, bin_ + "/" + name, ec);
    }
    pid_t Track(pid_t pid) {
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }

    Paths paths_;
    std::string root_, bin_, host_;
    std::vector<pid_t> pids_;
};

// The server with a time stamp on every frame of the agent as it is read.
class StampedServer {
  public:
    struct Arrival {
        Clock::time_point at;
        size_t conn = 0;
        uint64_t id = 0;
        uint32_t kind = 0;
        std::string text;
    };

    explicit StampedServer(bool crypto) {
        if (crypto) {
            server_.SetKeyText(kKey);
            server_.SetAuthMode(ts::TsAuthMode::kNormal);
        } else {
            server_.SetAuthMode(ts::TsAuthMode::kNone);
        }
        server_.SetRecordPackets(false);
        server_.SetPacketCallback([this](const ts::TsPacket& packet) {
            const Clock::time_point now = Clock::now();
            if (packet.IsHeartbeat()) return;
            Arrival a;
            a.at = now;
            a.conn = packet.connection;
            a.id = packet.id;
            const std::string& b = packet.body;
            if (b.size() >= 32) {
                a.kind = U32(b, 24);
                a.text = b.substr(32);
                const size_t nul = a.text.find('\0');
                if (nul != std::string::npos) a.text.resize(nul);
            }
            std::lock_guard<std::mutex> guard(lock_);
            arrivals_.push_back(std::move(a));
        });
        ok_ = server_.Start("127.0.0.1", 0);
    }
    ~StampedServer() { server_.Stop(); }
    bool Ok() const { return ok_; }
    int Port() const { return server_.GetPort(); }
    ts::TsServer& Raw() { return server_; }

    // The first frame of `kind` that arrived at or after `since` (waiting at most bound_ms); false if none.
    bool WaitKind(uint32_t kind, Clock::time_point since, int bound_ms, Arrival* out, uint64_t id = ~0ull) {
        return server_.WaitFor(
            [&] {
                std::lock_guard<std::mutex> guard(lock_);
                for (const Arrival& a : arrivals_) {
                    if (a.kind == kind && a.at >= since && (id == ~0ull || a.id == id)) {
                        *out = a;
                        return true;
                    }
                }
                return false;
            },
            bound_ms);
    }
    // How many frames of `kind` arrived in [from, to).
    size_t Count(uint32_t kind, Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const Arrival& a : arrivals_) n += a.kind == kind && a.at >= from && a.at < to;
        return n;
    }
    // The newest frame of `kind` since `since`, if any.
    bool Last(uint32_t kind, Clock::time_point since, Arrival* out) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = arrivals_.rbegin(); it != arrivals_.rend(); ++it) {
            if (it->kind == kind && it->at >= since) {
                *out = *it;
                return true;
            }
        }
        return false;
    }
    bool Request(size_t conn, uint64_t id, const std::string& json) {
        const std::string frame = RequestFrame(json);
        ts::TsSendOptions options;
        options.encrypt = frame.size() > 48 && crypto_;
        return server_.SendPacket(conn, id, frame, options);
    }
    void SetCrypto(bool crypto) { crypto_ = crypto; }

  private:
    ts::TsServer server_;
    bool ok_ = false;
    bool crypto_ = true;
    std::mutex lock_;
    std::vector<Arrival> arrivals_;
};

void Figure(const std::string& name, double value, const char* unit, const std::string& goal, bool met) {
    std::printf("figure %-34s %10.1f %-4s goal %-28s %s\n", name.c_str(), value, unit, goal.c_str(),
                met ? "ok" : "MISSED");
    std::fflush(stdout);
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "cluster_bench: %s\n", what.c_str());
    return 1;
}

// ---------------------------------------------------------------- failure to report

struct ResourceKind {
    const char* name;
    const char* task_json;               // the addTask request
    std::vector<std::string> take_away;  // host tool arguments
    std::vector<std::string> put_back;
    const char* report_mentions;  // the report must name it
    int recheck_ms;               // the check's own pause before it reports
};

const ResourceKind kService = {
    "service",
    R"({"control_type":4,"control_code":5,"service":[{"servicename":"bench","is_selfdefine":true,"priority":1,)"
    R"("script":"","subservice":[{"sub_service_name":"MySQL57","expected_status":1,"cur_status":1,"priority":1}]}]})",
    {"service", "set", "MySQL57", "stopped"},
    {"service", "set", "MySQL57", "running"},
    "MySQL57",
    0};

const ResourceKind kAddress = {
    "address",
    R"({"control_type":4,"control_code":5,"net":[{"ip":"192.0.2.80","mask":"255.255.255.0","gateway":"192.0.2.1",)"
    R"("mac":"00:1a:2b:3c:4d:5e","expected_status":1,"cur_status":1}]})",
    {"addr", "del", "192.0.2.80"},
    {"addr", "add", "11", "192.0.2.80", "255.255.255.0"},
    "192.0.2.80",
    2000};

int RunFailure(const Paths& paths, int samples, const ResourceKind& kind) {
    Site site(paths);
    if (!site.Ok() || !site.MakeHost()) return Fail("cannot make a host directory");
    if (kind.recheck_ms > 0 && site.Tool(kind.put_back) != 0)
        return Fail("cannot give the host the virtual address");
    StampedServer server(true);
    if (!server.Ok()) return Fail("the server does not start");
    bl::BlAesSetDefaultKeyText(kKey);
    bl::BlAesInitDefaultKey();
    const Clock::time_point started = Clock::now();
    if (site.StartAgent(server.Port()) <= 0) return Fail("cannot start qov_win_agent");
    StampedServer::Arrival hello;
    if (!server.WaitKind(1, started, 30000, &hello))
        return Fail("no handshake from qov_win_agent; its output ends:\n" + site.Tail("agent.out"));
    StampedServer::Arrival reply;
    if (!server.Request(hello.conn, 7, kind.task_json) || !server.WaitKind(3, started, 10000, &reply, 7))
        return Fail("the task was not answered");
    if (reply.text.find("\"error_code\" : 0") == std::string::npos)
        return Fail("the task was refused: " + reply.text);
    // Checks begin after the skipped ticks; wait one more period so that the resource was seen normal.
    const Clock::time_point checking =
        started + std::chrono::milliseconds((kSkippedTicks + 1) * kTickMs + 500);
    std::this_thread::sleep_until(checking);
    StampedServer::Arrival early;
    if (server.Last(4, started, &early)) return Fail("a report before any failure: " + early.text);

    // The moments after a tick at which the resource goes: spread over the period, in random order.
    std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::vector<double> phases;
    for (int i = 0; i < samples; ++i) {
        std::uniform_real_distribution<double> within(0.0, 1.0);
        phases.push_back(100.0 + (i + within(random)) * (kTickMs - 150.0) / samples);
    }
    std::shuffle(phases.begin(), phases.end(), random);

    std::vector<double> latency;
    // Before the first report the tick's phase is unknown: the first stop is simply at a random moment.
    Clock::time_point next_stop = Clock::now() + std::chrono::milliseconds(static_cast<int>(phases[0]));
    Clock::time_point previous_report = started;
    int redone = 0;
    for (int i = 0; i < samples;) {
        std::this_thread::sleep_until(next_stop);
        const Clock::time_point t0 = Clock::now();
        if (site.Tool(kind.take_away) != 0) return Fail("the host tool failed to take the resource away");
        // A check that sees the resource gone reports no sooner than its recheck pause after t0.
        const Clock::time_point earliest = t0 + std::chrono::milliseconds(kind.recheck_ms);
        StampedServer::Arrival report;
        if (!server.WaitKind(4, earliest, 3 * kTickMs + kind.recheck_ms + 5000, &report))
            return Fail("no report within three ticks");
        if (report.text.find(kind.report_mentions) == std::string::npos)
            return Fail("the report does not name the resource: " + report.text);
        // A report between the previous one and `earliest` comes from a check that had not seen the resource
        // back: this sample did not start from normal. It is taken again.
        const bool valid = server.Count(4, previous_report + std::chrono::milliseconds(1), earliest) == 0;
        previous_report = report.at;
        if (valid) {
            latency.push_back(Ms(report.at - t0));
            if (i == 0) {
                std::printf("sample %2d: %s taken away, reported after %.1f ms\n", i + 1, kind.name,
                            latency.back());
            } else {
                std::printf(
                    "sample %2d: %s taken away %.0f ms after the estimated check start, reported after %.1f "
                    "ms\n",
                    i + 1, kind.name, phases[i], latency.back());
            }
            ++i;
        } else {
            std::printf("sample %2d: the agent had not seen the %s back before it went again: taken again\n",
                        i + 1, kind.name);
            if (++redone > 5) return Fail("the agent does not see the resource back");
        }
        std::fflush(stdout);
        if (site.Tool(kind.put_back) != 0) return Fail("the host tool failed to put the resource back");
        if (i == samples) break;
        // The report left the agent at the end of its check, and the next check starts one period after that
        // end: it finds the resource back. The next sample starts a spread moment after that check's start.
        next_stop = report.at + std::chrono::milliseconds(kTickMs + static_cast<int>(phases[i]));
        if (Clock::now() > next_stop) next_stop = Clock::now();
    }
    std::sort(latency.begin(), latency.end());
    const double max = latency.back();
    const double median = latency[latency.size() / 2];
    // The check's own time: one service or one address is a few host reads; the address adds its pause.
    const double goal = kTickMs + 200.0 + kind.recheck_ms + 50.0;
    char goal_text[96];
    std::snprintf(goal_text, sizeof goal_text, "max <= %d+check+200%s", kTickMs,
                  kind.recheck_ms ? "+2000" : "");
    Figure(std::string("failure_to_report_") + kind.name + "_max", max, "ms", goal_text, max <= goal);
    Figure(std::string("failure_to_report_") + kind.name + "_median", median, "ms",
           "(info; uniform phase ~2500)", true);
    return max <= goal ? 0 : 2;
}

// ---------------------------------------------------------------- start to handshake

int RunHandshake(const Paths& paths, int samples) {
    std::vector<double> times;
    bl::BlAesSetDefaultKeyText(kKey);
    bl::BlAesInitDefaultKey();
    for (int i = 0; i < samples; ++i) {
        Site site(paths);
        if (!site.Ok() || !site.MakeHost()) return Fail("cannot make a host directory");
        StampedServer server(true);
        if (!server.Ok()) return Fail("the server does not start");
        const Clock::time_point t0 = Clock::now();
        const pid_t pid = site.StartAgent(server.Port());
        if (pid <= 0) return Fail("cannot start qov_win_agent");
        StampedServer::Arrival hello;
        if (!server.WaitKind(1, t0, 30000, &hello))
            return Fail("no handshake from qov_win_agent; its output ends:\n" + site.Tail("agent.out"));
        times.push_back(Ms(hello.at - t0));
        std::printf("sample %d: handshake %.1f ms after the start\n", i + 1, times.back());
        std::fflush(stdout);
        site.Stop(pid);
    }
    std::sort(times.begin(), times.end());
    const double goal = 2000 + 400 + 500;
    Figure("start_to_handshake_max", times.back(), "ms", "< 2000+400+500 = 2900", times.back() < goal);
    Figure("start_to_handshake_median", times[times.size() / 2], "ms", "(info)", true);
    return times.back() < goal ? 0 : 2;
}

// ---------------------------------------------------------------- idle cost

struct ProcSample {
    double cpu_s = 0;  // user + system of every thread, living or ended
    long rss_kb = 0;
    long hwm_kb = 0;
    int threads = 0;
};

bool ReadProc(pid_t pid, ProcSample* out) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 20) return false;  // f[0] is field 3 (state)
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    out->cpu_s = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
    out->threads = std::stoi(f[17]);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) out->rss_kb = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) out->hwm_kb = std::stol(line.substr(6));
    }
    return true;
}

int RunIdle(const Paths& paths, int seconds) {
    Site agent_site(paths), wy_site(paths);
    if (!agent_site.Ok() || !agent_site.MakeHost() || !wy_site.Ok() || !wy_site.MakeHost())
        return Fail("cannot make the host directories");
    StampedServer agent_server(true);
    StampedServer wy_server(false);
    if (!agent_server.Ok() || !wy_server.Ok()) return Fail("the servers do not start");
    bl::BlAesSetDefaultKeyText(kKey);
    bl::BlAesInitDefaultKey();
    const Clock::time_point t0 = Clock::now();
    const pid_t agent = agent_site.StartAgent(agent_server.Port());
    const pid_t wy = wy_site.StartWyAgent(wy_server.Port());
    if (agent <= 0 || wy <= 0) return Fail("cannot start the programs");
    StampedServer::Arrival hello;
    if (!agent_server.WaitKind(1, t0, 30000, &hello))
        return Fail("no handshake from qov_win_agent; its output ends:\n" + agent_site.Tail("agent.out"));
    if (!wy_server.Raw().WaitFor([&] { return wy_server.Raw().ConnectionCount() > 0; }, 30000))
        return Fail("WyAgent did not connect; its output ends:\n" + wy_site.Tail("wyagent.out"));
    // Settled: both connected, the agent past its start-up ticks' first few, the platform client's
    // handshake sent.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(8));
    ProcSample a0, w0, a1, w1;
    if (!ReadProc(agent, &a0) || !ReadProc(wy, &w0)) return Fail("cannot read /proc of the programs");
    const Clock::time_point m0 = Clock::now();
    long agent_peak = 0, wy_peak = 0;
    while (Clock::now() < m0 + std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ProcSample a, w;
        if (!ReadProc(agent, &a) || !ReadProc(wy, &w)) return Fail("a program ended while idle");
        agent_peak = std::max(agent_peak, a.rss_kb);
        wy_peak = std::max(wy_peak, w.rss_kb);
    }
    if (!ReadProc(agent, &a1) || !ReadProc(wy, &w1)) return Fail("a program ended while idle");
    const double span = std::chrono::duration<double>(Clock::now() - m0).count();
    const double agent_cpu = 100.0 * (a1.cpu_s - a0.cpu_s) / span;
    const double wy_cpu = 100.0 * (w1.cpu_s - w0.cpu_s) / span;
    const double resolution = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / span;
    std::printf("idle over %.1f s (CPU resolution %.3f %%); threads: qov_win_agent %d, WyAgent %d\n", span,
                resolution, a1.threads, w1.threads);
    bool ok = true;
    auto check = [&](const char* name, double value, const char* unit, double goal, const char* goal_text) {
        const bool met = value < goal;
        ok = ok && met;
        Figure(name, value, unit, goal_text, met);
    };
    check("idle_rss_qov_win_agent", agent_peak / 1024.0, "MB", 10.0, "< 10 MB");
    check("idle_rss_WyAgent", wy_peak / 1024.0, "MB", 10.0, "< 10 MB");
    std::printf("figure %-34s %10.3f %-4s goal %-28s %s\n", "idle_cpu_qov_win_agent", agent_cpu, "%",
                "< 0.1 % of a core", agent_cpu < 0.1 ? "ok" : "MISSED");
    std::printf("figure %-34s %10.3f %-4s goal %-28s %s\n", "idle_cpu_WyAgent", wy_cpu, "%",
                "< 0.1 % of a core", wy_cpu < 0.1 ? "ok" : "MISSED");
    ok = ok && agent_cpu < 0.1 && wy_cpu < 0.1;
    std::fflush(stdout);
    return ok ? 0 : 2;
}

}  // namespace

const char kUsage[] =
    "usage: cluster_bench failure|handshake|idle [options]\n"
    "  failure [--samples N] [--kind service|address]   failure to report: a resource taken away by the host\n"
    "                                                    tool until the agent's report reaches the server\n"
    "  handshake [--samples N]                          start of qov_win_agent to its handshake frame\n"
    "  idle [--seconds N]                               resident memory and CPU of both agents at rest\n"
    "Options common to all: --agent PATH, --wyagent PATH, --tool PATH (default: beside this program's build).\n";

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--help") {
        std::printf("%s", kUsage);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "%s", kUsage);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argv[1];
    Paths paths = DefaultPaths();
    int samples = mode == "failure" ? 20 : 5;
    int seconds = 60;
    const ResourceKind* kind = &kService;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) return Fail("missing value for " + arg);
        ++i;
        if (arg == "--samples")
            samples = std::max(1, std::atoi(value));
        else if (arg == "--seconds")
            seconds = std::max(1, std::atoi(value));
        else if (arg == "--agent")
            paths.agent = value;
        else if (arg == "--wyagent")
            paths.wyagent = value;
        else if (arg == "--tool")
            paths.tool = value;
        else if (arg == "--kind")
            kind = std::string(value) == "address" ? &kAddress : &kService;
        else
            return Fail("unknown option " + arg);
    }
    if (mode == "failure") return RunFailure(paths, samples, *kind);
    if (mode == "handshake") return RunHandshake(paths, samples);
    if (mode == "idle") return RunIdle(paths, seconds);
    return Fail("unknown mode " + mode);
}
