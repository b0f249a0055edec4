// The host tool changes a host from another process; the library sees the change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_nic.h"
#include "basic/bl_service.h"
#include "tests/winhost/host_tool_run.h"
#include "winhost/winhost.h"

namespace {

using wh_test::RunTool;

// True when any address row of any adapter equals ip exactly; one match is enough.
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
    // Status 1 is the running state in the default host; 2 is expected once the tool has stopped
    // the service.
    ASSERT_EQ(bl::BlServiceGetStatus("MySQL57"), 1);  // running on the default machine
    // RunTool runs the tool in another process on the same host directory, and 0 is its success
    // code.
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
    // Only the deleted address disappears; another address of the default host is still reported.
    EXPECT_TRUE(HasAddress(after, "198.51.100.21"));
}

}  // namespace
