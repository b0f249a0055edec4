#pragma once
// qov::QovAgentMonitor: the thread that runs its handler's periodic check, one tick right away and then one
// after every period.
#include <condition_variable>
#include <mutex>

#include "basic/bl_thread.h"

namespace qov {

class QOVAgentHandler;

class QovAgentMonitor : public bl::BlThread {
  public:
    explicit QovAgentMonitor(QOVAgentHandler* owner);
    // Requests the stop and waits for the thread to end.
    ~QovAgentMonitor() override;

    // A period of 0 or more (milliseconds) is stored: 0; a negative one: -1 with an error line.
    int init(int period_ms);
    // One tick: the owner's periodic check.
    int doCheck();
    // Also wakes the thread from its pause.
    void RequestStop() override;

  protected:
    bool Run() override;

  private:
    QOVAgentHandler* owner_;
    int period_ms_ = 5000;
    std::mutex wake_lock_;
    std::condition_variable wake_;
};

// The periodic check of the running agent's handler.
int CheckLocalResStatus();

}  // namespace qov
