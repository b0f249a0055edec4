#pragma once
// bl::BlFunction: small host utilities, called as static functions from any thread. None keeps state; the
// Windows-facing ones (GUIDs, adapters, WMI) ask the host afresh on every call and report on standard
// output (bl::BlConsole) or in the system log.
#include <string>
#include <vector>

#include "winhost/wh_types.h"

namespace bl {

class BlFunction {
  public:
    // A new GUID as "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x": 36 lower-case characters without
    // braces (the all-zero GUID when none can be made).
    static std::string BlGetGuidString();
    // The same text without its dashes: 32 characters.
    static std::string BlGetGuidHex();
    static std::string BlGuidToString(const winhost::GUID& guid);
    // Parses a GUID text with or without braces ("{...}" or the form BlGuidToString writes); the all-zero
    // GUID when the text is not a GUID.
    static winhost::GUID BlStringToGuid(const std::string& text);

    // Suspends the calling thread for ms milliseconds of the library clock; always 0.
    static int BlSleep(int ms);

    // Runs the command through the host's command interpreter ("cmd.exe /c <command>": the simulated host's
    // command runner, winhost/wh_command.h; never a shell of this machine) and returns what it wrote to its
    // standard output and standard error (up to each 4095-byte chunk's first NUL byte). Every command shows
    // in the host's command log. True when the command was started, whatever its exit code; false with the
    // console line "Error On CreatePipe()" or "Error on CreateProcess(), error is : <code>" when the pipe
    // or the process cannot be made (staged call faults "CreatePipe" and "CreateProcessA").
    static bool BlSystemCmd(const std::string& command, std::string& output);

    // The hardware address of the first Ethernet adapter as upper-case hexadecimal bytes joined by "."
    // ("00.1A.2B.3C.4D.5E"); "" when the adapters cannot be read or none is an Ethernet adapter.
    static std::string BlGetEthernetMac();

    // The boot disk's serial number through WMI, exactly as WMI gives it; "" on any failure (logged).
    // The calling thread must not have COM initialised already.
    static std::string BlGetHardDiskID();

    // True for a text containing ":" (taken as IPv6) and for a dotted IPv4 address whose first number is
    // not 0 (three-digit numbers may have leading zeros).
    static bool BlIsIPAddress(const std::string& text);
    // Appends the IPv4 addresses of the host name, in the resolver's order; false with a console line when
    // the name cannot be resolved.
    static bool BlGetHostIPList(const std::string& host_name, std::vector<std::string>& list);
    // The address text chosen for the last adapter of the adapter list: its first address that is neither
    // "127.0.0.1" nor "0.0.0.0", else its last one; "" when the list cannot be read or is empty.
    static std::string BlGetLocalIP();
    // The socket's local IPv4 address in dotted form; "" when it has none or cannot be asked.
    static std::string BlGetSockLocalIP(int socket);
};

}  // namespace bl
