#pragma once
// The records that the control-message readers fill and the status writers show. They are shared by the
// message layer, the resource managers (which keep them in their task lists) and the quorum-disk manager.
//
// Resource states are 1 online or running, 2 offline or stopped, 3 unknown. A state field keeps the 32 bits
// the server sent (a -1 is kept as 4294967295 and written back so). Every number and flag starts at 0 or
// false: the readers do not set every field.
#include <cstdint>
#include <string>
#include <vector>

// One virtual IP address task.
struct QovNetInfo {
    std::string mac;  // MAC address of the adapter that carries the address
    std::string ip;
    std::string mask;
    std::string gateway;
    uint32_t expected_status = 0;  // state the server asks for
    uint32_t cur_status = 0;       // state found
    bool abnormal = false;         // set by the manager's check
};

// One Windows service of a group.
struct QovSubServiceInfo {
    std::string sub_service_name;  // the service's key name
    uint32_t expected_status = 0;
    uint32_t cur_status = 0;
    bool abnormal = false;
    int priority = 0;  // order within the group
};

// One service group task.
struct QovServiceInfo {
    std::string servicename;     // group name; picks the service handler unless the group is user-defined
    bool is_selfdefine = false;  // user-defined group: the generic handler runs it
    std::string script;          // script of a user-defined group (script request only)
    int priority = 0;            // order of the group
    std::vector<QovSubServiceInfo> subservice;
};

// One volume of a SAN disk task.
struct QovVolumeInfo {
    int vol_id = 0;        // volume number of the web task format
    long long offset = 0;  // start offset on the disk in bytes
    std::string vol_name;
    std::vector<std::string> access_path_list;  // drive letters or mount folders the volume is to have
    uint32_t expected_status = 0;
    uint32_t current_status = 0;
    bool abnormal = false;
};

// One SAN disk task.
struct QovStorageInfo {
    int reserved = 0;       // a number the storage manager may keep with the entry; no message carries it
    std::string serial_id;  // the disk's LUN serial
    std::string disk_name;
    uint32_t expected_status = 0;
    uint32_t current_status = 0;
    bool abnormal = false;
    int mirror_flag = 0;      // mirror flag of the web task format
    int is_mirror_iscsi = 0;  // the disk is an iSCSI mirror disk
    std::vector<QovVolumeInfo> vol_list;
};

// One iSCSI target task.
struct QovIScsiTgtInfo {
    std::string iqn;
    std::string ip_addr;  // portal address as the server gives it
    int socket = 0;       // portal TCP port
    uint32_t expected_status = 0;
    uint32_t cur_status = 0;
};

// One network file-system mount task ("netfs" section; no manager of this agent uses it).
struct QovTaskNetFsClientInfo {
    std::string share_nfs_path;
    std::string share_samba_path;
    int net_fs_type = 0;
    std::string host_ip;
    std::vector<std::string> mount_point_list;
    uint32_t expected_status = 0;
    uint32_t cur_status = 0;
};

// One cluster member of the web task format.
struct QovTaskClientInfo {
    std::string uuid;  // the member's client identifier
    std::string mac;
    int reserved = 0;
    int order = 0;  // 1 for the master, 2, 3, ... for the others in list order
    bool is_master = false;
    int reserved_state = 0;  // set to 0 by the readers
    int mirror_flag = 0;     // for the master, the mirror flag the reader was given; 0 for the others
    std::string reserved_text1;
    std::string reserved_text2;
};

// One backup volume and the volume to recover it to (CDP task messages).
struct QovRecoverVolumeInfo {
    int backup_volume = 0;
    std::string backup_volume_name;
    long long backup_volume_size = 0;  // bytes
    int recover_volume = 0;
    long long reserved = 0;
    std::string reserved_text1;
    std::string reserved_text2;
};

// The quorum-disk request.
struct QovQdiskInfo {
    long long offset = 0;   // base offset of the quorum area on the disk in bytes
    std::string serial_id;  // serial of the quorum disk
};

// The client facts of the handshake.
struct QovClientInfo {
    int os_type = 0;          // operating-system code
    std::string client_name;  // client name of the shared settings
    std::string reserved;
};

// The head of a cluster task.
struct QovChaTaskInfo {
    std::string task_name;
    int cluster_id = 0;
    int reserved = 0;
    int fault_switch_mode = 0;
};

// The user and client a message was issued for.
struct QovUserInfo {
    std::string user_name;
    std::string user_uuid;
    std::string client_uuid;
};

// The resources of a cluster task.
struct QovChaTaskResInfo {
    int reserved = 0;
    int kind = 0;  // 3 for a cluster task
    std::string task_name;
    std::string storage_uuid;
    int mirror_flag = 0;
    std::vector<QovNetInfo> net_list;
    std::vector<QovServiceInfo> service_list;
    std::vector<QovStorageInfo> storage_list;
};

// A CDP task.
struct QovCdpTaskInfo {
    std::string task_name;
    int task_id = 0;
    int cdp_task_id = 0;
    int time_point = 0;
    std::string user_uuid;
    std::string backup_client_uuid;
    std::string recovery_client_uuid;
    std::vector<QovRecoverVolumeInfo> volumes;
};

// The quorum disk a set request names.
struct QovQdiskSetInfo {
    std::string serial_id;
    long long offset = 0;  // base offset of the quorum area on the disk in bytes
};
