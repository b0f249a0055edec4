#pragma once
// The host's network adapters: the scan that lists them with their IPv4 addresses and gateways, the look-up
// of an adapter by its MAC text, and two read-only diagnostics. Nothing is cached: every call reads the
// host afresh, so calls may run at the same time on any thread. Failures are reported on standard output.
#include <string>
#include <vector>

#include "basic/bl_nic_info.h"

namespace bl {

// Appends one record per adapter, in the adapter list's order, each with its addresses in ascending order
// and its gateway nodes (at least one). True when both the adapter list and the address table were read;
// false (nothing appended) when IP Helper cannot be loaded, the host has no adapter ("get the adapter info
// size is 0\n") or a table cannot be read.
bool ScanAllNetWorkInfo(std::vector<BlNicInfo>& nics);

// Finds the adapter whose `macaddr` is exactly `mac` (lower-case pairs joined by ":"); with several, the last
// in scan order. 1 found (index and registry name stored; `regname` may be null), 0 none (outputs untouched),
// -1 `index` is null or the scan failed.
int GetNicIndexByMac(const std::string& mac, long long* index, std::string* regname);

// Prints one line per IPv4 route: "dwForwardIfIndex = ", ", dest = ", ", nexthop = ". True when the route
// table was read.
bool PrintRouteTable();

// Asks for the hop count and round-trip time to an IPv4 address (at most 30 hops) and prints them. True when
// the host answered.
bool GetHopCount(const char* address);
bool GetHopCount(const std::string& address);

}  // namespace bl
