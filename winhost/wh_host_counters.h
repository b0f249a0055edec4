// What the simulated host's state access has cost this process: how often the state was read, changed,
// reloaded from host.json and written back, and how long the host's lock was held. The benchmarks use them to
// show the simulated host's own share of an agent's work apart from the agent's.
#pragma once

#include <cstdint>

namespace winhost {

struct HostCounters {
    uint64_t reads = 0;         // ReadHost calls that took the lock (not those inside a transaction)
    uint64_t updates = 0;       // UpdateHost calls that took the lock
    uint64_t transactions = 0;  // HostTransactions that took the lock
    uint64_t reloads = 0;       // host.json parsed because it changed (or nothing was cached)
    uint64_t stores = 0;        // host.json written
    uint64_t reload_ns = 0;     // time spent reading and parsing host.json
    uint64_t store_ns = 0;      // time spent writing host.json
    uint64_t locked_ns = 0;     // time the host lock was held by this process (reloads and stores included)
};

// The counters since the process started or since the last ResetHostCounters().
HostCounters GetHostCounters();
void ResetHostCounters();

}  // namespace winhost
