/*
 * Tests JxSysConfig against a simulated host (winhost::ScopedHost), whose drives sit under
 * host_.Dir(), with the working directory moved into a temporary installation. Each test writes
 * the settings file or the hostid file by hand, then builds a JxSysConfig and checks its getters,
 * the files on disk and the captured console output. The tests write the settings before
 * constructing a config, so the settings are taken in when it is built. The hostid file, by
 * contrast, is read again on every call. Faults injected into the host (SetCallFault, Update) make
 * shell-folder lookups, adapter reads and registry reads fail, so the fallbacks get exercised.
 */
#include "client/jx_agent_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "tests/basic/bl_test_dir.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace {

using bl_test::ReadFile;
using bl_test::WriteFile;

// A fresh host and an installation <tmp>/app/bin as the working directory, so that the settings file is
// <tmp>/app/cd_agent.conf.
class JxSysConfigTest : public ::testing::Test {
  protected:
    // The constructor body runs after every member is built, so dir_ already exists when its
    // subdirectories are made and the working directory moves into it.
    JxSysConfigTest() {
        std::filesystem::create_directories(dir_ / "app/bin");
        std::filesystem::current_path(dir_ / "app/bin");
    }

    // The settings file sits one level above the working directory, beside bin rather than inside
    // it.
    std::string ConfPath() const { return dir_ / "app/cd_agent.conf"; }
    // The path where the tests expect the hostid file, on the simulated host's C drive.
    std::string HostidPath() const { return host_.Dir() + "/drives/C/ProgramData/marsoli/hostid"; }
    void WriteConf(const std::string& text) const { WriteFile(ConfPath(), text); }
    // The parent folders are created first, because a test may write the hostid before any
    // JxSysConfig has created its folder.
    void WriteHostid(const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(HostidPath()).parent_path());
        WriteFile(HostidPath(), bytes);
    }

    winhost::ScopedHost host_;
    bl_test::TempDir dir_;
    bl_test::CurrentDirGuard cwd_;
    bl::BlConsole::Capture console_;  // keeps the log's fallback lines out of the test output
};

// With no settings file, every text key is empty, the client type is 1, crypto is on and safe mode
// is off. The fingerprint check fails, yet it still reports that the adapters were read.
TEST_F(JxSysConfigTest, NoSettingsFile) {
    JxSysConfig config;
    EXPECT_EQ(config.GetConfPath(), ConfPath());
    EXPECT_EQ(config.GetServerIP(), "");
    EXPECT_EQ(config.GetLinkKey(), "");
    EXPECT_EQ(config.GetClientType(), 1);
    EXPECT_TRUE(config.GetEnableCrypto());
    EXPECT_FALSE(config.GetSafeEnable());
    EXPECT_EQ(config.GetClientUuid(), "");
    bool adapters_read = false;
    EXPECT_FALSE(config.CheckFingerprint(&adapters_read));
    EXPECT_TRUE(adapters_read);  // a missing fingerprint is a different one
}

// Each row holds a single settings line and the three switch values expected from it.
TEST_F(JxSysConfigTest, SwitchTable) {
    struct Case {
        std::string line;
        bool crypto;
        bool safe;
        int type;
    };
    // EnableCrypto is on only for the value 1, after surrounding spaces and a trailing \r are
    // trimmed; any other value, even an empty one, turns it off. SafeEnable is on for any nonzero
    // number and off for empty, 0 or words. ClientType takes the leading integer ("7abc" gives 7,
    // "web" gives 0) and clamps at the int maximum. An empty ClientType keeps the default 1.
    const std::vector<Case> cases = {
        {"", true, false, 1},
        {"EnableCrypto=1", true, false, 1},
        {" EnableCrypto = 1 ", true, false, 1},
        {"EnableCrypto=1 \r", true, false, 1},
        {"EnableCrypto=0", false, false, 1},
        {"EnableCrypto=2", false, false, 1},
        {"EnableCrypto=", false, false, 1},
        {"EnableCrypto=on", false, false, 1},
        {"SafeEnable=", true, false, 1},
        {"SafeEnable=5", true, true, 1},
        {"SafeEnable=0", true, false, 1},
        {"SafeEnable=-1", true, true, 1},
        {"SafeEnable=yes", true, false, 1},
        {"ClientType=", true, false, 1},
        {"ClientType=3", true, false, 3},
        {"ClientType= 7abc", true, false, 7},
        {"ClientType=web", true, false, 0},
        {"ClientType=99999999999", true, false, 2147483647},
    };
    // Every case overwrites the file and builds a new config, so no case sees the lines of an
    // earlier one.
    for (const Case& c : cases) {
        WriteConf(c.line + "\n");
        JxSysConfig config;
        EXPECT_EQ(config.GetEnableCrypto(), c.crypto) << c.line;
        EXPECT_EQ(config.GetSafeEnable(), c.safe) << c.line;
        EXPECT_EQ(config.GetClientType(), c.type) << c.line;
    }
}

// Spaces around '=' and the value are trimmed, and when a key repeats, the first line wins. The
// second ServerIP is therefore not returned.
TEST_F(JxSysConfigTest, TextKeysAndTheLinkKeyStaysUnsaid) {
    const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    WriteConf(
        "ServerIP = 192.0.2.10\nControlIP=192.0.2.11\nDataIP=192.0.2.12\nClientName=host01\n"
        "UserName=ops\nApiKey=k-123\nFingerprint=ABC\nLinkKey=" +
        key + "\nClientUuid=\nServerIP=ignored\n");
    JxSysConfig config;
    EXPECT_EQ(config.GetServerIP(), "192.0.2.10");
    EXPECT_EQ(config.GetControlIP(), "192.0.2.11");
    EXPECT_EQ(config.GetDataIP(), "192.0.2.12");
    EXPECT_EQ(config.GetClientName(), "host01");
    EXPECT_EQ(config.GetUserName(), "ops");
    EXPECT_EQ(config.GetApiKey(), "k-123");
    EXPECT_EQ(config.GetFingerprint(), "ABC");
    EXPECT_EQ(config.GetLinkKey(), key);
    // Every operation that logs ran: none of them wrote the key.
    config.GetClientVerion();
    config.GetHostid();
    config.CheckFingerprint();
    config.ResetClientInfo();
    EXPECT_EQ(console_.Out().find(key), std::string::npos);
    EXPECT_EQ(console_.Err().find(key), std::string::npos);
}

// Constructing the config creates the hostid's folder, and a missing file reads as an empty id.
TEST_F(JxSysConfigTest, HostIdReadFromTheFile) {
    JxSysConfig config;
    EXPECT_EQ(config.GetHostidPath(), HostidPath());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(HostidPath()).parent_path()));
    EXPECT_EQ(config.GetHostid(), "");

    struct Case {
        std::string bytes;
        std::string hostid;
        std::string uuid;
    };
    // GetHostid keeps at most 32 bytes and stops at the first NUL. GetClientUuid additionally
    // stops at the first CR or LF. For example, 32 'x' plus "12345678" yields the 32 'x', and
    // "abc\r\ndef" gives the uuid "abc".
    const std::vector<Case> cases = {
        {"abc\r\ndef", "abc\r\ndef", "abc"},
        {"ab\ncd\r", "ab\ncd\r", "ab"},
        {"0123456789", "0123456789", "0123456789"},
        {std::string(32, 'x') + "12345678", std::string(32, 'x'), std::string(32, 'x')},
        {std::string("abc\0def", 7), "abc", "abc"},
        {"", "", ""},
    };
    // The same config object is reused while the file changes under it, which shows the hostid is
    // re-read on each call.
    for (const Case& c : cases) {
        WriteHostid(c.bytes);
        EXPECT_EQ(config.GetHostid(), c.hostid);
        EXPECT_EQ(config.GetClientUuid(), c.uuid);
    }

    // A ClientUuid in the settings file takes precedence over the hostid file.
    WriteConf("ClientUuid=configured-id\n");
    JxSysConfig configured;
    EXPECT_EQ(configured.GetClientUuid(), "configured-id");
}

// SetClientUuid writes the hostid file, not the settings file. A 36-character id reads back cut to
// its first 32 characters.
TEST_F(JxSysConfigTest, HostIdWrittenBack) {
    WriteConf("ClientUuid=old-id\n");
    JxSysConfig config;
    const std::string twenty = "0123456789abcdefghij";
    config.SetClientUuid(twenty);
    EXPECT_EQ(config.GetClientUuid(), twenty);  // read back from the file
    EXPECT_EQ(ReadFile(HostidPath()), twenty);

    const std::string guid = "6b29fc40-ca47-1067-b31d-00dd010662da";
    config.SetClientUuid(guid);
    EXPECT_EQ(config.GetClientUuid(), guid.substr(0, 32));

    // A shorter id leaves no tail of the longer one.
    config.SetHostid("short-id");
    EXPECT_EQ(ReadFile(HostidPath()), "short-id");
    EXPECT_EQ(config.GetClientUuid(), "short-id");
    // An empty id leaves an empty file, not the old id.
    config.SetHostid("");
    EXPECT_EQ(ReadFile(HostidPath()), "");

    // The settings file itself was not touched.
    EXPECT_EQ(ReadFile(ConfPath()), "ClientUuid=old-id\n");
}

// The last argument of SetCallFault is how many lookups fail. With 1, the first lookup fails and
// the second still yields the host's folder. With 2, the path falls back to a subfolder of the
// working directory, which gets created, and an error is logged.
TEST_F(JxSysConfigTest, HostIdPathWithoutTheShellFolder) {
    JxSysConfig config;
    // The creating lookup fails once: the folder as the host names it.
    host_.SetCallFault("SHGetFolderPathA", winhost::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(config.GetHostidPath(), HostidPath());
    // Both fail: the working directory, never a root.
    host_.SetCallFault("SHGetFolderPathA", winhost::ERROR_ACCESS_DENIED, 0, 2);
    EXPECT_EQ(config.GetHostidPath(), dir_ / "app/bin/marsoli/hostid");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "app/bin/marsoli"));
    EXPECT_NE(console_.Err().find("common application-data folder not available"), std::string::npos);
}

// The install and config directories are the working directory with a trailing slash, and the
// product root lies two levels above it.
TEST_F(JxSysConfigTest, DirectoriesAndSettingsPath) {
    JxSysConfig config;
    EXPECT_EQ(config.GetInstallDir(), dir_ / "app/bin/");
    EXPECT_EQ(config.GetConfigDir(), dir_ / "app/bin/");
    EXPECT_EQ(config.GetProductRootDir(), dir_.path());
    EXPECT_EQ(config.GetOptRelativeDir(), "");
    EXPECT_EQ(config.GetLogDir(), host_.Dir() + "/drives/C/ProgramData/velbrin-winagent/");

    // Under an opt directory, the relative part below opt is reported with a trailing slash. The
    // settings file is still one level above the working directory.
    std::filesystem::create_directories(dir_ / "opt/x/agent");
    std::filesystem::current_path(dir_ / "opt/x/agent");
    EXPECT_EQ(config.GetOptRelativeDir(), "x/agent/");
    EXPECT_EQ(config.GetConfPath(), dir_ / "opt/x/cd_agent.conf");

    // At the filesystem root, the parent is the root itself, so the settings path becomes
    // /cd_agent.conf.
    std::filesystem::current_path("/");
    EXPECT_EQ(config.GetConfPath(), "/cd_agent.conf");

    // Without a count, every shell-folder lookup fails, and the log directory falls back to a bare
    // relative folder name.
    host_.SetCallFault("SHGetFolderPathA", winhost::ERROR_ACCESS_DENIED);
    EXPECT_EQ(config.GetLogDir(), "velbrin-winagent/");
}

TEST_F(JxSysConfigTest, FingerprintCheck) {
    // The default machine's adapters 00:1a:2b:3c:4d:5e and 00:1a:2b:3c:4d:5f.
    const std::string digest = "FC268A83FBEF01181C9350FAFC1BC80C";
    struct Case {
        std::string configured;
        bool passes;
    };
    // The lowercase copy of the digest fails, so the comparison is case-sensitive. The overload
    // without an argument must agree with the one that reports adapter reading.
    for (const Case& c : {Case{digest, true}, Case{"fc268a83fbef01181c9350fafc1bc80c", false},
                          Case{"D41D8CD98F00B204E9800998ECF8427E", false}, Case{"", false}}) {
        WriteConf("Fingerprint=" + c.configured + "\n");
        JxSysConfig config;
        bool adapters_read = false;
        EXPECT_EQ(config.CheckFingerprint(&adapters_read), c.passes) << c.configured;
        EXPECT_TRUE(adapters_read);
        EXPECT_EQ(config.CheckFingerprint(), c.passes);
    }

    // Adapters that cannot be read are not a different host, whatever is configured.
    host_.Update([](winhost::HostState& s) { s.faults.missing_modules = {"IPHLPAPI.DLL"}; });
    for (const std::string& configured : {digest, std::string("D41D8CD98F00B204E9800998ECF8427E")}) {
        WriteConf("Fingerprint=" + configured + "\n");
        JxSysConfig config;
        bool adapters_read = true;
        EXPECT_FALSE(config.CheckFingerprint(&adapters_read));
        EXPECT_FALSE(adapters_read);
    }
}

// The version comes from the host's uninstall registry key.
TEST_F(JxSysConfigTest, InstalledVersionIsOnlyRead) {
    JxSysConfig config;
    EXPECT_EQ(config.GetClientVerion(), "6.0.1");

    const std::vector<std::string> key = {"SOFTWARE",       "Microsoft", "Windows",
                                          "CurrentVersion", "Uninstall", "VelbrinAgent"};
    // Clearing the key's values makes the read fail. The error is logged with the file tag and the
    // method name.
    host_.Update([&](winhost::HostState& s) {
        auto& values = s.FindKey("HKEY_LOCAL_MACHINE", key)->values;
        values.clear();
    });
    EXPECT_EQ(config.GetClientVerion(), "");
    EXPECT_NE(console_.Err().find("jx_agent_config:"), std::string::npos);
    EXPECT_NE(console_.Err().find("|JxSysConfig::GetClientVerion|GetValueAsString failed"),
              std::string::npos);

    // Removing the key itself also gives an empty version, and the lookup does not create the key
    // again.
    host_.Update([&](winhost::HostState& s) {
        auto* uninstall = s.FindKey("HKEY_LOCAL_MACHINE",
                                    {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "Uninstall"});
        uninstall->keys.clear();
    });
    EXPECT_EQ(config.GetClientVerion(), "");
    EXPECT_TRUE(host_.State().FindKey("HKEY_LOCAL_MACHINE", key) == nullptr);  // not created
}

// Reset deletes both the settings file and the hostid file, while the values already loaded stay
// in memory.
TEST_F(JxSysConfigTest, ResetDeletesBothFiles) {
    WriteConf("ServerIP=192.0.2.10\n");
    WriteHostid("id");
    JxSysConfig config;
    EXPECT_TRUE(config.ResetClientInfo());
    EXPECT_FALSE(std::filesystem::exists(ConfPath()));
    EXPECT_FALSE(std::filesystem::exists(HostidPath()));
    EXPECT_EQ(config.GetServerIP(), "192.0.2.10");  // the store in memory stays

    // A second reset succeeds even with nothing to delete, and it leaves the hostid folder in
    // place.
    EXPECT_TRUE(config.ResetClientInfo());  // nothing left to delete
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(HostidPath()).parent_path()));
}

// The setters change only the store in memory; the file keeps its old text until Save. A config
// built afterwards reads the saved values, including the LinkKey kept from the original file, and
// exposes ServerPort and LogPath through GetValue.
TEST_F(JxSysConfigTest, SettersReachTheFileOnlyThroughSave) {
    WriteConf("ServerIP=192.0.2.10\nLinkKey=abc\n");
    {
        JxSysConfig config;
        config.SetServerIP("192.0.2.99");
        config.SetControlIP("c");
        config.SetDataIP("d");
        config.SetClientName("n");
        config.SetUserName("u");
        config.SetApiKey("a");
        config.SetFingerprint("F");
        config.SetLogPath("/var/log/x");
        config.SetEnableCrypto(false);
        config.SetServerPort(9000);
        EXPECT_EQ(ReadFile(ConfPath()), "ServerIP=192.0.2.10\nLinkKey=abc\n");
        EXPECT_TRUE(config.Save());
    }
    JxSysConfig config;
    EXPECT_EQ(config.GetServerIP(), "192.0.2.99");
    EXPECT_EQ(config.GetControlIP(), "c");
    EXPECT_EQ(config.GetDataIP(), "d");
    EXPECT_EQ(config.GetClientName(), "n");
    EXPECT_EQ(config.GetUserName(), "u");
    EXPECT_EQ(config.GetApiKey(), "a");
    EXPECT_EQ(config.GetFingerprint(), "F");
    EXPECT_EQ(config.GetLinkKey(), "abc");
    EXPECT_FALSE(config.GetEnableCrypto());
    std::string value;
    EXPECT_TRUE(config.GetValue("ServerPort", value));
    EXPECT_EQ(value, "9000");
    EXPECT_TRUE(config.GetValue("LogPath", value));
    EXPECT_EQ(value, "/var/log/x");
}

}  // namespace
