/*
 * Exercises the BlFunction helpers against a simulated Windows host: GUID texts and parsing, the
 * IP address check, commands run through the host's command runner, the first Ethernet MAC, the
 * boot disk serial read through COM, and local address lookups. Each test opens a ScopedHost and
 * may change its HostState through Update or make a named host call fail with SetCallFault. It
 * then reads back what the helper returned and what the host recorded, such as command_log or the
 * COM initialisation count.
 */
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

// Compares byte for byte, so every field and all eight trailing bytes must match.
bool SameGuid(const winhost::GUID& a, const winhost::GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(BlFunctionGuid, TextsHaveTheirFormAndParseBack) {
    winhost::ScopedHost host;
    // A fresh GUID must be lower-case hex in 8-4-4-4-12 groups, and the hex form must be 32 such
    // digits without dashes.
    const std::string text = bl::BlFunction::BlGetGuidString();
    EXPECT_TRUE(
        std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << text;
    const std::string hex = bl::BlFunction::BlGetGuidHex();
    EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{32}"))) << hex;
    // A second call must give a different text, so the GUID is new on each call.
    EXPECT_NE(bl::BlFunction::BlGetGuidString(), text);

    // Data1 prints as 8 digits, Data2 and Data3 as 4 each, then the eight bytes as 2 digits each
    // with the first two before the last dash: 0123abcd-4567-89ef-0123-456789abcdef.
    winhost::GUID guid{0x0123abcd, 0x4567, 0x89ef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    const std::string written = bl::BlFunction::BlGuidToString(guid);
    EXPECT_EQ(written, "0123abcd-4567-89ef-0123-456789abcdef");
    EXPECT_EQ(bl::BlFunction::BlGuidToString(winhost::GUID{}), "00000000-0000-0000-0000-000000000000");
    winhost::GUID ones{0xffffffff, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
    EXPECT_EQ(bl::BlFunction::BlGuidToString(ones), "ffffffff-ffff-ffff-ffff-ffffffffffff");
    // Leading zeros inside each field are kept, for example 0x000a0b0c as 000a0b0c and 0x000d as
    // 000d, so every group has a fixed width.
    winhost::GUID leading{0x000a0b0c, 0x000d, 0x0e00, {0x00, 0x0f, 0x10, 0x01, 0x00, 0x00, 0x00, 0x01}};
    EXPECT_EQ(bl::BlFunction::BlGuidToString(leading), "000a0b0c-000d-0e00-000f-100100000001");
    // The library's own texts (no braces) and the braced form both parse back.
    EXPECT_TRUE(SameGuid(bl::BlFunction::BlStringToGuid(written), guid));
    // Upper-case digits and surrounding braces parse to the same GUID as the library's own text.
    EXPECT_TRUE(SameGuid(bl::BlFunction::BlStringToGuid("{0123ABCD-4567-89EF-0123-456789ABCDEF}"), guid));
    // Text that is not a GUID, and the empty text, give a zeroed GUID instead of an error.
    EXPECT_TRUE(SameGuid(bl::BlFunction::BlStringToGuid("not a guid"), winhost::GUID{}));
    EXPECT_TRUE(SameGuid(bl::BlFunction::BlStringToGuid(""), winhost::GUID{}));
}

TEST(BlFunctionIsIPAddress, Table) {
    // These rows fix the rules. A dotted quad needs exactly four parts from 0 to 255, and leading
    // zeros are allowed, but a first part of 0 is not. A trailing space fails. Texts with colons,
    // such as ::1 or a:b, count as addresses too.
    const std::map<std::string, bool> cases = {
        {"10.0.0.1", true},     {"001.2.3.4", true},  {"255.255.255.255", true}, {"1.0.0.0", true},
        {"192.168.1.10", true}, {"::1", true},        {"fe80::1", true},         {"a:b", true},
        {"0.1.2.3", false},     {"256.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
        {"10.0.0.1 ", false},   {"", false},          {"a.b.c.d", false},        {"1.2.3.256", false},
    };
    // Quotes in the message make a trailing space visible when a row fails.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(bl::BlFunction::BlIsIPAddress(text), expected) << "'" << text << "'";
}

// Command texts are Windows command lines for the host: they go to the simulated host's command runner.
TEST(BlFunctionSystemCmd, RunsOnTheHostsCommandRunnerNeverOnAShell) {
    winhost::ScopedHost host;
    bl_test::TempDir dir;
    const std::string file = dir / "written";
    std::string output = "old";

    // The default answer: started, nothing written; a shell text does nothing on this machine.
    ASSERT_TRUE(
        bl::BlFunction::BlSystemCmd("echo x > " + file + " & netsh interface show interface", output));
    // An unscripted command still succeeds and replaces the old output with the empty text. Its
    // redirect creates no file because no shell parses the line.
    EXPECT_EQ(output, "");
    EXPECT_FALSE(std::filesystem::exists(file));

    // A scripted answer is the command's output (whatever its exit code); each 4095-byte chunk is kept up
    // to its first NUL byte, as read from the pipe.
    const std::string long_text = std::string(4095, 'x') + "y" + std::string(1, '\0') + "z";
    host.Update([&](winhost::HostState& s) {
        // This key matches the lower-case netsh command below despite the case difference, and its
        // exit code 1 still yields success with the scripted output.
        s.command_scripts.push_back({"NETSH interface set", "Ok.\r\n", 1});
        s.command_scripts.push_back({"nul", std::string("ab\0cd", 5), 0});
        s.command_scripts.push_back({"long", long_text, 0});
    });
    ASSERT_TRUE(bl::BlFunction::BlSystemCmd("netsh interface set interface \"Ethernet0\" disabled", output));
    EXPECT_EQ(output, "Ok.\r\n");
    ASSERT_TRUE(bl::BlFunction::BlSystemCmd("nul", output));
    // The scripted output has a NUL after ab, so only ab is kept.
    EXPECT_EQ(output, "ab");
    ASSERT_TRUE(bl::BlFunction::BlSystemCmd("long", output));
    EXPECT_EQ(output, std::string(4095, 'x') + "y");

    // Every command text reaches the host unchanged and in call order, including the shell-looking
    // first one.
    EXPECT_EQ(
        host.State().command_log,
        (std::vector<std::string>{"echo x > " + file + " & netsh interface show interface",
                                  "netsh interface set interface \"Ethernet0\" disabled", "nul", "long"}));
}

TEST(BlFunctionSystemCmd, StagedStartFailures) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture console;
    std::string output = "kept";
    // CreateProcessA fails with file-not-found, whose code 2 appears in the printed message.
    host.SetCallFault("CreateProcessA", winhost::ERROR_FILE_NOT_FOUND, 0, 1);
    EXPECT_FALSE(bl::BlFunction::BlSystemCmd("ipconfig", output));
    EXPECT_EQ(console.Out(), "Error on CreateProcess(), error is : 2\n");
    // A failed start leaves the caller's output untouched.
    EXPECT_EQ(output, "kept");
    host.SetCallFault("CreatePipe", winhost::ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_FALSE(bl::BlFunction::BlSystemCmd("ipconfig", output));
    // Captured output accumulates, so the pipe message follows the earlier one; unlike the process
    // message, it carries no error code.
    EXPECT_EQ(console.Out(), "Error on CreateProcess(), error is : 2\nError On CreatePipe()\n");
    EXPECT_TRUE(host.State().command_log.empty());  // neither command started
    // With no fault pending, the same command starts and is the only one the host recorded.
    EXPECT_TRUE(bl::BlFunction::BlSystemCmd("ipconfig", output));
    EXPECT_EQ(host.State().command_log, std::vector<std::string>{"ipconfig"});
}

TEST(BlFunctionEthernetMac, FirstEthernetAdapter) {
    winhost::ScopedHost host;
    // The default host's first Ethernet adapter gives its address as upper-case hex pairs joined
    // by dots.
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "00.1A.2B.3C.4D.5E");

    host.Update([](winhost::HostState& s) {
        // With the first adapter no longer Ethernet, the search moves on to the second one, whose
        // new address is returned.
        s.adapters[0].type = 71;  // wireless: not Ethernet
        s.adapters[1].mac = {0xaa, 0xbb, 0xcc, 0x01, 0x02, 0x03};
    });
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "AA.BB.CC.01.02.03");

    host.Update([](winhost::HostState& s) { s.adapters[1].mac.clear(); });  // no hardware address at all
    // An Ethernet adapter without a hardware address gives the empty text.
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "");

    // Type 23 is not accepted either, so no adapter qualifies.
    host.Update([](winhost::HostState& s) { s.adapters[1].type = 23; });
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "");

    host.Update([](winhost::HostState& s) { s.adapters.clear(); });
    EXPECT_EQ(bl::BlFunction::BlGetEthernetMac(), "");
}

TEST(BlFunctionHardDiskID, BootDiskSerialAndComAlreadyInitialised) {
    winhost::ScopedHost host;
    // The default host's boot disk serial is returned, and the COM count is back at 0, so the
    // helper balanced its own initialisation.
    EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "VB7f3a9c21-5e8d0b14");
    EXPECT_EQ(winhost::CoInitializeCount(), 0);

    // Here COM is already initialised as multithreaded by the caller, and then the lookup gives
    // the empty text while the count stays at the caller's one.
    ASSERT_EQ(winhost::CoInitializeEx(nullptr, winhost::COINIT_MULTITHREADED), winhost::S_OK);
    EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "");
    EXPECT_EQ(winhost::CoInitializeCount(), 1);  // the refused call was balanced
    winhost::CoUninitialize();

    // A failing query also gives the empty text and still leaves COM uninitialised.
    host.SetCallFault("ExecQuery", winhost::ERROR_ACCESS_DENIED);
    EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "");
    EXPECT_EQ(winhost::CoInitializeCount(), 0);
}

TEST(BlFunctionAddresses, LocalIPHostListAndSocketAddress) {
    winhost::ScopedHost host;
    EXPECT_EQ(bl::BlFunction::BlGetLocalIP(), "198.51.100.21");  // the last adapter's
    // With no adapters there is no address to give.
    host.Update([](winhost::HostState& s) { s.adapters.clear(); });
    EXPECT_EQ(bl::BlFunction::BlGetLocalIP(), "");

    std::vector<std::string> list = {"kept"};
    // Found addresses are appended, keeping what the list already held.
    ASSERT_TRUE(bl::BlFunction::BlGetHostIPList("127.0.0.1", list));
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "127.0.0.1"}));
    bl::BlConsole::Capture console;
    // An empty host name fails, and the printed message shows the empty name before its trailing
    // space.
    EXPECT_FALSE(bl::BlFunction::BlGetHostIPList("", list));
    EXPECT_EQ(console.Out(), "gethostbyname failed:host_name =  \n");

    // A real socket bound to loopback on port 0 lets BlGetSockLocalIP read the bound address back.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(bl::BlFunction::BlGetSockLocalIP(s), "127.0.0.1");
    ::close(s);
    // An invalid descriptor gives the empty text.
    EXPECT_EQ(bl::BlFunction::BlGetSockLocalIP(-1), "");
}

}  // namespace
