/*
 * Helpers that reach the simulated host or the network: GUIDs come from the host's COM calls,
 * commands from its command runner, adapter data from its IP helper list, and the disk serial from
 * two WMI queries. Host names and socket addresses go through the local resolver and getsockname.
 * Both adapter functions read the list through ReadAdapterList, which owns nothing itself; the
 * caller's storage keeps the list alive while it is walked.
 */
#include "basic/bl_function.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "basic/bl_clock.h"
#include "basic/bl_code_page.h"
#include "basic/bl_console.h"
#include "basic/bl_log.h"
#include "basic/bl_regex.h"
#include "winhost/wh_com.h"
#include "winhost/wh_command.h"
#include "winhost/wh_host.h"
#include "winhost/wh_iphlpapi.h"
#include "winhost/wh_state.h"

namespace bl {

namespace {

// The adapter list read into a buffer of 648 bytes, or once more into one of the size the host asks for.
// Null when the list cannot be read (no adapter, a failing call, a failed allocation).
const winhost::IP_ADAPTER_INFO* ReadAdapterList(std::unique_ptr<uint64_t[]>& storage) {
    // Storage is counted in uint64_t so the list is 8-byte aligned; (648 + 7) / 8 gives 81 words.
    winhost::ULONG size = 648;
    try {
        storage.reset(new uint64_t[(size + 7) / 8]);
        auto* list = reinterpret_cast<winhost::IP_ADAPTER_INFO*>(storage.get());
        winhost::DWORD rc = winhost::GetAdaptersInfo(list, &size);
        // GetAdaptersInfo has written the needed size into size, so the second buffer is made from
        // it.
        if (rc == winhost::ERROR_BUFFER_OVERFLOW) {
            storage.reset(new uint64_t[(size + 7) / 8]);
            list = reinterpret_cast<winhost::IP_ADAPTER_INFO*>(storage.get());
            rc = winhost::GetAdaptersInfo(list, &size);
        }
        return rc == winhost::NO_ERROR ? list : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

std::string BlFunction::BlGetGuidString() {
    winhost::GUID guid{};
    // On failure a value-initialised GUID is formatted instead, so the result always has 36
    // characters.
    if (winhost::FAILED(winhost::CoCreateGuid(&guid))) guid = winhost::GUID{};
    return BlGuidToString(guid);
}

std::string BlFunction::BlGetGuidHex() {
    std::string text = BlGetGuidString();
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    return hex;
}

std::string BlFunction::BlGuidToString(const winhost::GUID& guid) {
    // Lower-case hex digits, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": written digit by digit (every disk of a
    // storage scan has one, and a formatted print costs far more than the text).
    static const char kDigits[] = "0123456789abcdef";
    // 32 digits plus 4 dashes; no terminator is needed because the string is built with this
    // length.
    char text[36];
    char* at = text;
    // Digits go most significant first: value 0x1A with 2 digits uses shifts 4 and 0 and writes
    // "1a".
    auto put = [&at](uint64_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *at++ = kDigits[(value >> shift) & 0xF];
    };
    put(guid.Data1, 8);
    *at++ = '-';
    put(guid.Data2, 4);
    *at++ = '-';
    put(guid.Data3, 4);
    *at++ = '-';
    // The first two bytes of Data4 form the fourth group, the remaining six the fifth.
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    *at++ = '-';
    for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
    return std::string(text, sizeof text);
}

winhost::GUID BlFunction::BlStringToGuid(const std::string& text) {
    // The platform parser wants the braces; the texts this library writes have none.
    std::u16string wide = BlAnsiToWide(text);
    // "abc" becomes "{abc}"; a parse failure returns a value-initialised GUID.
    if (wide.empty() || wide.front() != u'{') wide = u"{" + wide + u"}";
    winhost::GUID guid{};
    if (winhost::FAILED(winhost::CLSIDFromString(wide.c_str(), &guid))) return winhost::GUID{};
    return guid;
}

int BlFunction::BlSleep(int ms) {
    BlClock::Sleep(ms);
    return 0;
}

bool BlFunction::BlSystemCmd(const std::string& command, std::string& output) {
    // The command is a Windows command line for the host ("netsh ...", "cmd /c ..."): it goes to the
    // simulated host's command runner, never to a shell of this machine.
    if (winhost::DWORD error = winhost::CheckCallFault("CreatePipe")) {
        (void)error;
        BlConsole::Out("Error On CreatePipe()\n");
        return false;
    }
    std::string answer;
    winhost::DWORD exit_code = 0;
    winhost::DWORD rc = winhost::RunHostCommand(command, &answer, &exit_code);
    if (rc != winhost::ERROR_SUCCESS) {
        BlConsole::Out("Error on CreateProcess(), error is : " + std::to_string(rc) + "\n");
        return false;
    }
    // Read as from the pipe: chunks of at most 4095 bytes, each kept up to its first NUL byte.
    constexpr size_t kChunk = 4095;
    std::string text;
    // A 5000-byte answer is read as bytes 0–4094 and 4095–4999; a NUL at byte 10 drops bytes
    // 10–4094, while the second chunk is still kept.
    for (size_t pos = 0; pos < answer.size(); pos += kChunk) {
        const char* chunk = answer.data() + pos;
        text.append(chunk, ::strnlen(chunk, std::min(kChunk, answer.size() - pos)));
    }
    // The output is replaced, not appended to, and only on success.
    output = text;
    return true;
}

std::string BlFunction::BlGetEthernetMac() {
    std::unique_ptr<uint64_t[]> storage;
    // Only the first Ethernet adapter is used; the loop returns inside.
    for (const winhost::IP_ADAPTER_INFO* a = ReadAdapterList(storage); a != nullptr; a = a->Next) {
        if (a->Type != winhost::MIB_IF_TYPE_ETHERNET) continue;
        // An adapter without a hardware address has no bytes to show.
        unsigned length = a->AddressLength;
        // The length is clamped to the array size so the loop cannot read past Address.
        if (length > winhost::MAX_ADAPTER_ADDRESS_LENGTH) length = winhost::MAX_ADAPTER_ADDRESS_LENGTH;
        std::string mac;
        for (unsigned i = 0; i < length; ++i) {
            char byte[4];
            // Four bytes hold two digits, the dot and the terminator: bytes 0x00, 0x1A give
            // "00.1A".
            std::snprintf(byte, sizeof byte, i + 1 < length ? "%02X." : "%02X", a->Address[i]);
            mac += byte;
        }
        return mac;
    }
    return "";
}

std::string BlFunction::BlGetHardDiskID() {
    winhost::HRESULT hr = winhost::CoInitializeEx(nullptr, winhost::COINIT_MULTITHREADED);
    // Only S_OK goes on; a success code other than S_OK still counted an initialisation, which the
    // next line undoes.
    if (hr != winhost::S_OK) {
        BL_SYS_LOG("Failed to initialize COM library. Error code = %x", static_cast<unsigned>(hr));
        // Already initialised on this thread: the call still counted and must be undone.
        if (winhost::SUCCEEDED(hr)) winhost::CoUninitialize();
        return "";
    }
    std::string serial;
    // The single pass lets every failure break out to the one CoUninitialize below.
    do {
        std::unique_ptr<winhost::WbemLocator> locator;
        hr = winhost::CoCreateWbemLocator(&locator);
        if (winhost::FAILED(hr)) {
            BL_SYS_LOG("Failed to create IWbemLocator object.");
            BL_SYS_LOG(" Err code = %x", static_cast<unsigned>(hr));
            break;
        }
        std::unique_ptr<winhost::WbemServices> services;
        hr = locator->ConnectServer("ROOT\\CIMV2", &services);
        if (winhost::FAILED(hr)) {
            BL_SYS_LOG("Could not connect. Error code = %x", static_cast<unsigned>(hr));
            break;
        }
        hr = services->SetProxyBlanket();
        if (winhost::FAILED(hr)) {
            BL_SYS_LOG("Could not set proxy blanket. Error code = %x", static_cast<unsigned>(hr));
            break;
        }
        std::unique_ptr<winhost::WbemEnumerator> partitions;
        hr = services->ExecQuery("WQL", "SELECT * FROM Win32_DiskPartition WHERE Bootable = true",
                                 &partitions);
        if (winhost::FAILED(hr)) {
            BL_SYS_LOG("Query for system disk id failed.");
            BL_SYS_LOG(" Error code = %x", static_cast<unsigned>(hr));
            break;
        }
        std::unique_ptr<winhost::WbemObject> partition;
        winhost::ULONG returned = 0;
        // Only the first bootable partition is asked for its disk.
        if (partitions->Next(&partition, &returned) != winhost::S_OK || returned == 0 || !partition) break;
        winhost::WbemValue index;
        uint32_t disk_index = 0;
        // A missing or non-numeric DiskIndex leaves disk 0.
        if (winhost::SUCCEEDED(partition->Get("DiskIndex", &index)) &&
            index.kind == winhost::WbemValue::Kind::Number)
            disk_index = static_cast<uint32_t>(index.number);

        std::unique_ptr<winhost::WbemEnumerator> drives;
        hr = services->ExecQuery(
            "WQL", "SELECT * FROM Win32_DiskDrive WHERE Index = '" + std::to_string(disk_index) + "'",
            &drives);
        if (winhost::FAILED(hr)) {
            BL_SYS_LOG("Query for  disk id failed.");
            BL_SYS_LOG(" Error code = %x", static_cast<unsigned>(hr));
            break;
        }
        std::unique_ptr<winhost::WbemObject> drive;
        // Every matching drive is read; a later drive's text serial replaces an earlier one.
        while (drives->Next(&drive, &returned) == winhost::S_OK && returned != 0 && drive) {
            winhost::WbemValue value;
            if (winhost::SUCCEEDED(drive->Get("SerialNumber", &value)) &&
                value.kind == winhost::WbemValue::Kind::Text)
                serial = value.text;
        }
    } while (false);
    winhost::CoUninitialize();
    return serial;
}

bool BlFunction::BlIsIPAddress(const std::string& text) {
    // Any text with a colon counts as an address, with no further check.
    if (text.find(':') != std::string::npos) return true;
    // The first octet may not be a lone 0, while any octet may have three digits starting with 0
    // or 1, so "010" passes.
    static const char* const kIpv4 =
        "^(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])$";
    return BlRegexMatch(text, kIpv4);
}

bool BlFunction::BlGetHostIPList(const std::string& host_name, std::vector<std::string>& list) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for one socket type avoids one result per protocol for the same address.
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* result = nullptr;
    // On failure the list is left untouched; on success addresses are appended to it.
    if (::getaddrinfo(host_name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        char line[1100];
        std::snprintf(line, sizeof line, "gethostbyname failed:host_name = %s \n", host_name.c_str());
        BlConsole::Out(line);
        return false;
    }
    for (const addrinfo* a = result; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) list.emplace_back(text);
    }
    ::freeaddrinfo(result);
    return true;
}

std::string BlFunction::BlGetLocalIP() {
    std::unique_ptr<uint64_t[]> storage;
    std::string chosen;
    for (const winhost::IP_ADAPTER_INFO* a = ReadAdapterList(storage); a != nullptr; a = a->Next) {
        std::string taken;
        for (const winhost::IP_ADDR_STRING* addr = &a->IpAddressList; addr != nullptr; addr = addr->Next) {
            taken.assign(addr->IpAddress.String,
                         ::strnlen(addr->IpAddress.String, sizeof addr->IpAddress.String));
            if (taken != "127.0.0.1" && taken != "0.0.0.0") break;
        }
        chosen = taken;
    }
    return chosen;
}

std::string BlFunction::BlGetSockLocalIP(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // A failing call or a non-IPv4 socket gives "".
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return "";
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return "";
    return text;
}

}  // namespace bl
