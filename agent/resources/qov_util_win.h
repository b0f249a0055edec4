#pragma once
// Helpers of the agent on the Windows host.
#include <string>

// The number that starts at the first decimal digit of a disk name ("\\?\PhysicalDrive12" gives 12); -1 for
// an empty name (with a line on standard output) and for a name without a digit.
int GetDiskNumberByDiskName(std::string disk_name);
