// The keys of every section, checked against documents written by hand from the message tables, never
// against our own writer: a key misspelt the same way in a reader and its writer passes a round trip, but
// not these tests. Every reader reads a hand-written document field for field (each key with its JSON type
// and a value no other field has); every writer produces exactly the keys and JSON types of its table.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/messages/qov_message.h"
#include "tests/agent/qov_record_equal.h"

namespace {

// The result of setMessage is not checked, so a broken document shows up as failures in the
// readers' assertions.
QovMessage WithText(const std::string& text) {
    QovMessage msg;
    msg.setMessage(text);
    return msg;
}

// ---------------------------------------------------------------------------------------------------------
// Readers

// A task request carrying every task section, the quorum-disk keys and a single address.
constexpr const char* kTaskRequest = R"({
    "control_type": 4, "control_code": 9,
    "net": [
        {"ip": "10.1.1.1", "gateway": "10.1.1.254", "mac": "00:11:22:33:44:55", "mask": "255.255.0.0",
         "cur_status": 2, "expected_status": 1},
        {"ip": "10.2.2.2", "gateway": "10.2.2.254", "mac": "66:77:88:99:aa:bb", "mask": "255.255.255.128",
         "cur_status": 3, "expected_status": 2}],
    "service": [
        {"servicename": "grp-a", "is_selfdefine": true, "priority": 7, "script": "run-a.bat",
         "subservice": [
            {"sub_service_name": "svc-x", "cur_status": 2, "expected_status": 1, "priority": 5},
            {"sub_service_name": "svc-y", "cur_status": 3, "expected_status": 2, "priority": 6}]},
        {"servicename": "grp-b", "is_selfdefine": false, "priority": 8, "script": "run-b.bat"}],
    "storage": [
        {"serial_id": "SER-1", "is_mirror_iscsi": 1, "current_status": 3, "expected_status": 2,
         "disk_name": "disk-one",
         "vol_list": [
            {"current_status": 3, "expected_status": 1, "offset": "5368709120", "vol_name": "vol-one",
             "access_path_list": [{"access_path": "E:\\"}, {"access_path": "F:\\mnt\\"}]}]}],
    "iscsi_info": [
        {"iqn": "iqn.2001-04.com.example:lun7", "ip_addr": "192.168.7.7", "socket": 3260,
         "expected_status": 1, "cur_status": 2}],
    "netfs": [
        {"cur_status": 2, "expected_status": 1, "host_ip": "10.9.9.9", "net_fs_type": 3,
         "share_samba_path": "\\\\srv\\smb", "share_nfs_path": "/export/nfs",
         "mount_point_list": [{"mount_point": "/mnt/p"}, {"mount_point": "/mnt/q"}]}],
    "serial_id": "QD-SERIAL", "offset": "1073741824",
    "ip": "10.5.5.5", "mask": "255.255.255.0", "gateway": "10.5.5.1", "target_adapter_mac": "aa:bb:cc:dd:ee:ff"
})";

// The head is read three ways: into the message's own head, into a caller's struct, and into the
// reply root. Each must give 4 and 9.
TEST(QovMessageKeys, HeadReaders) {
    QovMessage msg = WithText(kTaskRequest);
    ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_type, 4);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_code, 9);
    QovCtrlMsgHead head;
    ASSERT_EQ(msg.praseCtrlMsgHeadInfo(&head), 0);
    EXPECT_EQ(head.control_type, 4);
    EXPECT_EQ(head.control_code, 9);
    ASSERT_EQ(msg.qovagentInitMsg(), 0);
    // Json::Value equality also compares the value type, so the reply must store the head as
    // signed ints, not unsigned.
    EXPECT_EQ(msg.write_root["control_type"], Json::Value(4));
    EXPECT_EQ(msg.write_root["control_code"], Json::Value(9));
}

TEST(QovMessageKeys, TaskSectionReaders) {
    QovMessage msg = WithText(kTaskRequest);

    std::vector<QovNetInfo> nets;
    ASSERT_EQ(msg.praseAddIpInfo(nets), 0);
    // The record order is mac, ip, mask, gateway, expected_status, cur_status. The pairs 1,2 and
    // 2,3 show each status key landing in its own field. The trailing flag has no key in the
    // document and stays false.
    EXPECT_EQ(nets, (std::vector<QovNetInfo>{
                        {"00:11:22:33:44:55", "10.1.1.1", "255.255.0.0", "10.1.1.254", 1, 2, false},
                        {"66:77:88:99:aa:bb", "10.2.2.2", "255.255.255.128", "10.2.2.254", 2, 3, false}}));

    std::vector<QovServiceInfo> services;
    // This reader fills the name, is_selfdefine, priority and sub-services but leaves script
    // empty. Sub-service records are ordered name, expected, current, flag, priority, so svc-x's
    // expected 1 and current 2 read as 1, 2.
    ASSERT_EQ(msg.praseServiceTaskInfo(services), 0);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0], (QovServiceInfo{"grp-a", true, "", 7,
                                           {QovSubServiceInfo{"svc-x", 1, 2, false, 5},
                                            QovSubServiceInfo{"svc-y", 2, 3, false, 6}}}));
    // grp-b has no subservice key. That yields an empty list, not a failure.
    EXPECT_EQ(services[1], (QovServiceInfo{"grp-b", false, "", 8, {}}));

    std::vector<QovServiceInfo> scripts;
    // The script reader keeps only servicename and script. grp-a's is_selfdefine true and priority
    // 7 stay at their defaults here.
    ASSERT_EQ(msg.praseServiceInfo(scripts), 0);
    EXPECT_EQ(scripts, (std::vector<QovServiceInfo>{QovServiceInfo{"grp-a", false, "run-a.bat", 0, {}},
                                                    QovServiceInfo{"grp-b", false, "run-b.bat", 0, {}}}));

    std::vector<QovServiceInfo> wrapped;
    // The bool-returning wrapper must give the same elements as the int-returning reader above.
    ASSERT_TRUE(msg.praseServiceTaskMsg(wrapped));
    EXPECT_EQ(wrapped, services);

    std::vector<QovStorageInfo> disks;
    ASSERT_EQ(msg.praseStorageInfo(disks), 0);
    QovStorageInfo disk;
    disk.serial_id = "SER-1";
    disk.is_mirror_iscsi = 1;
    disk.current_status = 3;
    disk.expected_status = 2;
    disk.disk_name = "disk-one";
    QovVolumeInfo volume;
    volume.current_status = 1;  // a request's volume takes its expected state
    volume.expected_status = 1;
    // The offset arrives as the decimal string "5368709120", which is beyond 32 bits, and must
    // come back as this 64-bit value.
    volume.offset = 5368709120LL;
    volume.vol_name = "vol-one";
    // Access paths keep their trailing backslash. The document's volume current_status of 3 is not
    // what is expected back.
    volume.access_path_list = {"E:\\", "F:\\mnt\\"};
    disk.vol_list = {volume};
    EXPECT_EQ(disks, std::vector<QovStorageInfo>{disk});

    std::vector<QovIScsiTgtInfo> targets;
    ASSERT_EQ(msg.praseIscsiInfo(targets), 0);
    // The target record order is iqn, ip_addr, socket, expected_status, cur_status.
    EXPECT_EQ(targets, (std::vector<QovIScsiTgtInfo>{
                           {"iqn.2001-04.com.example:lun7", "192.168.7.7", 3260, 1, 2}}));

    std::vector<QovTaskNetFsClientInfo> mounts;
    ASSERT_EQ(msg.praseNetFsInfo(mounts), 0);
    // The mount record order is nfs path, samba path, type, host, mount points, expected, current.
    // The raw document's escapes decode to the same bytes as this C++ literal.
    EXPECT_EQ(mounts, (std::vector<QovTaskNetFsClientInfo>{
                          {"/export/nfs", "\\\\srv\\smb", 3, "10.9.9.9", {"/mnt/p", "/mnt/q"}, 1, 2}}));
}

TEST(QovMessageKeys, QuorumDiskAndSingleAddressReaders) {
    QovMessage msg = WithText(kTaskRequest);
    std::string serial;
    // The quorum-disk serial is the top-level serial_id, not the storage entry's SER-1.
    ASSERT_EQ(msg.praseQdiskSerial(serial), 0);
    EXPECT_EQ(serial, "QD-SERIAL");
    QovQdiskInfo qdisk;
    ASSERT_EQ(msg.praseQdiskInfo(qdisk), 0);
    EXPECT_EQ(qdisk.serial_id, "QD-SERIAL");
    // The top-level offset is the string "1073741824", parsed into the 64-bit offset.
    EXPECT_EQ(qdisk.offset, 1073741824LL);

    bl::IPInfo ip;
    bl::GatewayInfo gateway;
    std::string mac;
    // The top-level ip, mask, gateway and target_adapter_mac are read, not any net entry. Only the
    // address, mask and gateway fields are checked.
    ASSERT_EQ(msg.praseTargetIpInfo(ip, gateway, mac), 0);
    EXPECT_EQ(ip.ip, "10.5.5.5");
    EXPECT_EQ(ip.mask, "255.255.255.0");
    EXPECT_EQ(gateway.gateway, "10.5.5.1");
    EXPECT_EQ(mac, "aa:bb:cc:dd:ee:ff");
}

// The handshake and a reply, as the management side reads them.
TEST(QovMessageKeys, HandshakeAndReplyReaders) {
    QovMessage msg = WithText(R"({
        "control_type": 1, "control_code": 0, "os_type": 23, "client_name": "host-z",
        "master_ip": "10.0.0.5", "slave_ip": "10.0.1.5", "error_code": 6042,
        "service": [{"servicename": "mysql", "subservice": [
            {"name": "MySQL80", "display_name": "MySQL Server 8.0", "status": 1, "data_volume": "E:"},
            {"name": "MySQL57", "display_name": "MySQL 5.7", "status": 2, "data_volume": "F:"}]}]})");
    QovClientInfo info;
    ASSERT_TRUE(msg.praseOsTypeInfo(info));
    EXPECT_EQ(info.os_type, 23);
    EXPECT_EQ(info.client_name, "host-z");
    std::string master, slave;
    // This reader reports success as 1, unlike the 0 most readers here return.
    ASSERT_EQ(msg.praseMasterSlaveIp(master, slave), 1);
    EXPECT_EQ(master, "10.0.0.5");
    EXPECT_EQ(slave, "10.0.1.5");
    int error_code = 0;
    ASSERT_TRUE(msg.praseErrorCode(error_code));
    EXPECT_EQ(error_code, 6042);

    const std::vector<bl::BlSubServiceInfo> subs{{"MySQL80", "MySQL Server 8.0", 1, "E:"},
                                                 {"MySQL57", "MySQL 5.7", 2, "F:"}};
    std::vector<bl::BlServiceInfo> groups;
    // The handshake reader fills all four sub-service fields from name, display_name, status and
    // data_volume.
    ASSERT_TRUE(msg.praseHandshakeServiceInfo(&groups));
    EXPECT_EQ(groups, (std::vector<bl::BlServiceInfo>{{"mysql", subs}}));

    std::vector<bl::BlServiceInfo> names;
    // The scan reader keeps only group and sub-service names. Display name, status and data volume
    // stay empty or zero.
    ASSERT_EQ(msg.praseServiceScanInfo(names), 0);
    EXPECT_EQ(names, (std::vector<bl::BlServiceInfo>{{"mysql", {{"MySQL80", "", 0, ""}, {"MySQL57", "", 0, ""}}}}));
}

TEST(QovMessageKeys, StorageInventoryReaders) {
    QovMessage msg = WithText(R"({"storage_info": [
        {"drive_type": 2, "disk_name": "\\\\?\\PhysicalDrive1", "serial_id": "LUN-A", "total_size": "16106127360",
         "status": 1, "ptt_type": 1,
         "vol_list": [
            {"dev_path": "\\\\?\\Volume{1}", "mountpath": "E:\\data", "disk_offset": "5368709120",
             "total_size": "1000", "free_size": "10", "fs_type": 5, "mount_dir": "E:\\data",
             "access_path_list": [{"access_path": "E:\\"}, {"access_path": "E:\\data\\"}]},
            {"disk_offset": "1048576", "access_path_list": [{"access_path": "G:\\"}]}]},
        {"serial_id": "LUN-B"}]})");
    std::vector<bl::BlSanDiskInfo> disks;
    // The second disk carries only a serial and must still come back as its own entry.
    ASSERT_EQ(msg.praseStorageScanInfo(disks), 0);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].serialId, "LUN-A");
    EXPECT_EQ(disks[0].name, "");  // only serials, offsets and access paths are read back
    EXPECT_EQ(disks[0].totalSize, 0u);
    ASSERT_EQ(disks[0].volumes.size(), 2u);
    // disk_offset is a decimal string read as an unsigned 64-bit value.
    EXPECT_EQ(disks[0].volumes[0].diskOffset, 5368709120ULL);
    EXPECT_EQ(disks[0].volumes[0].accessPaths, (std::vector<std::string>{"E:\\", "E:\\data\\"}));
    EXPECT_EQ(disks[0].volumes[0].mountPath, "");
    // The second volume has only the two keys the reader uses, and its missing keys cause no
    // failure.
    EXPECT_EQ(disks[0].volumes[1].diskOffset, 1048576u);
    EXPECT_EQ(disks[0].volumes[1].accessPaths, std::vector<std::string>{"G:\\"});
    EXPECT_EQ(disks[1].serialId, "LUN-B");

    std::vector<bl::BlSanDiskInfo> serials;
    // The serial list gives one entry per disk with only serialId filled and no volumes.
    ASSERT_EQ(msg.praseStorageSerialList(serials), 0);
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_EQ(serials[0].serialId, "LUN-A");
    EXPECT_TRUE(serials[0].volumes.empty());
    EXPECT_EQ(serials[1].serialId, "LUN-B");
}

// A cluster task in the web format: every web section and the task's own keys.
constexpr const char* kWebTask = R"({
    "control_type": "4", "control_code": "12",
    "task_name": "task-x", "cluster_id": "17", "fault_switch_mode": "2",
    "user_name": "alice", "user_uuid": "user-u", "client_uuid": "client-c", "storage_uuid": "stor-u",
    "ip_info_list": [{"ip": "10.3.3.3", "mask": "255.255.254.0", "gateway": "10.3.3.1"}],
    "service_list": [{"servicename": "web-grp", "script": "web.bat", "self_define": "1",
                      "subservice": [{"subname": "w-svc"}]}],
    "storage_list": [{"disk_name": "web-disk", "serial_id": "WEB-SER", "mirror_flag": "1",
                      "vol_list": [{"vol_id": "4", "offset": "2097152", "vol_name": "web-vol",
                                    "access_path_list": [{"access_path": "H:\\"}]}]}],
    "task_client_list": [{"uuid": "client-m", "mac": "m-mac", "master_flag": "1"},
                         {"uuid": "client-s", "mac": "s-mac", "master_flag": "0"}],
    "config_info": {"mirror_flag": "6"}
})";

// Expected records for kWebTask. The web sections spell their keys their own way (ip_info_list,
// service_list, storage_list, self_define, subname, mirror_flag) and carry every number as a
// string.
std::vector<QovNetInfo> WebNets() {
    // A web address has no mac or status keys, so those stay empty and zero.
    return {QovNetInfo{"", "10.3.3.3", "255.255.254.0", "10.3.3.1", 0, 0, false}};
}
std::vector<QovServiceInfo> WebServices() {
    // self_define "1" is expected to give both the bool true and priority 1. The sub-service is
    // also expected with priority 1, though the document has no priority key.
    return {QovServiceInfo{"web-grp", true, "web.bat", 1, {QovSubServiceInfo{"w-svc", 0, 0, false, 1}}}};
}
std::vector<QovStorageInfo> WebDisks() {
    QovStorageInfo disk;
    disk.disk_name = "web-disk";
    disk.serial_id = "WEB-SER";
    disk.mirror_flag = 1;
    QovVolumeInfo volume;
    // vol_id "4" and offset "2097152" are strings in the document and become integers here. The
    // volume statuses stay at zero.
    volume.vol_id = 4;
    volume.offset = 2097152;
    volume.vol_name = "web-vol";
    volume.access_path_list = {"H:\\"};
    disk.vol_list = {volume};
    return {disk};
}
// The master, with master_flag "1", is expected with fourth field 1 and flag true, and the slave
// with 2 and false. master_mirror is the value expected in the master's seventh field.
std::vector<QovTaskClientInfo> WebClients(int master_mirror) {
    return {QovTaskClientInfo{"client-m", "m-mac", 0, 1, true, 0, master_mirror, "", ""},
            QovTaskClientInfo{"client-s", "s-mac", 0, 2, false, 0, 0, "", ""}};
}

TEST(QovMessageKeys, WebSectionReaders) {
    QovMessage msg = WithText(kWebTask);
    QovCtrlMsgHead head;
    // The web head reader turns the string values "4" and "12" into integers.
    ASSERT_EQ(msg.praseWebCtrlMsgHead(&head), 0);
    EXPECT_EQ(head.control_type, 4);
    EXPECT_EQ(head.control_code, 12);

    std::vector<QovNetInfo> nets;
    ASSERT_EQ(msg.praseWebNicInfo(nets), 0);
    EXPECT_EQ(nets, WebNets());
    std::vector<QovServiceInfo> services;
    ASSERT_EQ(msg.praseWebServiceInfo(services), 0);
    EXPECT_EQ(services, WebServices());
    std::vector<QovStorageInfo> disks;
    ASSERT_EQ(msg.praseWebStorageInfo(disks), 0);
    EXPECT_EQ(disks, WebDisks());
    std::vector<QovTaskClientInfo> clients;
    // With true passed, the master entry is expected with mirror value 1.
    ASSERT_EQ(msg.praseWebTaskClientInfo(true, clients), 0);
    EXPECT_EQ(clients, WebClients(1));
    int mirror = 0;
    // config_info's mirror_flag "6" is read on its own, separate from the storage entry's "1".
    ASSERT_EQ(msg.praseWebConfigInfo(&mirror), 0);
    EXPECT_EQ(mirror, 6);
}

TEST(QovMessageKeys, ClusterTaskReaders) {
    QovMessage msg = WithText(kWebTask);
    QovChaTaskInfo task;
    QovUserInfo user;
    QovChaTaskResInfo resources;
    std::vector<QovTaskClientInfo> clients;
    // One call fills the task, user, resources and clients. The resources combine the web sections
    // with storage_uuid and config_info's mirror 6, and kind is expected to be 3.
    ASSERT_TRUE(msg.QOVCHATaskMsgParase(task, user, resources, clients));
    EXPECT_EQ(task.task_name, "task-x");
    EXPECT_EQ(task.cluster_id, 17);
    EXPECT_EQ(task.fault_switch_mode, 2);
    EXPECT_EQ(user.user_name, "alice");
    EXPECT_EQ(user.user_uuid, "user-u");
    EXPECT_EQ(user.client_uuid, "client-c");
    EXPECT_EQ(resources.kind, 3);
    EXPECT_EQ(resources.task_name, "task-x");
    EXPECT_EQ(resources.storage_uuid, "stor-u");
    EXPECT_EQ(resources.mirror_flag, 6);
    EXPECT_EQ(resources.net_list, WebNets());
    EXPECT_EQ(resources.service_list, WebServices());
    EXPECT_EQ(resources.storage_list, WebDisks());
    EXPECT_EQ(clients, WebClients(1));

    QovChaTaskInfo head_only;
    QovUserInfo user_only;
    // This reader shares the task name, cluster id and user keys with the combined reader above.
    ASSERT_TRUE(msg.praseTaskUserInfo(head_only, user_only));
    EXPECT_EQ(head_only.task_name, "task-x");
    EXPECT_EQ(head_only.cluster_id, 17);
    EXPECT_EQ(head_only.fault_switch_mode, 0);  // not read here
    EXPECT_EQ(user_only.user_name, "alice");
    EXPECT_EQ(user_only.user_uuid, "user-u");
    EXPECT_EQ(user_only.client_uuid, "client-c");

    QovUserInfo plain_user;
    // The single-purpose readers below each read one key that the combined reader also reads, and
    // must agree with it.
    ASSERT_TRUE(msg.praseUserInfo(plain_user));
    EXPECT_EQ(plain_user.user_name, "alice");
    EXPECT_EQ(plain_user.user_uuid, "user-u");
    EXPECT_EQ(plain_user.client_uuid, "client-c");

    int mode = 0;
    ASSERT_TRUE(msg.praseFaultSwitchMode(mode));
    EXPECT_EQ(mode, 2);
    int cluster_id = 0;
    ASSERT_TRUE(msg.praseClusterId(cluster_id));
    EXPECT_EQ(cluster_id, 17);
    std::string user_uuid;
    ASSERT_TRUE(msg.praseUserUuid(user_uuid));
    EXPECT_EQ(user_uuid, "user-u");
}

TEST(QovMessageKeys, ClusterMemberAndIdentifierReaders) {
    QovMessage msg = WithText(R"({
        "cluster_id": "21", "client_info": [{"client_uuid": "cu-1"}, {"client_uuid": "cu-2"}],
        "disk_serial": "DSK-9", "qdisk_use_flag": "1",
        "slave": [{"uuid": "sl-1", "mac": "sl-mac-1"}, {"uuid": "sl-2", "mac": "sl-mac-2"}],
        "task_id": "33", "mainID": "main-7", "backupID": "backup-8", "clustername": "cluster-name"})");
    int cluster_id = 0;
    std::vector<std::string> ids;
    // cluster_id "21" becomes an integer, and the client_uuid values of client_info come back in
    // document order.
    ASSERT_TRUE(msg.praseClusterClientInfo(cluster_id, ids));
    EXPECT_EQ(cluster_id, 21);
    EXPECT_EQ(ids, (std::vector<std::string>{"cu-1", "cu-2"}));

    std::string disk_serial;
    std::vector<std::string> qdisk_ids;
    int use_flag = 0;
    // The quorum-disk reader reads the same client_info list, plus disk_serial and qdisk_use_flag
    // "1" as an integer.
    ASSERT_TRUE(msg.praseQdiskClientInfo(disk_serial, qdisk_ids, use_flag));
    EXPECT_EQ(disk_serial, "DSK-9");
    EXPECT_EQ(qdisk_ids, (std::vector<std::string>{"cu-1", "cu-2"}));
    EXPECT_EQ(use_flag, 1);

    std::vector<QovTaskClientInfo> slaves;
    msg.praseSlaveInfo(slaves);  // its result says nothing (see the reader)
    // Slaves are expected with fourth field 2 and 3, numbered by position from 2, and never
    // flagged as master.
    EXPECT_EQ(slaves, (std::vector<QovTaskClientInfo>{{"sl-1", "sl-mac-1", 0, 2, false, 0, 0, "", ""},
                                                      {"sl-2", "sl-mac-2", 0, 3, false, 0, 0, "", ""}}));

    int task_id = 0;
    std::string main_id, backup_id;
    // task_id arrives as the string "33". mainID and backupID are read as strings, keeping their
    // mixed-case key spelling.
    ASSERT_TRUE(msg.praseTaskBackupId(task_id, main_id, backup_id));
    EXPECT_EQ(task_id, 33);
    EXPECT_EQ(main_id, "main-7");
    EXPECT_EQ(backup_id, "backup-8");
    int only_task = 0;
    ASSERT_TRUE(msg.praseTaskId(only_task));
    EXPECT_EQ(only_task, 33);
    std::string serial;
    ASSERT_TRUE(msg.praseDiskSerial(serial));
    EXPECT_EQ(serial, "DSK-9");
    std::string name;
    ASSERT_TRUE(msg.praseClusterName(name));
    EXPECT_EQ(name, "cluster-name");
}

TEST(QovMessageKeys, CdpTaskReader) {
    // Every CDP number is a string, including time_point and a volume size of 6442450944, which
    // needs 64 bits.
    QovMessage msg = WithText(R"({
        "task_id": "41", "cdp_task_id": "42", "backup_client_uuid": "bk-c", "recovery_client_uuid": "rc-c",
        "task_name": "cdp-task", "user_uuid": "cdp-user", "time_point": "1700000043",
        "volumes": [{"backup_volume": "5", "backup_volume_name": "bv-name", "backup_volume_size": "6442450944",
                     "recover_volume": "6"}]})");
    QovCdpTaskInfo task;
    ASSERT_EQ(msg.praseCdpTaskInfo(task), 0);
    EXPECT_EQ(task.task_id, 41);
    EXPECT_EQ(task.cdp_task_id, 42);
    EXPECT_EQ(task.backup_client_uuid, "bk-c");
    EXPECT_EQ(task.recovery_client_uuid, "rc-c");
    EXPECT_EQ(task.task_name, "cdp-task");
    EXPECT_EQ(task.user_uuid, "cdp-user");
    EXPECT_EQ(task.time_point, 1700000043);
    ASSERT_EQ(task.volumes.size(), 1u);
    EXPECT_EQ(task.volumes[0].backup_volume, 5);
    EXPECT_EQ(task.volumes[0].backup_volume_name, "bv-name");
    // The size must survive as the full 64-bit value 6442450944.
    EXPECT_EQ(task.volumes[0].backup_volume_size, 6442450944LL);
    EXPECT_EQ(task.volumes[0].recover_volume, 6);
}

// ---------------------------------------------------------------------------------------------------------
// Writers

// Every key of a document with its JSON type, flattened: "list" for the list itself, "list[].key" for the
// keys of its elements (the union over all elements).
using Shape = std::map<std::string, std::string>;

// Naming each jsoncpp type lets a shape mismatch show int versus uint, which checking keys alone
// would miss. "?" covers any type outside the listed ones.
const char* TypeName(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return "null";
        case Json::intValue:
            return "int";
        case Json::uintValue:
            return "uint";
        case Json::realValue:
            return "real";
        case Json::stringValue:
            return "string";
        case Json::booleanValue:
            return "bool";
        case Json::arrayValue:
            return "array";
        case Json::objectValue:
            return "object";
    }
    return "?";
}

// Array elements are flattened under "key[]." into the same map. A key then appears if any element
// has it, and an element lacking it cannot remove it.
void Flatten(const Json::Value& object, const std::string& prefix, Shape* shape) {
    for (const std::string& key : object.getMemberNames()) {
        const Json::Value& value = object[key];
        (*shape)[prefix + key] = TypeName(value);
        if (value.isArray()) {
            for (const Json::Value& element : value) Flatten(element, prefix + key + "[].", shape);
        } else if (value.isObject()) {
            Flatten(value, prefix + key + ".", shape);
        }
    }
}

Shape ShapeOf(const Json::Value& root) {
    Shape shape;
    Flatten(root, "", &shape);
    return shape;
}

TEST(QovMessageKeys, HandshakeAndReplyWriters) {
    QovMessage msg;
    // A handshake reply is built with every handshake writer. error_code 0 must still be written
    // as a key.
    msg.setCtrlMsgHead(1, 0);
    msg.setClientInfo(QovClientInfo{23, "host-z", ""});
    msg.setMasterSlaveIp("10.0.0.5", "10.0.1.5");
    msg.setServiceScanInfo({bl::BlServiceInfo{"mysql", {bl::BlSubServiceInfo{"MySQL80", "MySQL 8", 1, "E:"}}}});
    msg.setErrorCode(0);
    // status is expected as "int" and control_type as "int", so writing either as unsigned would
    // fail here.
    EXPECT_EQ(ShapeOf(msg.write_root), (Shape{{"control_type", "int"},
                                              {"control_code", "int"},
                                              {"error_code", "int"},
                                              {"os_type", "int"},
                                              {"client_name", "string"},
                                              {"master_ip", "string"},
                                              {"slave_ip", "string"},
                                              {"service", "array"},
                                              {"service[].servicename", "string"},
                                              {"service[].subservice", "array"},
                                              {"service[].subservice[].name", "string"},
                                              {"service[].subservice[].display_name", "string"},
                                              {"service[].subservice[].status", "int"},
                                              {"service[].subservice[].data_volume", "string"}}));

    // A reply started from a full task request copies only the two head keys and none of its
    // sections.
    QovMessage reply = WithText(kTaskRequest);
    ASSERT_EQ(reply.qovagentInitMsg(), 0);
    EXPECT_EQ(ShapeOf(reply.write_root), (Shape{{"control_type", "int"}, {"control_code", "int"}}));
}

TEST(QovMessageKeys, InventoryWriters) {
    bl::BlSanDiskInfo disk;
    // One volume with one access path makes every nested key appear. An empty list would leave its
    // element keys out of the shape.
    disk.volumes.resize(1);
    disk.volumes[0].accessPaths = {"E:\\"};
    QovMessage storage;
    storage.setStorageScanInfo({disk});
    // Sizes and offsets are written as strings, while drive type, status, partition type and
    // file-system type are ints.
    EXPECT_EQ(ShapeOf(storage.write_root), (Shape{{"storage_info", "array"},
                                                  {"storage_info[].drive_type", "int"},
                                                  {"storage_info[].disk_name", "string"},
                                                  {"storage_info[].serial_id", "string"},
                                                  {"storage_info[].total_size", "string"},
                                                  {"storage_info[].status", "int"},
                                                  {"storage_info[].ptt_type", "int"},
                                                  {"storage_info[].vol_list", "array"},
                                                  {"storage_info[].vol_list[].dev_path", "string"},
                                                  {"storage_info[].vol_list[].mountpath", "string"},
                                                  {"storage_info[].vol_list[].disk_offset", "string"},
                                                  {"storage_info[].vol_list[].total_size", "string"},
                                                  {"storage_info[].vol_list[].free_size", "string"},
                                                  {"storage_info[].vol_list[].fs_type", "int"},
                                                  {"storage_info[].vol_list[].mount_dir", "string"},
                                                  {"storage_info[].vol_list[].access_path_list", "array"},
                                                  {"storage_info[].vol_list[].access_path_list[].access_path",
                                                   "string"}}));

    bl::BlNicInfo nic;
    // One address and one gateway make the nested list keys appear. The nic's index is expected as
    // a string, not a number.
    nic.ipinfo_list.push_back(bl::IPInfo{"null", "10.0.0.5", "255.255.255.0"});
    nic.gateway_list.push_back(bl::GatewayInfo{"null", "10.0.0.1", ""});
    QovMessage nics;
    nics.setNicScanInfo({nic});
    EXPECT_EQ(ShapeOf(nics.write_root), (Shape{{"qov_nicinfo", "array"},
                                               {"qov_nicinfo[].name", "string"},
                                               {"qov_nicinfo[].macaddr", "string"},
                                               {"qov_nicinfo[].index", "string"},
                                               {"qov_nicinfo[].regname", "string"},
                                               {"qov_nicinfo[].ipinfo_list", "array"},
                                               {"qov_nicinfo[].ipinfo_list[].ifname", "string"},
                                               {"qov_nicinfo[].ipinfo_list[].ip", "string"},
                                               {"qov_nicinfo[].ipinfo_list[].mask", "string"},
                                               {"qov_nicinfo[].gateway_list", "array"},
                                               {"qov_nicinfo[].gateway_list[].gateway", "string"},
                                               {"qov_nicinfo[].gateway_list[].ifname", "string"}}));
}

TEST(QovMessageKeys, StatusSectionWriters) {
    // Each nested list gets one element, for the same reason as in the inventory writers.
    QovStorageInfo disk;
    disk.vol_list.resize(1);
    disk.vol_list[0].access_path_list = {"E:\\"};
    QovServiceInfo service;
    service.subservice.resize(1);
    QovTaskNetFsClientInfo mount;
    mount.mount_point_list = {"/mnt/p"};

    QovMessage msg;
    msg.setNetInfo({QovNetInfo{}});
    msg.setServiceTaskInfo({service});
    msg.setStorageInfo({disk});
    msg.setIscsiInfo({QovIScsiTgtInfo{}});
    msg.setNetFsInfo({mount});
    // In these sections every status is written as "uint", while priority, socket, net_fs_type and
    // is_mirror_iscsi are "int", and the volume offset is a string.
    EXPECT_EQ(ShapeOf(msg.write_root),
              (Shape{{"net", "array"},
                     {"net[].ip", "string"},
                     {"net[].mac", "string"},
                     {"net[].mask", "string"},
                     {"net[].gateway", "string"},
                     {"net[].expected_status", "uint"},
                     {"net[].cur_status", "uint"},
                     {"service", "array"},
                     {"service[].servicename", "string"},
                     {"service[].is_selfdefine", "bool"},
                     {"service[].priority", "int"},
                     {"service[].script", "string"},
                     {"service[].subservice", "array"},
                     {"service[].subservice[].sub_service_name", "string"},
                     {"service[].subservice[].cur_status", "uint"},
                     {"service[].subservice[].expected_status", "uint"},
                     {"service[].subservice[].priority", "int"},
                     {"storage", "array"},
                     {"storage[].serial_id", "string"},
                     {"storage[].is_mirror_iscsi", "int"},
                     {"storage[].expected_status", "uint"},
                     {"storage[].current_status", "uint"},
                     {"storage[].disk_name", "string"},
                     {"storage[].vol_list", "array"},
                     {"storage[].vol_list[].offset", "string"},
                     {"storage[].vol_list[].vol_name", "string"},
                     {"storage[].vol_list[].expected_status", "uint"},
                     {"storage[].vol_list[].current_status", "uint"},
                     {"storage[].vol_list[].access_path_list", "array"},
                     {"storage[].vol_list[].access_path_list[].access_path", "string"},
                     {"iscsi_info", "array"},
                     {"iscsi_info[].iqn", "string"},
                     {"iscsi_info[].ip_addr", "string"},
                     {"iscsi_info[].socket", "int"},
                     {"iscsi_info[].expected_status", "uint"},
                     {"iscsi_info[].cur_status", "uint"},
                     {"netfs", "array"},
                     {"netfs[].share_nfs_path", "string"},
                     {"netfs[].share_samba_path", "string"},
                     {"netfs[].net_fs_type", "int"},
                     {"netfs[].host_ip", "string"},
                     {"netfs[].expected_status", "uint"},
                     {"netfs[].cur_status", "uint"},
                     {"netfs[].mount_point_list", "array"},
                     {"netfs[].mount_point_list[].mount_point", "string"}}));
}

TEST(QovMessageKeys, RequestWriters) {
    // Each case names a request writer, the head it must set, and the keys it writes besides the
    // head.
    struct Case {
        const char* name;
        void (*write)(QovMessage&);
        int control_type;
        int control_code;
        Shape further;
    };
    const Case cases[] = {
        {"client information", [](QovMessage& m) { m.setClientInfoReqMsg(); }, 4, 1, {}},
        {"check quorum disk", [](QovMessage& m) { m.setCheckQdiskMsg("qd"); }, 4, 2, {{"serial_id", "string"}}},
        {"set quorum disk",
         [](QovMessage& m) { m.setQdiskInfoMsg(QovQdiskSetInfo{"qd", 512}); },
         4,
         3,
         {{"serial_id", "string"}, {"offset", "string"}}},
        {"remove quorum disk", [](QovMessage& m) { m.setDelQdiskMsg(); }, 4, 4, {}},
        {"service script",
         [](QovMessage& m) { m.setServiceScriptMsg({QovServiceInfo{"svc", false, "run.bat", 0, {}}}); },
         1,
         3,
         {{"service", "array"}, {"service[].servicename", "string"}, {"service[].script", "string"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QovMessage msg;
        c.write(msg);
        // The head keys are added to each case's own keys. The shapes must match exactly, so a
        // missing key fails and so does an extra one.
        Shape expected = c.further;
        expected["control_type"] = "int";
        expected["control_code"] = "int";
        EXPECT_EQ(ShapeOf(msg.write_root), expected);
        // Value equality also checks that the head numbers are stored as signed ints.
        EXPECT_EQ(msg.write_root["control_type"], Json::Value(c.control_type));
        EXPECT_EQ(msg.write_root["control_code"], Json::Value(c.control_code));
    }
}

}  // namespace
