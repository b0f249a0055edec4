/*
 * Checks version detection, processor count, memory, names, folders and the adapter fingerprint
 * against a simulated Windows host. Each test opens a ScopedHost, changes its state or makes one
 * named call fail, then compares return values and the captured console text. GetOSKernelVersion
 * is driven through a table of version fields; the other functions are checked on the default
 * machine first and then under failures, where they give -1, false or an empty string.
 */
#include "basic/bl_sysinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace {

// One row of the version table: the raw fields the host reports, then the code and name the
// function must produce.
struct OsCase {
    uint32_t platform_id, major, minor, product_type, suite_mask;
    int32_t serverr2;
    uint16_t architecture;
    int code;
    const char* name;
};

TEST(GetOSKernelVersion, Table) {
    winhost::ScopedHost host;
    // Architecture numbers are the Windows processor-architecture values for x86, x64 and Itanium,
    // and ws, dc and server the product types for workstation, domain controller and server.
    constexpr uint16_t x86 = 0, x64 = 9, ia64 = 6;
    constexpr uint32_t ws = 1, server = 3, dc = 2;
    // Platform 1 rows are the 9x family and platform 2 the NT family; unmatched combinations give
    // 0 and UNKNOWN. Within one major.minor, product type, the R2 flag, the 0x40 suite bit and
    // architecture pick the code: Windows 2000 is 25 on either architecture, while Windows 7 is 7
    // on x86 and 8 on x64.
    const std::vector<OsCase> cases = {
        {1, 4, 0, ws, 0, 0, x86, 0, "Windows 95"},
        {1, 4, 10, ws, 0, 0, x86, 0, "Windows 98"},
        {1, 4, 90, ws, 0, 0, x86, 0, "Windows Me"},
        {1, 4, 5, ws, 0, 0, x86, 0, "UNKNOWN"},
        {2, 3, 51, ws, 0, 0, x86, 0, "Windows NT 3.51"},
        {2, 4, 0, server, 0, 0, x86, 0, "Windows NT 4.0"},
        {2, 5, 0, server, 0, 0, x86, 25, "Windows 2000"},
        {2, 5, 0, server, 0, 0, x64, 25, "Windows 2000"},
        {2, 5, 1, ws, 0, 0, x86, 1, "Windows XP"},
        {2, 5, 1, ws, 0x40, 0, x64, 2, "Windows XP Embedded"},
        {2, 5, 2, ws, 0, 0, x64, 2, "Windows XP Pro x64 Edition"},
        {2, 5, 2, ws, 0, 0, x86, 3, "Windows Server 2003"},  // not x64: falls through to the server test
        {2, 5, 2, server, 0, 0, ia64, 4, "Windows Server 2003"},
        {2, 5, 2, server, 0, 1, x86, 5, "Windows Server 2003 R2"},
        {2, 5, 2, dc, 0, 1, x64, 6, "Windows Server 2003 R2"},
        {2, 5, 3, server, 0, 0, x86, 0, "UNKNOWN"},
        {2, 6, 0, ws, 0, 0, x86, 26, "Windows Vista"},
        {2, 6, 0, ws, 0, 0, x64, 27, "Windows Vista"},
        {2, 6, 0, server, 0, 0, x86, 9, "Windows Server 2008"},
        {2, 6, 0, dc, 0, 0, x64, 10, "Windows Server 2008"},
        {2, 6, 1, ws, 0, 0, x86, 7, "Windows 7"},
        {2, 6, 1, ws, 0, 0, x64, 8, "Windows 7"},
        {2, 6, 1, server, 0, 0, x86, 11, "Windows Server 2008 R2"},
        {2, 6, 1, server, 0, 0, ia64, 12, "Windows Server 2008 R2"},
        {2, 6, 2, ws, 0, 0, x86, 13, "Windows 8"},
        {2, 6, 2, server, 0, 0, x64, 18, "Windows Server 2012 "},
        {2, 6, 3, ws, 0, 0, x64, 16, "Windows 8.1"},
        {2, 6, 3, server, 0, 0, x64, 20, "Windows Server 2012 r2"},
        {2, 6, 3, server, 0, 0, x86, 19, "Windows Server 2012 r2"},
        {2, 6, 4, server, 0, 0, x86, 0, "UNKNOWN"},
        {2, 10, 0, ws, 0, 0, x86, 21, "Windows 10"},
        {2, 10, 0, ws, 0, 0, x64, 22, "Windows 10"},
        {2, 10, 0, server, 0, 0, x86, 23, "Windows server 2016"},
        {2, 10, 0, dc, 0, 0, x64, 24, "Windows server 2016"},
        {2, 10, 1, server, 0, 0, x86, 0, "UNKNOWN"},
        {2, 7, 0, server, 0, 0, x86, 0, "UNKNOWN"},
        {3, 10, 0, server, 0, 0, x86, 0, "UNKNOWN"},
    };
    for (const OsCase& c : cases) {
        host.Update([&](winhost::HostState& s) {
            s.system.platform_id = c.platform_id;
            s.system.major = c.major;
            s.system.minor = c.minor;
            s.system.product_type = c.product_type;
            s.system.suite_mask = c.suite_mask;
            s.system.sm_serverr2 = c.serverr2;
            s.system.architecture = c.architecture;
        });
        // A new capture per row, so the output holds only this row's name line.
        bl::BlConsole::Capture console;
        EXPECT_EQ(GetOSKernelVersion(), c.code) << c.name << " " << c.major << "." << c.minor;
        EXPECT_EQ(console.Out(),
                  std::string("[GetOSKernelVersion]:the select os version is:") + c.name + "\n");
    }
}

TEST(GetOSKernelVersion, UnreadableVersionGivesZeroSilently) {
    winhost::ScopedHost host;
    {
        bl::BlConsole::Capture console;
        EXPECT_EQ(GetOSKernelVersion(), 23);  // the default machine: Windows Server 2016, told x86
    }
    // Three ways to lose RtlGetVersion: ntdll missing, the function missing, or the call failing;
    // each must give 0 and print nothing.
    for (auto stage : {0, 1, 2}) {
        // A new host per stage keeps one stage's failure out of the next.
        winhost::ScopedHost failing;
        failing.Update([&](winhost::HostState& s) {
            if (stage == 0) s.faults.missing_modules = {"ntdll.dll"};
            if (stage == 1) s.faults.missing_functions = {"RtlGetVersion"};
        });
        if (stage == 2) failing.SetCallFault("RtlGetVersion", winhost::ERROR_ACCESS_DENIED);
        bl::BlConsole::Capture console;
        EXPECT_EQ(GetOSKernelVersion(), 0) << stage;
        EXPECT_EQ(console.Out(), "") << stage;
    }
}

TEST(BlSysInfo, ProcessorsAndMemory) {
    winhost::ScopedHost host;
    EXPECT_EQ(bl::BlSysInfo::GetCpuNumber(), 4);  // two cores of two threads; package and node ignored
    host.Update([](winhost::HostState& s) {
        // Entries pair a mask with a relationship, and only relationship-0 entries count, by their
        // set bits: 0x1 gives 1 and 0xF0 gives 4, total 5, while the 0xFF and 0xFFFFFFFF entries
        // are ignored.
        s.system.processors = {{0x1, 0}, {0xF0, 0}, {0xFF, 2}, {0xFFFFFFFF, 3}};
    });
    EXPECT_EQ(bl::BlSysInfo::GetCpuNumber(), 5);

    uint64_t total = 1, available = 1;
    ASSERT_TRUE(bl::BlSysInfo::GetMemoryInfo(&total, &available));
    // The default machine reports 8 GiB installed and 5 GiB free.
    EXPECT_EQ(total, 8ull << 30);
    EXPECT_EQ(available, 5ull << 30);

    host.SetCallFault("GetLogicalProcessorInformation", winhost::ERROR_ACCESS_DENIED);
    host.SetCallFault("GlobalMemoryStatusEx", winhost::ERROR_ACCESS_DENIED);
    {
        bl::BlConsole::Capture console;
        // A failed processor query returns -1 and prints its error code, here 5.
        EXPECT_EQ(bl::BlSysInfo::GetCpuNumber(), -1);
        EXPECT_EQ(console.Out(), "Error 5\n");
    }
    // A host that keeps saying "too small" without asking for more room is not asked for ever.
    host.SetCallFault("GetLogicalProcessorInformation", winhost::ERROR_INSUFFICIENT_BUFFER);
    {
        bl::BlConsole::Capture console;
        EXPECT_EQ(bl::BlSysInfo::GetCpuNumber(), -1);
        EXPECT_EQ(console.Out(), "Error 122\n");
    }
    // Outputs are preset to 7 to show that a failed memory query writes neither.
    total = available = 7;
    EXPECT_FALSE(bl::BlSysInfo::GetMemoryInfo(&total, &available));
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(available, 7u);

    host.Update(
        [](winhost::HostState& s) { s.faults.missing_functions = {"GetLogicalProcessorInformation"}; });
    bl::BlConsole::Capture console;
    EXPECT_EQ(bl::BlSysInfo::GetCpuNumber(), -1);
    EXPECT_EQ(console.Out(), "GetLogicalProcessorInformation is not supported.\n");
}

TEST(BlSysInfo, NamesFoldersAndFixedTexts) {
    winhost::ScopedHost host;
    // The common application data folder maps into the host's directory tree and ends with a
    // slash.
    EXPECT_EQ(bl::BlSysInfo::GetCommonAppDataPath(), host.Dir() + "/drives/C/ProgramData/");
    EXPECT_EQ(bl::BlSysInfo::GetProcessName(), "basic_tests");
    EXPECT_EQ(bl::BlSysInfo::GetSystemName(), "VELBRIN-HOST01");
    EXPECT_EQ(bl::BlSysInfo::GetSystemDrive(), "C:\\");

    std::string machine, processor, system_name, release, version;
    // On this host GetUname gives fixed texts for machine, processor, system name, release and
    // version.
    EXPECT_TRUE(bl::BlSysInfo::GetUname(machine, processor, system_name, release, version));
    EXPECT_EQ(std::vector<std::string>({machine, processor, system_name, release, version}),
              std::vector<std::string>(
                  {"x86_64", "x86_64", "windows-x86", "Windows NT 5.2", "Build 3790 Service Pack 2"}));
    EXPECT_TRUE(bl::BlSysInfo::ResetStep1());
    EXPECT_TRUE(bl::BlSysInfo::ResetStep2());
    EXPECT_TRUE(bl::BlSysInfo::ResetStep3());

    host.Update([](winhost::HostState& s) { s.system.system_directory = "D:\\Windows\\system32"; });
    // The drive follows the drive letter of the system directory.
    EXPECT_EQ(bl::BlSysInfo::GetSystemDrive(), "D:\\");

    host.SetCallFault("SHGetFolderPathA", winhost::ERROR_ACCESS_DENIED);
    host.SetCallFault("GetComputerNameA", winhost::ERROR_ACCESS_DENIED);
    host.SetCallFault("GetSystemDirectoryA", winhost::ERROR_ACCESS_DENIED);
    // Each of the three failing calls turns its result into an empty string.
    EXPECT_EQ(bl::BlSysInfo::GetCommonAppDataPath(), "");
    EXPECT_EQ(bl::BlSysInfo::GetSystemName(), "");
    EXPECT_EQ(bl::BlSysInfo::GetSystemDrive(), "");
}

TEST(BlSysInfoFingerprint, DigestOfTheAdaptersInScanOrder) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture console;  // the scan's own messages
    bool scanned = false;
    // MD5 of "00:1a:2b:3c:4d:5e;00:1a:2b:3c:4d:5f;", the default machine's two adapters.
    const std::string both = bl::BlSysInfo::GetFingerprint(&scanned);
    EXPECT_TRUE(scanned);
    EXPECT_EQ(both, "FC268A83FBEF01181C9350FAFC1BC80C");
    // Without the flag pointer the same digest comes back.
    EXPECT_EQ(bl::BlSysInfo::GetFingerprint(), both);

    host.Update([](winhost::HostState& s) { std::swap(s.adapters[0], s.adapters[1]); });
    // Swapping the two adapters changes the digest, so scan order is part of it.
    EXPECT_NE(bl::BlSysInfo::GetFingerprint(), both);

    host.Update([](winhost::HostState& s) {
        s.adapters.resize(1);
        s.adapters[0].mac = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    });
    // With one adapter left, holding the first MAC, the digest differs from both earlier ones and
    // the scan still counts as done.
    EXPECT_EQ(bl::BlSysInfo::GetFingerprint(&scanned), "C7122E897CD75414581E47AF0E807721");
    EXPECT_TRUE(scanned);

    // No adapter, or adapters that cannot be read: the digest of the empty text, and the caller is told.
    host.Update([](winhost::HostState& s) { s.adapters.clear(); });
    EXPECT_EQ(bl::BlSysInfo::GetFingerprint(&scanned), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_FALSE(scanned);
    winhost::ScopedHost broken;
    broken.Update([](winhost::HostState& s) { s.faults.missing_modules = {"IPHLPAPI.DLL"}; });
    // scanned is set to true first, so the false below shows the call writes it.
    scanned = true;
    EXPECT_EQ(bl::BlSysInfo::GetFingerprint(&scanned), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_FALSE(scanned);
}

}  // namespace
