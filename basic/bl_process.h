#pragma once
// bl::BlProcess: the running process's id, name and executable directory, and the single-instance test
// that both programs run at start-up.
#include <cstdint>
#include <string>

namespace bl {

class BlProcess {
  public:
    static uint32_t GetPid();
    // File name of the running executable without directory and extension ("qov_win_agent").
    static std::string GetProcessName();
    // Directory of the running executable, up to and including its last separator; "" when the path
    // holds none.
    static std::string GetExeDir();
    // True when another process already holds the single-instance lock, the simulated host's named mutex
    // "Global\" + process name (winhost/wh_mutex.h). The lock is held until this process ends (the kernel
    // releases it, also on a crash); programs on the same host directory share it, programs on another
    // host directory never see it, and a copy of the executable under another name uses another lock.
    // A copy started by any user of the host sees it; a lock that exists but that this user may not open
    // counts as held.
    static bool IsAlreadyRunning();
    // Makes sure descriptors 0 to 2 are open (onto /dev/null when closed), so that no socket or file of
    // the program ever gets one of them. Programs call it first thing; creating a socket calls it too.
    static void ReserveStdDescriptors();
};

}  // namespace bl
