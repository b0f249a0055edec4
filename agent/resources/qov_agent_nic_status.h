#pragma once
// A second view of the host's adapters, taken from GetAdaptersAddresses: every adapter with its
// operational status and every IPv4 unicast address with its duplicate-address-detection (DAD) state. On
// top of it: in which DAD state the adapter of a task entry holds the entry's address, the repair of an
// address held in another state (removed and added again), and two adapter operations the manager does
// not use (an adapter restart through netsh, the re-creation of one address row as preferred).
//
// The functions keep no state and report their progress on standard output.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/messages/qov_message_records.h"

// One address of an adapter.
struct ip_status_info {
    std::string ip;     // dotted decimal
    int dad_state = 0;  // 0 invalid, 1 tentative, 2 duplicate, 3 deprecated, 4 preferred
};

// One adapter.
struct QovAdapterInfo {
    std::string description;    // in the ANSI code page, at most 99 bytes
    std::string friendly_name;  // the same
    std::string mac;            // upper-case hexadecimal pairs joined by ":"; "" without a physical address
    std::string adapter_name;   // the interface GUID text
    int oper_status = 0;        // 1 up, 2 down
    std::vector<ip_status_info> ips;
};

// One IPv4 unicast address. The socket address is held by value (a copy of the record is a full copy), so
// there is nothing for FreeUnicastIpList to release.
struct QovUnicastIpInfo {
    std::array<uint8_t, 16> address{};  // the socket address: family and 14 bytes
    int address_length = 0;
    uint64_t luid = 0;
    std::string mac;
    std::string adapter_name;
    ip_status_info ip_status;
};

// Appends one record per adapter that has an IPv4 address and a physical address; false when the adapters
// cannot be listed.
bool GetLocalAdapterList(std::vector<QovAdapterInfo>& list);
// Appends one record per IPv4 unicast address of every adapter; false when the adapters cannot be listed.
bool GetLocalUnicastIpList(std::vector<QovUnicastIpInfo>& list);
// Always true: the records own their copies.
bool FreeUnicastIpList(std::vector<QovUnicastIpInfo>& list);

// The DAD state in which the adapter with the entry's MAC (all lower or all upper case) holds its ip: 1
// preferred (cur_status 1), 2 duplicate (cur_status 2), 10 the adapter is down (cur_status 3), 0 the adapters
// cannot be listed, -1 not decided (cur_status untouched in the last two).
int GetIpDadStatus(QovNetInfo& entry);
// Removes the entry's address from the adapter that holds it in a state other than preferred and adds it
// again, both with persist; true when both steps succeeded.
bool SetAdapterInfoStatus(QovNetInfo& entry);
// Disables and enables the adapter (upper-case MAC, exact) that holds the entry's address, with
// netsh interface set interface "<friendly name>" disabled|enabled on the host's command interpreter: 1
// restarted, -1 a command could not be run or the friendly name holds a quote or a control character
// (nothing is run then), 0 the adapters cannot be listed or none holds the address.
int RestartNicByNetsh(QovNetInfo& entry);
// Re-creates the unicast address row of that IPv4 socket address (16 bytes) on the interface `luid` in the
// preferred state; `length` is not used. True when the row was read, deleted, created and read back.
bool ResetUnicastIpEntry(const void* address, int length, uint64_t luid);
