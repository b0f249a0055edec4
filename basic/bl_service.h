#pragma once
// Windows service control: find the services whose key names begin with a prefix, read a service's state,
// start, stop or restart it, and wait until it leaves a pending state.
//
// The functions keep no state: each call opens and closes its own handles and may run on any thread. They
// report progress and failures on standard output (bl::BlConsole::Out), never through the log. A start or
// stop first waits for the service to settle (at least one 2000 ms poll) and then polls every 2000 ms for at
// most 175000 ms, so it blocks its thread for 2 s at least and about 348 s at most; every poll sleeps through
// bl::BlFunction::BlSleep.
#include <string>
#include <vector>

#include "basic/bl_service_info.h"
#include "winhost/wh_service.h"

namespace bl {

// Appends to `services` every Win32 service (own or shared process, any state) whose key name begins with
// `prefix` (case-sensitive; an empty prefix lists every service), in the manager's order. 0 when the scan ran
// (also when an enumeration call failed part of the way), -1 when the Service Control Manager could not be
// opened.
int BlServiceScan(const std::string& prefix, std::vector<BlSubServiceInfo>& services);

// True when the service runs at the end (a running service is not started again).
bool BlServiceStart(const std::string& name);

// True when the service is stopped or stop pending at the end; a paused service gives false.
bool BlServiceStop(const std::string& name);

// 1 running or start pending, 2 stopped or stop pending, 0 any other state or any failure. Does not wait.
int BlServiceGetStatus(const std::string& name);

// Stops a running service and starts it again (a service that does not run is only started). True when it
// runs at the end.
bool BlServiceRestart(const std::string& name);

// Polls the service every 2000 ms (the first poll after 2000 ms) until it is neither start nor stop pending
// (true) or fewer than 2000 ms of `limit_ms` remain (false).
bool BlServiceWaitPending(const std::string& name, int limit_ms);

// Opens the manager and the service with full access. 1 with both handles open (the caller closes the
// service handle, then the manager handle); -1 with nothing left open and the system error code in
// winhost::GetLastError().
int BlServiceOpen(const std::string& name, winhost::SC_HANDLE* manager, winhost::SC_HANDLE* service);

}  // namespace bl
