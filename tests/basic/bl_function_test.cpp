#include "basic/bl_function.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "basic/bl_console.h"
#include "tests/basic/bl_test_dir.h"
#include "tests/basic/test_util.h"
#include "winhost/wh_com.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace {

bool SameGuid(const winhost::GUID& a, const winhost::GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(BlFunctionGuid, TextsHaveTheirFormAndParseBack) {
    winhost::ScopedHost host;
    const std::string text = bl::BlFunction::BlGetGuidString();
    EXPECT_TRUE(
        std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << text;
    const std::string hex = bl::BlFunction::BlGetGuidHex();
    EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{32}"))) << hex;
    EXPECT_NE(bl::BlFunction::BlGetGuidString(), text);

    winhost::GUID guid{0x0123abcd, 0x4567, 0x89ef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    const std::string written = bl::BlFunction::BlGuidToString(guid);
    EXPECT_EQ(written, "0123abcd-4567-89ef-0123-456789abcdef");
    // The library's own texts (no braces) and the braced form both parse back.
    EXPECT_TRUE(SameGuid(bl::BlFunction::BlStringToGuid(written), guid));
    EXPECT_TRUE(SameGuid(bl::BlFunction::BlStringToGuid("{0123ABCD-4567-89EF-0123-456789ABCDEF}"), guid));
    EXPECT_TRUE(SameGuid(bl::BlFunction::BlStringToGuid("not a guid"), winhost::GUID{}));
    EXPECT_TRUE(SameGuid(bl::BlFunction::BlStringToGuid(""), winhost::GUID{}));
}

TEST(BlFunctionIsIPAddress, Table) {
    const std::map<std::string, bool> cases = {
        {"10.0.0.1", true},     {"001.2.3.4", true},  {"255.255.255.255", true}, {"1.0.0.0", true},
        {"192.168.1.10", true}, {"::1", true},        {"fe80::1", true},         {"a:b", true},
        {"0.1.2.3", false},     {"256.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
        {"10.0.0.1 ", false},   {"", false},          {"a.b.c.d", false},        {"1.2.3.256", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(bl::BlFunction::BlIsIPAddress(text), expected) << "'" << text << "'";
}

TEST(BlFunctionSystemCmd, CapturesOutputAndErrorUntilThePipeCloses) {
    std::string output = "old";
    ASSERT_TRUE(bl::BlFunction::BlSystemCmd("echo out; echo err 1>&2", output));
    EXPECT_EQ(output, "out\nerr\n");

    // Each chunk is kept up to its first NUL byte.
    ASSERT_TRUE(bl::BlFunction::BlSystemCmd("printf 'ab\\000cd'", output));
    EXPECT_EQ(output, "ab");

    // Started means true, whatever the exit code.
    ASSERT_TRUE(bl::BlFunction::BlSystemCmd("echo gone; exit 3", output));
    EXPECT_EQ(output, "gone\n");

    // A child that goes on after closing its output does not keep the caller.
    bl_test::TempDir dir;
    const std::string pid_file = dir / "pid";
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bl::BlFunction::BlSystemCmd("exec >&- 2>&-; echo $$ > " + pid_file + ".tmp; mv " + pid_file +
                                                ".tmp " + pid_file + "; exec sleep 30",
                                            output));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(output, "");
    ASSERT_TRUE(bltest::Eventually([&] { return !bl_test::ReadFile(pid_file).empty(); }));
    ::kill(std::stoi(bl_test::ReadFile(pid_file)), SIGKILL);
}

// Lists the command interpreter's open descriptors as "fd target" lines.
std::map<int, std::string> ChildDescriptors() {
    std::string listing;
    EXPECT_TRUE(bl::BlFunction::BlSystemCmd(
        "cd /proc/$$/fd && for f in *; do printf '%s %s\\n' \"$f\" \"$(readlink \"$f\")\"; done", listing));
    std::map<int, std::string> fds;
    std::istringstream in(listing);
    int fd;
    std::string target;
    while (in >> fd >> target) fds[fd] = target;
    return fds;
}

TEST(BlFunctionSystemCmd, ChildHoldsOnlyTheWriteEndOfItsPipe) {
    std::map<int, std::string> fds = ChildDescriptors();
    ASSERT_TRUE(fds.count(1) && fds.count(2));
    const std::string pipe = fds[1];
    EXPECT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
    EXPECT_EQ(fds[2], pipe);
    for (const auto& [fd, target] : fds) {
        if (fd != 1 && fd != 2) {
            EXPECT_NE(target, pipe) << "descriptor " << fd << " holds the output pipe";
        }
    }
    EXPECT_EQ(fds[0], "/dev/null");
}

// The pipes this process holds, by their "pipe:[inode]" names.
std::set<std::string> OwnPipes() {
    std::set<std::string> pipes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("pipe:", 0) == 0) pipes.insert(target);
    }
    return pipes;
}

TEST(BlFunctionSystemCmd, OtherChildrenDoNotInheritARunningCommandsPipe) {
    const std::set<std::string> before = OwnPipes();
    std::string slow_output;
    std::thread slow([&] { bl::BlFunction::BlSystemCmd("sleep 2", slow_output); });
    std::set<std::string> added;
    ASSERT_TRUE(bltest::Eventually([&] {
        added.clear();
        for (const auto& p : OwnPipes())
            if (!before.count(p)) added.insert(p);
        return !added.empty();
    }));
    // While the slow command still runs, a second command's interpreter holds none of its pipe.
    for (const auto& [fd, target] : ChildDescriptors())
        EXPECT_EQ(added.count(target), 0u) << "descriptor " << fd << " is the running command's pipe";
    slow.join();
}

TEST(BlFunctionEthernetMac, FirstEthernetAdapter) {
    winhost::ScopedHost host;
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "00.1A.2B.3C.4D.5E");

    host.Update([](winhost::HostState& s) {
        s.adapters[0].type = 71;  // wireless: not Ethernet
        s.adapters[1].mac = {0xaa, 0xbb, 0xcc, 0x01, 0x02, 0x03};
    });
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "AA.BB.CC.01.02.03");

    host.Update([](winhost::HostState& s) { s.adapters[1].mac.clear(); });  // no hardware address at all
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "");

    host.Update([](winhost::HostState& s) { s.adapters[1].type = 23; });
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "");

    host.Update([](winhost::HostState& s) { s.adapters.clear(); });
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "");
}

TEST(BlFunctionHardDiskID, BootDiskSerialAndComAlreadyInitialised) {
    winhost::ScopedHost host;
    EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "VB7f3a9c21-5e8d0b14");
    EXPECT_EQ(winhost::CoInitializeCount(), 0);

    ASSERT_EQ(winhost::CoInitializeEx(nullptr, winhost::COINIT_MULTITHREADED), winhost::S_OK);
    EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "");
    EXPECT_EQ(winhost::CoInitializeCount(), 1);  // the refused call was balanced
    winhost::CoUninitialize();

    host.SetCallFault("ExecQuery", winhost::ERROR_ACCESS_DENIED);
    EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "");
    EXPECT_EQ(winhost::CoInitializeCount(), 0);
}

TEST(BlFunctionAddresses, LocalIPHostListAndSocketAddress) {
    winhost::ScopedHost host;
    EXPECT_EQ(bl::BlFunction::BlGetLocalIP(), "198.51.100.21");  // the last adapter's
    host.Update([](winhost::HostState& s) { s.adapters.clear(); });
    EXPECT_EQ(bl::BlFunction::BlGetLocalIP(), "");

    std::vector<std::string> list = {"kept"};
    ASSERT_TRUE(bl::BlFunction::BlGetHostIPList("127.0.0.1", list));
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "127.0.0.1"}));
    bl::BlConsole::Capture console;
    EXPECT_FALSE(bl::BlFunction::BlGetHostIPList("", list));
    EXPECT_EQ(console.Out(), "gethostbyname failed:host_name =  \n");

    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(bl::BlFunction::BlGetSockLocalIP(s), "127.0.0.1");
    ::close(s);
    EXPECT_EQ(bl::BlFunction::BlGetSockLocalIP(-1), "");
}

}  // namespace
