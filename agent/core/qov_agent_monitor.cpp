/*
 * Runs the owner handler's local resource check on its own thread. Run checks once right away,
 * then waits on the condition variable until the period's deadline or a stop request, and repeats.
 * RequestStop sets the stop flag under the same lock the wait uses. The destructor stops the
 * thread and joins it.
 */
#include "agent/core/qov_agent_monitor.h"

#include "agent/core/qov_agent.h"
#include "agent/core/qov_agent_handler.h"
#include "agent/messages/qov_agent_log.h"
#include "basic/bl_clock.h"

namespace qov {

QovAgentMonitor::QovAgentMonitor(QOVAgentHandler* owner) : owner_(owner) {}

QovAgentMonitor::~QovAgentMonitor() {
    RequestStop();
    Join();
}

int QovAgentMonitor::init(int period_ms) {
    if (period_ms < 0) {
        QOV_LOG(kQovLogError, "ERROR: the time_val is wrong input\n");
        return -1;
    }
    period_ms_ = period_ms;
    return 0;
}

int QovAgentMonitor::doCheck() {
    return owner_->CheckLocalResStatus();
}

void QovAgentMonitor::RequestStop() {
    {
        // Setting the flag under wake_lock_ means Run either sees it in the wait predicate or is
        // already waiting when notify_all fires, so the wakeup cannot fall between the check and
        // the wait.
        std::lock_guard<std::mutex> guard(wake_lock_);
        bl::BlThread::RequestStop();
    }
    wake_.notify_all();
}

bool QovAgentMonitor::Run() {
    while (!IsStopRequested()) {
        doCheck();
        std::unique_lock<std::mutex> guard(wake_lock_);
        // The predicate ends the wait as soon as a stop is requested; otherwise it lasts until the
        // deadline.
        wake_.wait_until(guard, bl::BlClock::Deadline(period_ms_), [this] { return IsStopRequested(); });
    }
    QOV_LOG(kQovLogWarn, "Info: stop monitor thread normal\n");
    return false;
}

// Reaches the handler through the agent singleton, not through any monitor's owner_.
int CheckLocalResStatus() {
    return bl::BlSingleton<QOVAgent>::Instance().GetHandler().CheckLocalResStatus();
}

}  // namespace qov
