#pragma once
// What the request handler drives: the four failover resource managers (index = resource type: 0 adapters,
// 1 services, 2 storage, 3 iSCSI targets), the volume operations of a second storage manager, and the
// quorum-disk manager. MakeAgentParts gives the program's own; tests hand the handler their own.
#include <memory>

#include "agent/messages/qov_agent_res_mgr.h"

class QovMessage;

namespace qov {

constexpr int kQovManagerCount = 4;

// The quorum-disk manager's operations as the handler calls them.
class QovAgentQdiskOps {
  public:
    virtual ~QovAgentQdiskOps() = default;
    virtual int addQdisk(QovMessage* msg) = 0;    // control code 3
    virtual int checkQdisk(QovMessage* msg) = 0;  // control code 2
    virtual int delQdisk() = 0;                   // control code 4 and every connect
    virtual int checkQdiskStatus() = 0;           // every periodic check
    virtual int heatbeatDownProc() = 0;           // the link is down
    virtual int heatbeatRecoverProc() = 0;        // after every handshake
};

// The volume operations of the handler's second storage manager.
class QovAgentVolumeOps {
  public:
    virtual ~QovAgentVolumeOps() = default;
    virtual int mountSelectVolume(QovMessage* msg) = 0;   // control code 12
    virtual int deleteSelectVolume(QovMessage* msg) = 0;  // control code 11
    virtual int checkVolumeList(QovMessage* msg) = 0;     // control code 13
};

struct QovAgentParts {
    std::unique_ptr<QovAgentResMgr> managers[kQovManagerCount];
    std::unique_ptr<QovAgentVolumeOps> volumes;
    std::unique_ptr<QovAgentQdiskOps> qdisk;
};

// Stand-ins for a part this build does not hold. A manager stand-in keeps the interface's own bodies (it
// accepts every request with 0 and reports nothing).
class QovAgentNoVolumes : public QovAgentVolumeOps {
  public:
    // Each reads the request's "storage" section (250 when it does not parse) and finds nothing to do: 0.
    int mountSelectVolume(QovMessage* msg) override;
    int deleteSelectVolume(QovMessage* msg) override;
    int checkVolumeList(QovMessage* msg) override;
};

class QovAgentNoQdisk : public QovAgentQdiskOps {
  public:
    // The request is read (250 or 6047 when it does not parse); no disk can serve as quorum disk: 6048.
    int addQdisk(QovMessage* msg) override;
    int checkQdisk(QovMessage* msg) override;
    int delQdisk() override { return 0; }
    int checkQdiskStatus() override { return 0; }
    int heatbeatDownProc() override { return 1; }  // no quorum disk is set
    int heatbeatRecoverProc() override { return 0; }
};

// The program's parts, created in the order adapters, storage, services, iSCSI.
QovAgentParts MakeAgentParts();

}  // namespace qov
