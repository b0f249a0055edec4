// The state file: its JSON form, garbage handling, the host directory and drive paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path + ".new", std::ios::binary);
    out << text;
    out.close();
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
}

// Restores an environment variable when the test ends.
class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    ~EnvGuard() {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    bool had_;
    std::string value_;
};

}  // namespace

TEST(WinhostState, DefaultMachineSurvivesTheJsonRoundTrip) {
    HostState machine = DefaultMachine();
    std::string text = StateToJsonText(machine);
    HostState back;
    std::string error;
    ASSERT_TRUE(StateFromJsonText(text, &back, &error)) << error;
    EXPECT_EQ(text, StateToJsonText(back));
    // Raw registry bytes that have no readable form come back exactly.
    machine.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "T"})
        .SetValue("odd", REG_MULTI_SZ, std::string("a\0b", 3));
    machine.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "T"}).SetValue("bare", REG_SZ, "no terminator");
    ASSERT_TRUE(StateFromJsonText(StateToJsonText(machine), &back, &error));
    const RegKeyRecord* key = back.FindKey("HKEY_LOCAL_MACHINE", {"software", "t"});
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(std::string("a\0b", 3), key->FindValue("ODD")->data);
    EXPECT_EQ("no terminator", key->FindValue("bare")->data);
    // Sections without a facility yet are kept as given; the disk model comes back whole.
    EXPECT_TRUE(back.kept["shares"].isArray());
    EXPECT_EQ(6u, back.storage.disks.size());
    EXPECT_EQ(1u, back.storage.iscsi.portals.size());
    EXPECT_EQ("600507680C808044A800000000000013", back.storage.quorum.serial);
}

TEST(WinhostState, WrongTypesTakeDefaultsAndGarbageIsRefused) {
    HostState s;
    std::string error;
    ASSERT_TRUE(StateFromJsonText(
        R"({"services": 5, "adapters": [{"index": "x"}, {"index": 3, "mac": "zz", "addresses": [{"ip": "1.2.3"}]}],
            "system": {"computer_name": 7, "memory_total": -1}, "registry": {"HKEY_LOCAL_MACHINE": {"keys": []}},
            "faults": {"calls": {"AddIPAddress": 5}}})",
        &s, &error))
        << error;
    EXPECT_TRUE(s.services.empty());
    ASSERT_EQ(1u, s.adapters.size());  // the adapter without a usable index is left out
    EXPECT_TRUE(s.adapters[0].mac.empty());
    EXPECT_TRUE(s.adapters[0].addresses.empty());
    EXPECT_EQ("", s.system.computer_name);
    EXPECT_EQ(5u, s.faults.calls["AddIPAddress"].error);
    for (const char* garbage : {"", "[1,2]", "{\"a\":", "\x01\x02 not json", "nul"}) {
        EXPECT_FALSE(StateFromJsonText(garbage, &s, &error)) << garbage;
    }
    std::string deep(100000, '[');
    EXPECT_FALSE(StateFromJsonText(deep, &s, &error));
}

TEST(WinhostState, AGarbledStateFileFailsCallsAndARepairedOneIsReloaded) {
    ScopedHost host;
    std::string path = host.Dir() + "/host.json";
    std::string good = ReadFile(path);
    WriteFile(path, "{ this is not json");
    EXPECT_EQ(ERROR_NOT_READY, ReadHost([](const HostState&) {}));
    EXPECT_EQ(nullptr, OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    HKEY key;
    EXPECT_EQ(static_cast<LONG>(ERROR_NOT_READY),
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key));

    // A change made behind the process's back (another process, an editor) is seen at the next call.
    HostState edited;
    std::string error;
    ASSERT_TRUE(StateFromJsonText(good, &edited, &error));
    edited.system.computer_name = "EDITED";
    WriteFile(path, StateToJsonText(edited));
    char name[64];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_STREQ("EDITED", name);
}

TEST(WinhostState, EveryChangeRaisesTheGenerationAndReplacesTheFile) {
    ScopedHost host;
    uint64_t before = host.State().generation;
    struct stat st1, st2;
    ASSERT_EQ(0, stat((host.Dir() + "/host.json").c_str(), &st1));
    host.Update([](HostState& s) { s.system.computer_name = "X"; });
    ASSERT_EQ(0, stat((host.Dir() + "/host.json").c_str(), &st2));
    EXPECT_EQ(before + 1, host.State().generation);
    EXPECT_NE(st1.st_ino, st2.st_ino);  // a new file renamed over the old one, never a rewrite in place
    // A change that changes nothing writes nothing.
    ASSERT_EQ(ERROR_SUCCESS, UpdateHost([](HostState&) { return false; }));
    EXPECT_EQ(before + 1, host.State().generation);
}

TEST(WinhostState, NestedHostCallsAreRefusedNotDeadlocked) {
    ScopedHost host;
    DWORD inner = ERROR_SUCCESS;
    ASSERT_EQ(ERROR_SUCCESS, ReadHost([&](const HostState&) { inner = ReadHost([](const HostState&) {}); }));
    EXPECT_EQ(ERROR_NOT_READY, inner);
    EXPECT_EQ(ERROR_SUCCESS, ReadHost([](const HostState&) {}));
}

TEST(WinhostState, TheEnvironmentSelectsTheHostDirectory) {
    EnvGuard dir_guard(kHostDirEnv), xdg_guard("XDG_STATE_HOME"), home_guard("HOME");
    setenv(kHostDirEnv, "/some/where", 1);
    EXPECT_EQ("/some/where", DefaultHostDir());
    unsetenv(kHostDirEnv);
    setenv("XDG_STATE_HOME", "/xdg", 1);
    EXPECT_EQ("/xdg/velbrin-winhost", DefaultHostDir());
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ("/home/u/.local/state/velbrin-winhost", DefaultHostDir());
    unsetenv("HOME");
    EXPECT_EQ("/tmp/velbrin-winhost-" + std::to_string(geteuid()), DefaultHostDir());

    // A missing directory named by the environment is created with the default machine.
    char pattern[] = "/tmp/winhost-env-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::string dir = std::string(pattern) + "/nested/host";
    setenv(kHostDirEnv, dir.c_str(), 1);
    SetHostDir("");
    EXPECT_EQ(dir, HostDir());
    EXPECT_EQ(ERROR_SUCCESS, EnsureHost());
    std::string computer;
    EXPECT_EQ(ERROR_SUCCESS, ReadHost([&](const HostState& s) { computer = s.system.computer_name; }));
    EXPECT_EQ("VELBRIN-HOST01", computer);
    EXPECT_EQ(0,
              access((dir + "/drives/E/app/oracle/admin/ORCL/pfile/init.ora.1032024103015").c_str(), R_OK));
    RemoveTree(pattern);
}

TEST(WinhostState, DrivePathsMapBelowTheHostDirectory) {
    struct Case {
        const char* windows;
        const char* mapped;  // "" when refused
    } cases[] = {
        {"E:\\oracle\\data", "/h/drives/E/oracle/data"},
        {"e:/oracle/data/", "/h/drives/E/oracle/data"},
        {"C:\\ProgramData\\velbrin-winagent/qov_win_agent",
         "/h/drives/C/ProgramData/velbrin-winagent/qov_win_agent"},
        {"D:", "/h/drives/D"},
        {"D:\\", "/h/drives/D"},
        {"D:\\a\\.\\b\\..\\c", "/h/drives/D/a/c"},
        {"D:\\..\\etc", ""},
        {"D:\\a\\..\\..\\etc", ""},
        {"D:data", ""},
        {"\\\\server\\share", ""},
        {"relative\\path", ""},
        {"/etc/passwd", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.mapped, MapHostPath("/h", c.windows)) << c.windows;
    EXPECT_TRUE(IsHostPath("E:\\x"));
    EXPECT_FALSE(IsHostPath("1:\\x"));
}
