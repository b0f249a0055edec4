// Handshake, inventory, task and status sections: what a writer produces, a reader reads back equal, and the
// JSON has the shape the server expects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/messages/qov_message.h"
#include "tests/agent/qov_record_equal.h"

namespace {

// Equals 5 * 2^30 = 5368709120, which does not fit in 32 bits. Multiples of it test that sizes and
// offsets keep all 64 bits.
constexpr long long kFiveGiB = 5LL * 1024 * 1024 * 1024;

// Returns a message whose incoming text is already set, ready for its readers.
QovMessage WithText(const std::string& text) {
    QovMessage msg;
    msg.setMessage(text);
    return msg;
}

// ---- Handshake and inventories ----

TEST(QovMessageHandshake, ExactTextWithoutServices) {
    QovMessage msg;
    // The expected text below shows keys written in sorted order with tab indentation. An empty
    // service list is written as null, not [].
    msg.setCtrlMsgHead(1, 0);
    // The third field is not part of the output. Only os_type and client_name appear.
    msg.setClientInfo(QovClientInfo{23, "host-a", ""});
    msg.setMasterSlaveIp("0.0.0.0", "");
    msg.setServiceScanInfo({});
    EXPECT_EQ(msg.getWriteMessage(),
              "{\n"
              "\t\"client_name\" : \"host-a\",\n"
              "\t\"control_code\" : 0,\n"
              "\t\"control_type\" : 1,\n"
              "\t\"master_ip\" : \"0.0.0.0\",\n"
              "\t\"os_type\" : 23,\n"
              "\t\"service\" : null,\n"
              "\t\"slave_ip\" : \"\"\n"
              "}\n");
}

TEST(QovMessageHandshake, ServerSideReadersReadTheAgentsHandshake) {
    // The second group is left with no subservices to show how an empty inner list is written.
    std::vector<bl::BlServiceInfo> groups(2);
    groups[0].name = "mysql";
    groups[0].subservice.push_back(bl::BlSubServiceInfo{"MySQL80", kGbkName, 1, "E:"});
    groups[0].subservice.push_back(bl::BlSubServiceInfo{"MySQL57", "MySQL 5.7", 2, ""});
    groups[1].name = "ORACLE";  // a group without services

    QovMessage agent;
    agent.setCtrlMsgHead(1, 0);
    agent.setClientInfo(QovClientInfo{24, kGbkName, "ignored"});
    agent.setMasterSlaveIp("10.0.0.5", "10.0.1.5");
    agent.setServiceScanInfo(groups);
    // The empty inner list is written as null, and the handshake reader still turns it back into
    // an empty list, since read equals groups.
    EXPECT_TRUE(agent.write_root["service"][1]["subservice"].isNull());

    QovMessage server = Received(agent);
    // Int-returning readers here return 0 on success. praseMasterSlaveIp is the exception and
    // returns 1.
    ASSERT_EQ(server.praseCtrlMsgHead(), 0);
    EXPECT_EQ(server.getCtrlMsgHead()->control_type, 1);
    QovClientInfo info;
    ASSERT_TRUE(server.praseOsTypeInfo(info));
    EXPECT_EQ(info.os_type, 24);
    EXPECT_EQ(info.client_name, kGbkName);
    std::string master, slave;
    ASSERT_EQ(server.praseMasterSlaveIp(master, slave), 1);
    EXPECT_EQ(master, "10.0.0.5");
    EXPECT_EQ(slave, "10.0.1.5");
    std::vector<bl::BlServiceInfo> read;
    ASSERT_TRUE(server.praseHandshakeServiceInfo(&read));
    EXPECT_EQ(read, groups);
    // A null output pointer gives false even though the same message was just read successfully.
    EXPECT_FALSE(server.praseHandshakeServiceInfo(nullptr));
    int error_code = 99;
    // The handshake has no error_code key, yet the reader reports success and sets the code to 0
    // rather than leaving 99.
    ASSERT_TRUE(server.praseErrorCode(error_code));
    EXPECT_EQ(error_code, 0);  // a handshake carries none

    // The inventory reader keeps only the names, and always empties the message's own list first.
    server.service_list.resize(3);
    std::vector<bl::BlServiceInfo> names;
    // names starts empty and gets the two groups. display_name is not filled, as the next checks
    // show.
    ASSERT_EQ(server.praseServiceScanInfo(names), 0);
    EXPECT_TRUE(server.service_list.empty());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].subservice[1].name, "MySQL57");
    EXPECT_TRUE(names[0].subservice[1].display_name.empty());
    // The message's list is refilled before the failing read. The reader still empties it, but
    // names keeps the two groups from the earlier read.
    server.service_list.resize(1);
    server.setMessage("{");
    EXPECT_EQ(server.praseServiceScanInfo(names), 250);
    EXPECT_TRUE(server.service_list.empty());
    EXPECT_EQ(names.size(), 2u);
}

TEST(QovMessageHandshake, WritingServicesTwiceReplacesTheList) {
    QovMessage msg;
    msg.setServiceScanInfo({bl::BlServiceInfo{"a", {}}, bl::BlServiceInfo{"b", {}}});
    // The second call replaces the whole "service" array rather than appending, so only "c" is
    // left.
    msg.setServiceScanInfo({bl::BlServiceInfo{"c", {}}});
    ASSERT_EQ(msg.write_root["service"].size(), 1u);
    EXPECT_EQ(msg.write_root["service"][0]["servicename"].asString(), "c");
}

TEST(QovMessageInventory, StorageInventoryShapeAndReaders) {
    std::vector<bl::BlSanDiskInfo> disks(2);
    disks[0].name = "\\\\?\\PhysicalDrive1";
    disks[0].serialId = "LUN-1";
    disks[0].driveType = bl::BlSanDriveFcSan;
    // 3 * 5368709120 = 16106127360, which is expected below as a decimal string.
    disks[0].totalSize = 3ULL * kFiveGiB;
    disks[0].status = bl::BlSanDiskOnline;
    disks[0].partitionStyle = bl::BlSanPartitionGpt;
    disks[0].volumes.resize(2);
    disks[0].volumes[0].diskOffset = 1048576;
    disks[0].volumes[0].totalSize = kFiveGiB;
    disks[0].volumes[0].freeSize = 4096;
    disks[0].volumes[0].fsType = bl::BlSanFsNtfs;
    disks[0].volumes[0].mountPath = "E:\\data";
    disks[0].volumes[0].accessPaths = {"E:\\"};
    // An offset past 2^32: 5368709120 + 1048576 = 5369757696. It must survive the write and the
    // read-back unchanged.
    disks[0].volumes[1].diskOffset = kFiveGiB + 1048576;
    disks[1].serialId = "LUN-2";

    QovMessage msg;
    msg.setStorageScanInfo(disks);
    const Json::Value& list = msg.write_root["storage_info"];
    ASSERT_EQ(list.size(), 2u);
    // 64-bit sizes and offsets are written as decimal strings, while the drive, partition, status
    // and file-system enumerators are written as plain integers.
    EXPECT_EQ(list[0]["total_size"], Json::Value("16106127360"));
    EXPECT_EQ(list[0]["drive_type"], Json::Value(2));
    EXPECT_EQ(list[0]["ptt_type"], Json::Value(1));
    EXPECT_EQ(list[0]["status"], Json::Value(1));
    const Json::Value& volume = list[0]["vol_list"][0];
    EXPECT_EQ(volume["disk_offset"], Json::Value("1048576"));
    EXPECT_EQ(volume["total_size"], Json::Value("5368709120"));
    EXPECT_EQ(volume["free_size"], Json::Value("4096"));
    EXPECT_EQ(volume["fs_type"], Json::Value(5));
    EXPECT_EQ(volume["mountpath"], Json::Value("E:\\data"));
    // Both keys carry the same mountPath value, and dev_path is written empty.
    EXPECT_EQ(volume["mount_dir"], Json::Value("E:\\data"));
    EXPECT_EQ(volume["dev_path"], Json::Value(""));
    EXPECT_EQ(volume["access_path_list"][0]["access_path"], Json::Value("E:\\"));
    // An empty access-path list and a disk with no volumes are both written as null.
    EXPECT_TRUE(list[0]["vol_list"][1]["access_path_list"].isNull());
    EXPECT_TRUE(list[1]["vol_list"].isNull());

    QovMessage back = Received(msg);
    // The vector starts with one element because readers append. That puts LUN-1 at index 1 and
    // LUN-2 at index 2, for a size of 3.
    std::vector<bl::BlSanDiskInfo> read(1);  // readers append
    ASSERT_EQ(back.praseStorageScanInfo(read), 0);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[1].serialId, "LUN-1");
    ASSERT_EQ(read[1].volumes.size(), 2u);
    EXPECT_EQ(read[1].volumes[0].diskOffset, 1048576u);
    EXPECT_EQ(read[1].volumes[0].accessPaths, std::vector<std::string>{"E:\\"});
    EXPECT_EQ(read[1].volumes[1].diskOffset, static_cast<uint64_t>(kFiveGiB + 1048576));
    EXPECT_EQ(read[1].totalSize, 0u);  // not carried by this reader
    EXPECT_EQ(read[2].serialId, "LUN-2");

    std::vector<bl::BlSanDiskInfo> serials;
    // This reader gives one entry per disk with the serial but no volumes.
    ASSERT_EQ(back.praseStorageSerialList(serials), 0);
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_EQ(serials[1].serialId, "LUN-2");
    EXPECT_TRUE(serials[0].volumes.empty());
}

TEST(QovMessageInventory, AdapterInventoryShape) {
    bl::BlNicInfo nic;
    nic.name = "Ethernet adapter";
    nic.macaddr = "00:0c:29:aa:bb:cc";
    nic.index = 7;
    nic.regname = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
    nic.ipinfo_list.push_back(bl::IPInfo{"null", "10.0.0.5", "255.255.255.0"});
    nic.gateway_list.push_back(bl::GatewayInfo{"null", "10.0.0.1", ""});
    // A default adapter shows the defaults: an index written as "0", empty strings and null lists.
    bl::BlNicInfo bare;

    QovMessage msg;
    msg.setNicScanInfo({nic, bare});
    // The index is written as the string "7", not the number. The gateway's third field does not
    // appear in the output.
    EXPECT_EQ(msg.getWriteMessage(),
              "{\n"
              "\t\"qov_nicinfo\" : \n"
              "\t[\n"
              "\t\t{\n"
              "\t\t\t\"gateway_list\" : \n"
              "\t\t\t[\n"
              "\t\t\t\t{\n"
              "\t\t\t\t\t\"gateway\" : \"10.0.0.1\",\n"
              "\t\t\t\t\t\"ifname\" : \"null\"\n"
              "\t\t\t\t}\n"
              "\t\t\t],\n"
              "\t\t\t\"index\" : \"7\",\n"
              "\t\t\t\"ipinfo_list\" : \n"
              "\t\t\t[\n"
              "\t\t\t\t{\n"
              "\t\t\t\t\t\"ifname\" : \"null\",\n"
              "\t\t\t\t\t\"ip\" : \"10.0.0.5\",\n"
              "\t\t\t\t\t\"mask\" : \"255.255.255.0\"\n"
              "\t\t\t\t}\n"
              "\t\t\t],\n"
              "\t\t\t\"macaddr\" : \"00:0c:29:aa:bb:cc\",\n"
              "\t\t\t\"name\" : \"Ethernet adapter\",\n"
              "\t\t\t\"regname\" : \"{4D36E972-E325-11CE-BFC1-08002BE10318}\"\n"
              "\t\t},\n"
              "\t\t{\n"
              "\t\t\t\"gateway_list\" : null,\n"
              "\t\t\t\"index\" : \"0\",\n"
              "\t\t\t\"ipinfo_list\" : null,\n"
              "\t\t\t\"macaddr\" : \"\",\n"
              "\t\t\t\"name\" : \"\",\n"
              "\t\t\t\"regname\" : \"\"\n"
              "\t\t}\n"
              "\t]\n"
              "}\n");
}

// ---- Task and status sections ----

QovStorageInfo SampleDisk() {
    QovStorageInfo disk;
    disk.serial_id = "6000c29f";
    disk.disk_name = "data-disk";
    disk.expected_status = 1;
    // Written out as the number 4294967295 in the status shape test.
    disk.current_status = 0xFFFFFFFFu;  // a -1 from the server
    disk.is_mirror_iscsi = 1;
    QovVolumeInfo volume;
    volume.offset = kFiveGiB;
    volume.vol_name = "Data";
    volume.access_path_list = {"E:\\", "C:\\mnt\\data\\"};
    volume.expected_status = 2;
    volume.current_status = 2;
    disk.vol_list.push_back(volume);
    // The same volume object is reused for the second entry. Its offset, paths and states change,
    // but vol_name "Data" carries over to both volumes.
    volume.offset = 1048576;
    volume.access_path_list.clear();
    volume.expected_status = 1;
    volume.current_status = 1;
    disk.vol_list.push_back(volume);
    return disk;
}

TEST(QovMessageSections, EverySectionReadsBackWhatItsWriterWrote) {
    std::vector<QovNetInfo> nets{
        QovNetInfo{"00:0c:29:aa:bb:cc", "10.0.0.100", "255.255.255.0", "10.0.0.1", 1, 2, false},
        QovNetInfo{"", "10.0.0.101", "", "", 0xFFFFFFFFu, 3, false}};
    std::vector<QovServiceInfo> services(2);
    services[0].servicename = kGbkName;
    services[0].is_selfdefine = true;
    services[0].priority = 2;
    services[0].subservice.push_back(QovSubServiceInfo{"svc-a", 1, 2, false, 1});
    // 0xFFFFFFFE and -5 check that values near the unsigned limit and negative values both come
    // back unchanged.
    services[0].subservice.push_back(QovSubServiceInfo{"svc-b", 2, 0xFFFFFFFEu, false, -5});
    services[1].servicename = "mysql";
    // A default disk goes alongside the sample to check that empty fields and lists round-trip.
    std::vector<QovStorageInfo> disks{SampleDisk(), QovStorageInfo{}};
    std::vector<QovIScsiTgtInfo> targets{
        QovIScsiTgtInfo{"iqn.2001-04.com.example:storage.lun1", "192.168.1.20", 3260, 1, 2}};
    std::vector<QovTaskNetFsClientInfo> mounts(1);
    mounts[0].share_nfs_path = "/export/a";
    mounts[0].share_samba_path = "\\\\srv\\share";
    mounts[0].net_fs_type = 2;
    mounts[0].host_ip = "10.0.0.9";
    mounts[0].mount_point_list = {"/mnt/a", "/mnt/b"};
    mounts[0].expected_status = 1;
    mounts[0].cur_status = 2;

    QovMessage msg;
    msg.setCtrlMsgHead(2, 0);
    msg.setNetInfo(nets);
    msg.setServiceTaskInfo(services);
    msg.setStorageInfo(disks);
    msg.setIscsiInfo(targets);
    msg.setNetFsInfo(mounts);

    QovMessage back = Received(msg);
    std::vector<QovNetInfo> read_nets;
    ASSERT_EQ(back.praseAddIpInfo(read_nets), 0);
    EXPECT_EQ(read_nets, nets);
    std::vector<QovServiceInfo> read_services;
    ASSERT_EQ(back.praseServiceTaskInfo(read_services), 0);
    EXPECT_EQ(read_services, services);
    std::vector<QovStorageInfo> read_disks;
    ASSERT_EQ(back.praseStorageInfo(read_disks), 0);
    // A request's volume takes its expected state as its current one; the disk keeps its own.
    std::vector<QovStorageInfo> expected_disks = disks;
    // In SampleDisk both volumes already have equal states, so this loop changes nothing here. The
    // effect is visible in the request test, where a volume sent with current 2 and expected 1
    // reads back as 1.
    for (QovVolumeInfo& volume : expected_disks[0].vol_list) {
        volume.current_status = volume.expected_status;
    }
    EXPECT_EQ(read_disks, expected_disks);
    std::vector<QovIScsiTgtInfo> read_targets;
    ASSERT_EQ(back.praseIscsiInfo(read_targets), 0);
    EXPECT_EQ(read_targets, targets);
    std::vector<QovTaskNetFsClientInfo> read_mounts;
    ASSERT_EQ(back.praseNetFsInfo(read_mounts), 0);
    EXPECT_EQ(read_mounts, mounts);
    // Reading twice appends twice.
    ASSERT_EQ(back.praseIscsiInfo(read_targets), 0);
    // One target read twice gives 2.
    EXPECT_EQ(read_targets.size(), 2u);
}

TEST(QovMessageSections, StatusSectionShape) {
    QovMessage msg;
    // The expected text shows what this writer drops: the script "echo secret" is written as "".
    // An empty iSCSI list is written as null, and the volume offsets are strings while the
    // statuses are numbers.
    msg.setCtrlMsgHead(4, 10);
    msg.setStorageInfo({SampleDisk()});
    msg.setServiceTaskInfo({QovServiceInfo{"group", true, "echo secret", 1, {}}});
    msg.setIscsiInfo({});
    msg.setErrorCode(0);
    EXPECT_EQ(msg.getWriteMessage(),
              "{\n"
              "\t\"control_code\" : 10,\n"
              "\t\"control_type\" : 4,\n"
              "\t\"error_code\" : 0,\n"
              "\t\"iscsi_info\" : null,\n"
              "\t\"service\" : \n"
              "\t[\n"
              "\t\t{\n"
              "\t\t\t\"is_selfdefine\" : true,\n"
              "\t\t\t\"priority\" : 1,\n"
              "\t\t\t\"script\" : \"\",\n"
              "\t\t\t\"servicename\" : \"group\",\n"
              "\t\t\t\"subservice\" : null\n"
              "\t\t}\n"
              "\t],\n"
              "\t\"storage\" : \n"
              "\t[\n"
              "\t\t{\n"
              "\t\t\t\"current_status\" : 4294967295,\n"
              "\t\t\t\"disk_name\" : \"data-disk\",\n"
              "\t\t\t\"expected_status\" : 1,\n"
              "\t\t\t\"is_mirror_iscsi\" : 1,\n"
              "\t\t\t\"serial_id\" : \"6000c29f\",\n"
              "\t\t\t\"vol_list\" : \n"
              "\t\t\t[\n"
              "\t\t\t\t{\n"
              "\t\t\t\t\t\"access_path_list\" : \n"
              "\t\t\t\t\t[\n"
              "\t\t\t\t\t\t{\n"
              "\t\t\t\t\t\t\t\"access_path\" : \"E:\\\\\"\n"
              "\t\t\t\t\t\t},\n"
              "\t\t\t\t\t\t{\n"
              "\t\t\t\t\t\t\t\"access_path\" : \"C:\\\\mnt\\\\data\\\\\"\n"
              "\t\t\t\t\t\t}\n"
              "\t\t\t\t\t],\n"
              "\t\t\t\t\t\"current_status\" : 2,\n"
              "\t\t\t\t\t\"expected_status\" : 2,\n"
              "\t\t\t\t\t\"offset\" : \"5368709120\",\n"
              "\t\t\t\t\t\"vol_name\" : \"Data\"\n"
              "\t\t\t\t},\n"
              "\t\t\t\t{\n"
              "\t\t\t\t\t\"access_path_list\" : null,\n"
              "\t\t\t\t\t\"current_status\" : 1,\n"
              "\t\t\t\t\t\"expected_status\" : 1,\n"
              "\t\t\t\t\t\"offset\" : \"1048576\",\n"
              "\t\t\t\t\t\"vol_name\" : \"Data\"\n"
              "\t\t\t\t}\n"
              "\t\t\t]\n"
              "\t\t}\n"
              "\t]\n"
              "}\n");
}

TEST(QovMessageSections, SectionsSitSideBySideAndAWriterReplacesOnlyItsOwn) {
    QovMessage msg;
    msg.setCtrlMsgHead(2, 0);
    msg.setNetInfo({QovNetInfo{}, QovNetInfo{}});
    msg.setServiceTaskInfo({QovServiceInfo{}});
    msg.setStorageInfo({QovStorageInfo{}});
    msg.setIscsiInfo({QovIScsiTgtInfo{}});
    // Rewriting "net" with one entry leaves the other three sections as they were.
    msg.setNetInfo({QovNetInfo{}});
    EXPECT_EQ(msg.write_root["net"].size(), 1u);
    EXPECT_EQ(msg.write_root["service"].size(), 1u);
    EXPECT_EQ(msg.write_root["storage"].size(), 1u);
    EXPECT_EQ(msg.write_root["iscsi_info"].size(), 1u);
    // An empty list keeps the key but sets it to null rather than removing it.
    msg.setNetInfo({});
    EXPECT_TRUE(msg.write_root.isMember("net"));
    EXPECT_TRUE(msg.write_root["net"].isNull());
}

TEST(QovMessageSections, RequestValuesTheServerMaySendDifferently) {
    // The text uses forms the agent never writes: -1 and 4294967295 as statuses, a number for mac,
    // and numeric or partly numeric offsets. It also includes a null volume, the integer 1 for a
    // bool, and quorum-disk keys at the top level.
    QovMessage msg = WithText(R"({
        "control_type": 4, "control_code": 5,
        "net": [{"ip": "10.0.0.100", "cur_status": -1, "expected_status": 4294967295, "mac": 17}],
        "storage": [{"serial_id": "s1", "current_status": 2, "expected_status": 1,
                     "vol_list": [{"current_status": 2, "expected_status": 1, "offset": 512},
                                  {"offset": "5368709120"}, {"offset": "12abc"}, {"offset": "x"}, null]}],
        "service": [{"servicename": "svc", "is_selfdefine": 1, "script": "ignored here", "subservice": null}],
        "serial_id": "qd-1", "offset": 512})");
    std::vector<QovNetInfo> nets;
    ASSERT_EQ(msg.praseAddIpInfo(nets), 0);
    ASSERT_EQ(nets.size(), 1u);
    // Both -1 and 4294967295 read as 0xFFFFFFFF, so the two spellings give the same value.
    EXPECT_EQ(nets[0].cur_status, 0xFFFFFFFFu);
    EXPECT_EQ(nets[0].expected_status, 0xFFFFFFFFu);
    EXPECT_EQ(nets[0].mac, "17");  // a number read as text gives its JSON text
    EXPECT_EQ(nets[0].gateway, "");

    std::vector<QovStorageInfo> disks;
    ASSERT_EQ(msg.praseStorageInfo(disks), 0);
    ASSERT_EQ(disks[0].vol_list.size(), 5u);
    EXPECT_EQ(disks[0].current_status, 2u);
    // The volume was sent with current 2 and expected 1 and reads back 1, while the disk keeps its
    // current 2.
    EXPECT_EQ(disks[0].vol_list[0].current_status, 1u);
    EXPECT_EQ(disks[0].vol_list[0].offset, 512);
    EXPECT_EQ(disks[0].vol_list[1].offset, kFiveGiB);
    // Offsets sent as strings take their leading digits. "5368709120" gives kFiveGiB, "12abc"
    // gives 12, and "x", with no digits, gives 0.
    EXPECT_EQ(disks[0].vol_list[2].offset, 12);
    EXPECT_EQ(disks[0].vol_list[3].offset, 0);
    EXPECT_EQ(disks[0].vol_list[4].offset, 0);  // a null element reads as all keys absent

    std::vector<QovServiceInfo> tasks, scripts;
    ASSERT_EQ(msg.praseServiceTaskInfo(tasks), 0);
    // The task reader accepts 1 as true but drops the script.
    EXPECT_TRUE(tasks[0].is_selfdefine);
    EXPECT_TRUE(tasks[0].script.empty());
    ASSERT_EQ(msg.praseServiceInfo(scripts), 0);
    // The service reader is the opposite: it keeps the script but leaves is_selfdefine false.
    EXPECT_FALSE(scripts[0].is_selfdefine);
    EXPECT_EQ(scripts[0].script, "ignored here");

    QovQdiskInfo qdisk;
    // Reads the top-level serial_id and offset, which sit beside the other sections in the same
    // text.
    ASSERT_EQ(msg.praseQdiskInfo(qdisk), 0);
    EXPECT_EQ(qdisk.serial_id, "qd-1");
    EXPECT_EQ(qdisk.offset, 512);

    // Absent sections are empty lists.
    std::vector<QovIScsiTgtInfo> targets;
    ASSERT_EQ(msg.praseIscsiInfo(targets), 0);
    EXPECT_TRUE(targets.empty());
}

TEST(QovMessageSections, QuorumDiskAndTargetAddressReaders) {
    QovMessage msg = WithText("{");
    std::string serial = "kept";
    // On unparsable text the serial reader returns 6047 and the info reader returns 250. Neither
    // touches its output.
    EXPECT_EQ(msg.praseQdiskSerial(serial), 6047);
    EXPECT_EQ(serial, "kept");
    QovQdiskInfo qdisk{7, "kept"};
    EXPECT_EQ(msg.praseQdiskInfo(qdisk), 250);
    EXPECT_EQ(qdisk.offset, 7);

    msg.setMessage(R"({"ip": "10.0.0.7", "mask": "255.0.0.0", "gateway": "10.0.0.1",
                      "target_adapter_mac": "00:0c:29:aa:bb:cc"})");
    // ifname starts as "null" and keeps that value, since the reader fills only ip and mask.
    bl::IPInfo ip{"null", "", ""};
    bl::GatewayInfo gateway;
    std::string mac;
    ASSERT_EQ(msg.praseTargetIpInfo(ip, gateway, mac), 0);
    EXPECT_EQ(ip.ip, "10.0.0.7");
    EXPECT_EQ(ip.mask, "255.0.0.0");
    EXPECT_EQ(ip.ifname, "null");
    EXPECT_EQ(gateway.gateway, "10.0.0.1");
    EXPECT_EQ(mac, "00:0c:29:aa:bb:cc");
}

}  // namespace
