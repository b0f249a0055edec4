// Malformed control messages: every reader returns its own failure code, leaves its outputs as they were and
// never lets an exception out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/messages/qov_message.h"

namespace {

// Runs one reader on the message; true when it failed with its own code and left its outputs untouched.
using Reader = std::function<bool(QovMessage&)>;

// Builds a Reader for any reader that appends to a std::vector<T> and returns an int code, calling
// it through the member pointer with .*. Giving the vector one element up front means an append
// (size 2) and a clear (size 0) both show up as a changed size.
template <typename T, typename Read>
Reader VectorReader(Read read, int failure) {
    // read and failure are captured by value because the lambda is kept in the static table long
    // after VectorReader returns.
    return [read, failure](QovMessage& m) {
        std::vector<T> out(1);
        // Both conditions must hold. A reader that returns the failure code but still appended one
        // parsed element leaves size 2, so the check is false.
        return (m.*read)(out) == failure && out.size() == 1;
    };
}

// Pairs a reader's name, used in SCOPED_TRACE output and by ReaderNamed, with the check that holds
// when that reader refused the message.
struct NamedReader {
    const char* name;
    Reader fails;
};

// The table is a function-local static built on the first call and returned by reference, so the
// Reader references handed out by ReaderNamed stay valid for the whole run. Each entry seeds its
// outputs with values such as 42 and "kept" that a default-constructed result would not match.
const std::vector<NamedReader>& AllReaders() {
    static const std::vector<NamedReader> readers = {
        {"praseCtrlMsgHead",
         [](QovMessage& m) {
             // The reader's output is the message's own head, so it is seeded before the call. A
             // reader that wrote into it before failing would replace the 42.
             m.getCtrlMsgHead()->control_type = 42;
             return m.praseCtrlMsgHead() == 250 && m.getCtrlMsgHead()->control_type == 42;
         }},
        {"praseCtrlMsgHeadInfo",
         [](QovMessage& m) {
             // Both fields are seeded, with different values, so a write to either one is caught.
             QovCtrlMsgHead h{42, 43};
             return m.praseCtrlMsgHeadInfo(&h) == 250 && h.control_type == 42 && h.control_code == 43;
         }},
        {"qovagentInitMsg", [](QovMessage& m) { return m.qovagentInitMsg() == -1 && m.write_root.isNull(); }},
        {"praseServiceScanInfo", VectorReader<bl::BlServiceInfo>(&QovMessage::praseServiceScanInfo, 250)},
        {"praseStorageScanInfo", VectorReader<bl::BlSanDiskInfo>(&QovMessage::praseStorageScanInfo, 250)},
        {"praseStorageSerialList", VectorReader<bl::BlSanDiskInfo>(&QovMessage::praseStorageSerialList, 250)},
        {"praseAddIpInfo", VectorReader<QovNetInfo>(&QovMessage::praseAddIpInfo, 250)},
        {"praseServiceTaskInfo", VectorReader<QovServiceInfo>(&QovMessage::praseServiceTaskInfo, 250)},
        {"praseServiceInfo", VectorReader<QovServiceInfo>(&QovMessage::praseServiceInfo, 250)},
        {"praseStorageInfo", VectorReader<QovStorageInfo>(&QovMessage::praseStorageInfo, 250)},
        {"praseIscsiInfo", VectorReader<QovIScsiTgtInfo>(&QovMessage::praseIscsiInfo, 250)},
        {"praseNetFsInfo", VectorReader<QovTaskNetFsClientInfo>(&QovMessage::praseNetFsInfo, 250)},
        {"praseQdiskSerial",
         [](QovMessage& m) {
             // The failure code here is 6047. Most int-returning readers in this table fail with
             // 250.
             std::string s = "kept";
             return m.praseQdiskSerial(s) == 6047 && s == "kept";
         }},
        {"praseQdiskInfo",
         [](QovMessage& m) {
             QovQdiskInfo q{9, "kept"};
             return m.praseQdiskInfo(q) == 250 && q.offset == 9 && q.serial_id == "kept";
         }},
        {"praseTargetIpInfo",
         [](QovMessage& m) {
             // Only ip.ip and mac are checked. gw and the other two IPInfo fields are not
             // compared.
             bl::IPInfo ip{"", "kept", ""};
             bl::GatewayInfo gw;
             std::string mac = "kept";
             return m.praseTargetIpInfo(ip, gw, mac) == 250 && ip.ip == "kept" && mac == "kept";
         }},
        {"praseWebCtrlMsgHead",
         [](QovMessage& m) {
             QovCtrlMsgHead h{42, 43};
             // Only control_type is checked here, although control_code is seeded too.
             return m.praseWebCtrlMsgHead(&h) == 250 && h.control_type == 42;
         }},
        {"praseWebNicInfo", VectorReader<QovNetInfo>(&QovMessage::praseWebNicInfo, 250)},
        {"praseWebServiceInfo", VectorReader<QovServiceInfo>(&QovMessage::praseWebServiceInfo, 250)},
        {"praseWebStorageInfo", VectorReader<QovStorageInfo>(&QovMessage::praseWebStorageInfo, 250)},
        {"praseWebTaskClientInfo",
         [](QovMessage& m) {
             // This reader takes a bool before the vector, so it does not fit VectorReader's
             // single-argument call.
             std::vector<QovTaskClientInfo> out(1);
             return m.praseWebTaskClientInfo(true, out) == 250 && out.size() == 1;
         }},
        {"praseWebConfigInfo",
         [](QovMessage& m) {
             int flag = 42;
             return m.praseWebConfigInfo(&flag) == 250 && flag == 42;
         }},
        {"QOVCHATaskMsgParase",
         [](QovMessage& m) {
             QovChaTaskInfo task;
             task.task_name = "kept";
             QovUserInfo user;
             QovChaTaskResInfo res;
             std::vector<QovTaskClientInfo> clients;
             // Readers that return bool signal failure with false. Of the four outputs, only
             // task_name is compared afterwards.
             return !m.QOVCHATaskMsgParase(task, user, res, clients) && task.task_name == "kept";
         }},
        {"praseTaskUserInfo",
         [](QovMessage& m) {
             QovChaTaskInfo task;
             task.cluster_id = 42;
             QovUserInfo user;
             return !m.praseTaskUserInfo(task, user) && task.cluster_id == 42;
         }},
        {"praseUserInfo",
         [](QovMessage& m) {
             QovUserInfo user{"kept", "", ""};
             return !m.praseUserInfo(user) && user.user_name == "kept";
         }},
        {"praseClusterClientInfo",
         [](QovMessage& m) {
             int id = 42;
             std::vector<std::string> ids(1);
             return !m.praseClusterClientInfo(id, ids) && id == 42 && ids.size() == 1;
         }},
        {"praseQdiskClientInfo",
         [](QovMessage& m) {
             std::string serial = "kept";
             std::vector<std::string> ids(1);
             int flag = 42;
             return !m.praseQdiskClientInfo(serial, ids, flag) && serial == "kept" && ids.size() == 1 &&
                    flag == 42;
         }},
        {"praseSlaveInfo",
         [](QovMessage& m) {
             std::vector<QovTaskClientInfo> out(1);
             return !m.praseSlaveInfo(out) && out.size() == 1;
         }},
        {"praseFaultSwitchMode",
         [](QovMessage& m) {
             int mode = 42;
             return !m.praseFaultSwitchMode(mode) && mode == 42;
         }},
        {"praseCdpTaskInfo",
         [](QovMessage& m) {
             QovCdpTaskInfo task;
             task.task_id = 42;
             task.volumes.resize(1);
             return m.praseCdpTaskInfo(task) == 250 && task.task_id == 42 && task.volumes.size() == 1;
         }},
        {"praseTaskBackupId",
         [](QovMessage& m) {
             int id = 42;
             std::string a = "kept", b = "kept";
             // Only id and a are compared. b is seeded but never checked.
             return !m.praseTaskBackupId(id, a, b) && id == 42 && a == "kept";
         }},
        {"praseClusterId",
         [](QovMessage& m) {
             int id = 42;
             return !m.praseClusterId(id) && id == 42;
         }},
        {"praseTaskId",
         [](QovMessage& m) {
             int id = 42;
             return !m.praseTaskId(id) && id == 42;
         }},
        {"praseDiskSerial",
         [](QovMessage& m) {
             std::string s = "kept";
             return !m.praseDiskSerial(s) && s == "kept";
         }},
        {"praseClusterName",
         [](QovMessage& m) {
             std::string s = "kept";
             return !m.praseClusterName(s) && s == "kept";
         }},
        {"praseUserUuid",
         [](QovMessage& m) {
             std::string s = "kept";
             return !m.praseUserUuid(s) && s == "kept";
         }},
        {"praseErrorCode",
         [](QovMessage& m) {
             int code = 42;
             return !m.praseErrorCode(code) && code == 42;
         }},
        {"praseOsTypeInfo",
         [](QovMessage& m) {
             QovClientInfo info{42, "kept", ""};
             return !m.praseOsTypeInfo(info) && info.os_type == 42 && info.client_name == "kept";
         }},
        {"praseMasterSlaveIp",
         [](QovMessage& m) {
             std::string a = "kept", b = "kept";
             // Unlike the other readers, failure here is the int 0. The sections test expects 1 on
             // success.
             return m.praseMasterSlaveIp(a, b) == 0 && a == "kept" && b == "kept";
         }},
        {"praseHandshakeServiceInfo",
         [](QovMessage& m) {
             std::vector<bl::BlServiceInfo> out(1);
             // This reader takes its output by pointer. The sections test also shows it returns
             // false for nullptr.
             return !m.praseHandshakeServiceInfo(&out) && out.size() == 1;
         }},
        {"praseServiceTaskMsg",
         [](QovMessage& m) {
             std::vector<QovServiceInfo> out(1);
             return !m.praseServiceTaskMsg(out) && out.size() == 1;
         }},
    };
    return readers;
}

// Linear search by name. An unknown name throws instead of returning, so a misspelled name in a
// case list makes the test fail rather than check nothing.
const Reader& ReaderNamed(const std::string& name) {
    for (const NamedReader& reader : AllReaders()) {
        if (name == reader.name) {
            return reader.fails;
        }
    }
    throw std::logic_error("no reader " + name);
}

// Wraps depth nested empty arrays as the value of "net". For example, Nested(2) gives
// {"control_type":4,"net":[[]]}.
std::string Nested(int depth) {
    std::string text = "{\"control_type\":4,\"net\":";
    for (int i = 0; i < depth; ++i) {
        text += "[";
    }
    for (int i = 0; i < depth; ++i) {
        text += "]";
    }
    return text + "}";
}

// Texts that no reader accepts.
TEST(QovMessageMalformed, EveryReaderRefusesTextThatIsNotAnObject) {
    // The list mixes an empty text, truncated or unbalanced JSON, non-object roots (array, number,
    // bool, null, and a string that merely contains braces), a number beyond double range, and two
    // nesting depths. Both depths are expected to be refused by every reader, including readers
    // whose keys are not "net".
    const std::string texts[] = {
        "",     "{",    "{\"net\":[}", "]",          "[]",        "[{\"control_type\":4}]", "4", "-1e999",
        "true", "null", "\"{}\"",      Nested(1001), Nested(200),
    };
    for (const std::string& text : texts) {
        for (const NamedReader& reader : AllReaders()) {
            // The trace is cut to 40 characters so the 2000-plus character nested texts do not
            // flood the failure output.
            SCOPED_TRACE(std::string(reader.name) + " on " + text.substr(0, 40));
            // A fresh message for each reader and text pair keeps any state left by one failed
            // read from affecting the next.
            QovMessage msg;
            msg.setMessage(text);
            EXPECT_TRUE(reader.fails(msg));
        }
    }
}

struct TypeCase {
    const char* reader;
    const char* text;
};

// A value of another JSON type than the reader expects, one case per key kind.
TEST(QovMessageMalformed, WrongTypesGetTheFailureCode) {
    // Several cases sit just past integer limits. 4294967296 is 2^32, 2147483648 is one above the
    // signed 32-bit maximum, and -2147483649 is one below its minimum. The sections test shows
    // 4294967295 and -1 are still accepted for the same status keys. Other cases put strings where
    // numbers belong, containers where scalars belong, or an object where a list belongs.
    const TypeCase cases[] = {
        {"praseCtrlMsgHead", R"({"control_type":"4"})"},
        {"praseCtrlMsgHead", R"({"control_code":{}})"},
        {"praseCtrlMsgHead", R"({"control_type":4294967296})"},
        {"praseCtrlMsgHead", R"({"control_type":1.5e300})"},
        {"qovagentInitMsg", R"({"control_code":[9]})"},
        {"praseAddIpInfo", R"({"net":{}})"},
        {"praseAddIpInfo", R"({"net":"10.0.0.1"})"},
        {"praseAddIpInfo", R"({"net":7})"},
        {"praseAddIpInfo", R"({"net":[1]})"},
        {"praseAddIpInfo", R"({"net":[["ip"]]})"},
        {"praseAddIpInfo", R"({"net":[{"ip":["10.0.0.1"]}]})"},
        {"praseAddIpInfo", R"({"net":[{"ip":{"a":1}}]})"},
        {"praseAddIpInfo", R"({"net":[{"cur_status":"1"}]})"},
        {"praseAddIpInfo", R"({"net":[{"expected_status":4294967296}]})"},
        {"praseAddIpInfo", R"({"net":[{"expected_status":-2147483649}]})"},
        {"praseServiceTaskInfo", R"({"service":[{"is_selfdefine":"true"}]})"},
        {"praseServiceTaskInfo", R"({"service":[{"is_selfdefine":[]}]})"},
        {"praseServiceTaskInfo", R"({"service":[{"priority":2147483648}]})"},
        {"praseServiceTaskInfo", R"({"service":[{"subservice":{}}]})"},
        {"praseServiceTaskInfo", R"({"service":[{"subservice":[{"priority":"1"}]}]})"},
        {"praseServiceInfo", R"({"service":[{"script":{}}]})"},
        {"praseStorageInfo", R"({"storage":[{"vol_list":"E:"}]})"},
        {"praseStorageInfo", R"({"storage":[{"vol_list":[{"offset":[512]}]}]})"},
        {"praseStorageInfo", R"({"storage":[{"vol_list":[{"current_status":"2"}]}]})"},
        {"praseStorageInfo", R"({"storage":[{"vol_list":[{"access_path_list":[{"access_path":{}}]}]}]})"},
        {"praseStorageInfo", R"({"storage":[{"vol_list":[{"access_path_list":["E:"]}]}]})"},
        {"praseStorageInfo", R"({"storage":[{"is_mirror_iscsi":"1"}]})"},
        {"praseIscsiInfo", R"({"iscsi_info":[{"socket":"3260"}]})"},
        {"praseIscsiInfo", R"({"iscsi_info":{"iqn":"x"}})"},
        {"praseQdiskSerial", R"({"serial_id":{}})"},
        {"praseQdiskSerial", R"({"serial_id":[]})"},
        {"praseQdiskInfo", R"({"offset":[]})"},
        {"praseQdiskInfo", R"({"serial_id":{}})"},
        {"praseNetFsInfo", R"({"netfs":[{"mount_point_list":[["/mnt"]]}]})"},
        {"praseNetFsInfo", R"({"netfs":[{"net_fs_type":"2"}]})"},
        {"praseTargetIpInfo", R"({"target_adapter_mac":[]})"},
        {"praseServiceScanInfo", R"({"service":[{"subservice":[{"name":{}}]}]})"},
        {"praseStorageScanInfo", R"({"storage_info":[{"vol_list":[{"disk_offset":{}}]}]})"},
        {"praseStorageSerialList", R"({"storage_info":{}})"},
        {"praseWebCtrlMsgHead", R"({"control_type":{}})"},
        {"praseWebNicInfo", R"({"ip_info_list":[{"ip":[]}]})"},
        {"praseWebServiceInfo", R"({"service_list":[{"servicename":"a","subservice":[{"subname":[]}]}]})"},
        {"praseWebServiceInfo", R"({"service_list":[{"servicename":[]}]})"},
        {"praseWebServiceInfo", R"({"service_list":{}})"},
        {"praseWebStorageInfo", R"({"storage_list":[{"vol_list":[{"vol_id":{}}]}]})"},
        {"praseWebTaskClientInfo", R"({"task_client_list":[{"master_flag":[]}]})"},
        {"praseWebConfigInfo", R"({"config_info":[]})"},
        {"praseWebConfigInfo", R"({"config_info":"1"})"},
        {"praseWebConfigInfo", R"({"config_info":{"mirror_flag":{}}})"},
        {"QOVCHATaskMsgParase", R"({"task_name":{}})"},
        {"praseTaskUserInfo", R"({"cluster_id":[7]})"},
        {"praseClusterClientInfo", R"({"client_info":{}})"},
        {"praseQdiskClientInfo", R"({"client_info":[{"client_uuid":[]}]})"},
        {"praseSlaveInfo", R"({"slave":[1]})"},
        {"praseFaultSwitchMode", R"({"fault_switch_mode":[]})"},
        {"praseCdpTaskInfo", R"({"volumes":[{"backup_volume_size":[]}]})"},
        {"praseCdpTaskInfo", R"({"volumes":{}})"},
        {"praseErrorCode", R"({"error_code":"0"})"},
        {"praseOsTypeInfo", R"({"os_type":"23"})"},
        {"praseMasterSlaveIp", R"({"slave_ip":{}})"},
        {"praseHandshakeServiceInfo", R"({"service":[{"subservice":[{"status":"1"}]}]})"},
        {"praseHandshakeServiceInfo", R"({"service":[{"subservice":"x"}]})"},
    };
    // Each case goes through the same table checks as the first test, so outputs must also stay
    // untouched, not just the code returned.
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + " on " + c.text);
        QovMessage msg;
        msg.setMessage(c.text);
        EXPECT_TRUE(ReaderNamed(c.reader)(msg));
    }
}

// A failure in the middle of a list leaves nothing of the list behind.
TEST(QovMessageMalformed, APartlyReadListIsNotAppended) {
    QovMessage msg;
    // The first two elements are valid and only the third has a bad "ip". This shows the reader
    // does not keep the elements it parsed before the failure.
    msg.setMessage(R"({"net":[{"ip":"10.0.0.1"},{"ip":"10.0.0.2"},{"ip":{}}]})");
    std::vector<QovNetInfo> nets;
    EXPECT_EQ(msg.praseAddIpInfo(nets), 250);
    EXPECT_TRUE(nets.empty());
}

}  // namespace
