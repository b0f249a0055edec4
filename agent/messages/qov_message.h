#pragma once
// QovMessage: the codec of the JSON control messages that the cluster agent exchanges with the cluster
// management server.
//
// One QovMessage serves one exchange and one thread. It holds the received text (`message`), parses it
// into `read_root` at the first reader (and again only when `message` changed since), and builds the reply
// document `write_root`, rendered by
// getWriteMessage. The agent's own messages (handshake, reports) have no received text, only a reply root.
//
// Readers append to the vector they are given and never empty it first. A reader whose text does not parse,
// is longer than 1 MiB (qov::kQovJsonMaxTextBytes), whose root is not an object, in which a value has
// another JSON type than the reader expects, or whose reading runs out of memory, returns its parse-failure
// code (250 unless noted) and leaves its outputs as they were. An absent key or a null
// reads as 0, "", false or an empty list. Writers replace their key of the reply root as a whole; an empty
// list is written as null and 64-bit numbers as decimal texts.
//
// The request writers and handshake readers near the end are those of the management side: a test
// management server builds its requests and reads the agent's handshake with them.
#include <json/json.h>

#include <string>
#include <vector>

#include "agent/messages/qov_message_records.h"
#include "basic/bl_nic_info.h"
#include "basic/bl_service_info.h"
#include "storage/bl_san_disk_info.h"

// The head of a control message.
struct QovCtrlMsgHead {
    int control_type = 0;
    int control_code = 0;
};

class QovMessage {
  public:
    QovMessage() = default;

    // ---- Container, head and reply ----

    // Stores the received text; 250 when it is empty (it is stored all the same), else 0.
    int setMessage(const std::string& text);
    // Reads "control_code" and "control_type" into the head; 0, or 250 with the head unchanged.
    int praseCtrlMsgHead();
    QovCtrlMsgHead* getCtrlMsgHead() { return &head; }
    // Reads the head into the caller's record; the message's own head is untouched. 0 or 250.
    int praseCtrlMsgHeadInfo(QovCtrlMsgHead* out);
    // Starts the reply of a request: empties the reply root and copies the request's head into it; 0, or -1
    // when the request does not parse (the reply root then stays empty).
    int qovagentInitMsg();
    // Starts a message of the agent's own: empties the reply root and writes the head. 0.
    int setCtrlMsgHead(int control_type, int control_code);
    // Writes "error_code", replacing an earlier one. 0.
    int setErrorCode(int code);
    // Renders the reply root, keeps the text in write_message and returns it.
    const std::string& getWriteMessage();
    // Log the received text and a fresh rendering of the reply root.
    void showMessage();
    void showWriteMessage();

    // ---- Handshake and inventory sections ----

    int setClientInfo(const QovClientInfo& info);                          // "os_type", "client_name"
    int setMasterSlaveIp(std::string master_ip, std::string slave_ip);     // "master_ip", "slave_ip"
    int setServiceScanInfo(const std::vector<bl::BlServiceInfo>& groups);  // "service"
    int setStorageScanInfo(const std::vector<bl::BlSanDiskInfo>& disks);   // "storage_info"
    int setNicScanInfo(const std::vector<bl::BlNicInfo>& nics);            // "qov_nicinfo"
    // Empties service_list (also when the text does not parse), then reads "service" group and
    // sub-service names.
    int praseServiceScanInfo(std::vector<bl::BlServiceInfo>& groups);
    // "storage_info": serials, and per volume its offset and access paths.
    int praseStorageScanInfo(std::vector<bl::BlSanDiskInfo>& disks);
    // "storage_info": serials only.
    int praseStorageSerialList(std::vector<bl::BlSanDiskInfo>& disks);

    // ---- Task sections and status sections ----

    int praseAddIpInfo(std::vector<QovNetInfo>& nets);                // "net"
    int praseServiceTaskInfo(std::vector<QovServiceInfo>& services);  // "service" of task requests
    int praseServiceInfo(std::vector<QovServiceInfo>& services);      // "service" of the script request
    // "storage"; every volume's current state is set to its expected state.
    int praseStorageInfo(std::vector<QovStorageInfo>& disks);
    int praseIscsiInfo(std::vector<QovIScsiTgtInfo>& targets);        // "iscsi_info"
    int praseQdiskSerial(std::string& serial_id);                     // "serial_id"; 0 or 6047
    int praseQdiskInfo(QovQdiskInfo& qdisk);                          // "serial_id", "offset"
    int praseNetFsInfo(std::vector<QovTaskNetFsClientInfo>& mounts);  // "netfs"
    // Top-level "ip", "mask", "gateway" and "target_adapter_mac".
    int praseTargetIpInfo(bl::IPInfo& ip, bl::GatewayInfo& gateway, std::string& target_mac);
    int setNetInfo(const std::vector<QovNetInfo>& nets);
    int setServiceTaskInfo(const std::vector<QovServiceInfo>& services);  // "script" is always ""
    int setStorageInfo(const std::vector<QovStorageInfo>& disks);
    int setIscsiInfo(const std::vector<QovIScsiTgtInfo>& targets);
    int setNetFsInfo(const std::vector<QovTaskNetFsClientInfo>& mounts);

    // ---- Sections of the web task format (numbers travel as decimal texts) ----

    int praseWebCtrlMsgHead(QovCtrlMsgHead* out);
    int praseWebNicInfo(std::vector<QovNetInfo>& nets);  // "ip_info_list"
    // "service_list": groups without a name are skipped with a warning; a name already in `services` ends
    // the reading with 0.
    int praseWebServiceInfo(std::vector<QovServiceInfo>& services);
    // "storage_list": 1 as soon as a volume has no access path (the disks read before it stay appended).
    int praseWebStorageInfo(std::vector<QovStorageInfo>& disks);
    // "task_client_list": the master gets order 1 and `mirror`, the others 2, 3, ...
    int praseWebTaskClientInfo(bool mirror, std::vector<QovTaskClientInfo>& clients);
    int praseWebConfigInfo(int* mirror_flag);  // "config_info"."mirror_flag"

    // ---- Cluster-task messages; readers return true when the text parses ----

    bool QOVCHATaskMsgParase(QovChaTaskInfo& task, QovUserInfo& user, QovChaTaskResInfo& resources,
                             std::vector<QovTaskClientInfo>& clients);
    bool praseTaskUserInfo(QovChaTaskInfo& task, QovUserInfo& user);
    bool praseUserInfo(QovUserInfo& user);
    bool praseClusterClientInfo(int& cluster_id, std::vector<std::string>& client_uuids);
    bool praseQdiskClientInfo(std::string& disk_serial, std::vector<std::string>& client_uuids,
                              int& qdisk_use_flag);
    bool praseSlaveInfo(std::vector<QovTaskClientInfo>& slaves);
    // False also when "fault_switch_mode" is empty; `mode` is then unchanged.
    bool praseFaultSwitchMode(int& mode);
    int praseCdpTaskInfo(QovCdpTaskInfo& task);  // 0 or 250
    bool praseTaskBackupId(int& task_id, std::string& main_id, std::string& backup_id);
    bool praseClusterId(int& cluster_id);
    bool praseTaskId(int& task_id);
    bool praseDiskSerial(std::string& disk_serial);
    bool praseClusterName(std::string& cluster_name);
    bool praseUserUuid(std::string& user_uuid);
    bool praseErrorCode(int& error_code);
    bool praseOsTypeInfo(QovClientInfo& info);
    int praseMasterSlaveIp(std::string& master_ip, std::string& slave_ip);   // 1, or 0 when it does not parse
    bool praseHandshakeServiceInfo(std::vector<bl::BlServiceInfo>* groups);  // false for a null pointer
    // Whether the text parses; the "service" section is then read with praseServiceTaskInfo.
    bool praseServiceTaskMsg(std::vector<QovServiceInfo>& services);

    // Request writers of the management side.
    void setClientInfoReqMsg();                                      // (4, 1)
    void setCheckQdiskMsg(std::string serial_id);                    // (4, 2)
    void setQdiskInfoMsg(QovQdiskSetInfo qdisk);                     // (4, 3)
    void setDelQdiskMsg();                                           // (4, 4)
    void setServiceScriptMsg(std::vector<QovServiceInfo> services);  // (1, 3), entries with a script

    // A request frame (kind 2) around `text_len` bytes of `text`: a malloc'd buffer the caller frees. The
    // frame holds a terminating NUL only when text_len counts it. False, with *frame null, when the length is
    // negative or too large, or memory cannot be had.
    bool packRequestFrame(const char* text, int text_len, char** frame, int* frame_len);
    // text_len + 32, also stored through frame_len when it is not null.
    int getFrameLen(int text_len, int* frame_len);

    // ---- Members ----
    std::string message;                          // the received text
    QovCtrlMsgHead head;                          // the received head as praseCtrlMsgHead read it
    std::vector<bl::BlSanDiskInfo> disk_list;     // carried along; nothing fills or reads it
    std::vector<bl::BlServiceInfo> service_list;  // emptied by praseServiceScanInfo
    std::string write_message;                    // the reply as getWriteMessage last rendered it
    Json::Value read_root;                        // the received document as the readers parsed it
    Json::Value write_root;                       // the reply document

  private:
    // Parses `message` into read_root unless it was parsed already as it is now; true when it parses (an
    // object root within the bounds of qov_json.h). Readers see the same document either way, since they
    // only read it; the parse is what a request's handling costs most.
    bool ParseMessage();
    std::string parsed_text_;  // the text read_root was parsed from, valid while parsed_
    bool parsed_ = false;
    bool parse_ok_ = false;

    // Parses `message` into read_root and runs `read` on it. False when the text does not parse or `read`
    // meets a value of another type; nothing escapes.
    template <typename Read>
    bool ReadMessage(Read&& read);
    // Reads every element of the top-level list `key` with `read_one` and appends the records to `out`;
    // false, with `out` untouched, when ReadMessage fails.
    template <typename T, typename ReadOne>
    bool ReadSection(const char* key, ReadOne read_one, std::vector<T>& out);
    // Stores what `get` reads from the root into `out`; false, with `out` untouched, when ReadMessage fails.
    template <typename T, typename Get>
    bool ReadInto(T& out, Get get);
    // Empties the reply root and writes the head of a request.
    void StartRequest(int control_type, int control_code);
};
