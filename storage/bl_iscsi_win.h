#pragma once
// bl::iscsi_manager: the disk library's wrapper of the host's iSCSI initiator — add a send-target portal,
// list the targets with their sessions, log in to a target, log out of it (optionally forcing its disks
// offline first), list the disk numbers of a target's sessions, remove a send-target portal.
//
// The class keeps no state; each call blocks its thread for the initiator's answer and for the settle waits
// (through bl::BlFunction::BlSleep): 2000 ms after adding a portal, 10000 ms after a new login, 3000 ms after
// reading a target's disk numbers, 2000 ms between forcing the disks offline and logging out. Results are 0,
// -1 for a failure the wrapper finds itself, or the initiator's status.
//
// Logins carry no CHAP credentials: targets and portals are not authenticated.
#include <functional>
#include <string>
#include <vector>

namespace bl {

// One target as the initiator sees it.
struct iscsiInfo {
    std::string name;     // target name
    std::string address;  // target address of a live session's first connection ("" when none)
    int socket = 0;       // not filled by the wrapper
    int status = 0;       // 1 the initiator reports the target, 2 a session with a connection exists
};

class iscsi_manager {
  public:
    // Names and addresses of this many characters or more are refused (the initiator's buffers are 256).
    static constexpr size_t kMaxNameLength = 256;

    iscsi_manager() {}
    ~iscsi_manager() {}

    // Adds the send-target portal address:port; then (with a list) appends the targets. -1 for an empty or
    // too long address or a port outside 1-65535.
    int discoveryIscsiTargetPortal(const std::string& address, int port, std::vector<iscsiInfo>* list);
    // Appends every target the initiator reports (status 1), marking those with a session (status 2). A
    // report that fails is a failure (its status); an empty report appends nothing.
    int getSessionList(const std::string& address, std::vector<iscsiInfo>& list, bool force_update, int port);
    // Marks the records of the list that have a session with a connection.
    int getSessionInfo(const std::string& address, int port, std::vector<iscsiInfo>& list);
    // Logs in (a target already logged in counts as success, without the wait).
    int loginIscsiTargetPortal(const std::string& target, int port);
    // Logs out of every session of the target; a target without a session counts as logged out.
    int logoutIscsiTargetPortal(const std::string& target, bool offline_disks, int port);
    // Appends the disk numbers of the target's sessions; -1 when the target has no session.
    int getAllDiskNumberInNode(const std::string& target, std::vector<int>& numbers);
    // Forces every disk of the target offline; 0 or the first failure.
    int _offlineNodeDiskForcible(const std::string& target);
    // Removes the first reported send-target portal with that address.
    int removeTargetPortal2(const std::string& address);

    // Replaces how a disk is forced offline by its name ("\\?\PhysicalDriveN"); by default (and after
    // setting an empty function) a storage manager's forceOfflineDiskByDiskName does it. For tests.
    using DiskOffliner = std::function<int(std::string& disk_name)>;
    static void SetDiskOffliner(DiskOffliner offliner);
};

// The disk number of a session device's legacy name ("\\.\PhysicalDrive<n>"); -1 when the name holds no
// "PhysicalDrive" followed by a number of at most nine digits (such a device is skipped).
int IscsiLegacyDiskNumber(const std::string& legacy_name);

// Console test entry points (argv[0] is the first argument).
int iscsi_test_discovery(int argc, char** argv);
int iscsi_test_list_sessions(int argc, char** argv);
int iscsi_test_login(int argc, char** argv);
int iscsi_test_logout(int argc, char** argv);
int iscsi_test_remove_portal(int argc, char** argv);

}  // namespace bl
