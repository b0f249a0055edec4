#pragma once
// QovISCSINodeMgr: the failover resource manager of iSCSI targets ("nodes", resource type 3). A node is a
// target the server wants this host logged in to (expected state 1) or not (2). Targets are reached through
// one send-target portal: the shared settings' ServerIP, read once at construction, with the node's port.
//
// Bringing a node online adds the portal, logs in and prepares the disks the target brings; taking it
// offline forces those disks offline and logs out of every session. A node's state is 1 with a session,
// 2 known without one, 3 unknown to the initiator. The task list is read and changed only under the lock;
// the periodic check only tries it. Start, stop and status requests work on lists of their own.
//
// Target names of 256 characters or more and ports outside 1-65535 are refused: 6056 on start, 6057 on
// stop, 250 on add and status.
#include <string>
#include <vector>

#include "agent/messages/qov_agent_res_mgr.h"
#include "agent/messages/qov_message_records.h"
#include "storage/bl_iscsi_win.h"

class QovISCSINodeMgr : public qov::QovAgentResMgr {
  public:
    // Reads ServerIP from the shared settings.
    QovISCSINodeMgr();
    // With a given portal address (tests).
    explicit QovISCSINodeMgr(const std::string& portal_address);
    ~QovISCSINodeMgr() override;

    int scanAllRes(QovMessage* msg) override;
    int StartRes(QovMessage* msg) override;
    int StopRes(QovMessage* msg) override;
    void clearTaskRes() override;
    int addTaskRes(QovMessage* msg) override;
    int delTaskRes(QovMessage* msg) override;
    int checkResIsNormal(QovMessage* msg) override;
    int checkLoaclResIsNormal(QovMessage* msg) override;
    int stopAllRes() override;

    // 0 online or already online; -1 the target report failed; 1 any other failure.
    int LogInIscsiNode(QovIScsiTgtInfo node);
    // 0 or 1.
    int LogOutIscsiNode(QovIScsiTgtInfo node);
    void AddTaskIscsiNode(QovIScsiTgtInfo node);
    int _addIscsiResNode(std::vector<QovIScsiTgtInfo>& nodes);
    bool DeleteTaskIscsiNode(QovIScsiTgtInfo node);
    // Reads the node's state in place; 0 or -1.
    int checkOneIscsiNodeStatus(QovIScsiTgtInfo& node);
    int checkIscsiStatusFromLocalList(QovIScsiTgtInfo& node, std::vector<bl::iscsiInfo>& list, bool& found);
    int convertIscsiStatus(int status);
    int CheckIscsiNodesStatus(std::vector<QovIScsiTgtInfo>& abnormal);
    int requestIscsiNodesStatus(std::vector<QovIScsiTgtInfo>& nodes);
    int logoutAllNodeInList();
    int _discoveryIscsiNodes(const std::string& address, int port, std::vector<QovIScsiTgtInfo>& nodes);

    // Prepares the disks a login brought: online, and a disk with signature 1 gets a new signature (unique
    // on the host), its active flag, and goes offline again.
    int _modifyDiskInfoAndOffline(std::vector<int>& disk_numbers);
    // Looks at the signatures of the node's disks (setting each disk's active flag first) and marks the node
    // offline (`cur_status` 2) when one still has signature 1; 0, 1 when the disks cannot be listed, or the
    // storage manager's failure.
    int _checkTargetDiskListSignature(QovIScsiTgtInfo& node);

    // A copy of the task list (taken under the lock).
    std::vector<QovIScsiTgtInfo> TaskList();
    const std::string& PortalAddress() const { return portal_address_; }

  private:
    // Whether the node's name and port can be handed to the initiator.
    static bool NodeValid(const QovIScsiTgtInfo& node);

    // The initiator's targets as a pass over many nodes reads them (defined in the source).
    struct TargetView;
    bool ReadTargets(int socket, TargetView& view);
    void StatusFromView(QovIScsiTgtInfo& node, const TargetView& view, bool& found);
    int checkOneIscsiNodeStatus(QovIScsiTgtInfo& node, TargetView& view);

    std::vector<QovIScsiTgtInfo> tasks_;
    std::string portal_address_;
    bl::iscsi_manager iscsi_;
};
