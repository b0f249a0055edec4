/*
 * Manages the agent's iSCSI targets: it logs target nodes in and out through the portal address
 * taken from the shared settings, keeps a task list (tasks_) of nodes with their expected status,
 * and compares each node's current status with it. A login validates the node, looks for an
 * existing session, discovers the portal, logs in, then prepares the target's disks with
 * _modifyDiskInfoAndOffline. Most changes to tasks_ are made between Lock and Unlock; the status
 * check of the task list goes through TryWithTaskList. The status checks of a pass share one
 * TargetView, so the initiator's targets are read once per pass rather than once per node.
 */
#include "agent/resources/qov_agent_iscsi_node_mgr.h"

#include <set>
#include <string_view>
#include <unordered_map>

#include "agent/messages/qov_agent_log.h"
#include "agent/messages/qov_message.h"
#include "agent/resources/qov_util_win.h"
#include "basic/bl_clock.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "client/jx_agent_config.h"
#include "client/jx_error_code.h"
#include "storage/bl_san_codes.h"
#include "storage/bl_storage_mgr.h"

namespace {

// "\\?\PhysicalDriveN" for disk N.
std::string DiskName(int number) {
    return "\\\\?\\PhysicalDrive" + std::to_string(number);
}

// Gives the server IP as JxSysConfig holds it; when there is none, the constructor below only
// warns about the empty result.
std::string ReadServerIp() {
    JxSysConfig config;
    return config.GetServerIP();
}

}  // namespace

// The portal address is read once, here at construction, and every discovery, login and session
// read of this object uses it.
QovISCSINodeMgr::QovISCSINodeMgr() : QovISCSINodeMgr(ReadServerIp()) {}

// An empty address is kept and not refused: each later discovery simply runs with it.
QovISCSINodeMgr::QovISCSINodeMgr(const std::string& portal_address) : portal_address_(portal_address) {
    if (portal_address_.empty())
        QOV_LOG(kQovLogWarn,
                "Warning: no ServerIP in the shared settings, every iscsi discovery will fail\n");
}

QovISCSINodeMgr::~QovISCSINodeMgr() = default;

// The name must be strictly shorter than kMaxNameLength, and the port must lie from 1 to 65535, so
// ports 0 and 70000 both fail. An empty iqn passes, which is why the login and logout check it on
// their own.
bool QovISCSINodeMgr::NodeValid(const QovIScsiTgtInfo& node) {
    return node.iqn.size() < bl::iscsi_manager::kMaxNameLength && node.socket >= 1 && node.socket <= 65535;
}

// Hands back a copy taken under the lock, so the caller can walk it without holding the lock.
std::vector<QovIScsiTgtInfo> QovISCSINodeMgr::TaskList() {
    Lock();
    std::vector<QovIScsiTgtInfo> copy = tasks_;
    Unlock();
    return copy;
}

// Ignores the message and returns 0.
int QovISCSINodeMgr::scanAllRes(QovMessage*) {
    return 0;
}

// ---------------------------------------------------------------- login and logout

int QovISCSINodeMgr::LogInIscsiNode(QovIScsiTgtInfo node) {
    // Results: 1 for an empty or invalid node or for a failed discovery, login, disk listing or
    // preparation; -1 only when the session list cannot be read; 0 when a session already exists
    // or the preparation succeeded.
    if (node.iqn.empty()) {
        QOV_LOG(kQovLogError, "the node target name is null");
        return 1;
    }
    if (!NodeValid(node)) {
        QOV_LOG(kQovLogError, "the node target name or port is not valid, port(%d)", node.socket);
        return 1;
    }
    std::vector<bl::iscsiInfo> list;
    if (iscsi_.getSessionList(portal_address_, list, false, node.socket) != 0) {
        QOV_LOG(kQovLogError, "excute func iscsi get session info falied\n");
        return -1;
    }
    // A record whose raw status is 2 counts as already logged in, so the discovery and login are
    // skipped and the disks are not prepared again.
    for (const auto& info : list)
        if (info.name == node.iqn && info.status == 2) {
            QOV_LOG(kQovLogError, "the iscsi target(%s) already online\n", node.iqn.c_str());
            return 0;
        }
    // The portal is discovered before the login so that the initiator knows the target it logs
    // into.
    if (iscsi_.discoveryIscsiTargetPortal(portal_address_, node.socket, nullptr) != 0) {
        QOV_LOG(kQovLogError, "the discovery target is failed");
        return 1;
    }
    if (iscsi_.loginIscsiTargetPortal(node.iqn, node.socket) != 0) {
        QOV_LOG(kQovLogError, "the login node %s is failed", node.iqn.c_str());
        return 1;
    }
    // The disk numbers come only after the login, because they are the disks that this login
    // brought to the host.
    std::vector<int> numbers;
    if (iscsi_.getAllDiskNumberInNode(node.iqn, numbers) != 0) {
        QOV_LOG(kQovLogError, "get the node %s disk num list failed", node.iqn.c_str());
        return 1;
    }
    if (_modifyDiskInfoAndOffline(numbers) != 0) {
        QOV_LOG(kQovLogError, "modify disk info and offline disk failed");
        return 1;
    }
    return 0;
}

int QovISCSINodeMgr::LogOutIscsiNode(QovIScsiTgtInfo node) {
    if (node.iqn.empty()) {
        QOV_LOG(kQovLogError, "the node target name is null");
        return 1;
    }
    // An invalid node is never passed to the logout; the name in the log is cut to 255 characters.
    if (!NodeValid(node) || iscsi_.logoutIscsiTargetPortal(node.iqn, true, node.socket) != 0) {
        QOV_LOG(kQovLogError, "the logout node %s is failed", node.iqn.substr(0, 255).c_str());
        return 1;
    }
    return 0;
}

// Nodes are logged in in the message's order, and the first failure ends the call, so the nodes
// before it stay logged in. The 5-second wait comes only after every node has succeeded.
int QovISCSINodeMgr::StartRes(QovMessage* msg) {
    std::vector<QovIScsiTgtInfo> nodes;
    int ret = msg->praseIscsiInfo(nodes);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the iscsi info task message");
        return ret;
    }
    for (const auto& node : nodes) {
        if (LogInIscsiNode(node) != 0) {
            QOV_LOG(kQovLogError, "login node failed");
            return kErrIscsiLogin;
        }
    }
    bl::BlFunction::BlSleep(5000);
    return 0;
}

// Like StartRes: the first failed logout returns kErrIscsiLogout, and the nodes before it stay
// logged out.
int QovISCSINodeMgr::StopRes(QovMessage* msg) {
    std::vector<QovIScsiTgtInfo> nodes;
    int ret = msg->praseIscsiInfo(nodes);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the net storage task message");
        return ret;
    }
    for (const auto& node : nodes) {
        if (LogOutIscsiNode(node) != 0) {
            QOV_LOG(kQovLogError, "logout iscsi node failed");
            return kErrIscsiLogout;
        }
    }
    return 0;
}

// The lock is held through every logout and is released on both the failure path and the success
// path.
int QovISCSINodeMgr::stopAllRes() {
    Lock();
    for (const auto& node : tasks_) {
        if (LogOutIscsiNode(node) != 0) {
            QOV_LOG(kQovLogError, "logout iscsi node failed");
            Unlock();
            return kErrIscsiLogout;
        }
    }
    Unlock();
    return 0;
}

// Walks tasks_ without taking the lock itself. An empty list is logged and counts as success.
int QovISCSINodeMgr::logoutAllNodeInList() {
    if (tasks_.empty()) {
        QOV_LOG(kQovLogError, "Warning:  the iscsi nodes list in task is 0 in the task message\n");
        return 0;
    }
    for (const auto& node : tasks_) {
        if (LogOutIscsiNode(node) != 0) {
            QOV_LOG(kQovLogError, "logout iscsi node failed");
            return kErrIscsiLogout;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- the task list

int QovISCSINodeMgr::addTaskRes(QovMessage* msg) {
    // Every node is validated before any is added, so one bad node leaves the task list unchanged.
    std::vector<QovIScsiTgtInfo> nodes;
    int ret = msg->praseIscsiInfo(nodes);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the net storage task message");
        return ret;
    }
    for (const auto& node : nodes)
        if (!NodeValid(node)) {
            QOV_LOG(kQovLogError, "Error: the iscsi node name or port is not valid, port(%d)", node.socket);
            return kErrParameter;
        }
    Lock();
    _addIscsiResNode(nodes);
    Unlock();
    return 0;
}

int QovISCSINodeMgr::_addIscsiResNode(std::vector<QovIScsiTgtInfo>& nodes) {
    for (const auto& node : nodes) AddTaskIscsiNode(node);
    return 0;
}

// Matches on the iqn alone. Every entry with that iqn takes the node's statuses and port (the loop
// does not break), and only an unknown iqn is appended, so this never adds a second entry for one
// name.
void QovISCSINodeMgr::AddTaskIscsiNode(QovIScsiTgtInfo node) {
    bool found = false;
    for (auto& task : tasks_) {
        if (task.iqn != node.iqn) continue;
        found = true;
        QOV_LOG(kQovLogInfo, "update iscsi node(%s) sock(%d) status(%d)\n", node.iqn.c_str(), node.socket,
                static_cast<int>(node.expected_status));
        task.expected_status = node.expected_status;
        task.cur_status = node.cur_status;
        task.socket = node.socket;
    }
    if (!found) {
        QOV_LOG(kQovLogInfo, "add iscsi node(%s) sock(%d) status(%d)\n", node.iqn.c_str(), node.socket,
                static_cast<int>(node.expected_status));
        tasks_.push_back(node);
    }
}

// Nodes are deleted in order. The first node that is not found ends the call with kErrHaGeneric,
// and the deletions made before it stay done.
int QovISCSINodeMgr::delTaskRes(QovMessage* msg) {
    std::vector<QovIScsiTgtInfo> nodes;
    int ret = msg->praseIscsiInfo(nodes);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the iscsi info task message");
        return ret;
    }
    Lock();
    for (const auto& node : nodes) {
        if (!DeleteTaskIscsiNode(node)) {
            QOV_LOG(kQovLogError, "delete task volume failed");
            Unlock();
            return kErrHaGeneric;
        }
    }
    Unlock();
    return 0;
}

// Unlike the add, a match needs both the iqn and the port. Only the first match is erased, and the
// function returns at once, so the iterator is not used after erase.
bool QovISCSINodeMgr::DeleteTaskIscsiNode(QovIScsiTgtInfo node) {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->iqn != node.iqn || it->socket != node.socket) continue;
        QOV_LOG(kQovLogInfo, "delete iscsi node(%s) sock(%d) status(%d)\n", it->iqn.c_str(), it->socket,
                static_cast<int>(it->expected_status));
        tasks_.erase(it);
        return true;
    }
    QOV_LOG(kQovLogError, "can't find the iscsi node in the list , delete failed");
    return false;
}

void QovISCSINodeMgr::clearTaskRes() {
    Lock();
    tasks_.clear();
    Unlock();
}

// ---------------------------------------------------------------- state

int QovISCSINodeMgr::convertIscsiStatus(int status) {
    // Turns a raw target status into a node status: 1 becomes 2, 2 becomes 1, and anything else
    // (0, 3, 7) becomes 3.
    return status == 1 ? 2 : status == 2 ? 1 : 3;
}

// found is only ever set to true, never reset. A name missing from the list gets status 3. The
// result is always 0.
int QovISCSINodeMgr::checkIscsiStatusFromLocalList(QovIScsiTgtInfo& node, std::vector<bl::iscsiInfo>& list,
                                                   bool& found) {
    for (const auto& info : list)
        if (info.name == node.iqn) {
            found = true;
            node.cur_status = static_cast<uint32_t>(convertIscsiStatus(info.status));
            return 0;
        }
    node.cur_status = 3;
    return 0;
}

// The initiator's targets as one pass over many nodes reads them: read when the first node needs them, and
// again only after a discovery (which may change what the initiator knows) or a failed read. Each node of a
// pass then costs one lookup instead of a read and a walk of every target the initiator has, which made a
// pass grow with the square of the number of targets. A single node's check reads afresh, as before.
struct QovISCSINodeMgr::TargetView {
    // Whether list and first hold a read that a later node of the same pass may reuse.
    bool read = false;
    std::vector<bl::iscsiInfo> list;
    // The keys view the name strings inside list, so they stay valid only while list is unchanged;
    // ReadTargets therefore clears this map before it clears or refills list.
    std::unordered_map<std::string_view, size_t> first;  // the first record of each name (views into list)
};

// Does nothing when the view is already read. After a failed read, read stays false, so the next
// node tries again. The socket is only used by an actual read, so a read taken for one node's port
// also serves the later nodes of the pass.
bool QovISCSINodeMgr::ReadTargets(int socket, TargetView& view) {
    if (view.read) return true;
    view.first.clear();
    view.list.clear();
    if (iscsi_.getSessionList(portal_address_, view.list, false, socket) != 0) return false;
    view.first.reserve(view.list.size());
    // emplace never replaces a key, so when a name appears twice the first record wins, as in the
    // linear search of checkIscsiStatusFromLocalList.
    for (size_t k = 0; k < view.list.size(); ++k) view.first.emplace(view.list[k].name, k);
    view.read = true;
    return true;
}

// As checkIscsiStatusFromLocalList over the view's list: the first target of the node's name decides.
void QovISCSINodeMgr::StatusFromView(QovIScsiTgtInfo& node, const TargetView& view, bool& found) {
    const auto at = view.first.find(node.iqn);
    if (at == view.first.end()) {
        node.cur_status = 3;
        return;
    }
    found = true;
    node.cur_status = static_cast<uint32_t>(convertIscsiStatus(view.list[at->second].status));
}

// Starts with an empty view, so a single check always reads the targets afresh.
int QovISCSINodeMgr::checkOneIscsiNodeStatus(QovIScsiTgtInfo& node) {
    TargetView view;
    return checkOneIscsiNodeStatus(node, view);
}

// Returns -1 when a read or the discovery fails, and in that case cur_status may keep its old
// value. Otherwise it returns 0, and a name that is still unknown after the discovery and a second
// read ends with status 3.
int QovISCSINodeMgr::checkOneIscsiNodeStatus(QovIScsiTgtInfo& node, TargetView& view) {
    node.ip_addr = portal_address_;
    if (node.iqn.empty()) QOV_LOG(kQovLogInfo, "the iscsi node iqn name is null");
    if (!ReadTargets(node.socket, view)) {
        QOV_LOG(kQovLogError, "excute func iscsi get session info falied\n");
        return -1;
    }
    bool found = false;
    StatusFromView(node, view, found);
    if (found) {
        QOV_LOG(kQovLogError, "find target(%s)\n", node.iqn.c_str());
        return 0;
    }
    const int discovered = iscsi_.discoveryIscsiTargetPortal(portal_address_, node.socket, nullptr);
    // The view is marked stale before the discovery's result is tested, so even a failed discovery
    // makes the next node read again.
    view.read = false;  // the initiator may know other targets now
    if (discovered != 0) {
        QOV_LOG(kQovLogError, "discovery target ip:%s-port:%d node failed", portal_address_.c_str(),
                  node.socket);
        return -1;
    }
    if (!ReadTargets(node.socket, view)) {
        QOV_LOG(kQovLogError, "excute func iscsi get session info falied\n");
        return -1;
    }
    StatusFromView(node, view, found);
    return 0;
}

// Updates cur_status of the tasks_ entries in place and appends copies of the mismatched nodes to
// abnormal. A node whose check failed is compared with whatever cur_status it holds. Always
// returns 0.
int QovISCSINodeMgr::CheckIscsiNodesStatus(std::vector<QovIScsiTgtInfo>& abnormal) {
    TargetView view;
    for (auto& node : tasks_) {
        if (checkOneIscsiNodeStatus(node, view) != 0) QOV_LOG(kQovLogInfo, "check signal iscsi node failed");
        if (node.expected_status != node.cur_status) {
            QOV_LOG(kQovLogWarn, "the iscsi node :%s status is not right", node.iqn.c_str());
            abnormal.push_back(node);
        }
    }
    return 0;
}

// When the lambda does not run, abnormal stays empty and the reply reports no abnormal node, with
// result 0.
int QovISCSINodeMgr::checkLoaclResIsNormal(QovMessage* msg) {
    std::vector<QovIScsiTgtInfo> abnormal;
    // Only tried: a check never waits for the task list.
    TryWithTaskList([&] {
        if (!tasks_.empty()) CheckIscsiNodesStatus(abnormal);
    });
    msg->setIscsiInfo(abnormal);
    return abnormal.empty() ? 0 : -1;
}

// Only logs mismatches. Each node carries its new cur_status back to the caller, who does the
// comparing.
int QovISCSINodeMgr::requestIscsiNodesStatus(std::vector<QovIScsiTgtInfo>& nodes) {
    TargetView view;
    for (auto& node : nodes) {
        if (checkOneIscsiNodeStatus(node, view) != 0) QOV_LOG(kQovLogWarn, "check signal iscsi node failed");
        if (node.expected_status != node.cur_status)
            QOV_LOG(kQovLogWarn, "the iscsi node :%s status is not right", node.iqn.c_str());
    }
    return 0;
}

// An empty list is answered at once. An invalid node returns kErrParameter without any iSCSI info
// being set in the message. Mismatched statuses still give 0.
int QovISCSINodeMgr::checkResIsNormal(QovMessage* msg) {
    std::vector<QovIScsiTgtInfo> nodes;
    int ret = msg->praseIscsiInfo(nodes);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the iscsi info task message");
        return ret;
    }
    if (nodes.empty()) {
        QOV_LOG(kQovLogWarn, "check resource list is empty,so return now");
        msg->setIscsiInfo(nodes);
        return 0;
    }
    for (const auto& node : nodes)
        if (!NodeValid(node)) {
            QOV_LOG(kQovLogError, "Error: the iscsi node name or port is not valid, port(%d)", node.socket);
            return kErrParameter;
        }
    requestIscsiNodesStatus(nodes);
    msg->setIscsiInfo(nodes);
    return 0;
}

// Appends to nodes without clearing it. Both the expected and the current status take the raw
// discovery status, with no convertIscsiStatus.
int QovISCSINodeMgr::_discoveryIscsiNodes(const std::string& address, int port,
                                          std::vector<QovIScsiTgtInfo>& nodes) {
    if (address.empty() || port == 0) {
        QOV_LOG(kQovLogError, "the iscsi target info is not useful");
        return 1;
    }
    std::vector<bl::iscsiInfo> list;
    if (iscsi_.discoveryIscsiTargetPortal(address, port, &list) != 0) {
        QOV_LOG(kQovLogError, "the iscsi target info is not useful");
        return -1;
    }
    for (const auto& info : list) {
        QovIScsiTgtInfo node;
        node.iqn = info.name;
        node.ip_addr = info.address;
        node.socket = info.socket;
        node.expected_status = static_cast<uint32_t>(info.status);
        node.cur_status = static_cast<uint32_t>(info.status);
        nodes.push_back(node);
    }
    return 0;
}

// Preparation of the disks a login brought to the host: every disk of the target must be among the host's
// disks; an offline one is brought online; an MBR disk whose signature is 1 (not yet given one of its own)
// gets a new signature, its active flag, and goes offline again.
int QovISCSINodeMgr::_modifyDiskInfoAndOffline(std::vector<int>& disk_numbers) {
    // An empty list is only logged: the scan below still runs, and the call can still return 0.
    if (disk_numbers.empty())
        QOV_LOG(kQovLogError, "the iscsi disk list is null");
    else
        bl::BlFunction::BlSleep(3000);
    bl::BLStorageMgr storage;
    std::vector<bl::BlSanDiskInfo> disks;
    if (storage.ScanAllStorage(disks, false, true) != 0) {
        QOV_LOG(kQovLogError, "get local disk info list failed");
        return kErrScanLocalDisk;
    }
    // Signatures already on the host: a new one must not repeat any of them.
    std::set<uint32_t> used;
    // Collects the signatures of every MBR disk, including the target's own disks, so a disk still
    // at 1 puts 1 into the set.
    for (const auto& disk : disks) {
        if (disk.partitionStyle != bl::BlSanPartitionMbr) continue;
        uint32_t signature = 0;
        std::string unused;
        int number = GetDiskNumberByDiskName(disk.name);
        if (number >= 0 && storage.getDiskSignature(number, &signature, unused) == 0) used.insert(signature);
    }
    for (size_t i = 0; i < disk_numbers.size(); ++i) {
        const int number = disk_numbers[i];
        QOV_LOG(kQovLogInfo, "the iscsi disk number[%d]", number);
        uint32_t signature = 0;
        const bl::BlSanDiskInfo* match = nullptr;
        // The first scanned disk whose name gives this number is the match.
        for (const auto& disk : disks) {
            QOV_LOG(kQovLogInfo, "the disk name is %s", disk.name.c_str());
            int found = GetDiskNumberByDiskName(disk.name);
            QOV_LOG(kQovLogInfo, "the disk number is %d", found);
            if (found == number) {
                match = &disk;
                break;
            }
        }
        if (!match) {
            QOV_LOG(kQovLogError, "the disk number %d dosen't match the target ", number);
            return kErrMatchLocalStorage;
        }
        // Works on a copy, so clearing its volumes and partitions leaves the scanned list
        // untouched.
        bl::BlSanDiskInfo copy = *match;
        if (copy.status == bl::BlSanDiskOffline) {
            copy.volumes.clear();
            copy.partitions.clear();
            if (storage.onlineDisk(copy) != 0) {
                QOV_LOG(kQovLogError, "online disk %s failed", copy.name.c_str());
                return kErrClientMountStorage;
            }
        }
        if (copy.partitionStyle != bl::BlSanPartitionMbr) {
            // A GPT or raw disk has no MBR signature to read: nothing to prepare.
            QOV_LOG(kQovLogWarn, "Warning: the disk %s is not an MBR disk, its signature is left alone",
                    copy.name.c_str());
            continue;
        }
        std::string unused;
        int ret = storage.getDiskSignature(number, &signature, unused);
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error:get disk signature failed ,disk num is:%d", number);
            return ret;
        }
        // Only a disk at signature 1 is prepared. Any other disk keeps its signature and stays
        // online when it was brought online above.
        if (signature != 1) continue;
        uint32_t seconds = static_cast<uint32_t>(bl::BlClock::WallNow() / 10000000);
        // The loop index keeps disks prepared in the same second apart, and the while loop settles
        // any collision. Example with seconds 1001: disk 0 gets 1001|1 = 1001, disk 1 gets 1001|2
        // = 1003, and disk 2 gets 1001|3 = 1003, which is already used, so it gets 1004.
        uint32_t fresh = seconds | static_cast<uint32_t>(i + 1);
        while (fresh <= 1 || used.count(fresh)) ++fresh;  // never one the host has, never "unprepared"
        used.insert(fresh);
        // The active flag is set, then the signature is written, then the disk is taken offline. A
        // failure returns that step's code and leaves the earlier steps done.
        ret = storage.SetActivePartition(number, 0, true);
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error: can not save partition active ,disk num is:%d", number);
            return ret;
        }
        ret = storage.setDiskSignature(number, fresh, unused);
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error:set disk signature failed ,disk num is:%d", number);
            return ret;
        }
        std::string name = DiskName(number);
        ret = storage.offlineDiskByDiskName(name);
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error:offline disk by disk name failed ,the disk name is:%s",
                    name.c_str());
            return ret;
        }
    }
    return 0;
}

// Returns 1 when the disk list cannot be had and a step's own code when a step fails, otherwise 0.
// The first MBR disk still at signature 1 sets the node's status to 2 and ends the walk. The
// active flag is written to each disk before its signature is read.
int QovISCSINodeMgr::_checkTargetDiskListSignature(QovIScsiTgtInfo& node) {
    std::vector<int> numbers;
    if (iscsi_.getAllDiskNumberInNode(node.iqn, numbers) != 0) {
        QOV_LOG(kQovLogError, "get the node %s disk num list failed", node.iqn.c_str());
        return 1;
    }
    bl::BLStorageMgr storage;
    // A GPT or raw disk has no MBR signature and no active flag: it is passed by, as the preparation does.
    // The styles come from one scan; a disk the scan does not show is looked at as the steps say.
    std::vector<bl::BlSanDiskInfo> disks;
    // A failed scan leaves no styles, so every disk goes through the steps as if it were MBR.
    if (storage.ScanAllStorage(disks, false, true) != 0) disks.clear();
    for (const int number : numbers) {
        const bl::BlSanDiskInfo* scanned = nullptr;
        for (const auto& disk : disks)
            if (GetDiskNumberByDiskName(disk.name) == number) scanned = &disk;
        if (scanned != nullptr && scanned->partitionStyle != bl::BlSanPartitionMbr) {
            QOV_LOG(kQovLogWarn, "Warning: the disk %s is not an MBR disk, its signature is left alone",
                    scanned->name.c_str());
            continue;
        }
        int ret = storage.SetActivePartition(number, 0, true);
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error: can not save partition active ,disk num is:%d", number);
            return ret;
        }
        uint32_t signature = 0;
        std::string unused;
        ret = storage.getDiskSignature(number, &signature, unused);
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error:get disk signature failed ,disk num is:%d", number);
            return ret;
        }
        if (signature == 1) {
            node.cur_status = 2;
            QOV_LOG(kQovLogError,
                    "the disk signature is 1 , so the iscsi source status is worng ,disk number is:%d ",
                    number);
            break;
        }
    }
    return 0;
}
