// The client object in this process: the reset marker's rules, the identity checks of Init, the readiness
// mark and the handler's treatment of requests it cannot use.
#include "platform_client/wyclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_nic.h"
#include "basic/bl_sysinfo.h"
#include "tools/test_server/ts_server.h"
#include "winhost/winhost.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// An installation in a temporary directory (bin/ with the link settings, the shared settings above it),
// the working directory inside bin/ and a host of its own; everything comes back afterwards.
class Install {
  public:
    explicit Install(const std::string& shared_settings) {
        std::string pattern = (fs::temp_directory_path() / "wyclient_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        fs::create_directories(root_ + "/bin");
        WriteFile(root_ + "/bin/wyagentd.conf",
                  "ServerIP=127.0.0.1\nServerPort=9\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\n"
                  "ReadTimeout=5000\nWriteTimeout=5000\nReadQueueSize=10\nWriteQueueSize=10\nWorkThreadNum=2\n");
        WriteFile(Settings(), shared_settings);
        saved_cwd_ = fs::current_path();
        fs::current_path(root_ + "/bin");
        app_data_ = bl::BlSysInfo::GetCommonAppDataPath();
        fs::create_directories(app_data_ + "marsoli");
        WriteFile(HostId(), "host-id-1\r\n");
    }
    ~Install() {
        std::error_code ignored;
        fs::current_path(saved_cwd_, ignored);
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    std::string Settings() const { return root_ + "/cd_agent.conf"; }
    std::string HostId() const { return app_data_ + "marsoli/hostid"; }
    std::string Marker() const { return app_data_ + "reset.conf"; }
    std::string Dir() const { return root_ + "/bin/"; }

  private:
    winhost::ScopedHost host_;
    std::string root_;
    fs::path saved_cwd_;
    std::string app_data_;
};

size_t AddressCount() {
    std::vector<bl::BlNicInfo> nics;
    bl::ScanAllNetWorkInfo(nics);
    size_t count = 0;
    for (const bl::BlNicInfo& nic : nics) count += nic.ipinfo_list.size();
    return count;
}

const char* kSettings = "ServerIP=127.0.0.1\nClientUuid=uuid-1\nEnableCrypto=0\n";

// The host tells the program this operating system (each row's code is checked against the program's own
// reading).
struct OsFacts {
    int code;
    uint32_t major, minor, product_type;
    int32_t sm_serverr2;
    uint16_t architecture;  // 0 x86, 9 x64
};
const OsFacts kUnknownOs = {0, 4, 0, 3, 0, 0};              // Windows NT 4.0
const OsFacts kServer2003 = {3, 5, 2, 3, 0, 0};
const OsFacts kServer2003X64 = {4, 5, 2, 3, 0, 9};
const OsFacts kServer2003R2 = {5, 5, 2, 3, 1, 0};
const OsFacts kServer2003R2X64 = {6, 5, 2, 3, 1, 9};
const OsFacts kWindows7 = {7, 6, 1, 1, 0, 0};
const OsFacts kServer2016 = {23, 10, 0, 3, 0, 0};

void SetOs(const OsFacts& os) {
    winhost::UpdateHost([&](winhost::HostState& s) {
        s.system.major = os.major;
        s.system.minor = os.minor;
        s.system.product_type = os.product_type;
        s.system.sm_serverr2 = os.sm_serverr2;
        s.system.architecture = os.architecture;
        return true;
    });
}

// Each adapter's stored TCP/IP settings: the key below HKEY_LOCAL_MACHINE and the raw bytes of one value,
// in adapter order.
const std::string kInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
std::vector<std::string> AdapterSetting(const char* value) {
    std::vector<std::string> values;
    winhost::ReadHost([&](const winhost::HostState& state) {
        winhost::HostState s = state;
        for (const winhost::AdapterRecord& adapter : s.adapters) {
            winhost::RegKeyRecord* key =
                s.FindKey("HKEY_LOCAL_MACHINE", winhost::SplitRegPath(kInterfaces + adapter.name));
            winhost::RegValueRecord* v = key ? key->FindValue(value) : nullptr;
            values.push_back(v ? v->data : "<missing>");
        }
    });
    return values;
}

// Markers that may not come from this user: ignored, start-up goes on, nothing is removed.
TEST(WyClientReset, UntrustedMarkersAreIgnored) {
    bl::BlConsole::Capture quiet;
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;  // false: cannot be staged here
    };
    const Case cases[] = {
        {"writable by others", [](const std::string& m) {
             WriteFile(m, "");
             return chmod(m.c_str(), 0602) == 0;
         }},
        {"a symbolic link", [](const std::string& m) {
             WriteFile(m + ".target", "");
             return symlink((m + ".target").c_str(), m.c_str()) == 0;
         }},
        {"a directory", [](const std::string& m) { return fs::create_directory(m); }},
        {"owned by another user", [](const std::string& m) {
             WriteFile(m, "");
             return geteuid() == 0 && chown(m.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        Install install(kSettings);
        const size_t addresses = AddressCount();
        if (!c.make(install.Marker())) continue;
        WyClient client;
        EXPECT_TRUE(client.Init(install.Dir(), "wyagentd.conf")) << c.what;
        EXPECT_TRUE(fs::exists(install.HostId())) << c.what;
        EXPECT_TRUE(fs::exists(install.Settings())) << c.what;
        EXPECT_TRUE(fs::exists(fs::symlink_status(install.Marker()))) << c.what;
        EXPECT_EQ(AddressCount(), addresses) << c.what;
    }
}

// A reset that cannot remove the identity keeps its marker (so that the next start tries again) and still
// ends start-up; without readable link settings nothing is reset at all.
TEST(WyClientReset, SurvivingIdentityKeepsTheMarker) {
    bl::BlConsole::Capture quiet;
    {
        Install install(kSettings);
        fs::remove(install.HostId());
        fs::create_directory(install.HostId());  // a directory is not deleted as a file
        WriteFile(install.Marker(), "");
        WyClient client;
        EXPECT_FALSE(client.Init(install.Dir(), "wyagentd.conf"));
        EXPECT_FALSE(fs::exists(install.Settings()));
        EXPECT_TRUE(fs::exists(install.Marker()));
        EXPECT_EQ(AddressCount(), 0u);
    }
    {
        Install install(kSettings);
        WriteFile(install.Marker(), "");
        fs::remove(install.Dir() + "wyagentd.conf");
        WyClient client;
        EXPECT_FALSE(client.Init(install.Dir(), "wyagentd.conf"));
        EXPECT_TRUE(fs::exists(install.Marker()));
        EXPECT_TRUE(fs::exists(install.HostId()));
        EXPECT_GT(AddressCount(), 0u);
    }
}

// A reset on a system of kernel version 6 or less (unknown, XP, Server 2003 and its R2) also writes empty
// stored gateways (and addresses and masks, which the removal of the addresses has emptied already) with DHCP
// off for every adapter; a later system keeps them.
TEST(WyClientReset, OldSystemsAlsoLoseTheStoredAdapterSettings) {
    bl::BlConsole::Capture quiet;
    const struct {
        OsFacts os;
        bool cleared;
    } rows[] = {{kUnknownOs, true},  {kServer2003, true}, {kServer2003X64, true}, {kServer2003R2, true},
                {kServer2003R2X64, true}, {kWindows7, false}, {kServer2016, false}};
    const std::string empty(2, '\0');  // an empty multi-string
    const std::string dhcp_on("\1\0\0\0", 4), dhcp_off(4, '\0');
    for (const auto& row : rows) {
        SCOPED_TRACE("OS code " + std::to_string(row.os.code));
        Install install(kSettings);
        SetOs(row.os);
        ASSERT_EQ(GetOSKernelVersion(), row.os.code);
        winhost::UpdateHost([&](winhost::HostState& s) {
            for (const winhost::AdapterRecord& adapter : s.adapters) {
                s.MakeKey("HKEY_LOCAL_MACHINE", winhost::SplitRegPath(kInterfaces + adapter.name))
                    .SetValue("EnableDHCP", winhost::REG_DWORD, dhcp_on);
            }
            return true;
        });
        const std::vector<std::string> gateways = AdapterSetting("DefaultGateway");
        ASSERT_EQ(gateways.size(), 2u);
        ASSERT_NE(gateways[0], empty);
        WriteFile(install.Marker(), "");
        WyClient client;
        EXPECT_FALSE(client.Init(install.Dir(), "wyagentd.conf"));
        EXPECT_FALSE(fs::exists(install.Marker()));
        EXPECT_EQ(AdapterSetting("IPAddress"), std::vector<std::string>(2, empty));
        if (row.cleared) {
            EXPECT_EQ(AdapterSetting("SubnetMask"), std::vector<std::string>(2, empty));
            EXPECT_EQ(AdapterSetting("DefaultGateway"), std::vector<std::string>(2, empty));
            EXPECT_EQ(AdapterSetting("EnableDHCP"), std::vector<std::string>(2, dhcp_off));
        } else {
            EXPECT_EQ(AdapterSetting("DefaultGateway"), gateways);
            EXPECT_EQ(AdapterSetting("EnableDHCP"), std::vector<std::string>(2, dhcp_on));
        }
    }
}

// The identity checks of Init: a fingerprint of another host deletes the identity, one that cannot be
// computed never does; settings that lack what the link needs fail.
TEST(WyClientInit, IdentityAndSettings) {
    bl::BlConsole::Capture quiet;
    {
        Install install("ServerIP=127.0.0.1\nClientUuid=u\nEnableCrypto=0\nSafeEnable=1\nFingerprint=0123\n");
        WyClient client;
        EXPECT_FALSE(client.Init(install.Dir(), "wyagentd.conf"));
        EXPECT_FALSE(fs::exists(install.HostId()));
        EXPECT_FALSE(fs::exists(install.Settings()));
    }
    {
        Install install("ServerIP=127.0.0.1\nClientUuid=u\nEnableCrypto=0\nSafeEnable=1\nFingerprint=0123\n");
        winhost::UpdateHost([](winhost::HostState& s) {
            s.faults.calls["GetAdaptersInfo"].error = 5;
            return true;
        });
        WyClient client;
        EXPECT_FALSE(client.Init(install.Dir(), "wyagentd.conf"));
        EXPECT_TRUE(fs::exists(install.HostId()));
        EXPECT_TRUE(fs::exists(install.Settings()));
    }
    const struct {
        const char* settings;
        bool ok;
    } rows[] = {
        {"ServerIP=\nClientUuid=u\nEnableCrypto=0\n", false},
        {"ClientUuid=u\nEnableCrypto=0\n", false},
        {"ServerIP=127.0.0.1\nEnableCrypto=0\n", true},           // the host id names the client
        {"ServerIP=127.0.0.1\nClientUuid=u\n", false},            // encryption on, no link cipher setting
        {"ServerIP=127.0.0.1\nClientUuid=u\nLinkKey=0123456789abcdef0123456789abcdef\n", true},
    };
    for (const auto& row : rows) {
        Install install(row.settings);
        WyClient client;
        EXPECT_EQ(client.Init(install.Dir(), "wyagentd.conf"), row.ok) << row.settings;
        if (row.ok) {
            EXPECT_EQ(client.client.GetConf().ServerIP, "127.0.0.1");
        }
    }
    {
        Install install("ServerIP=127.0.0.1\nEnableCrypto=0\n");
        fs::remove(install.HostId());
        WyClient client;
        EXPECT_FALSE(client.Init(install.Dir(), "wyagentd.conf"));  // no UUID at all
    }
    {
        Install install("ServerIP=127.0.0.1\nEnableCrypto=0\n");
        WyClient client;
        ASSERT_TRUE(client.Init(install.Dir(), "wyagentd.conf"));
        EXPECT_EQ(client.client.GetName(), "host-id-1");
    }
    // The shared settings' control address becomes the master link's local address; without one the link
    // settings' own stays.
    const struct {
        const char* link;
        const char* shared;
        const char* master;
    } addresses[] = {
        {"MasterIP=127.0.0.3\n", "ControlIP=127.0.0.2\n", "127.0.0.2"},
        {"", "ControlIP=127.0.0.2\n", "127.0.0.2"},
        {"MasterIP=127.0.0.3\n", "ControlIP=\n", "127.0.0.3"},
        {"MasterIP=127.0.0.3\n", "", "127.0.0.3"},
        {"", "", "0.0.0.0"},
    };
    for (const auto& row : addresses) {
        SCOPED_TRACE(std::string(row.link) + row.shared);
        Install install(std::string(kSettings) + row.shared);
        WriteFile(install.Dir() + "wyagentd.conf",
                  std::string("ServerIP=127.0.0.1\nServerPort=9\nConnectionType=1\nHeartBeatPeriod=5\n"
                              "ConnectTimeout=5\nReadTimeout=5000\nWriteTimeout=5000\nReadQueueSize=10\n"
                              "WriteQueueSize=10\nWorkThreadNum=2\n") +
                      row.link);
        WyClient client;
        ASSERT_TRUE(client.Init(install.Dir(), "wyagentd.conf"));
        EXPECT_EQ(client.client.GetMasterIP(), row.master);
    }
}

TEST(WyClientReady, TheMarkExistsWhileHeld) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    JxWyClientHelp probe;
    EXPECT_FALSE(probe.IsWyClientReady());
    {
        JxWyClientHelp ready;
        EXPECT_TRUE(ready.SetWyClientReady());
        EXPECT_TRUE(probe.IsWyClientReady());
    }
    EXPECT_FALSE(probe.IsWyClientReady());
}

// A fake received packet.
class Task : public fw::IClientTask {
  public:
    Task(std::string body, int length, uint64_t id) : body_(std::move(body)), length_(length), id_(id) {}
    const void* GetData() override { return body_.data(); }
    int GetDataLen() override { return length_; }
    uint64_t GetPacketId() override { return id_; }
    int GetErrorCode() override { return 0; }
    uint64_t GetConnectTime() override { return 0; }

  private:
    std::string body_;
    int length_;
    uint64_t id_;
};

// Requests of another shape end nothing; the body counts only as far as its length says.
TEST(WyClientHandlerRequests, RequestsOfAnotherShapeAreRefused) {
    Install install(kSettings);
    WyClient client;
    ASSERT_TRUE(client.Init(install.Dir(), "wyagentd.conf"));
    const struct {
        std::string body;
        int length;
        const char* log;  // expected in the output; "" for nothing beyond the print
    } rows[] = {
        {"not json", 8, "Invalid json_data:not json"},
        {"[1]", 3, "Invalid json_data:[1]"},
        {"5", 1, "Invalid json_data:5"},
        {"{\"ctl_code\":\"1\"}", 16, "Invalid json_data:"},
        {"{\"ctl_code\":[1]}", 16, "Invalid json_data:"},
        {"{\"ctl_code\":{}}", 15, "Invalid json_data:"},
        {"{\"ctl_code\":1e10}", 17, "Invalid json_data:"},  // beyond a 32-bit integer
        {"{\"ctl_code\":2,\"https\":\"yes\"}", 28, "Invalid json_data:"},
        {"{\"ctl_code\":2,\"backupd_port\":\"80\"}", 34, "Invalid json_data:"},
        {"{\"ctl_code\":3}", 14, ""},
        {"{}", 2, ""},
        {"{\"ctl_code\":3}garbage", 14, ""},  // the tail lies beyond the length
    };
    for (const auto& row : rows) {
        bl::BlConsole::Capture capture;
        Task task(row.body, row.length, 42);
        client.handler.OnGetData(&task);
        const std::string out = capture.Out() + capture.Err();
        EXPECT_NE(out.find("json_data" + row.body.substr(0, row.length) + "\n"), std::string::npos) << out;
        if (*row.log) {
            EXPECT_NE(out.find(row.log), std::string::npos) << row.body << "\n" << out;
        }
        EXPECT_EQ(out.find("garbage"), std::string::npos);
        EXPECT_EQ(out.find("_OnFreshClient"), std::string::npos) << out;
        EXPECT_EQ(out.find("Start updater"), std::string::npos) << out;
    }
}

// The members convert as jsoncpp's own conversions do: a boolean where a number is read (1 or 0), a number
// where a boolean is read (true when not zero), a fraction truncated; a text, an array or an object is refused.
TEST(WyClientHandlerRequests, MembersConvertAsTheJsonLibraryDoes) {
    Install install(kSettings);
    WyClient client;
    ASSERT_TRUE(client.Init(install.Dir(), "wyagentd.conf"));
    const struct {
        const char* body;
        const char* log;  // expected in the output; null: neither a refresh, an update nor a refusal
    } rows[] = {
        {"{\"ctl_code\":true}", "_OnFreshClient"},
        {"{\"ctl_code\":1.0}", "_OnFreshClient"},
        {"{\"ctl_code\":1.5}", "_OnFreshClient"},
        {"{\"ctl_code\":false}", nullptr},
        {"{\"ctl_code\":0.5}", nullptr},
        {"{\"ctl_code\":2,\"https\":1,\"backupd_port\":8000}", "Kestrune.exe 127.0.0.1 8000 1"},
        {"{\"ctl_code\":2,\"https\":0,\"backupd_port\":8000}", "Kestrune.exe 127.0.0.1 8000 0"},
        {"{\"ctl_code\":2,\"https\":-3,\"backupd_port\":true}", "Kestrune.exe 127.0.0.1 1 1"},
        {"{\"ctl_code\":2,\"https\":0.0,\"backupd_port\":80.9}", "Kestrune.exe 127.0.0.1 80 0"},
        {"{\"ctl_code\":2.0,\"https\":0.25,\"backupd_port\":false}", "Kestrune.exe 127.0.0.1 0 1"},
        {"{\"ctl_code\":true,\"https\":\"yes\"}", "_OnFreshClient"},  // a refresh reads no flag
        {"{\"ctl_code\":\"2\",\"https\":true}", "Invalid json_data:"},
        {"{\"ctl_code\":2,\"https\":\"1\",\"backupd_port\":8000}", "Invalid json_data:"},
        {"{\"ctl_code\":2,\"https\":[1],\"backupd_port\":8000}", "Invalid json_data:"},
        {"{\"ctl_code\":2,\"https\":{},\"backupd_port\":8000}", "Invalid json_data:"},
        {"{\"ctl_code\":2,\"https\":true,\"backupd_port\":[8000]}", "Invalid json_data:"},
        {"{\"ctl_code\":2,\"https\":true,\"backupd_port\":{}}", "Invalid json_data:"},
        {"{\"ctl_code\":2,\"https\":true,\"backupd_port\":1e10}", "Invalid json_data:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        bl::BlConsole::Capture capture;
        const std::string body = row.body;
        Task task(body, static_cast<int>(body.size()), 42);
        client.handler.OnGetData(&task);
        const std::string out = capture.Out() + capture.Err();
        int answers = 0;
        for (const char* event : {"_OnFreshClient", "Start updater cmd:", "Invalid json_data:"}) {
            answers += out.find(event) != std::string::npos;
        }
        if (row.log == nullptr) {
            EXPECT_EQ(answers, 0) << out;
        } else {
            EXPECT_EQ(answers, 1) << out;
            EXPECT_NE(out.find(row.log), std::string::npos) << out;
        }
    }
}

// An update on a system older than the updater supports (codes below 7: unknown, XP, Server 2003 and its
// R2) only logs; from code 7 on the updater is started.
TEST(WyClientHandlerRequests, UpdateRefusedOnOldSystems) {
    const struct {
        OsFacts os;
        bool refused;
    } rows[] = {{kUnknownOs, true},  {kServer2003, true}, {kServer2003X64, true}, {kServer2003R2, true},
                {kServer2003R2X64, true}, {kWindows7, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE("OS code " + std::to_string(row.os.code));
        bl::BlConsole::Capture capture;
        Install install(kSettings);
        SetOs(row.os);
        ASSERT_EQ(GetOSKernelVersion(), row.os.code);
        WyClient client;
        ASSERT_TRUE(client.Init(install.Dir(), "wyagentd.conf"));
        capture.Clear();
        const std::string body = "{\"ctl_code\":2,\"https\":true,\"backupd_port\":8000}";
        Task task(body, static_cast<int>(body.size()), 1);
        client.handler.OnGetData(&task);
        const std::string out = capture.Out() + capture.Err();
        EXPECT_EQ(out.find("OsType not support:7") != std::string::npos, row.refused) << out;
        EXPECT_EQ(out.find("Start updater cmd:") == std::string::npos, row.refused) << out;
    }
}

}  // namespace

namespace {

// A handshake on the link's client thread and refreshes on workers build documents at once.
TEST(WyClientThreads, DocumentsBuiltAtOnceAreWhole) {
    Install install(kSettings);
    bl::BlConsole::Capture quiet;
    WyClient client;
    ASSERT_TRUE(client.Init(install.Dir(), "wyagentd.conf"));
    const std::string single = client.GetHandshakeMsg();
    std::vector<std::string> documents(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < documents.size(); ++i) {
        threads.emplace_back([&client, &documents, i] { documents[i] = client.GetHandshakeMsg(); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& document : documents) EXPECT_EQ(document, single);
}

}  // namespace

namespace {

// In this process, over a real link: the handshake on connect and a refresh on a worker, then the client
// is destroyed while its link is up.
TEST(WyClientThreads, HandshakeAndRefreshOverTheLink) {
    ts::TsServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    Install install(kSettings);
    WriteFile(install.Dir() + "wyagentd.conf",
              "ServerIP=127.0.0.1\nServerPort=" + std::to_string(server.GetPort()) +
                  "\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\nReadTimeout=5000\n"
                  "WriteTimeout=5000\nReadQueueSize=10\nWriteQueueSize=10\nWorkThreadNum=2\n");
    bl::BlConsole::Capture quiet;
    {
        WyClient client;
        ASSERT_TRUE(client.Init(install.Dir(), "wyagentd.conf"));
        ASSERT_TRUE(client.Start());
        ASSERT_TRUE(server.WaitForDataPackets(0, 1, 20000));
        ASSERT_TRUE(server.SendPacket(0, 77, "{\"ctl_code\":1}"));
        ASSERT_TRUE(server.WaitForDataPackets(0, 2, 20000));
        const std::vector<ts::TsPacket> packets = server.GetConnection(0).DataPackets();
        EXPECT_EQ(packets[0].id, 0u);
        EXPECT_EQ(packets[1].id, 77u);
        EXPECT_EQ(packets[0].body.substr(32, packets[0].body.size() - 33), packets[1].body);
    }
    server.Stop();
}

}  // namespace
