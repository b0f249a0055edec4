// The SAN storage manager on a simulated host: start, stop and the task list, the periodic check driven by
// change notifications (also from another process), the status request and the three volume requests.
#include "agent/resources/qov_agent_storage_mgr.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/messages/qov_message.h"
#include "basic/bl_log_manager.h"
#include "res_test_host.h"
#include "storage/bl_storage_mgr.h"

namespace {

using restest::CompactText;

// The default host: disk 1 "\\?\PhysicalDrive1" (FC, online) with E: at 1 MiB; disk 3
// "\\?\PhysicalDrive3" (FC, offline) with G: at 129 MiB; C: is the boot volume of disk 0, the system disk.
constexpr const char kLun1[] = "600507680c808044a800000000000012";
constexpr const char kLun3[] = "600507680c808044a800000000000014";
constexpr const char kLun0[] = "VB7f3a9c21-5e8d0b14";  // the system disk: the scan gives it its serial
constexpr const char kDrive1[] = "\\\\\\\\?\\\\PhysicalDrive1";  // as JSON text
constexpr const char kDrive3[] = "\\\\\\\\?\\\\PhysicalDrive3";
constexpr const char kDrive0[] = "\\\\\\\\?\\\\PhysicalDrive0";
constexpr uint64_t kOffsetC = 1048576 + 500ull * 1048576;  // C: on disk 0, after System Reserved

// One disk of a "storage" section, written by hand; `volumes` is the JSON text of its vol_list.
std::string Disk(const std::string& lun, const std::string& name, int expected, const std::string& volumes,
                 int current = 0) {
    return "{\"serial_id\":\"" + lun + "\",\"is_mirror_iscsi\":0,\"expected_status\":" + std::to_string(expected) +
           ",\"current_status\":" + std::to_string(current) + ",\"disk_name\":\"" + name +
           "\",\"vol_list\":[" + volumes + "]}";
}

std::string Volume(const std::string& offset, const std::string& name, const std::vector<std::string>& paths,
                   int expected = 1) {
    std::string list;
    for (const std::string& p : paths) list += (list.empty() ? "" : ",") + std::string("{\"access_path\":\"") + p + "\"}";
    return "{\"offset\":\"" + offset + "\",\"vol_name\":\"" + name + "\",\"expected_status\":" +
           std::to_string(expected) + ",\"current_status\":" + std::to_string(expected) +
           ",\"access_path_list\":[" + list + "]}";
}

const std::string kVolE = Volume("1048576", "E", {"E"});
const std::string kVolG = Volume("135266304", "G", {"G"});

QovMessage Req(int code, const std::vector<std::string>& disks) {
    std::string list;
    for (const std::string& d : disks) list += (list.empty() ? "" : ",") + d;
    return restest::Request("{\"control_type\":4,\"control_code\":" + std::to_string(code) + ",\"storage\":[" +
                            list + "]}");
}

// The reply's "storage" section, compact.
std::string ReplyStorage(QovMessage& msg) {
    Json::Value root;
    Json::Reader().parse(msg.getWriteMessage(), root);
    return restest::Compact(root["storage"]);
}

struct LocalDisk {
    int status = -1;
    std::vector<std::vector<std::string>> paths;  // per volume, by offset order
    std::vector<uint64_t> offsets;
};

LocalDisk Scan(const std::string& name) {
    LocalDisk out;
    bl::BLStorageMgr door;
    std::vector<bl::BlSanDiskInfo> disks;
    if (door.ScanAllStorage(disks, false, false) != 0) return out;
    for (const auto& d : disks)
        if (d.name == name) {
            out.status = d.status;
            for (const auto& v : d.volumes) {
                out.paths.push_back(v.accessPaths);
                out.offsets.push_back(v.diskOffset);
            }
        }
    return out;
}

std::vector<std::string> PathsAt(const std::string& name, uint64_t offset) {
    LocalDisk d = Scan(name);
    for (size_t i = 0; i < d.offsets.size(); ++i)
        if (d.offsets[i] == offset) return d.paths[i];
    return {"<no volume>"};
}

class StorageMgrTest : public restest::HostTest {
  protected:
    // Waits (bounded, real time) for the sink's change flag.
    bool WaitForNotification(QovAgentStorageMgr& mgr) {
        for (int i = 0; i < 2000; ++i) {
            if (mgr.Sink().getChangeFlag()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(StorageMgrTest, CheckReportsNothingBeforeNotificationThenReportsRemovedLetterOnEveryTick) {
    QovAgentStorageMgr mgr;
    ASSERT_TRUE(mgr.initRes());
    QovMessage add = Req(5, {Disk(kLun3, kDrive3, 1, kVolG)});
    ASSERT_EQ(0, mgr.addTaskRes(&add));

    // Disk 3 is offline, but without a notification the storage is left alone.
    QovMessage report;
    EXPECT_EQ(0, mgr.checkLoaclResIsNormal(&report));
    EXPECT_EQ("null", ReplyStorage(report));
    EXPECT_EQ(std::string::npos, Log().find("check storage is abnormal"));

    QovMessage start = Req(9, {Disk(kLun3, kDrive3, 1, kVolG)});
    ASSERT_EQ(0, mgr.StartRes(&start));
    EXPECT_EQ(1, Scan("\\\\?\\PhysicalDrive3").status);
    ASSERT_TRUE(WaitForNotification(mgr));
    QovMessage clean;
    EXPECT_EQ(0, mgr.checkLoaclResIsNormal(&clean));
    EXPECT_EQ("null", ReplyStorage(clean));
    // Late notifications of the start set the flag again; each clean check clears it.
    for (int i = 0; i < 50 && mgr.Sink().getChangeFlag(); ++i) {
        QovMessage again;
        EXPECT_EQ(0, mgr.checkLoaclResIsNormal(&again));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(mgr.Sink().getChangeFlag());
    EXPECT_NE(std::string::npos, Log().find("INFO: check storage is normal,no need to check\n"));

    // Another process takes G: away from the volume.
    ASSERT_EQ(0, Tool({"volume", "path", "del", "G:", "G:\\"}));
    ASSERT_TRUE(WaitForNotification(mgr));
    const std::string expected = CompactText(
        "[{\"serial_id\":\"600507680c808044a800000000000014\",\"is_mirror_iscsi\":0,\"expected_status\":1,"
        "\"current_status\":2,\"disk_name\":\"\\\\\\\\?\\\\PhysicalDrive3\",\"vol_list\":[{\"offset\":\"135266304\","
        "\"vol_name\":\"G\",\"expected_status\":1,\"current_status\":1,\"access_path_list\":[{\"access_path\":\"G\"}]}]}]");
    for (int tick = 0; tick < 2; ++tick) {
        QovMessage r;
        EXPECT_EQ(-1, mgr.checkLoaclResIsNormal(&r)) << tick;
        EXPECT_EQ(expected, ReplyStorage(r)) << tick;
        EXPECT_TRUE(mgr.Sink().getChangeFlag()) << tick;
    }
    EXPECT_EQ(2, mgr.TaskList()[0].current_status);
}

TEST_F(StorageMgrTest, StartStopsAtDiskThatFailsAndKeepsEarlierOnline) {
    QovAgentStorageMgr mgr;
    host_.SetCallFault("IVdsDiskOnline::Online@disk3", 0x80004005u);
    QovMessage start = Req(9, {Disk(kLun1, kDrive1, 1, kVolE), Disk(kLun3, kDrive3, 1, kVolG)});
    EXPECT_EQ(6044, mgr.StartRes(&start));
    EXPECT_EQ(1, Scan("\\\\?\\PhysicalDrive1").status);
    EXPECT_EQ(std::vector<std::string>{"E"}, PathsAt("\\\\?\\PhysicalDrive1", 1048576));
    EXPECT_NE(1, Scan("\\\\?\\PhysicalDrive3").status);
    EXPECT_NE(std::string::npos, Log().find("Warn: Online disk is failed and the error is:"));
}

TEST_F(StorageMgrTest, RequestsNamingBadLettersAreRefusedAndBootVolumeIsNeverDismounted) {
    QovAgentStorageMgr mgr;
    for (const char* path : {"C:", "c", "1", "", "EF"}) {
        QovMessage start = Req(9, {Disk(kLun3, kDrive3, 1, Volume("135266304", "G", {path}))});
        EXPECT_EQ(250, mgr.StartRes(&start)) << path;
        QovMessage del = Req(11, {Disk(kLun3, kDrive3, 1, Volume("135266304", "G", {path}))});
        EXPECT_EQ(250, mgr.deleteSelectVolume(&del)) << path;
    }
    QovMessage bad = restest::Request("{\"storage\":[");
    EXPECT_EQ(250, mgr.addTaskRes(&bad));

    // A start that asks for C: does not take it from the boot volume.
    QovMessage start = Req(9, {Disk(kLun3, kDrive3, 1, Volume("135266304", "G", {"C"}))});
    mgr.StartRes(&start);
    EXPECT_EQ(std::vector<std::string>{"C"}, PathsAt("\\\\?\\PhysicalDrive0", 1048576 + 500ull * 1048576));
    QovMessage del = Req(11, {Disk("x", "\\\\\\\\?\\\\PhysicalDrive0", 1, Volume("525336576", "C", {"C"}))});
    EXPECT_EQ(6045, mgr.deleteSelectVolume(&del));
    EXPECT_EQ(std::vector<std::string>{"C"}, PathsAt("\\\\?\\PhysicalDrive0", 1048576 + 500ull * 1048576));
}

TEST_F(StorageMgrTest, TaskListMergesAndStopAllKeepsItOnFailure) {
    QovAgentStorageMgr mgr;
    QovMessage add1 = Req(5, {Disk(kLun3, kDrive3, 1, kVolG)});
    QovMessage add2 = Req(5, {Disk(kLun3, kDrive3, 2,
                                   Volume("135266304", "G", {"G"}, 2) + "," + Volume("1", "K", {"K", "L"}))});
    ASSERT_EQ(0, mgr.addTaskRes(&add1));
    ASSERT_EQ(0, mgr.addTaskRes(&add2));
    auto tasks = mgr.TaskList();
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ(2u, tasks[0].expected_status);
    ASSERT_EQ(2u, tasks[0].vol_list.size());
    EXPECT_EQ(2u, tasks[0].vol_list[0].expected_status);
    EXPECT_EQ("K", tasks[0].vol_list[1].vol_name);

    // Disk 1 fails to go offline: 6045 and the task list is kept.
    QovMessage add3 = Req(5, {Disk(kLun1, kDrive1, 1, kVolE)});
    ASSERT_EQ(0, mgr.addTaskRes(&add3));
    host_.SetCallFault("IVdsDiskOnline::Offline@disk1", 0x80004005u);
    EXPECT_EQ(6045, mgr.stopAllRes());
    EXPECT_EQ(2u, mgr.TaskList().size());

    QovMessage del = Req(6, {Disk(kLun3, kDrive3, 1, ""), Disk("not-there", "", 1, "")});
    EXPECT_EQ(0, mgr.delTaskRes(&del));
    ASSERT_EQ(1u, mgr.TaskList().size());
    EXPECT_EQ(kLun1, mgr.TaskList()[0].serial_id);
}

TEST_F(StorageMgrTest, StopTakesRequestedDisksOfflineAndStopAllClearsTheList) {
    QovAgentStorageMgr mgr;
    QovMessage stop = Req(8, {Disk(kLun1, kDrive1, 2, kVolE)});
    EXPECT_EQ(0, mgr.StopRes(&stop));
    EXPECT_EQ(2, Scan("\\\\?\\PhysicalDrive1").status);
    QovMessage add = Req(5, {Disk(kLun1, kDrive1, 2, kVolE)});
    ASSERT_EQ(0, mgr.addTaskRes(&add));
    EXPECT_EQ(0, mgr.stopAllRes());
    EXPECT_TRUE(mgr.TaskList().empty());
}

// The disk service keeps the system disk (disk 0: System Reserved and the boot volume C:) online, so a stop or a
// stop-all that names its LUN id fails with 6045 and C: stays; a SAN disk named before it still goes offline.
TEST_F(StorageMgrTest, StopAndStopAllNamingTheSystemDiskFailAndLeaveItOnline) {
    QovAgentStorageMgr mgr;
    QovMessage stop = Req(8, {Disk(kLun1, kDrive1, 2, kVolE), Disk(kLun0, kDrive0, 2, "")});
    EXPECT_EQ(6045, mgr.StopRes(&stop));
    EXPECT_EQ(2, Scan("\\\\?\\PhysicalDrive1").status);
    EXPECT_EQ(1, Scan("\\\\?\\PhysicalDrive0").status);
    EXPECT_EQ(std::vector<std::string>{"C"}, PathsAt("\\\\?\\PhysicalDrive0", kOffsetC));
    EXPECT_EQ(1u, restest::Count(Log(), "ERROR: the storage disk offline failed.\n"));

    QovMessage add = Req(5, {Disk(kLun0, kDrive0, 1, "")});
    ASSERT_EQ(0, mgr.addTaskRes(&add));
    EXPECT_EQ(6045, mgr.stopAllRes());
    EXPECT_EQ(1u, mgr.TaskList().size());
    EXPECT_EQ(1, Scan("\\\\?\\PhysicalDrive0").status);
    EXPECT_EQ(std::vector<std::string>{"C"}, PathsAt("\\\\?\\PhysicalDrive0", kOffsetC));
    EXPECT_NE(std::string::npos, Log().find("Error: failed to offline storage.\n"));
}

TEST_F(StorageMgrTest, StatusRequestEvaluatesEachDisk) {
    // Disk 5, a local disk, has no serial at all: an empty LUN id must not find it.
    host_.Update([](winhost::HostState& s) { s.storage.FindDisk(5)->has_serial = false; });
    QovAgentStorageMgr mgr;
    // Disk 1 online with E: (1); disk 3 expected offline and offline, G: free (2); an unknown disk (3); an
    // expected state 0 (3); an empty LUN id (3).
    QovMessage msg = Req(10, {Disk(kLun1, kDrive1, 1, kVolE), Disk(kLun3, kDrive3, 2, kVolG),
                              Disk("nope", "", 1, ""), Disk(kLun1, kDrive1, 0, ""), Disk("", "", 1, "")});
    EXPECT_EQ(0, mgr.checkResIsNormal(&msg));
    Json::Value storage;
    Json::Reader().parse(ReplyStorage(msg), storage);
    ASSERT_EQ(5u, storage.size());
    EXPECT_EQ(1u, storage[0]["current_status"].asUInt());
    EXPECT_EQ(2u, storage[1]["current_status"].asUInt());
    EXPECT_EQ(3u, storage[2]["current_status"].asUInt());
    EXPECT_EQ(3u, storage[3]["current_status"].asUInt());
    EXPECT_EQ(3u, storage[4]["current_status"].asUInt());
    EXPECT_NE(std::string::npos, Log().find("set stoage[" + std::string(kLun1) + "] status to not available"));

    QovMessage empty = Req(10, {});
    EXPECT_EQ(0, mgr.checkResIsNormal(&empty));
    EXPECT_EQ("null", ReplyStorage(empty));
}

// The status rules take the first local disk with the requested LUN id, whatever the log level: at the info
// level the search logs every local disk it compares (one line each, up to the one found), at the warning
// level it looks the id up and logs none.
TEST_F(StorageMgrTest, StatusRulesTakeTheFirstLocalDiskWithTheIdAtEveryLogLevel) {
    bl::BlLogManager& log = bl::BlLogManager::Instance();
    const int level = log.GetLogLevel();
    // Disk 3 (offline) carries disk 1's LUN id as well; disk 5, a local disk, no serial at all.
    host_.Update([](winhost::HostState& s) {
        s.storage.FindDisk(3)->identifiers = s.storage.FindDisk(1)->identifiers;
        s.storage.FindDisk(5)->has_serial = false;
    });
    std::vector<bl::BlSanDiskInfo> local;
    {
        bl::BLStorageMgr door;
        ASSERT_EQ(0, door.ScanAllStorage(local, false, false));
    }
    size_t first = 0;
    while (first < local.size() && local[first].serialId != kLun1) ++first;
    ASSERT_LT(first, local.size());
    // Disk 1 is online with E: (1); disk 3 is offline (2).
    const unsigned expected = local[first].name == "\\\\?\\PhysicalDrive1" ? 1u : 2u;
    const std::string compared = "local  storage serail[";
    for (int at : {2, 3}) {
        log.SetLogLevel(at);
        const size_t before = restest::Count(Log(), compared);
        QovAgentStorageMgr mgr;
        // An empty LUN id names no disk (and is compared with none).
        QovMessage msg = Req(10, {Disk(kLun1, kDrive1, 1, kVolE), Disk("nope", "", 1, ""), Disk("", "", 1, "")});
        EXPECT_EQ(0, mgr.checkResIsNormal(&msg));
        Json::Value storage;
        Json::Reader().parse(ReplyStorage(msg), storage);
        ASSERT_EQ(3u, storage.size());
        EXPECT_EQ(expected, storage[0]["current_status"].asUInt()) << "level " << at;
        EXPECT_EQ(3u, storage[1]["current_status"].asUInt()) << "level " << at;
        EXPECT_EQ(3u, storage[2]["current_status"].asUInt()) << "level " << at;
        EXPECT_EQ(at == 2 ? first + 1 + local.size() : 0u, restest::Count(Log(), compared) - before)
            << "level " << at;
    }
    log.SetLogLevel(level);
}

TEST_F(StorageMgrTest, SerialMappingUsesOnlyANonEmptySecondIdentification) {
    QovAgentStorageMgr mgr;
    std::vector<bl::BlSanDiskInfo> local(2);
    local[0].serialId = "LUN-A";
    local[1].serialId = "LUN-B";
    local[1].scsiSerial = "SCSI-B";
    QovStorageInfo mapped, empty, other;
    mapped.serial_id = "SCSI-B";
    other.serial_id = "scsi-b";
    mgr.ResetStorageNodeSerailToSanSerail(mapped, local);
    mgr.ResetStorageNodeSerailToSanSerail(empty, local);
    mgr.ResetStorageNodeSerailToSanSerail(other, local);
    EXPECT_EQ("LUN-B", mapped.serial_id);
    EXPECT_EQ("", empty.serial_id);
    EXPECT_EQ("scsi-b", other.serial_id);
}

TEST_F(StorageMgrTest, CheckVolumeListAnswersFreeAndHeldLetters) {
    QovAgentStorageMgr mgr;
    // K is free, E is held by disk 1's volume: 2 then 3 with 6085; the third disk keeps its state.
    QovMessage msg = Req(13, {Disk(kLun3, kDrive3, 2, Volume("135266304", "G", {"K"})),
                              Disk(kLun1, kDrive1, 2, kVolE, 0), Disk("third", "", 2, "", 7)});
    EXPECT_EQ(6085, mgr.checkVolumeList(&msg));
    EXPECT_EQ(CompactText(
                  "[{\"serial_id\":\"600507680c808044a800000000000014\",\"is_mirror_iscsi\":0,\"expected_status\":2,"
                  "\"current_status\":2,\"disk_name\":\"\\\\\\\\?\\\\PhysicalDrive3\",\"vol_list\":[{\"offset\":"
                  "\"135266304\",\"vol_name\":\"G\",\"expected_status\":1,\"current_status\":1,\"access_path_list\":"
                  "[{\"access_path\":\"K\"}]}]},"
                  "{\"serial_id\":\"600507680c808044a800000000000012\",\"is_mirror_iscsi\":0,\"expected_status\":2,"
                  "\"current_status\":3,\"disk_name\":\"\\\\\\\\?\\\\PhysicalDrive1\",\"vol_list\":[{\"offset\":"
                  "\"1048576\",\"vol_name\":\"E\",\"expected_status\":1,\"current_status\":1,\"access_path_list\":"
                  "[{\"access_path\":\"E\"}]}]},"
                  "{\"serial_id\":\"third\",\"is_mirror_iscsi\":0,\"expected_status\":2,\"current_status\":7,"
                  "\"disk_name\":\"\",\"vol_list\":null}]"),
              ReplyStorage(msg));

    // A scan that fails is not "free".
    host_.SetCallFault("CoCreateInstance", 0x80004005u);
    QovMessage failed = Req(13, {Disk(kLun3, kDrive3, 2, Volume("135266304", "G", {"K"}))});
    EXPECT_EQ(6058, mgr.checkVolumeList(&failed));
    QovMessage del = Req(11, {Disk(kLun1, kDrive1, 2, kVolE)});
    EXPECT_EQ(6058, mgr.deleteSelectVolume(&del));
}

TEST_F(StorageMgrTest, DismountThenMountByOffset) {
    QovAgentStorageMgr mgr;
    // Code 11 frees E: of disk 1; code 12 then puts the volume at 1 MiB on K:.
    QovMessage del = Req(11, {Disk(kLun1, kDrive1, 2, kVolE)});
    EXPECT_EQ(0, mgr.deleteSelectVolume(&del));
    EXPECT_TRUE(PathsAt("\\\\?\\PhysicalDrive1", 1048576).empty());

    QovMessage mount = Req(12, {Disk(kLun1, kDrive1, 1, Volume("1048576", "E", {"K"}))});
    EXPECT_EQ(0, mgr.mountSelectVolume(&mount));
    EXPECT_EQ(std::vector<std::string>{"K"}, PathsAt("\\\\?\\PhysicalDrive1", 1048576));

    // Mounted at K:, asked for E: again: the volume is dismounted by its offset, then mounted at E:.
    QovMessage back = Req(12, {Disk(kLun1, kDrive1, 1, kVolE)});
    EXPECT_EQ(0, mgr.mountSelectVolume(&back));
    EXPECT_EQ(std::vector<std::string>{"E"}, PathsAt("\\\\?\\PhysicalDrive1", 1048576));
    EXPECT_NE(std::string::npos, Log().find("the target volume  offline success.\n"));

    QovMessage missing = Req(12, {Disk(kLun1, "\\\\\\\\?\\\\PhysicalDrive9", 1, kVolE)});
    EXPECT_EQ(6044, mgr.mountSelectVolume(&missing));
    QovMessage by_name = Req(12, {Disk(kLun1, kDrive1, 1, Volume("1048576", "a-b", {"K"}))});
    EXPECT_EQ(6044, mgr.mountSelectVolume(&by_name));
}

// Code 11 reports each disk with the lines of a disk taken offline, not with code 12's volume lines.
TEST_F(StorageMgrTest, VolumeDismountLogsEachDisk) {
    QovAgentStorageMgr mgr;
    QovMessage del = Req(11, {Disk(kLun1, kDrive1, 2, kVolE),
                              Disk("6001405A1B2C3D4E5F60718293A4B5C6", "\\\\\\\\?\\\\PhysicalDrive4", 2,
                                   Volume("1048576", "F", {"F"}))});
    EXPECT_EQ(0, mgr.deleteSelectVolume(&del));
    EXPECT_TRUE(PathsAt("\\\\?\\PhysicalDrive1", 1048576).empty());
    EXPECT_TRUE(PathsAt("\\\\?\\PhysicalDrive4", 1048576).empty());
    EXPECT_EQ(2u, restest::Count(Log(), "the storage disk offline success.\n"));
    EXPECT_EQ(std::string::npos, Log().find("the target volume  offline"));

    // The boot volume is never dismounted: that disk fails with the failure line.
    console_.Clear();
    QovMessage boot = Req(11, {Disk("x", "\\\\\\\\?\\\\PhysicalDrive0", 1, Volume("525336576", "C", {"C"}))});
    EXPECT_EQ(6045, mgr.deleteSelectVolume(&boot));
    EXPECT_NE(std::string::npos, Log().find("ERROR: the storage disk offline failed.\n"));
    EXPECT_EQ(0u, restest::Count(Log(), "the storage disk offline success.\n"));
    EXPECT_EQ(std::string::npos, Log().find("the target volume  offline"));
}

// Code 13 on a host without any disk: nothing holds a letter, and every disk keeps the status the request
// gave it.
TEST_F(StorageMgrTest, CheckVolumeListOnAHostWithoutDisksKeepsTheRequestsStatus) {
    host_.Update([](winhost::HostState& s) {
        s.storage.disks.clear();
        s.storage.volumes.clear();
    });
    QovAgentStorageMgr mgr;
    QovMessage msg = Req(13, {Disk(kLun3, kDrive3, 2, Volume("135266304", "G", {"K"}), 7)});
    EXPECT_EQ(0, mgr.checkVolumeList(&msg));
    EXPECT_EQ(
        CompactText(
            "[{\"serial_id\":\"600507680c808044a800000000000014\",\"is_mirror_iscsi\":0,\"expected_status\":"
            "2,"
            "\"current_status\":7,\"disk_name\":\"\\\\\\\\?\\\\PhysicalDrive3\",\"vol_list\":[{\"offset\":"
            "\"135266304\",\"vol_name\":\"G\",\"expected_status\":1,\"current_status\":1,\"access_path_"
            "list\":"
            "[{\"access_path\":\"K\"}]}]}]"),
        ReplyStorage(msg));
}

// A stop and a delete read no access path, so none can refuse them; the requests that use the paths keep
// refusing anything but one letter A-Z.
TEST_F(StorageMgrTest, StopAndDeleteIgnoreTheAccessPaths) {
    QovAgentStorageMgr mgr;
    QovMessage add = Req(5, {Disk(kLun1, kDrive1, 1, kVolE)});
    ASSERT_EQ(0, mgr.addTaskRes(&add));
    const std::string odd = Volume("1048576", "E", {"e"});
    QovMessage stop = Req(8, {Disk(kLun1, kDrive1, 2, odd)});
    EXPECT_EQ(0, mgr.StopRes(&stop));
    EXPECT_EQ(2, Scan("\\\\?\\PhysicalDrive1").status);
    QovMessage del = Req(6, {Disk(kLun1, kDrive1, 2, odd)});
    EXPECT_EQ(0, mgr.delTaskRes(&del));
    EXPECT_TRUE(mgr.TaskList().empty());

    QovMessage add_odd = Req(5, {Disk(kLun1, kDrive1, 1, odd)});
    EXPECT_EQ(250, mgr.addTaskRes(&add_odd));
    EXPECT_TRUE(mgr.TaskList().empty());
    QovMessage start = Req(9, {Disk(kLun1, kDrive1, 1, odd)});
    EXPECT_EQ(250, mgr.StartRes(&start));
    EXPECT_EQ(2, Scan("\\\\?\\PhysicalDrive1").status);
    QovMessage mount = Req(12, {Disk(kLun1, kDrive1, 1, odd)});
    EXPECT_EQ(250, mgr.mountSelectVolume(&mount));
    QovMessage check = Req(13, {Disk(kLun1, kDrive1, 1, odd)});
    EXPECT_EQ(250, mgr.checkVolumeList(&check));
}

TEST_F(StorageMgrTest, ThreadsShareTheTaskListAndTheFlag) {
    QovAgentStorageMgr mgr;
    ASSERT_TRUE(mgr.initRes());
    std::atomic<bool> stop{false};
    std::thread checker([&] {
        while (!stop) {
            QovMessage r;
            mgr.checkLoaclResIsNormal(&r);
        }
    });
    std::thread notifier([&] {
        for (int i = 0; i < 50 && !stop; ++i) mgr.Sink().notifyStorageChange(1, nullptr);
    });
    for (int i = 0; i < 20; ++i) {
        QovMessage add = Req(5, {Disk(kLun1, kDrive1, 1, kVolE)});
        EXPECT_EQ(0, mgr.addTaskRes(&add));
        mgr.clearTaskRes();
    }
    stop = true;
    notifier.join();
    checker.join();
}

}  // namespace
