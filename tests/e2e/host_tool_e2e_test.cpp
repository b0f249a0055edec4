// The host tool changes a host from another process; the library sees the change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_nic.h"
#include "basic/bl_service.h"
#include "winhost/winhost.h"

extern char** environ;

namespace {

// Runs the host tool on the host directory; its exit status, or -1.
int RunTool(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {WINHOST_TOOL_PATH, "--dir", dir});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HasAddress(const std::vector<bl::BlNicInfo>& nics, const std::string& ip) {
    for (const auto& nic : nics) {
        for (const auto& row : nic.ipinfo_list) {
            if (row.ip == ip) return true;
        }
    }
    return false;
}

TEST(HostToolEndToEnd, ServiceStoppedByTheToolIsSeenStopped) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    ASSERT_EQ(bl::BlServiceGetStatus("MySQL57"), 1);  // running on the default machine
    ASSERT_EQ(RunTool(host.Dir(), {"service", "set", "MySQL57", "stopped"}), 0);
    EXPECT_EQ(bl::BlServiceGetStatus("MySQL57"), 2);
}

TEST(HostToolEndToEnd, AddressRemovedByTheToolIsGoneFromTheScan) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture quiet;
    std::vector<bl::BlNicInfo> before;
    ASSERT_TRUE(bl::ScanAllNetWorkInfo(before));
    ASSERT_TRUE(HasAddress(before, "192.0.2.21"));
    ASSERT_EQ(RunTool(host.Dir(), {"addr", "del", "192.0.2.21"}), 0);
    std::vector<bl::BlNicInfo> after;
    ASSERT_TRUE(bl::ScanAllNetWorkInfo(after));
    EXPECT_FALSE(HasAddress(after, "192.0.2.21"));
    EXPECT_TRUE(HasAddress(after, "198.51.100.21"));
}

}  // namespace
