#include "agent/core/qov_agent_parts.h"

#include <string>
#include <vector>

#include "agent/core/qov_agent_qdisk_ops.h"
#include "agent/messages/qov_message.h"
#if defined(QOV_HAVE_AGENT_RESOURCES)
#include "agent/resources/qov_agent_iscsi_node_mgr.h"
#include "agent/resources/qov_agent_nic_mgr.h"
#include "agent/resources/qov_agent_service_mgr.h"
#include "agent/resources/qov_agent_storage_mgr.h"
#include "client/jx_error_code.h"
#endif

namespace qov {

namespace {

// The parsed list is discarded, so the caller sees only the parse result and learns nothing about
// any disk.
int ReadStorage(QovMessage* msg) {
    std::vector<QovStorageInfo> disks;
    return msg->praseStorageInfo(disks);
}

#if defined(QOV_HAVE_AGENT_RESOURCES)
// The volume requests go to a second storage manager of their own, held by value; it keeps no task list
// for them and its change sink is never registered (initRes is not called on it).
class QovAgentStorageVolumes : public QovAgentVolumeOps {
  public:
    int mountSelectVolume(QovMessage* msg) override { return mgr_.mountSelectVolume(msg); }
    int deleteSelectVolume(QovMessage* msg) override { return mgr_.deleteSelectVolume(msg); }
    int checkVolumeList(QovMessage* msg) override { return mgr_.checkVolumeList(msg); }

  private:
    QovAgentStorageMgr mgr_;
};
#endif

}  // namespace

int QovAgentNoVolumes::mountSelectVolume(QovMessage* msg) {
    return ReadStorage(msg);
}

int QovAgentNoVolumes::deleteSelectVolume(QovMessage* msg) {
    return ReadStorage(msg);
}

int QovAgentNoVolumes::checkVolumeList(QovMessage* msg) {
    return ReadStorage(msg);
}

int QovAgentNoQdisk::addQdisk(QovMessage* msg) {
    QovQdiskInfo qdisk;
    const int rc = msg->praseQdiskInfo(qdisk);
    // A parse failure passes its own code through; a request that parses still fails, because this
    // build has no disk to offer.
    return rc != 0 ? rc : kErrClientQdiskNotExist;
}

int QovAgentNoQdisk::checkQdisk(QovMessage* msg) {
    std::string serial;
    const int rc = msg->praseQdiskSerial(serial);
    return rc != 0 ? rc : kErrClientQdiskNotExist;
}

QovAgentParts MakeAgentParts() {
    QovAgentParts parts;
#if defined(QOV_HAVE_AGENT_RESOURCES)
    // Each slot index is the resource type, not the creation order: storage goes to slot 2 before
    // services go to slot 1.
    parts.managers[0] = std::make_unique<QovAgentNicMgr>();
    parts.managers[2] = std::make_unique<QovAgentStorageMgr>();
    parts.managers[1] = std::make_unique<QovAgentServiceMgr>();
    parts.volumes = std::make_unique<QovAgentStorageVolumes>();
#else
    parts.managers[0] = std::make_unique<QovAgentResMgr>();
    parts.managers[2] = std::make_unique<QovAgentResMgr>();
    parts.managers[1] = std::make_unique<QovAgentResMgr>();
#endif
#if defined(QOV_HAVE_AGENT_RESOURCES)
    parts.managers[3] = std::make_unique<QovISCSINodeMgr>();  // its portal: ServerIP of the shared settings
#else
    parts.managers[3] = std::make_unique<QovAgentResMgr>();
#endif
    if (!parts.volumes) parts.volumes = std::make_unique<QovAgentNoVolumes>();
    parts.qdisk = MakeAgentQdisk();
    return parts;
}

}  // namespace qov
