// Bad settings files for both real programs, one table: each settings file of each program missing, empty,
// binary garbage, 50 MB of garbage, and valid keys followed by 50 MB of filler. For each case the program
// either says what is wrong and ends with its start-up failure code, or runs on (its handshake reaches the
// test server). Never a crash, and never a read of the whole huge file: the program's peak memory stays
// within a bound above that of a run with good files, and each case ends within a bound of real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/basic/bl_test_dir.h"
#include "tools/test_server/ts_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kTimeScale = 10;
constexpr int kBoundMs = 20000;
constexpr size_t kHugeBytes = size_t{50} << 20;
// A program that read a huge file whole would hold at least its 50 MB; one that reads a bounded part holds
// little more than with good files.
constexpr long kPeakMarginKb = 24 * 1024;

enum class Program { kAgent, kWyAgent };
enum class Badness { kNone, kMissing, kEmpty, kBinary, kHugeBinary, kHugeAfterValid };

const char* Name(Badness b) {
    switch (b) {
        case Badness::kNone: return "good";
        case Badness::kMissing: return "missing";
        case Badness::kEmpty: return "empty";
        case Badness::kBinary: return "binary";
        case Badness::kHugeBinary: return "huge binary";
        case Badness::kHugeAfterValid: return "huge after valid keys";
    }
    return "";
}

// Deterministic garbage, written in pieces (this process never holds the whole): every byte value, line
// feeds and "=" among them. The first byte is a fixed one, so that a reader of one character sees the same
// one each run.
void WriteGarbage(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint32_t x = 0x9E3779B9u;
    std::string piece;
    for (size_t done = 0; done < size; done += piece.size()) {
        piece.assign(std::min<size_t>(size - done, size_t{1} << 20), '\0');
        for (char& c : piece) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        if (done == 0) piece[0] = static_cast<char>(0x8F);
        out << piece;
    }
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The valid text followed by filler lines up to 50 MB, written in pieces.
void WriteHugeAfter(const std::string& path, const std::string& valid) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << valid;
    const std::string line = "# " + std::string(97, 'x') + "\n";
    std::string block;
    for (int i = 0; i < 10000; ++i) block += line;
    for (size_t written = valid.size(); written < kHugeBytes; written += block.size()) out << block;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One installation of a program: bin/ with the program and its own settings, the shared settings above it,
// a host directory and a test server of its own.
class Install {
  public:
    explicit Install(Program program) : program_(program) {
        fs::create_directories(Bin());
        fs::create_directories(Host());
        const char* source = program == Program::kAgent ? QOV_WIN_AGENT_PATH : WYAGENT_PATH;
        bl_test::PlaceProgram(source, Exe());
        if (program == Program::kWyAgent) server_.SetAuthMode(ts::TsAuthMode::kNone);
        started_ = server_.Start("127.0.0.1", 0);
        for (const std::string& file : Files()) WriteBytes(Path(file), Valid(file));
    }
    ~Install() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        server_.Stop();
    }

    bool Started() const { return started_; }
    std::string Bin() const { return root_ / "bin"; }
    std::string Host() const { return root_ / "host"; }
    std::string Exe() const { return Bin() + (program_ == Program::kAgent ? "/qov_win_agent" : "/WyAgent"); }

    // The files a drill spoils: the program's own settings, its start-up marker (agent) and the shared
    // settings.
    std::vector<std::string> Files() const {
        if (program_ == Program::kAgent) return {"qovagent.conf", "qovagent.exit", "cd_agent.conf"};
        return {"wyagentd.conf", "cd_agent.conf"};
    }
    std::string Path(const std::string& file) const {
        return file == "cd_agent.conf" ? std::string(root_ / "cd_agent.conf") : Bin() + "/" + file;
    }
    std::string Valid(const std::string& file) const {
        const std::string port = std::to_string(server_.GetPort());
        const std::string link = "ServerIP=192.0.2.250\nServerPort=" + port +
                                 "\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\nReadTimeout=5000\n"
                                 "WriteTimeout=5000\nReadQueueSize=100\nWriteQueueSize=100\nWorkThreadNum=5\n";
        if (file == "qovagent.conf") return link + "HostName=h\nLogPath=/nowhere\nLogOutLevel=2\nDoubleLinkFlag=0\n";
        if (file == "wyagentd.conf") return link;
        if (file == "qovagent.exit") return "0";
        return "ServerIP=127.0.0.1\nClientUuid=e2e-settings-01\nClientName=host-s\nUserName=u\nApiKey=k\n"
               "EnableCrypto=0\nSafeEnable=0\n";
    }

    void Spoil(const std::string& file, Badness badness) {
        const std::string path = Path(file);
        switch (badness) {
            case Badness::kNone: break;
            case Badness::kMissing: fs::remove(path); break;
            case Badness::kEmpty: WriteBytes(path, ""); break;
            case Badness::kBinary: WriteGarbage(path, 4096); break;
            case Badness::kHugeBinary: WriteGarbage(path, kHugeBytes); break;
            case Badness::kHugeAfterValid: WriteHugeAfter(path, Valid(file)); break;
        }
    }

    bool Start() {
        std::vector<std::string> env = {"WINHOST_DIR=" + Host(), "BL_TIME_SCALE=" + std::to_string(kTimeScale)};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("WINHOST_DIR=", 0) != 0 && entry.rfind("BL_TIME_SCALE=", 0) != 0) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = Exe();
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, Out().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, Err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        start_time_ = std::chrono::steady_clock::now();
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid_ > 0;
    }

    // Waits, within the bound, for the program to end or to reach the server with its handshake.
    // ended: its exit code (or -1 with `signal` set); otherwise running with a handshake (or neither).
    struct Outcome {
        bool ended = false;
        int exit_code = -1;
        int signal = 0;
        bool handshake = false;
        long peak_kb = 0;
        std::chrono::milliseconds took{0};
    };
    Outcome Await() {
        Outcome o;
        const auto end = start_time_ + std::chrono::milliseconds(kBoundMs);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            rusage usage{};
            if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
                pid_ = -1;
                o.ended = true;
                o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                // This counts this process's own peak too: the child shares its memory until it runs the
                // program.
                o.peak_kb = usage.ru_maxrss;
                break;
            }
            if (server_.ConnectionCount() > 0 && !server_.GetConnection(0).DataPackets().empty()) {
                o.handshake = true;
                o.peak_kb = PeakKb(std::to_string(pid_));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time_);
        return o;
    }

    // What the program said: its standard output and error and its log files under the host.
    std::string Said() const {
        std::string all = ReadAll(Out()) + ReadAll(Err());
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(Host(), ec)) {
            if (entry.is_regular_file() && entry.path().string().find("velbrin-winagent") != std::string::npos)
                all += ReadAll(entry.path().string());
        }
        return all;
    }

    // The peak resident memory of a running process ("self" for this one).
    static long PeakKb(const std::string& pid) {
        std::ifstream status("/proc/" + pid + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return 0;
    }

  private:
    std::string Out() const { return root_ / "stdout"; }
    std::string Err() const { return root_ / "stderr"; }

    Program program_;
    bl_test::TempDir root_;
    ts::TsServer server_;
    bool started_ = false;
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point start_time_;
};

// One row: the file, its badness, and what the program does. `exit_code` -1 means it runs on (handshake
// reached); otherwise it ends with that code and says each of `said`.
struct Row {
    Program program;
    const char* file;
    Badness badness;
    int exit_code;
    std::vector<std::string> said;
};

const char* Name(Program p) {
    return p == Program::kAgent ? "qov_win_agent" : "WyAgent";
}

std::vector<Row> Rows() {
    const Program A = Program::kAgent;
    const Program W = Program::kWyAgent;
    const int runs = -1;
    // Both programs end every failed start-up with status 255 (the agent's -1).
    const std::vector<std::string> agent_no_file = {"[BfClient::_LoadConf] load conf failed:", "init service error"};
    const std::vector<std::string> agent_no_ip = {"[BfClient::_LoadConf] load server ip failed", "init service error"};
    // Without the shared settings encryption is on ("EnableCrypto" missing) and no link key is configured.
    const std::vector<std::string> agent_no_key = {"LinkKey", "start service error"};
    const std::vector<std::string> wy_no_file = {"[BfClient::_LoadConf] load conf failed:", "Init failed"};
    const std::vector<std::string> wy_no_ip = {"[BfClient::_LoadConf] load server ip failed", "Init failed"};
    const std::vector<std::string> wy_no_shared_ip = {"Get server ip  failed", "Init failed"};
    return {
        {A, "qovagent.conf", Badness::kMissing, 255, agent_no_file},
        {A, "qovagent.conf", Badness::kEmpty, 255, agent_no_ip},
        {A, "qovagent.conf", Badness::kBinary, 255, agent_no_ip},
        {A, "qovagent.conf", Badness::kHugeBinary, 255, agent_no_ip},
        {A, "qovagent.conf", Badness::kHugeAfterValid, runs, {}},
        {A, "qovagent.exit", Badness::kMissing, runs, {}},
        {A, "qovagent.exit", Badness::kEmpty, runs, {}},
        {A, "qovagent.exit", Badness::kBinary, runs, {}},
        {A, "qovagent.exit", Badness::kHugeBinary, runs, {}},
        {A, "qovagent.exit", Badness::kHugeAfterValid, runs, {}},
        {A, "cd_agent.conf", Badness::kMissing, 255, agent_no_key},
        {A, "cd_agent.conf", Badness::kEmpty, 255, agent_no_key},
        {A, "cd_agent.conf", Badness::kBinary, 255, agent_no_key},
        {A, "cd_agent.conf", Badness::kHugeBinary, 255, agent_no_key},
        {A, "cd_agent.conf", Badness::kHugeAfterValid, runs, {}},
        {W, "wyagentd.conf", Badness::kMissing, 255, wy_no_file},
        {W, "wyagentd.conf", Badness::kEmpty, 255, wy_no_ip},
        {W, "wyagentd.conf", Badness::kBinary, 255, wy_no_ip},
        {W, "wyagentd.conf", Badness::kHugeBinary, 255, wy_no_ip},
        {W, "wyagentd.conf", Badness::kHugeAfterValid, runs, {}},
        {W, "cd_agent.conf", Badness::kMissing, 255, wy_no_shared_ip},
        {W, "cd_agent.conf", Badness::kEmpty, 255, wy_no_shared_ip},
        {W, "cd_agent.conf", Badness::kBinary, 255, wy_no_shared_ip},
        {W, "cd_agent.conf", Badness::kHugeBinary, 255, wy_no_shared_ip},
        {W, "cd_agent.conf", Badness::kHugeAfterValid, runs, {}},
    };
}

// Runs every row of `program`: first with good files (the reference peak memory), then each spoilt file.
void RunRows(Program program) {
    long good_peak_kb = 0;
    {
        Install install(program);
        ASSERT_TRUE(install.Started());
        ASSERT_TRUE(install.Start());
        const Install::Outcome o = install.Await();
        ASSERT_TRUE(o.handshake) << Name(program) << " with good files:\n" << install.Said();
        good_peak_kb = o.peak_kb;
    }
    for (const Row& row : Rows()) {
        if (row.program != program) continue;
        SCOPED_TRACE(std::string(Name(row.program)) + ", " + row.file + ", " + Name(row.badness));
        Install install(row.program);
        ASSERT_TRUE(install.Started());
        install.Spoil(row.file, row.badness);
        ASSERT_TRUE(install.Start());
        const Install::Outcome o = install.Await();
        const std::string said = install.Said();
        EXPECT_EQ(o.signal, 0) << "ended by a signal\n" << said;
        if (row.exit_code == -1) {
            EXPECT_TRUE(o.handshake) << (o.ended ? "ended with " + std::to_string(o.exit_code) : "no handshake")
                                     << "\n" << said;
        } else {
            EXPECT_TRUE(o.ended) << "still running\n" << said;
            EXPECT_EQ(o.exit_code, row.exit_code) << said;
            for (const std::string& part : row.said)
                EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
        }
        // A huge settings file is read only up to the bound, and the program says so.
        const bool huge = row.badness == Badness::kHugeBinary || row.badness == Badness::kHugeAfterValid;
        if (huge && std::string(row.file) != "qovagent.exit") {
            EXPECT_NE(said.find("reading stopped after 1048576 bytes, the rest is ignored"), std::string::npos)
                << said;
        }
        const long reference_kb = std::max(good_peak_kb, o.ended ? Install::PeakKb("self") : 0L);
        EXPECT_LT(o.peak_kb, reference_kb + kPeakMarginKb) << "reference: " << reference_kb << " kB";
        const std::string outcome =
            o.ended ? "exit " + std::to_string(o.exit_code) : (o.handshake ? "runs" : "stuck");
        std::printf("%-14s %-14s %-22s %-8s in %5lld ms, peak %6ld kB (good files %ld kB)\n", Name(row.program),
                    row.file, Name(row.badness), outcome.c_str(), static_cast<long long>(o.took.count()),
                    o.peak_kb, good_peak_kb);
    }
}

TEST(SettingsFilesEndToEnd, AgentEndsWithAReasonOrRunsForEachBadSettingsFile) {
    RunRows(Program::kAgent);
}

TEST(SettingsFilesEndToEnd, PlatformClientEndsWithAReasonOrRunsForEachBadSettingsFile) {
    RunRows(Program::kWyAgent);
}

}  // namespace
