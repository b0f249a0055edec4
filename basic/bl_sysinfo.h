#pragma once
// Facts about the host: the operating-system code sent to the servers, processors, memory, the common
// application-data folder, the program's name, the computer name, fixed descriptive texts, and the host
// fingerprint made from the network adapters. Every function asks the host afresh; none keeps state.
#include <cstdint>
#include <string>

// The operating-system code: odd (first) codes for every architecture the platform reports to this program
// other than x64 and Itanium, even (second) codes for those two; XP 1/2, Server 2003 3/4, Server 2003 R2
// 5/6, 7 7/8, Server 2008 9/10, Server 2008 R2 11/12, 8 13/14, 8.1 15/16, Server 2012 17/18, Server 2012
// R2 19/20, 10 21/22, Server 2016 and later 23/24, 2000 25, Vista 26/27; 0 for anything else and when the
// version cannot be read (then nothing is printed). Prints the chosen name on standard output.
int GetOSKernelVersion();

namespace bl {

class BlSysInfo {
  public:
    // Logical processors (each hyper-thread counts); -1 with a console line on failure.
    static int GetCpuNumber();
    // Total and available physical memory in bytes; false (outputs untouched) when the host cannot tell.
    static bool GetMemoryInfo(uint64_t* total, uint64_t* available);
    // The host's common application-data folder (below the host directory) with a trailing "/"; "" when
    // the host cannot give it. The folder is not created.
    static std::string GetCommonAppDataPath();
    // The running program's file name without directory and extension.
    static std::string GetProcessName();
    // Fixed texts: "x86_64", "x86_64", "windows-x86", "Windows NT 5.2", "Build 3790 Service Pack 2".
    static bool GetUname(std::string& machine, std::string& processor, std::string& system_name,
                         std::string& release, std::string& version);
    // The computer name; "" (logged) on failure.
    static std::string GetSystemName();
    // The root of the system drive in the host's form ("C:\"); "" on failure.
    static std::string GetSystemDrive();
    // Platform steps of the client-identity reset: nothing to do here.
    static bool ResetStep1();
    static bool ResetStep2();
    static bool ResetStep3();
    // The host fingerprint: the MD5 digest, 32 upper-case hexadecimal characters, of every adapter's
    // "macaddr" followed by ";" in scan order. A scan that fails counts as no adapter.
    static std::string GetFingerprint();
    // The same digest; `scanned` (may be null) tells whether the adapters could be read, so that a caller
    // can tell "no fingerprint to compare" from "a different fingerprint".
    static std::string GetFingerprint(bool* scanned);
};

}  // namespace bl
