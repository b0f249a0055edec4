#pragma once
// The records of the Windows services that the service scanners find: one service, and one group of
// services. They carry the scan results to the agent's handshake inventory.
#include <string>
#include <vector>

namespace bl {

// One Windows service.
struct BlSubServiceInfo {
    std::string name;          // key name as the Service Control Manager lists it
    std::string display_name;  // display name
    int status = 0;            // 1 running, 2 stopped, 0 any other state; the scan always sets it
    std::string data_volume;   // drive holding the service's data, when a scanner can tell it
};

// One group of services found by a scanner.
struct BlServiceInfo {
    std::string name;                          // the group's name, set by the scanner
    std::vector<BlSubServiceInfo> subservice;  // in the order the scan found them
};

}  // namespace bl
