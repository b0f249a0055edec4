#include "agent/core/qov_agent_qdisk_ops.h"

#include "agent/core/qov_agent_handler.h"
#if defined(QOV_HAVE_AGENT_QDISK)
#include "agent/qdisk/qov_agent_qdisk.h"
#endif

namespace qov {

#if defined(QOV_HAVE_AGENT_QDISK)
namespace {

class QovAgentQdisk : public QovAgentQdiskOps {
  public:
    QovAgentQdisk() {
        // The stop-all callback is installed in the constructor, so it is in place before any
        // forwarded call can reach the manager.
        mgr_.setStopAllTask([] { return StopAllTask(); });
    }
    int addQdisk(QovMessage* msg) override { return mgr_.addQdisk(msg); }
    int checkQdisk(QovMessage* msg) override { return mgr_.checkQdisk(msg); }
    int delQdisk() override { return mgr_.delQdisk(); }
    int checkQdiskStatus() override { return mgr_.checkQdiskStatus(); }
    int heatbeatDownProc() override { return mgr_.heatbeatDownProc(); }
    int heatbeatRecoverProc() override { return mgr_.heatbeatRecoverProc(); }

  private:
    QOVAgentQdiskMgr mgr_;
};

}  // namespace

std::unique_ptr<QovAgentQdiskOps> MakeAgentQdisk() {
    return std::make_unique<QovAgentQdisk>();
}
#else
std::unique_ptr<QovAgentQdiskOps> MakeAgentQdisk() {
    return std::make_unique<QovAgentNoQdisk>();
}
#endif

}  // namespace qov
