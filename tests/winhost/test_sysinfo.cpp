// System facts, the application-data folder, COM per thread, GUIDs and WMI queries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "tests/winhost/host_tool_run.h"
#include "winhost/winhost.h"

using namespace winhost;

// Each call here answers from the host that ScopedHost sets up, so the expected numbers are those
// of its default machine: an Intel processor architecture with 4 processors, version 10.0, and so
// on.
TEST(WinhostSysInfo, FactsComeFromTheHostWithTheirBufferRules) {
    ScopedHost host;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(PROCESSOR_ARCHITECTURE_INTEL, info.wProcessorArchitecture);
    EXPECT_EQ(4u, info.dwNumberOfProcessors);

    RTL_OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    ASSERT_EQ(284u, sizeof version);
    ASSERT_EQ(STATUS_SUCCESS, RtlGetVersion(&version));
    EXPECT_EQ(10u, version.dwMajorVersion);
    EXPECT_EQ(0u, version.dwMinorVersion);
    EXPECT_EQ(2u, version.dwPlatformId);
    EXPECT_EQ(3, version.wProductType);
    version.dwOSVersionInfoSize = 283;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, RtlGetVersion(&version));
    EXPECT_EQ(0, GetSystemMetrics(SM_SERVERR2));

    // Processor records: 24 bytes each, grown into with 122.
    ASSERT_EQ(24u, sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // Starting from length 0 with a null buffer, the call fails but writes back the size it needs:
    // 4 records of 24 bytes, 96.
    DWORD length = 0;
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(4 * 24u, length);
    // 96 / 24 gives 4 records, so the second call receives exactly the size the first one asked
    // for and succeeds.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(length / 24);
    ASSERT_TRUE(GetLogicalProcessorInformation(records.data(), &length));
    // The first record's mask 0x3 covers logical processors 0 and 1; Relationship holds the
    // numeric value of the relation kind, 0 for the first record and 3 for the third.
    EXPECT_EQ(0x3u, records[0].ProcessorMask);
    EXPECT_EQ(0u, records[0].Relationship);
    EXPECT_EQ(3u, records[2].Relationship);

    MEMORYSTATUSEX memory{};
    EXPECT_FALSE(GlobalMemoryStatusEx(&memory));  // the length must be set
    memory.dwLength = sizeof memory;
    ASSERT_EQ(64u, sizeof memory);
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    // 8ull << 30 is 8 GiB of total memory, and 5ull << 30 is 5 GiB available.
    EXPECT_EQ(8ull << 30, memory.ullTotalPhys);
    EXPECT_EQ(5ull << 30, memory.ullAvailPhys);

    char name[16];
    // A 4-character buffer cannot hold the 14-character name, so the call fails and sets size to
    // 15, the length plus its terminator. The retry reuses that size, and on success size becomes
    // 14, the length without the terminator.
    DWORD size = 4;
    EXPECT_FALSE(GetComputerNameA(name, &size));
    EXPECT_EQ(ERROR_BUFFER_OVERFLOW, GetLastError());
    EXPECT_EQ(15u, size);
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_STREQ("VELBRIN-HOST01", name);
    EXPECT_EQ(14u, size);

    char dir[MAX_PATH];
    // This call reports sizes the other way round. A 5-character buffer is too small, so it
    // returns 20, the size needed including the terminator. Success returns 19, the length of
    // C:\Windows\system32 without it.
    EXPECT_EQ(20u, GetSystemDirectoryA(dir, 5));
    EXPECT_EQ(19u, GetSystemDirectoryA(dir, sizeof dir));
    EXPECT_STREQ("C:\\Windows\\system32", dir);

    // The real executable, not a made-up Windows path.
    char exe[4096];
    // n is the length of the path written; access with X_OK checks that path against the real
    // filesystem as an executable file.
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(0, access(exe, X_OK));
    // With a 4-byte buffer the call returns the full buffer size, 4, and sets
    // ERROR_INSUFFICIENT_BUFFER, yet still writes a truncated name ending in a terminator, 3
    // characters long.
    EXPECT_EQ(4u, GetModuleFileNameA(nullptr, exe, 4));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(3u, std::strlen(exe));

    // Each fact can be failed.
    host.SetCallFault("GlobalMemoryStatusEx", ERROR_ACCESS_DENIED);
    host.SetCallFault("RtlGetVersion", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GlobalMemoryStatusEx(&memory));
    // The size is set back to the full record here, so the failure that follows comes from the
    // staged fault and not from the size check.
    version.dwOSVersionInfoSize = sizeof version;
    EXPECT_NE(STATUS_SUCCESS, RtlGetVersion(&version));
}

// SHGetFolderPathA gives the Windows form of the folder. CommonAppDataDir gives where that folder
// lives on disk: the host directory, then drives, then one folder per drive letter, then the rest
// of the path.
TEST(WinhostSysInfo, CommonApplicationDataLivesBelowTheHostDirectory) {
    ScopedHost host;
    char path[MAX_PATH];
    ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, path));
    EXPECT_STREQ("C:\\ProgramData", path);
    EXPECT_EQ(host.Dir() + "/drives/C/ProgramData", CommonAppDataDir());
    // Once the state is changed, the folder call answers with the new D: path.
    host.Update([](HostState& s) { s.system.common_appdata = "D:\\Shared\\AppData"; });
    ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                     SHGFP_TYPE_CURRENT, path));
    EXPECT_STREQ("D:\\Shared\\AppData", path);
    struct stat st;
    EXPECT_EQ(0, stat((host.Dir() + "/drives/D/Shared/AppData").c_str(), &st));
    // The id 0x1C, passed with no create flag, is refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, SHGetFolderPathA(nullptr, 0x1C, nullptr, 0, path));
    // After this fault is staged, the next folder call fails.
    host.SetCallFault("SHGetFolderPathA", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_TRUE(FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, path)));
}

// COM initialisation is counted per thread. The first call gives S_OK. A repeat in the same mode
// gives S_FALSE and is still counted. A call in a different mode gives RPC_E_CHANGED_MODE and is
// not counted. So the count is 2.
TEST(WinhostCom, InitialisationIsPerThread) {
    ScopedHost host;
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    EXPECT_EQ(2, CoInitializeCount());
    HRESULT other = E_FAIL;
    // A new thread starts with its own count, so apartment mode succeeds there with S_OK even
    // though the main thread is multithreaded. The thread uninitialises before it ends.
    std::thread([&] {
        other = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        CoUninitialize();
    }).join();
    EXPECT_EQ(S_OK, other);
    // Two uninitialise calls match the two counted inits and bring the count back to 0.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(0, CoInitializeCount());
}

TEST(WinhostCom, GuidsAreRandomOrRepeatableAndParse) {
    GUID a, b;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(S_OK, CoCreateGuid(&a));
        seen.insert(GuidToText(a));
        // Masking Data3 with 0xF000 leaves the version nibble, and 0x4000 marks a randomly
        // generated GUID.
        EXPECT_EQ(0x4000, a.Data3 & 0xF000);
    }
    // 50 distinct texts from 50 calls show that no GUID repeated while no seed was set.
    EXPECT_EQ(50u, seen.size());
    // The same seed gives the same GUID twice. SetGuidSeed(0) follows at once, so the rest of the
    // process does not keep drawing from seed 42.
    SetGuidSeed(42);
    CoCreateGuid(&a);
    SetGuidSeed(42);
    CoCreateGuid(&b);
    SetGuidSeed(0);
    EXPECT_EQ(GuidToText(a), GuidToText(b));

    std::string text = GuidToText(a);
    // The text is ASCII, so widening each char to char16_t gives the UTF-16 string that
    // CLSIDFromString takes.
    std::u16string wide(text.begin(), text.end());
    GUID parsed;
    ASSERT_EQ(S_OK, CLSIDFromString(wide.c_str(), &parsed));
    EXPECT_EQ(text, GuidToText(parsed));
    // Without braces the text is refused with CO_E_CLASSSTRING. With braces the same lower-case
    // digits parse: Data1 reads the first group, 0x6B29FC40, and Data4[7] the last byte, 0xDA.
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(u"6b29fc40-ca47-1067-b31d-00dd010662da", &parsed));
    EXPECT_EQ(S_OK, CLSIDFromString(u"{6b29fc40-ca47-1067-b31d-00dd010662da}", &parsed));
    EXPECT_EQ(0x6B29FC40u, parsed.Data1);
    EXPECT_EQ(0xDA, parsed.Data4[7]);
}

// The cases cover a mixed GUID, all zeros, all ones and leading-zero fields. They check that each
// field is printed zero-padded to full width: 8 digits for Data1, 4 each for Data2 and Data3, and
// Data4 split as 2 bytes, then 6.
TEST(WinhostCom, GuidTextIsUpperCaseHexInBraces) {
    const struct {
        GUID guid;
        const char* text;
    } cases[] = {
        {{0x53F56307u, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
         "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
        {{0xFFFFFFFFu, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        {{0x0A0B0C0Du, 0x0102, 0xA0B0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
         "{0A0B0C0D-0102-A0B0-0123-456789ABCDEF}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, GuidToText(c.guid));
}

// The locator needs COM on this thread: before CoInitializeEx it fails with CO_E_NOTINITIALIZED,
// and after it succeeds.
TEST(WinhostCom, WmiQueriesReadTheHostsDisks) {
    ScopedHost host;
    std::unique_ptr<WbemLocator> locator;
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateWbemLocator(&locator));
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_EQ(S_OK, CoCreateWbemLocator(&locator));
    std::unique_ptr<WbemServices> services;
    // The namespace ROOT\DEFAULT is refused with WBEM_E_INVALID_NAMESPACE, while root\cimv2
    // connects.
    EXPECT_EQ(WBEM_E_INVALID_NAMESPACE, locator->ConnectServer("ROOT\\DEFAULT", &services));
    ASSERT_EQ(S_OK, locator->ConnectServer("root\\cimv2", &services));
    EXPECT_EQ(S_OK, services->SetProxyBlanket());

    std::unique_ptr<WbemEnumerator> rows;
    ASSERT_EQ(S_OK,
              services->ExecQuery("WQL", "SELECT * FROM Win32_DiskPartition WHERE Bootable = true", &rows));
    std::unique_ptr<WbemObject> row;
    ULONG returned = 0;
    // Next hands over one row and sets returned to 1. Once the rows are used up, it gives S_FALSE
    // with returned 0. So the bootable filter matched exactly one partition, on disk index 0.
    ASSERT_EQ(S_OK, rows->Next(&row, &returned));
    ASSERT_EQ(1u, returned);
    WbemValue index;
    ASSERT_EQ(S_OK, row->Get("DiskIndex", &index));
    EXPECT_EQ(0, index.number);
    EXPECT_EQ(S_FALSE, rows->Next(&row, &returned));
    EXPECT_EQ(0u, returned);

    // The quoted value '1' still finds the drive whose Index is 1.
    ASSERT_EQ(S_OK, services->ExecQuery("WQL", "SELECT * FROM Win32_DiskDrive WHERE Index = '1'", &rows));
    ASSERT_EQ(S_OK, rows->Next(&row, &returned));
    WbemValue serial;
    ASSERT_EQ(S_OK, row->Get("SerialNumber", &serial));
    EXPECT_EQ("600507680C808044A800000000000012", serial.text);
    // Asking for a property the row lacks gives WBEM_E_NOT_FOUND, leaving serial unused.
    EXPECT_EQ(WBEM_E_NOT_FOUND, row->Get("Nothing", &serial));

    // A DELETE statement is refused with WBEM_E_INVALID_QUERY.
    EXPECT_EQ(WBEM_E_INVALID_QUERY, services->ExecQuery("WQL", "DELETE FROM Win32_DiskDrive", &rows));
    // Rows of a class can be given in the state.
    host.Update([](HostState& s) {
        Json::Value row(Json::objectValue);
        row["Name"] = "x";
        s.wmi["Win32_Thing"].append(row);
    });
    ASSERT_EQ(S_OK, services->ExecQuery("WQL", "select * from win32_thing", &rows));
    EXPECT_EQ(1u, rows->rows.size());
    // The staged Win32 error reaches the caller wrapped by HRESULT_FROM_WIN32.
    host.SetCallFault("ExecQuery", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
              services->ExecQuery("WQL", "SELECT * FROM Win32_DiskDrive", &rows));
    CoUninitialize();
}

// Which query texts the WMI service takes, and what a WHERE clause compares: a table of texts and the rows
// (by Index) each one gives, or its refusal.
TEST(WinhostCom, WmiQueryTextsAreTakenOrRefusedAsAWhole) {
    // The five names hold a space, nothing, an apostrophe, double quotes, and a dot with a hyphen.
    // Each row gets Index i + 1, that is 1 to 5, so every case is checked by the Index values it
    // returns.
    ScopedHost host;
    host.Update([](HostState& s) {
        const char* names[] = {"x y", "", "it's", "say \"hi\"", "1.5-x"};
        for (int i = 0; i < 5; ++i) {
            Json::Value row(Json::objectValue);
            row["Name"] = names[i];
            row["Index"] = i + 1;
            s.wmi["Win32_Thing"].append(row);
        }
    });
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    std::unique_ptr<WbemLocator> locator;
    ASSERT_EQ(S_OK, CoCreateWbemLocator(&locator));
    std::unique_ptr<WbemServices> services;
    ASSERT_EQ(S_OK, locator->ConnectServer("root\\cimv2", &services));
    const std::vector<int64_t> all = {1, 2, 3, 4, 5};
    // No row has Index -1, so {-1} can mark a refused query without clashing with a real result.
    const std::vector<int64_t> refused = {-1};
    // 25 characters of query plus 999 spaces make exactly 1024. That text is taken, while one more
    // space (1025) is refused, so 1024 characters is the longest query accepted.
    const std::string spaces(1024 - std::strlen("SELECT * FROM Win32_Thing"), ' ');
    // The accepted cases show that any whitespace (space, tab, newline, vertical tab, form feed,
    // carriage return) separates tokens, and that a name compares without case ('X Y' finds x y).
    // A value may be single-quoted, double-quoted or bare. The refused cases show that only SELECT
    // * with one class, and at most one Name = value comparison, is taken. Nothing may trail it,
    // and quotes must be balanced.
    const struct {
        std::string query;
        std::vector<int64_t> rows;  // the rows' Index values, or {-1} for a refused query
    } cases[] = {
        {"SELECT * FROM Win32_Thing", all},
        {" \t select   *   from   win32_thing \r\n", all},
        {"SELECT * FROM Win32_Nothing", {}},
        {"SELECT * FROM Win32_Thing WHERE Name = 'X Y'", {1}},
        {"SELECT * FROM Win32_Thing WHERE Name=\"x y\"", {1}},
        {"SELECT * FROM Win32_Thing where Index = 3", {3}},
        {"SELECT * FROM Win32_Thing WHERE Name = ''", {2}},
        {"SELECT * FROM Win32_Thing WHERE Name = \"\"", {2}},
        {"SELECT * FROM Win32_Thing WHERE Name = \"it's\"", {3}},
        {"SELECT * FROM Win32_Thing WHERE Name = 'say \"hi\"'", {4}},
        {"SELECT * FROM Win32_Thing WHERE Name = 1.5-x", {5}},
        {"SELECT * FROM Win32_Thing\tWHERE\nIndex\v=\f1\r", {1}},
        {"SELECT * FROM Win32_Thing WHERE Index = 2 ", {2}},
        {"SELECT * FROM Win32_Thing" + spaces, all},
        {"SELECT * FROM Win32_Thing " + spaces, refused},
        {"SELECT*FROM Win32_Thing", refused},
        {"SELECT * FROMWin32_Thing", refused},
        {"SELECT Name FROM Win32_Thing", refused},
        {"SELECT * FROM", refused},
        {"SELECT * FROM Win32-Thing", refused},
        {"SELECT * FROM Win32_Th\xc3\xa9ng", refused},
        {std::string("SELECT * FROM Win32_Thing\0", 26), refused},
        {"SELECT * FROM Win32_ThingWHERE Index = 1", refused},
        {"SELECT * FROM Win32_Thing WHERE", refused},
        {"SELECT * FROM Win32_Thing WHERE Index", refused},
        {"SELECT * FROM Win32_Thing WHERE Index =", refused},
        {"SELECT * FROM Win32_Thing WHERE Index == 1", refused},
        {"SELECT * FROM Win32_Thing WHERE Index = +1", refused},
        {"SELECT * FROM Win32_Thing WHERE Index = 1'", refused},
        {"SELECT * FROM Win32_Thing WHERE In-dex = 1", refused},
        {"SELECT * FROM Win32_Thing WHERE Name = 'a' b", refused},
        {"SELECT * FROM Win32_Thing WHERE Name = 'a'b'", refused},
        {"SELECT * FROM Win32_Thing WHERE Name = 'a", refused},
        {"SELECT * FROM Win32_Thing WHERE Index = 1 AND Name = 'x y'", refused},
        {"SELECT * FROM Win32_Thing WHERE Index = 1 WHERE Index = 1", refused},
    };
    // SCOPED_TRACE attaches the query text to any failure inside this pass of the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::unique_ptr<WbemEnumerator> rows;
        const HRESULT hr = services->ExecQuery("WQL", c.query, &rows);
        // A refused case checks only the code. An accepted one compares the Index values in the
        // order the rows come back.
        if (c.rows == refused) {
            EXPECT_EQ(WBEM_E_INVALID_QUERY, hr);
            continue;
        }
        ASSERT_EQ(S_OK, hr);
        std::vector<int64_t> indexes;
        for (const WbemObject& row : rows->rows) {
            WbemValue index;
            ASSERT_EQ(S_OK, row.Get("Index", &index));
            indexes.push_back(index.number);
        }
        EXPECT_EQ(c.rows, indexes);
    }
    CoUninitialize();
}

// The script text netsh interface answers a command that begins NETSH interface, so matching
// ignores case and covers commands that start with the script's text.
TEST(WinhostCommand, CommandsAreLoggedAndAnsweredAsScripted) {
    ScopedHost host;
    host.Update([](HostState& s) {
        s.command_scripts.push_back(CommandScript{"netsh interface", "Ok.\r\n", 0});
        s.command_scripts.push_back(CommandScript{"bad", "'bad' is not recognized\r\n", 1});
    });
    // output and exit_code start with other values, so the test sees them overwritten.
    std::string output = "old";
    DWORD exit_code = 99;
    ASSERT_EQ(ERROR_SUCCESS,
              RunHostCommand("NETSH interface set interface \"Ethernet0\" disabled", &output, &exit_code));
    EXPECT_EQ("Ok.\r\n", output);
    EXPECT_EQ(0u, exit_code);
    ASSERT_EQ(ERROR_SUCCESS, RunHostCommand("bad & rm -rf /", &output, &exit_code));  // never reaches a shell
    EXPECT_EQ(1u, exit_code);
    // A command with no script still succeeds, with empty output.
    ASSERT_EQ(ERROR_SUCCESS, RunHostCommand("ver", &output, &exit_code));
    EXPECT_EQ("", output);
    host.SetCallFault("CreateProcessA", ERROR_FILE_NOT_FOUND, 0, 1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RunHostCommand("ver", &output, &exit_code));
    EXPECT_EQ((std::vector<std::string>{"NETSH interface set interface \"Ethernet0\" disabled",
                                        "bad & rm -rf /", "ver"}),
              host.State().command_log);
}

namespace {

// One virtual millisecond of a process's run or wait is a real microsecond.
std::chrono::steady_clock::duration Microseconds(int64_t ms) {
    return std::chrono::microseconds(ms);
}

// The clock is installed for the object's lifetime and removed with nullptr on destruction, so it
// does not outlast the test.
struct MicrosecondClock {
    MicrosecondClock() { SetWaitClock(&Microseconds); }
    ~MicrosecondClock() { SetWaitClock(nullptr); }
};

// The default start-up information: zeroes and the record's size.
STARTUPINFOA DefaultStartup() {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    return startup;
}

}  // namespace

// A command started as a process runs its scripted time (set here by the host tool, so through the state
// file), then ends with its exit code; a wait returns when it ends or when its limit passes first.
TEST(WinhostCommand, ProcessesRunTheirScriptedTimeThenEnd) {
    ScopedHost host;
    MicrosecondClock clock;
    const STARTUPINFOA startup = DefaultStartup();
    ASSERT_EQ(0, wh_test::RunHostTool(host.Dir(), {"command", "script", "long", "7", "", "10000000"}).status);
    ASSERT_EQ(0, wh_test::RunHostTool(host.Dir(), {"command", "script", "short", "3", "", "20000"}).status);
    ASSERT_EQ(10000000u, host.State().command_scripts.at(0).run_ms);

    char long_line[] = "long job";
    PROCESS_INFORMATION running{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, long_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &running));
    // Process and thread ids differ, and each started process holds two open handles, one for the
    // process and one for its thread, hence 2.
    EXPECT_NE(running.dwProcessId, running.dwThreadId);
    EXPECT_EQ(2, OpenProcessHandles());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(running.hProcess, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(running.hProcess, 30000));  // 30 ms here, the run 10 s
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
    // The thread handle can be waited on, but GetExitCodeProcess refuses it with
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(running.hThread, 0));
    EXPECT_FALSE(GetExitCodeProcess(running.hThread, &code));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    char short_line[] = "SHORT job";
    PROCESS_INFORMATION ending{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, short_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &ending));
    // SHORT job matches the script short without regard to case. So the wait returns after its 20
    // ms run, and the exit code is 3.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ending.hProcess, INFINITE));  // 20 ms
    ASSERT_TRUE(GetExitCodeProcess(ending.hProcess, &code));
    EXPECT_EQ(3u, code);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ending.hThread, 0));

    // Staged failures of the wait and of the exit code; closed handles are refused.
    host.SetCallFault("WaitForSingleObject", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(ending.hProcess, INFINITE));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    host.SetCallFault("GetExitCodeProcess", ERROR_INVALID_DATA, 0, 1);
    EXPECT_FALSE(GetExitCodeProcess(ending.hProcess, &code));
    EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
    // Closing all four handles brings the count to 0. A second close, or a wait on a closed
    // handle, then fails with ERROR_INVALID_HANDLE.
    for (HPROCESS handle : {running.hProcess, running.hThread, ending.hProcess, ending.hThread}) {
        EXPECT_TRUE(CloseHandle(handle));
    }
    EXPECT_EQ(0, OpenProcessHandles());
    EXPECT_FALSE(CloseHandle(ending.hProcess));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(ending.hProcess, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    // A command without a script has ended at once with 0; what cannot start leaves no handle.
    char plain[] = "ver";
    PROCESS_INFORMATION at_once{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, plain, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &at_once));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(at_once.hProcess, 0));
    ASSERT_TRUE(GetExitCodeProcess(at_once.hProcess, &code));
    EXPECT_EQ(0u, code);
    CloseHandle(at_once.hProcess);
    CloseHandle(at_once.hThread);
    // Passing an application name is refused with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(CreateProcessA("C:\\Windows\\system32\\cmd.exe", plain, nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &at_once));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    host.SetCallFault("CreateProcessA", ERROR_FILE_NOT_FOUND, 0, 1);
    EXPECT_FALSE(
        CreateProcessA(nullptr, plain, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &at_once));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    // Neither failed start left a handle open. The log holds only the three commands that started,
    // in the case they were given.
    EXPECT_EQ(0, OpenProcessHandles());
    EXPECT_EQ((std::vector<std::string>{"long job", "SHORT job", "ver"}), host.State().command_log);
}

// A process needs a start-up record that carries its own size: without one nothing starts, nothing is
// logged and the information record is left as it was.
TEST(WinhostCommand, AProcessNeedsAStartUpRecordOfItsOwnSize) {
    ScopedHost host;
    const STARTUPINFOA startup = DefaultStartup();
    // A zero-filled record has cb 0. too_short is one byte under the record size and too_long four
    // bytes over, so only the exact size is taken.
    STARTUPINFOA size_not_set{};
    STARTUPINFOA too_short = startup;
    too_short.cb -= 1;
    STARTUPINFOA too_long = startup;
    too_long.cb += 4;
    const struct {
        const char* name;
        const STARTUPINFOA* startup;
    } rows[] = {{"no record", nullptr},
                {"size not set", &size_not_set},
                {"too short", &too_short},
                {"too long", &too_long}};
    char line[] = "ver";
    for (const auto& row : rows) {
        PROCESS_INFORMATION info{};
        // GetLastError is cleared first, so the check sees the error set by this call and not a
        // leftover.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(
            CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, row.startup, &info))
            << row.name;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError()) << row.name;
        // info starts zeroed, so a null hProcess shows that nothing was written to it.
        EXPECT_EQ(nullptr, info.hProcess) << row.name;
    }
    EXPECT_EQ(0, OpenProcessHandles());
    EXPECT_TRUE(host.State().command_log.empty());

    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(std::vector<std::string>{"ver"}, host.State().command_log);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
}
