// The web task format, the cluster-task messages, the management side's request writers and the request
// frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/messages/app_frame_header.h"
#include "agent/messages/qov_message.h"
#include "basic/bl_console.h"
#include "tests/agent/qov_record_equal.h"

namespace {

// Wraps setMessage so a test gets a message holding `text` in one expression.
QovMessage WithText(const std::string& text) {
    QovMessage msg;
    msg.setMessage(text);
    return msg;
}

// Counts occurrences of `what` in `text`. Each search restarts one character past the previous
// hit, so overlapping hits count too: "aa" in "aaa" gives 2.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// ---- Web task format ----

TEST(QovMessageWeb, ServiceListSkipsEmptyNamesAndStopsAtARepeat) {
    // The list holds an empty name, a repeated "a", and a "c" after the repeat. The expectations
    // show the empty name is skipped with one log line, while the repeat ends the reading, so "c"
    // never appears.
    QovMessage msg = WithText(R"({"service_list": [
        {"servicename": "a", "script": "run a", "self_define": "1",
         "subservice": [{"subname": "x"}, {"subname": ""}, {"subname": "y"}]},
        {"servicename": ""},
        {"servicename": "b", "self_define": "0"},
        {"servicename": "a"},
        {"servicename": "c"}]})");
    std::vector<QovServiceInfo> services;
    // Capture collects the console's error output from here on, and Err() returns it further down.
    bl::BlConsole::Capture capture;
    ASSERT_EQ(msg.praseWebServiceInfo(services), 0);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].servicename, "a");
    // Priorities follow each element's position, counting skipped ones. "a" is the first element,
    // so 1, and "b" is the third, so 3. Among the subservices, "y" is third after the empty name,
    // so it also gets 3.
    EXPECT_EQ(services[0].priority, 1);
    EXPECT_EQ(services[0].script, "run a");
    // A self_define of "1" reads as true; "0" reads as false, as checked for "b".
    EXPECT_TRUE(services[0].is_selfdefine);
    ASSERT_EQ(services[0].subservice.size(), 2u);
    EXPECT_EQ(services[0].subservice[0].sub_service_name, "x");
    EXPECT_EQ(services[0].subservice[0].priority, 1);
    EXPECT_EQ(services[0].subservice[1].sub_service_name, "y");
    EXPECT_EQ(services[0].subservice[1].priority, 3);
    EXPECT_EQ(services[1].servicename, "b");
    EXPECT_EQ(services[1].priority, 3);
    EXPECT_FALSE(services[1].is_selfdefine);
    // Each message must appear exactly once, so the empty-name and repeat notices are written once
    // per occurrence, and the reader's name must be in the log.
    const std::string log = capture.Err();
    EXPECT_EQ(Count(log, "the service name() is empty\n"), 1u) << log;
    EXPECT_EQ(Count(log, "the service name(a) is repeat\n"), 1u) << log;
    EXPECT_NE(log.find("QovMessage::praseWebServiceInfo"), std::string::npos) << log;

    // A second call stops at its first element: "a" is already there.
    ASSERT_EQ(msg.praseWebServiceInfo(services), 0);
    EXPECT_EQ(services.size(), 2u);
}

// d2's only volume has an empty access path list. The reader returns 1, keeps d1 and never reaches
// d3, so a failure leaves the disks read before it in the vector.
TEST(QovMessageWeb, StorageListStopsWithOneAtAVolumeWithoutAccessPath) {
    QovMessage msg = WithText(R"({"storage_list": [
        {"disk_name": "d1", "serial_id": "s1", "mirror_flag": "1",
         "vol_list": [{"vol_id": "3", "offset": "5368709120", "vol_name": "v",
                       "access_path_list": [{"access_path": "E:\\"}]}]},
        {"disk_name": "d2", "vol_list": [{"vol_id": "1", "access_path_list": []}]},
        {"disk_name": "d3"}]})");
    std::vector<QovStorageInfo> disks;
    ASSERT_EQ(msg.praseWebStorageInfo(disks), 1);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].serial_id, "s1");
    EXPECT_EQ(disks[0].mirror_flag, 1);
    // is_mirror_iscsi is absent from the input and is expected to stay 0.
    EXPECT_EQ(disks[0].is_mirror_iscsi, 0);
    EXPECT_EQ(disks[0].vol_list[0].vol_id, 3);
    // 5368709120 is above 2^32, so this checks that the offset string reads into a 64-bit value.
    EXPECT_EQ(disks[0].vol_list[0].offset, 5368709120LL);
    EXPECT_EQ(disks[0].vol_list[0].access_path_list, std::vector<std::string>{"E:\\"});
}

// One stored text carries several sections, each read by its own reader. The control fields are
// strings here: "4" reads as 4 and the non-numeric "x" as 0.
TEST(QovMessageWeb, TaskClientsConfigNicsAndHead) {
    QovMessage msg = WithText(R"({"control_type": "4", "control_code": "x",
        "task_client_list": [{"uuid": "u1", "mac": "m1", "master_flag": "0"},
                             {"uuid": "u2", "mac": "m2", "master_flag": "1"},
                             {"uuid": "u3", "master_flag": ""}],
        "config_info": {"mirror_flag": "2"},
        "ip_info_list": [{"ip": "10.0.0.100", "mask": "255.255.255.0", "gateway": "10.0.0.1"}]})");
    std::vector<QovTaskClientInfo> clients;
    ASSERT_EQ(msg.praseWebTaskClientInfo(true, clients), 0);
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0], (QovTaskClientInfo{"u1", "m1", 0, 2, false, 0, 0, "", ""}));
    EXPECT_EQ(clients[1], (QovTaskClientInfo{"u2", "m2", 0, 1, true, 0, 1, "", ""}));
    EXPECT_EQ(clients[2], (QovTaskClientInfo{"u3", "", 0, 3, false, 0, 0, "", ""}));

    int mirror = -1;
    ASSERT_EQ(msg.praseWebConfigInfo(&mirror), 0);
    EXPECT_EQ(mirror, 2);
    // A null output pointer gives 250, while a valid one gives 0.
    EXPECT_EQ(msg.praseWebConfigInfo(nullptr), 250);

    std::vector<QovNetInfo> nets;
    ASSERT_EQ(msg.praseWebNicInfo(nets), 0);
    // The NIC record takes ip, mask and gateway from the entry; fields absent from the input stay
    // empty or zero.
    EXPECT_EQ(nets[0], (QovNetInfo{"", "10.0.0.100", "255.255.255.0", "10.0.0.1", 0, 0, false}));

    // head starts at {9, 9} so both fields are seen overwritten.
    QovCtrlMsgHead head{9, 9};
    ASSERT_EQ(msg.praseWebCtrlMsgHead(&head), 0);
    EXPECT_EQ(head.control_type, 4);
    EXPECT_EQ(head.control_code, 0);
}

// ---- Cluster-task messages ----

constexpr const char* kClusterTask = R"({
    "task_name": "t1", "cluster_id": 7, "fault_switch_mode": "2",
    "user_name": "admin", "user_uuid": "uu", "client_uuid": "cu", "storage_uuid": "su",
    "storage_list": [{"disk_name": "d1", "vol_list": [{"access_path_list": [{"access_path": "E:"}]}]}],
    "config_info": {"mirror_flag": "1"},
    "service_list": [{"servicename": "svc"}],
    "ip_info_list": [{"ip": "10.0.0.100"}],
    "task_client_list": [{"uuid": "m", "master_flag": "1"}, {"uuid": "s"}]})";

// kClusterTask supplies every section, so one call fills the task, user, resources and clients.
// The resources repeat the task name and take mirror_flag from config_info.
TEST(QovMessageClusterTask, ReadsEverySection) {
    QovMessage msg = WithText(kClusterTask);
    QovChaTaskInfo task;
    QovUserInfo user;
    QovChaTaskResInfo resources;
    std::vector<QovTaskClientInfo> clients;
    ASSERT_TRUE(msg.QOVCHATaskMsgParase(task, user, resources, clients));
    EXPECT_EQ(task.task_name, "t1");
    EXPECT_EQ(task.cluster_id, 7);
    EXPECT_EQ(task.fault_switch_mode, 2);
    EXPECT_EQ(user.user_name, "admin");
    EXPECT_EQ(user.client_uuid, "cu");
    EXPECT_EQ(resources.task_name, "t1");
    EXPECT_EQ(resources.kind, 3);
    EXPECT_EQ(resources.storage_uuid, "su");
    EXPECT_EQ(resources.mirror_flag, 1);
    EXPECT_EQ(resources.storage_list.size(), 1u);
    EXPECT_EQ(resources.service_list.size(), 1u);
    EXPECT_EQ(resources.net_list.size(), 1u);
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].mirror_flag, 1);  // the master carries the task's mirror flag
    // The second listed client gets order 2.
    EXPECT_EQ(clients[1].order, 2);
}

// Emptying the only access path list makes the storage section fail. Fields read before storage
// are kept, while the mirror flag, services and clients, read after it, stay at their defaults.
// The failure is logged with the method's name.
TEST(QovMessageClusterTask, AFailingSectionKeepsWhatWasReadBefore) {
    std::string text = kClusterTask;
    // The replacement targets the exact access path array text in kClusterTask. If that text
    // changed, find would return npos and replace would throw std::out_of_range.
    text.replace(text.find("[{\"access_path\": \"E:\"}]"), std::strlen("[{\"access_path\": \"E:\"}]"), "[]");
    QovMessage msg = WithText(text);
    QovChaTaskInfo task;
    QovUserInfo user;
    QovChaTaskResInfo resources;
    std::vector<QovTaskClientInfo> clients;
    bl::BlConsole::Capture capture;
    EXPECT_FALSE(msg.QOVCHATaskMsgParase(task, user, resources, clients));
    const std::string log = capture.Err();
    EXPECT_NE(log.find("failed to prase web storage info\n"), std::string::npos) << log;
    EXPECT_NE(log.find("QovMessage::QOVCHATaskMsgParase"), std::string::npos) << log;
    EXPECT_EQ(task.task_name, "t1");
    EXPECT_EQ(user.user_uuid, "uu");
    EXPECT_EQ(resources.kind, 3);
    EXPECT_EQ(resources.storage_uuid, "su");
    EXPECT_EQ(resources.mirror_flag, 0);  // not read
    EXPECT_TRUE(resources.service_list.empty());
    EXPECT_TRUE(clients.empty());
}

// Values are read across types: the string "7" gives cluster id 7, and the number 3 gives backup
// id "3".
TEST(QovMessageClusterTask, SmallReaders) {
    QovMessage msg = WithText(R"({"cluster_id": "7", "task_id": 12, "disk_serial": "ds", "clustername": "cl",
        "user_uuid": "uu", "qdisk_use_flag": "1", "mainID": "m", "backupID": 3, "fault_switch_mode": "",
        "client_info": [{"client_uuid": "c1"}, {"client_uuid": "c2"}],
        "slave": [{"uuid": "s1", "mac": "a"}, {"uuid": "s2"}, {"uuid": "s3"}]})");
    int cluster_id = 0, task_id = 0, flag = 0;
    std::string serial, name, user, main_id, backup_id;
    // ids starts with "c0" to show that the client readers append rather than replace.
    std::vector<std::string> ids{"c0"};
    ASSERT_TRUE(msg.praseClusterId(cluster_id));
    EXPECT_EQ(cluster_id, 7);
    ASSERT_TRUE(msg.praseTaskId(task_id));
    EXPECT_EQ(task_id, 12);
    ASSERT_TRUE(msg.praseDiskSerial(serial));
    EXPECT_EQ(serial, "ds");
    ASSERT_TRUE(msg.praseClusterName(name));
    EXPECT_EQ(name, "cl");
    ASSERT_TRUE(msg.praseUserUuid(user));
    EXPECT_EQ(user, "uu");
    ASSERT_TRUE(msg.praseTaskBackupId(task_id, main_id, backup_id));
    EXPECT_EQ(main_id, "m");
    EXPECT_EQ(backup_id, "3");
    ASSERT_TRUE(msg.praseClusterClientInfo(cluster_id, ids));
    EXPECT_EQ(ids, (std::vector<std::string>{"c0", "c1", "c2"}));
    // praseQdiskClientInfo appends further, growing ids from 3 to 5, and sets the flag from
    // qdisk_use_flag.
    ASSERT_TRUE(msg.praseQdiskClientInfo(serial, ids, flag));
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(flag, 1);

    int mode = 5;
    EXPECT_FALSE(msg.praseFaultSwitchMode(mode));  // parses, but the mode is empty
    // A refused empty mode leaves the output at its previous value, 5.
    EXPECT_EQ(mode, 5);

    std::vector<QovTaskClientInfo> slaves;
    EXPECT_TRUE(msg.praseSlaveInfo(slaves));
    ASSERT_EQ(slaves.size(), 3u);
    // Slave orders start at 2 and follow list position: index 0 gives 2 and index 2 gives 4. None
    // of them is marked master.
    EXPECT_EQ(slaves[0].order, 2);
    EXPECT_EQ(slaves[2].order, 4);
    EXPECT_FALSE(slaves[0].is_master);
    // An unparsable text makes the reader return false and leaves the three slaves read earlier
    // untouched.
    msg.setMessage("{");
    EXPECT_FALSE(msg.praseSlaveInfo(slaves));
    EXPECT_EQ(slaves.size(), 3u);
}

// Every numeric field arrives as a string. The volume size 5368709120 needs 64 bits, so it checks
// the wide conversion.
TEST(QovMessageClusterTask, CdpTask) {
    QovMessage msg = WithText(R"({"task_id": "1", "cdp_task_id": "2", "time_point": "1700000000",
        "task_name": "cdp", "user_uuid": "u", "backup_client_uuid": "b", "recovery_client_uuid": "r",
        "volumes": [{"backup_volume": "3", "backup_volume_name": "E", "backup_volume_size": "5368709120",
                     "recover_volume": "4"}]})");
    QovCdpTaskInfo task;
    ASSERT_EQ(msg.praseCdpTaskInfo(task), 0);
    EXPECT_EQ(task.task_id, 1);
    EXPECT_EQ(task.cdp_task_id, 2);
    EXPECT_EQ(task.time_point, 1700000000);
    EXPECT_EQ(task.recovery_client_uuid, "r");
    ASSERT_EQ(task.volumes.size(), 1u);
    EXPECT_EQ(task.volumes[0].backup_volume, 3);
    EXPECT_EQ(task.volumes[0].backup_volume_size, 5368709120LL);
    EXPECT_EQ(task.volumes[0].recover_volume, 4);
}

// ---- Requests of the management side, as the agent reads them ----

TEST(QovMessageRequests, TheAgentReadsWhatTheServerWrites) {
    QovMessage server;
    server.setClientInfoReqMsg();
    // The expected text is tab-indented, lists control_code before control_type and ends with a
    // newline, so written requests can be compared byte for byte.
    EXPECT_EQ(server.getWriteMessage(), "{\n\t\"control_code\" : 1,\n\t\"control_type\" : 4\n}\n");

    // The serial kGbkName must come back unchanged through the writer and the reader; control code
    // 2 marks this request.
    server.setCheckQdiskMsg(kGbkName);
    QovMessage agent = Received(server);
    ASSERT_EQ(agent.praseCtrlMsgHead(), 0);
    EXPECT_EQ(agent.getCtrlMsgHead()->control_code, 2);
    std::string serial;
    ASSERT_EQ(agent.praseQdiskSerial(serial), 0);
    EXPECT_EQ(serial, kGbkName);

    server.setQdiskInfoMsg(QovQdiskSetInfo{"qd", 512});
    // The offset is written as the string "512". write_root holds exactly 4 members, so a
    // set...Msg call drops the members of the previous request.
    EXPECT_EQ(server.write_root["offset"], Json::Value("512"));
    EXPECT_EQ(server.write_root.size(), 4u);  // the earlier serial request left nothing behind
    // Rewriting with an offset above 2^32 checks that the string form reads back as a 64-bit
    // value.
    server.setQdiskInfoMsg(QovQdiskSetInfo{"qd", 5368709120LL});
    agent = Received(server);
    QovQdiskInfo qdisk;
    ASSERT_EQ(agent.praseQdiskInfo(qdisk), 0);
    EXPECT_EQ(qdisk.serial_id, "qd");
    EXPECT_EQ(qdisk.offset, 5368709120LL);

    server.setDelQdiskMsg();
    EXPECT_EQ(server.getWriteMessage(), "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4\n}\n");

    // Only services with a script are written: "no-script" is dropped, so the agent reads back
    // services[1] and services[2] in that order.
    std::vector<QovServiceInfo> services(3);
    services[0].servicename = "no-script";
    services[1].servicename = "svc";
    services[1].script = "net start svc";
    services[2].servicename = kGbkName;
    services[2].script = "echo";
    server.setServiceScriptMsg(services);
    agent = Received(server);
    ASSERT_EQ(agent.praseCtrlMsgHead(), 0);
    EXPECT_EQ(agent.getCtrlMsgHead()->control_type, 1);
    EXPECT_EQ(agent.getCtrlMsgHead()->control_code, 3);
    std::vector<QovServiceInfo> read;
    ASSERT_EQ(agent.praseServiceInfo(read), 0);
    EXPECT_EQ(read, (std::vector<QovServiceInfo>{services[1], services[2]}));

    // With no scripted service, "service" is still present in write_root, but as a null value.
    server.setServiceScriptMsg({services[0]});
    EXPECT_TRUE(server.write_root.isMember("service"));
    EXPECT_TRUE(server.write_root["service"].isNull());

    // A reply read back by the server.
    agent.setMessage("{\"control_type\":4,\"control_code\":9}");
    // The agent prepares its reply from the request it read, then sets the error code 6042, which
    // the server must read back.
    agent.qovagentInitMsg();
    agent.setErrorCode(6042);
    QovMessage reply = Received(agent);
    int error_code = 0;
    ASSERT_TRUE(reply.praseErrorCode(error_code));
    EXPECT_EQ(error_code, 6042);

    // The service task section read through the server-side wrapper.
    QovMessage task = WithText("{\"service\":[{\"servicename\":\"s\"}]}");
    std::vector<QovServiceInfo> tasks;
    EXPECT_TRUE(task.praseServiceTaskMsg(tasks));
    EXPECT_EQ(tasks.size(), 1u);
    task.setMessage("{\"service\":{}}");  // parses; the section reader's refusal is not its result
    EXPECT_TRUE(task.praseServiceTaskMsg(tasks));
    // The refused object section appends nothing, so the count stays 1.
    EXPECT_EQ(tasks.size(), 1u);
}

// packRequestFrame places the text after a 32-byte header: 10 text bytes give a frame length of
// 42, as getFrameLen also reports.
TEST(QovMessageFrame, RequestFrameLayout) {
    QovMessage msg;
    char* frame = reinterpret_cast<char*>(&msg);  // any non-null value, to see it replaced
    int length = 0;
    ASSERT_TRUE(msg.packRequestFrame("0123456789", 10, &frame, &length));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(length, 42);
    const unsigned char expected_header[32] = {1, 0, 0, 0, 7,  7, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0,
                                               0, 0, 0, 0, 18, 0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0};
    EXPECT_EQ(std::memcmp(frame, expected_header, 32), 0);
    EXPECT_EQ(std::memcmp(frame + 32, "0123456789", 10), 0);
    // The caller owns a successfully packed frame and releases it with std::free.
    std::free(frame);

    // With the terminating NUL counted, as a server sending to the agent should.
    const char* text = "{\"control_type\":4,\"control_code\":1}";
    // The text has 35 characters; with the NUL, text_len is 36. The header then records text_size
    // 36 and payload_size 44, which is text_len + 8.
    int text_len = static_cast<int>(std::strlen(text)) + 1;
    ASSERT_TRUE(msg.packRequestFrame(text, text_len, &frame, &length));
    AppFrameHeader header;
    std::memcpy(&header, frame, sizeof header);
    EXPECT_EQ(header.kind, static_cast<uint32_t>(AppFrameKindRequest));
    EXPECT_EQ(header.text_size, static_cast<uint32_t>(text_len));
    EXPECT_EQ(header.payload_size, static_cast<uint32_t>(text_len + 8));
    // Comparing as a C string works only because the NUL was packed with the text.
    EXPECT_STREQ(frame + 32, text);
    std::free(frame);

    int stored = 0;
    EXPECT_EQ(msg.getFrameLen(10, &stored), 42);
    EXPECT_EQ(stored, 42);
    // A null length pointer is accepted and only the return value carries the size; zero text
    // bytes give the bare 32-byte header.
    EXPECT_EQ(msg.getFrameLen(0, nullptr), 32);

    // frame is set non-null again so the failing call is seen to reset it to nullptr, while length
    // keeps its 5.
    frame = reinterpret_cast<char*>(&msg);
    length = 5;
    EXPECT_FALSE(msg.packRequestFrame("x", -1, &frame, &length));
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(length, 5);
    // Both null text and a null frame pointer are refused.
    EXPECT_FALSE(msg.packRequestFrame(nullptr, 3, &frame, &length));
    EXPECT_FALSE(msg.packRequestFrame("x", 1, nullptr, &length));
}

}  // namespace
