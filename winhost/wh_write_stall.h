// Stalled writes of the simulated host: while a disk's writes are stalled, WriteFile on that disk's device
// does not return (as on a SAN path that hangs) until the stall is lifted. The mark is a file in the host
// directory, so a test, the host tool and the program under test (other processes) all see it; removing
// the host directory lifts every stall.
#pragma once

#include <cstdint>

namespace winhost {

// Stalls (true) or releases (false) the writes of disk `disk_number` of the selected host. False when the
// mark could not be set or removed.
bool SetWriteStall(uint32_t disk_number, bool stalled);
bool WriteStalled(uint32_t disk_number);
// Used by the device files: returns once the disk's writes are not (or no longer) stalled.
void WaitWhileWriteStalled(uint32_t disk_number);

}  // namespace winhost
