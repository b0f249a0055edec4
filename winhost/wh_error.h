// The calling thread's last error, as the functions of the simulated host set it.
#pragma once

#include "winhost/wh_types.h"

namespace winhost {

// The code the last failing call of this thread left (functions that return BOOL or a handle set it).
DWORD GetLastError();
void SetLastError(DWORD code);

}  // namespace winhost
