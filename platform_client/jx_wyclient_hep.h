#pragma once
// JxWyClientHelp: the readiness mark of the platform client, a named mutex of the host that exists while
// a ready platform client runs. Other programs ask for it with IsWyClientReady.
#include "winhost/wh_mutex.h"

// The name of the readiness mutex.
constexpr const char* kWyClientReadyMutex = "Global\\wyclient-5F94D51A-F8DE-4A8D-ABF9-04B00400E1B5";

class JxWyClientHelp {
  public:
    JxWyClientHelp() = default;
    // Closes the handle when one is held.
    ~JxWyClientHelp();
    JxWyClientHelp(const JxWyClientHelp&) = delete;
    JxWyClientHelp& operator=(const JxWyClientHelp&) = delete;

    // Creates the mutex and keeps the handle; true when a handle was obtained (also when it existed).
    bool SetWyClientReady();
    // True when the mutex exists (some process holds it).
    bool IsWyClientReady();

  private:
    winhost::HMUTEX handle_ = nullptr;
};
