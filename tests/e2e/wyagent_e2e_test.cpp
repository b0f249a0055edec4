// The real WyAgent binary against the test management server: the host-facts handshake, a refresh, an
// update that runs a stand-in updater, the single-instance rule, the reset marker and the status of a
// failed start. Each test lays out its own installation (bin/ with the program, its link settings and the
// updater; the shared settings above it) and its own host directory, and ends every process it started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_nic.h"
#include "basic/bl_sysinfo.h"
#include "tests/basic/bl_test_dir.h"
#include "tools/test_server/ts_server.h"
#include "winhost/winhost.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUuid = "4d1c2a9e-e2e-wyagent";
// The agent's clock runs this much faster than real time (reconnects, heartbeats); the test's own waits
// are real-time bounds on events.
constexpr const char* kTimeScale = "10";
constexpr int kBoundMs = 20000;
constexpr const char* kReadyMutex = "Global\\wyclient-5F94D51A-F8DE-4A8D-ABF9-04B00400E1B5";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                      fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

bool Eventually(const std::function<bool()>& pred, int bound_ms = kBoundMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
    return value;
}

uint32_t U32(const std::string& bytes, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// The handshake document for the default host and the settings below, written by hand: the keys and JSON
// types the platform reads, the two lists as the texts' parsed form.
const char* kExpectedDocument = R"({
  "api_key": "api-e2e",
  "client_name": "e2e-client",
  "client_type": 1,
  "cpu_number": 4,
  "disks_config": null,
  "finger_print": "",
  "machine": "x86_64",
  "mem_free": "5368709120",
  "mem_total": "8589934592",
  "net_config": {"nic_item": [
    {"gateway_item": [{"gateway": "192.0.2.1", "ifname": "null"}],
     "index": "11",
     "ip_item": [{"ifname": "null", "ip": "192.0.2.21", "mask": "255.255.255.0"}],
     "macaddr": "00:1a:2b:3c:4d:5e",
     "name": "Intel(R) PRO/1000 MT Network Connection",
     "regname": "{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
    {"gateway_item": [{"gateway": "198.51.100.1", "ifname": "null"}],
     "index": "12",
     "ip_item": [{"ifname": "null", "ip": "198.51.100.21", "mask": "255.255.255.0"}],
     "macaddr": "00:1a:2b:3c:4d:5f",
     "name": "Intel(R) PRO/1000 MT Network Connection #2",
     "regname": "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"}]},
  "os_type": "23",
  "processor": "x86_64",
  "sys_release": "Windows NT 5.2",
  "sys_version": "Build 3790 Service Pack 2",
  "sysname": "windows-x86",
  "user_name": "e2e-user",
  "version": "6.0.1"
})";

// True when the host's disk service can be loaded in this process (the door then scans real disks).
bool DiskServiceAvailable() {
    if (winhost::CoInitializeEx(nullptr, winhost::COINIT_MULTITHREADED) < 0) return false;
    void* loader = nullptr;
    const winhost::HRESULT hr =
        winhost::CoCreateInstance(winhost::CLSID_VdsLoader, nullptr, winhost::CLSCTX_LOCAL_SERVER,
                                  winhost::IID_IVdsServiceLoader, &loader);
    if (hr >= 0 && loader != nullptr) static_cast<winhost::IUnknown*>(loader)->Release();
    winhost::CoUninitialize();
    return hr >= 0;
}

// The disk list as the platform reads it: per disk and per volume the keys and JSON types of the table
// (written out here by hand), one disk object per disk of the host, every name a disk name.
void ExpectDiskList(const Json::Value& list, size_t host_disks) {
    ASSERT_TRUE(list.isObject()) << list.toStyledString();
    const Json::Value& disks = list["disks_info"];
    ASSERT_TRUE(disks.isArray());
    EXPECT_EQ(disks.size(), host_disks);
    const std::vector<std::pair<const char*, Json::ValueType>> disk_keys = {
        {"disk_type", Json::stringValue},     {"partition_type", Json::stringValue},
        {"name", Json::stringValue},          {"disk_serial", Json::stringValue},
        {"is_dynamic_disk", Json::booleanValue}, {"is_lvm", Json::booleanValue},
        {"is_boot", Json::booleanValue},      {"total_size", Json::stringValue},
        {"status", Json::intValue},           {"bus_type", Json::intValue}};
    const std::vector<std::pair<const char*, Json::ValueType>> volume_keys = {
        {"fs_type", Json::stringValue},     {"volume_type", Json::intValue},
        {"volume_name", Json::stringValue}, {"total_size", Json::stringValue},
        {"free_size", Json::stringValue},   {"disk_start_offset", Json::stringValue},
        {"is_system", Json::stringValue},   {"is_boot", Json::stringValue},
        {"vol_type", Json::intValue},       {"dev_path", Json::stringValue}};
    for (const Json::Value& disk : disks) {
        for (const auto& [key, type] : disk_keys) EXPECT_EQ(disk[key].type(), type) << key;
        EXPECT_EQ(disk["name"].asString().rfind("\\\\?\\PhysicalDrive", 0), 0u) << disk["name"];
        for (const Json::Value& volume : disk["volumes_info"]) {
            for (const auto& [key, type] : volume_keys) EXPECT_EQ(volume[key].type(), type) << key;
            // The disk's partition style, as the platform reads it.
            EXPECT_EQ(volume["volume_type"].asString(), disk["partition_type"].asString());
            if (volume.isMember("access_path")) {
                EXPECT_TRUE(volume["access_path"].isArray());
            }
        }
    }
}

size_t HostDiskCount() {
    size_t count = 0;
    winhost::ReadHost([&](const winhost::HostState& state) { count = state.storage.disks.size(); });
    return count;
}

// A received document with its two nested texts parsed again; the texts must be texts.
Json::Value ParseDocument(const std::string& text) {
    Json::Value document = Parse(text);
    for (const char* key : {"disks_config", "net_config"}) {
        EXPECT_TRUE(document[key].isString()) << key << " must travel as a text";
        if (document[key].isString()) document[key] = Parse(document[key].asString());
    }
    return document;
}

// One installation of WyAgent with its host, its server and the processes it started.
class WyAgentInstall {
  public:
    // With a long path the installation lies below directories whose names make its path longer than
    // any fixed buffer a Windows program would use (260 or 256 characters).
    explicit WyAgentInstall(bool long_path = false) {
        std::string pattern = (fs::temp_directory_path() / "wyagent_e2e_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        top_ = pattern;
        root_ = top_;
        if (long_path) {
            for (int i = 0; i < 6; ++i) root_ += "/" + std::string(60, char('a' + i));
        }
        bin_ = root_ + "/bin";
        host_ = top_ + "/host";
        fs::create_directories(bin_);
        bl_test::PlaceProgram(WYAGENT_PATH, bin_ + "/WyAgent");
        // The stand-in updater records its arguments, one per line, and the file appears whole.
        WriteFile(bin_ + "/Kestrune.exe",
                  "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + root_ +
                      "/updater.tmp\"\nmv \"" + root_ + "/updater.tmp\" \"" + root_ + "/updater.args\"\n",
                  fs::perms::owner_all);
        server_.SetAuthMode(ts::TsAuthMode::kNone);
        server_ok_ = server_.Start("127.0.0.1", 0);
        WriteFile(bin_ + "/wyagentd.conf", "ServerIP=192.0.2.250\nServerPort=" + std::to_string(server_.GetPort()) +
                                               "\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\n"
                                               "ReadTimeout=5000\nWriteTimeout=5000\nReadQueueSize=100\n"
                                               "WriteQueueSize=100\nWorkThreadNum=5\n");
        WriteFile(root_ + "/cd_agent.conf", std::string("ServerIP=127.0.0.1\nClientUuid=") + kUuid +
                                                "\nClientName=e2e-client\nUserName=e2e-user\nApiKey=api-e2e\n"
                                                "EnableCrypto=0\nSafeEnable=0\n");
        // The host exists before the program runs, so that the test can place files on it.
        winhost::SetHostDir(host_);
        winhost::EnsureHost();
        app_data_ = bl::BlSysInfo::GetCommonAppDataPath();
        fs::create_directories(app_data_ + "marsoli");
        WriteFile(HostIdPath(), "host-id-e2e\r\n");
    }
    ~WyAgentInstall() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        server_.Stop();
        winhost::SetHostDir("");
        std::error_code ignored;
        if (!top_.empty()) fs::remove_all(top_, ignored);
    }

    bool Ready() const { return !root_.empty() && server_ok_ && !app_data_.empty(); }
    ts::TsServer& Server() { return server_; }
    const std::string& Root() const { return root_; }
    const std::string& Bin() const { return bin_; }
    const std::string& Host() const { return host_; }
    std::string Marker() const { return app_data_ + "reset.conf"; }
    std::string HostIdPath() const { return app_data_ + "marsoli/hostid"; }
    // Everything the programs started here wrote to their standard output and error.
    std::string OutputText() const {
        std::string text;
        for (size_t i = 0; i < started_; ++i) text += ReadFile(root_ + "/agent" + std::to_string(i) + ".out");
        return text;
    }
    // Everything the program logged so far (its log files below the host's application-data folder).
    std::string LogText() const {
        std::string text;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(app_data_ + "velbrin-winagent", ignored)) {
            if (entry.is_regular_file()) text += ReadFile(entry.path().string());
        }
        return text;
    }

    // Starts the program from another directory (it finds its files by its own location).
    // `extra` adds entries to its environment; `output`, when not -1, is the descriptor its standard output
    // and error go to (a file of the installation otherwise).
    pid_t Start(const std::vector<std::string>& extra = {}, int output = -1) {
        std::vector<std::string> env_text = extra;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("WINHOST_DIR=", 0) == 0 || entry.rfind("BL_TIME_SCALE=", 0) == 0 ||
                entry.rfind("BL_WALL_OFFSET_FILE=", 0) == 0)
                continue;
            env_text.push_back(entry);
        }
        env_text.push_back("WINHOST_DIR=" + host_);
        env_text.push_back(std::string("BL_TIME_SCALE=") + kTimeScale);
        std::vector<char*> envp;
        for (std::string& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = bin_ + "/WyAgent";
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = root_ + "/agent" + std::to_string(started_++) + ".out";
        if (output >= 0) {
            posix_spawn_file_actions_adddup2(&actions, output, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }

    // Waits (bounded) for the process to end; its exit code, or -1 when it did not end.
    int WaitExit(pid_t pid) {
        int status = 0;
        pid_t done = 0;
        if (!Eventually([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; })) return -1;
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        return done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool Running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

    // The data packets of the first connection, after waiting for `count` of them.
    std::vector<ts::TsPacket> DataPackets(size_t count) {
        EXPECT_TRUE(server_.WaitForConnections(1, kBoundMs));
        EXPECT_TRUE(server_.WaitForDataPackets(0, count, kBoundMs));
        return server_.GetConnection(0).DataPackets();
    }

  private:
    std::string top_, root_, bin_, host_, app_data_;
    ts::TsServer server_;
    bool server_ok_ = false;
    std::vector<pid_t> pids_;
    size_t started_ = 0;
};

size_t AddressCount() {
    std::vector<bl::BlNicInfo> nics;
    bl::ScanAllNetWorkInfo(nics);
    size_t count = 0;
    for (const bl::BlNicInfo& nic : nics) count += nic.ipinfo_list.size();
    return count;
}

TEST(WyAgentEndToEnd, HandshakeRefreshUpdateAndSingleInstance) {
    WyAgentInstall install;
    ASSERT_TRUE(install.Ready());
    const pid_t agent = install.Start();
    ASSERT_GT(agent, 0);

    // The handshake: packet id 0 from the client's UUID, a frame 51, 1/2, kind 1 around the document and its
    // NUL.
    std::vector<ts::TsPacket> packets = install.DataPackets(1);
    ASSERT_GE(packets.size(), 1u);
    const ts::TsPacket& hello = packets[0];
    EXPECT_EQ(hello.id, 0u);
    EXPECT_EQ(hello.name, kUuid);
    const std::string& body = hello.body;
    ASSERT_GT(body.size(), 32u);
    EXPECT_EQ(U32(body, 0), 51u);
    EXPECT_EQ(uint8_t(body[4]), 1);
    EXPECT_EQ(uint8_t(body[5]), 2);
    EXPECT_EQ(body.substr(6, 14), std::string(14, '\0'));
    const uint32_t n = U32(body, 28);
    EXPECT_EQ(U32(body, 20), n + 8);
    EXPECT_EQ(U32(body, 24), 1u);
    ASSERT_EQ(body.size(), 32u + n);
    EXPECT_EQ(body.back(), '\0');
    Json::Value expected = Parse(kExpectedDocument);
    Json::Value document = ParseDocument(body.substr(32, n - 1));
    // The disks come from the host's disk service: without one the list is empty (a JSON null).
    if (DiskServiceAvailable()) {
        ExpectDiskList(document["disks_config"], HostDiskCount());
        expected["disks_config"] = document["disks_config"];
    }
    EXPECT_EQ(document, expected) << document.toStyledString();
    EXPECT_TRUE(document["cpu_number"].isInt() && document["client_type"].isInt());
    EXPECT_TRUE(document["os_type"].isString() && document["mem_total"].isString());
    // The readiness mark is seen from this process on the same host.
    winhost::HMUTEX ready = winhost::OpenMutexA(winhost::MUTEX_ALL_ACCESS, winhost::FALSE, kReadyMutex);
    EXPECT_NE(ready, nullptr);
    if (ready != nullptr) winhost::CloseHandle(ready);

    // A refresh under a packet id beyond 32 bits is answered under that id with the bare document.
    const uint64_t refresh_id = (uint64_t(1) << 40) + 7;
    ASSERT_TRUE(install.Server().SendPacket(0, refresh_id, "{\"ctl_code\":1}"));
    packets = install.DataPackets(2);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[1].id, refresh_id);
    ASSERT_FALSE(packets[1].body.empty());
    EXPECT_EQ(packets[1].body.front(), '{');
    EXPECT_NE(packets[1].body.back(), '\0');
    EXPECT_EQ(ParseDocument(packets[1].body), expected);

    // Requests of the wrong shape are answered by nothing and end nothing.
    for (const char* bad : {"[1]", "{\"ctl_code\":\"1\"}", "{\"ctl_code\":2,\"https\":\"yes\"}", "not json", "{}"}) {
        ASSERT_TRUE(install.Server().SendPacket(0, 99, bad));
    }

    // An update runs the updater beside the binary with the server address, the port and the flag.
    ASSERT_TRUE(install.Server().SendPacket(0, 5, "{\"ctl_code\":2,\"https\":true,\"backupd_port\":8000}"));
    const std::string args_file = install.Root() + "/updater.args";
    ASSERT_TRUE(Eventually([&] { return fs::exists(args_file); }));
    EXPECT_EQ(ReadFile(args_file), install.Bin() + "/Kestrune.exe\n127.0.0.1\n8000\n1\n");
    EXPECT_TRUE(install.Running(agent));
    EXPECT_EQ(install.Server().GetConnection(0).DataPackets().size(), 2u);  // no answer to the rest

    // A second instance ends at once with code 0 while the first runs on.
    const pid_t second = install.Start();
    ASSERT_GT(second, 0);
    EXPECT_EQ(install.WaitExit(second), 0);
    EXPECT_TRUE(install.Running(agent));
    EXPECT_EQ(install.Server().ConnectionCount(), 1u);
}

TEST(WyAgentEndToEnd, ResetMarkerRemovesTheIdentityAndEndsStartUp) {
    WyAgentInstall install;
    ASSERT_TRUE(install.Ready());
    ASSERT_GT(AddressCount(), 0u);
    WriteFile(install.Marker(), "");
    const pid_t agent = install.Start();
    ASSERT_GT(agent, 0);
    // The identity is gone and the program did not start: a failed start.
    EXPECT_EQ(install.WaitExit(agent), 255);
    EXPECT_FALSE(fs::exists(install.HostIdPath()));
    EXPECT_FALSE(fs::exists(install.Root() + "/cd_agent.conf"));
    EXPECT_FALSE(fs::exists(install.Marker()));
    EXPECT_EQ(AddressCount(), 0u);
    EXPECT_EQ(install.Server().ConnectionCount(), 0u);
}

// Each row spoils one thing of a working installation. The start fails: the program ends with status 255
// (as qov_win_agent does), not 0, and writes its lines, in this order, to its output or its log; no link is
// made. (A missing, empty or garbled settings file of either kind is a row of the settings-files table.)
TEST(WyAgentEndToEnd, AFailedStartEndsWithStatus255AndItsLines) {
    const std::string shared_settings = std::string("ServerIP=127.0.0.1\nClientUuid=") + kUuid +
                                        "\nClientName=e2e-client\nEnableCrypto=0\nSafeEnable=0\n";
    const auto without = [](std::string text, const std::string& line) {
        const size_t at = text.find(line);
        return at == std::string::npos ? text : text.erase(at, line.size());
    };
    const std::string no_uuid = without(shared_settings, std::string("ClientUuid=") + kUuid + "\n");
    struct Case {
        const char* what;
        std::function<void(WyAgentInstall&)> spoil;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"no ServerIP",
         [&](WyAgentInstall& i) {
             WriteFile(i.Root() + "/cd_agent.conf", without(shared_settings, "ServerIP=127.0.0.1\n"));
         },
         {"|Get server ip  failed", "|Init failed"}},
        {"no LinkKey while the link is encrypted",
         [&](WyAgentInstall& i) {
             WriteFile(i.Root() + "/cd_agent.conf", without(shared_settings, "EnableCrypto=0\n"));
         },
         {"|Security is Enabled", "(LinkKey): the link is not started", "|Init failed"}},
        {"no host id",
         [&](WyAgentInstall& i) {
             WriteFile(i.Root() + "/cd_agent.conf", no_uuid);
             fs::remove(i.HostIdPath());
         },
         {"|Empty Client UUID", "|Init failed"}},
        {"unreadable host",
         [&](WyAgentInstall& i) {
             WriteFile(i.Root() + "/cd_agent.conf", no_uuid);
             WriteFile(i.Host() + "/host.json", "{ not a host");
         },
         {"winhost: the host state", "cannot be read", "|Empty Client UUID", "|Init failed"}},
        {"fingerprint of another host",
         [&](WyAgentInstall& i) {
             WriteFile(i.Root() + "/cd_agent.conf", without(shared_settings, "SafeEnable=0\n") +
                                                        "SafeEnable=1\nFingerprint=another-host\n");
         },
         {"|CheckFingerprint failed", "|Init failed"}},
        {"link settings ask for a cipher without a key",
         [](WyAgentInstall& i) {
             WriteFile(i.Bin() + "/wyagentd.conf", ReadFile(i.Bin() + "/wyagentd.conf") + "EnableCrypto=1\n");
         },
         {"no link key is set (LinkKey)", "start bfclient failed", "|Start failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WyAgentInstall install;
        ASSERT_TRUE(install.Ready());
        c.spoil(install);
        const pid_t agent = install.Start();
        ASSERT_GT(agent, 0);
        EXPECT_EQ(install.WaitExit(agent), 255);
        const std::string text = install.OutputText() + install.LogText();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << "no \"" << line << "\" (in this order) in:\n" << text;
        }
        EXPECT_EQ(install.Server().ConnectionCount(), 0u);
    }
}

TEST(WyAgentEndToEnd, GroupWritableResetMarkerIsIgnored) {
    WyAgentInstall install(true);
    ASSERT_TRUE(install.Ready());
    ASSERT_GT(install.Bin().size(), 300u);
    const size_t addresses = AddressCount();
    WriteFile(install.Marker(), "", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    const pid_t agent = install.Start();
    ASSERT_GT(agent, 0);
    // Start-up goes on: the handshake arrives and the identity is untouched.
    std::vector<ts::TsPacket> packets = install.DataPackets(1);
    ASSERT_GE(packets.size(), 1u);
    EXPECT_EQ(packets[0].name, kUuid);
    EXPECT_TRUE(fs::exists(install.HostIdPath()));
    EXPECT_TRUE(fs::exists(install.Root() + "/cd_agent.conf"));
    EXPECT_TRUE(fs::exists(install.Marker()));
    EXPECT_EQ(AddressCount(), addresses);
    EXPECT_TRUE(install.Running(agent));
    // The refresh and the update work from the long installation path too.
    ASSERT_TRUE(install.Server().SendPacket(0, 3, "{\"ctl_code\":2,\"https\":false,\"backupd_port\":1}"));
    ASSERT_TRUE(Eventually([&] { return fs::exists(install.Root() + "/updater.args"); }));
    EXPECT_EQ(ReadFile(install.Root() + "/updater.args"), install.Bin() + "/Kestrune.exe\n127.0.0.1\n1\n0\n");
}

// Drill: the program's wall clock jumps an hour forward, back to now and an hour back while it runs: at each
// step the heartbeats go on and a refresh is answered; after the jumps a link the server closes comes back
// with a new handshake.
TEST(WyAgentEndToEnd, WallClockJumpsForwardAndBackAnHourHeartbeatsAndLinkGoOn) {
    WyAgentInstall install;
    ASSERT_TRUE(install.Ready());
    const std::string offset_file = install.Root() + "/wall_offset";
    const pid_t agent = install.Start({"BL_WALL_OFFSET_FILE=" + offset_file});
    ASSERT_GT(agent, 0);
    ASSERT_GE(install.DataPackets(1).size(), 1u);
    ts::TsServer& server = install.Server();
    uint64_t id = 100;
    for (const char* offset : {"3600", "0", "-3600"}) {
        SCOPED_TRACE(std::string("wall offset ") + offset + " s");
        WriteFile(offset_file, offset);
        const size_t beats = server.GetConnection(0).HeartbeatCount();
        // A heartbeat period is 500 ms of real time.
        EXPECT_TRUE(Eventually([&] { return server.GetConnection(0).HeartbeatCount() >= beats + 2; }));
        const size_t before = server.GetConnection(0).DataPackets().size();
        ASSERT_TRUE(server.SendPacket(0, ++id, "{\"ctl_code\":1}"));
        ASSERT_TRUE(server.WaitForDataPackets(0, before + 1, 5000));
        EXPECT_EQ(server.GetConnection(0).DataPackets().back().id, id);
    }
    server.CloseConnection(0);
    ASSERT_TRUE(server.WaitForConnections(2, kBoundMs));
    ASSERT_TRUE(server.WaitForDataPackets(1, 1, kBoundMs));
    EXPECT_EQ(server.GetConnection(1).DataPackets()[0].name, kUuid);
    EXPECT_TRUE(Eventually([&] { return server.GetConnection(1).HeartbeatCount() >= 2; }));
    EXPECT_TRUE(install.Running(agent));
}

// A daemon's output reader may go away (`WyAgent 2>&1 | head -c 10`, a service manager restarting its log
// reader): the writes to the pipe without a reader fail and the program goes on. The reader is gone before
// the program starts (start-up prints), or after the handshake (the next write is a request's "json_data"
// print); either way refreshes are answered, an update runs the updater, and the program stays up. The
// updater it starts has the default handling of SIGPIPE back.
TEST(WyAgentEndToEnd, OutputPipeWithoutReaderEndsNothing) {
    for (const bool before_start : {true, false}) {
        SCOPED_TRACE(before_start ? "reader gone before start-up" : "reader gone after the handshake");
        WyAgentInstall install;
        ASSERT_TRUE(install.Ready());
        const std::string ignored_file = install.Root() + "/updater.sigign";
        WriteFile(install.Bin() + "/Kestrune.exe",
                  "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > \"" + ignored_file + ".tmp\"\nmv \"" +
                      ignored_file + ".tmp\" \"" + ignored_file + "\"\n",
                  fs::perms::owner_all);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        if (before_start) close(fds[0]);
        const pid_t agent = install.Start({}, fds[1]);
        close(fds[1]);
        ASSERT_GT(agent, 0);
        const size_t handshakes = install.DataPackets(1).size();
        if (!before_start) close(fds[0]);
        ASSERT_EQ(handshakes, 1u);
        for (uint64_t id : {21, 22}) {
            ASSERT_TRUE(install.Server().SendPacket(0, id, "{\"ctl_code\":1}"));
            const std::vector<ts::TsPacket> packets = install.DataPackets(id - 19);
            ASSERT_EQ(packets.size(), id - 19);
            EXPECT_EQ(packets.back().id, id);
            EXPECT_EQ(packets.back().body.front(), '{');
        }
        ASSERT_TRUE(install.Server().SendPacket(0, 23, "{\"ctl_code\":2,\"https\":true,\"backupd_port\":8000}"));
        ASSERT_TRUE(Eventually([&] { return fs::exists(ignored_file); }));
        const std::string line = ReadFile(ignored_file);  // "SigIgn:\t<hexadecimal mask>"
        const unsigned long long mask = std::strtoull(line.substr(line.find_first_of("0123456789abcdef")).c_str(),
                                                      nullptr, 16);
        EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
        EXPECT_TRUE(install.Running(agent));
    }
}

// The platform client's build has no IPv6: with a server address holding ':' (and so the local address "::")
// the link never connects, although a server listens there, and the socket layer writes no IPv6 message.
TEST(WyAgentEndToEnd, NoLinkOverIPv6) {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    const int port = ntohs(address.sin6_port);
    WyAgentInstall install;
    ASSERT_TRUE(install.Ready());
    std::string link = ReadFile(install.Bin() + "/wyagentd.conf");
    const size_t at = link.find("ServerPort=");
    link.replace(at, link.find('\n', at) - at, "ServerPort=" + std::to_string(port));
    WriteFile(install.Bin() + "/wyagentd.conf", link);
    WriteFile(install.Root() + "/cd_agent.conf", std::string("ServerIP=::1\nClientUuid=") + kUuid +
                                                     "\nEnableCrypto=0\nSafeEnable=0\n");
    const pid_t agent = install.Start();
    ASSERT_GT(agent, 0);
    // Two attempts logged: each connect (had it worked) lies before its line.
    const std::string attempt = "reconnect to server{::1:" + std::to_string(port) + "}, result[";
    const auto attempts = [&](const std::string& line) {
        const std::string log = install.LogText();
        size_t count = 0;
        for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++count;
        return count;
    };
    ASSERT_TRUE(Eventually([&] { return attempts(attempt) >= 2; })) << install.LogText();
    EXPECT_EQ(attempts(attempt + "0]."), attempts(attempt));
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(accepted, 0) << "the program connected over IPv6";
    if (accepted >= 0) close(accepted);
    close(listener);
    EXPECT_EQ(install.LogText().find("[NetInitV6]"), std::string::npos);
    EXPECT_TRUE(install.Running(agent));
}

}  // namespace
