#include "basic/bl_function.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "basic/bl_clock.h"
#include "basic/bl_code_page.h"
#include "basic/bl_console.h"
#include "basic/bl_log.h"
#include "basic/bl_regex.h"
#include "winhost/wh_com.h"
#include "winhost/wh_iphlpapi.h"
#include "winhost/wh_state.h"

extern char** environ;

namespace bl {

namespace {

// The adapter list read into a buffer of 648 bytes, or once more into one of the size the host asks for.
// Null when the list cannot be read (no adapter, a failing call, a failed allocation).
const winhost::IP_ADAPTER_INFO* ReadAdapterList(std::unique_ptr<uint64_t[]>& storage) {
    winhost::ULONG size = 648;
    try {
        storage.reset(new uint64_t[(size + 7) / 8]);
        auto* list = reinterpret_cast<winhost::IP_ADAPTER_INFO*>(storage.get());
        winhost::DWORD rc = winhost::GetAdaptersInfo(list, &size);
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

// Waits for a child that has closed its output but not ended yet, without keeping the caller.
void ReapChild(pid_t pid) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != 0) return;  // reaped, or not ours to reap
    try {
        std::thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the child stays a zombie until the process ends, which is harmless.
    }
}

}  // namespace

std::string BlFunction::BlGetGuidString() {
    winhost::GUID guid{};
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
    char text[64];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

winhost::GUID BlFunction::BlStringToGuid(const std::string& text) {
    // The platform parser wants the braces; the texts this library writes have none.
    std::u16string wide = BlAnsiToWide(text);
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
    // Both ends are close-on-exec, so no other child started meanwhile inherits them; the child gets the
    // write end only as its standard output and error, never the read end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        BlConsole::Out("Error On CreatePipe()\n");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    std::string line = command;
    char* argv[] = {shell.data(), flag.data(), line.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        BlConsole::Out("Error on CreateProcess(), error is : " + std::to_string(rc) + "\n");
        return false;
    }

    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fds[0], chunk, sizeof chunk - 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, ::strnlen(chunk, static_cast<size_t>(got)));
    }
    ::close(fds[0]);
    ReapChild(pid);
    output = text;
    return true;
}

std::string BlFunction::BlGetEthernetMac() {
    std::unique_ptr<uint64_t[]> storage;
    for (const winhost::IP_ADAPTER_INFO* a = ReadAdapterList(storage); a != nullptr; a = a->Next) {
        if (a->Type != winhost::MIB_IF_TYPE_ETHERNET) continue;
        // An adapter without a hardware address has no bytes to show.
        unsigned length = a->AddressLength;
        if (length > winhost::MAX_ADAPTER_ADDRESS_LENGTH) length = winhost::MAX_ADAPTER_ADDRESS_LENGTH;
        std::string mac;
        for (unsigned i = 0; i < length; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, i + 1 < length ? "%02X." : "%02X", a->Address[i]);
            mac += byte;
        }
        return mac;
    }
    return "";
}

std::string BlFunction::BlGetHardDiskID() {
    winhost::HRESULT hr = winhost::CoInitializeEx(nullptr, winhost::COINIT_MULTITHREADED);
    if (hr != winhost::S_OK) {
        BL_SYS_LOG("Failed to initialize COM library. Error code = %x", static_cast<unsigned>(hr));
        // Already initialised on this thread: the call still counted and must be undone.
        if (winhost::SUCCEEDED(hr)) winhost::CoUninitialize();
        return "";
    }
    std::string serial;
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
        if (partitions->Next(&partition, &returned) != winhost::S_OK || returned == 0 || !partition) break;
        winhost::WbemValue index;
        uint32_t disk_index = 0;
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
    if (text.find(':') != std::string::npos) return true;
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
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* result = nullptr;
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
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return "";
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return "";
    return text;
}

}  // namespace bl
