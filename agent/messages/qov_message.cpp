/*
 * Converts QovMessage control messages between JSON text and the agent's records, and wraps
 * outgoing text in a request frame. Incoming text is stored by setMessage and parsed once into
 * read_root by ParseMessage, which keeps that parse while `message` is unchanged. Every prase
 * reader runs through ReadMessage, which turns type errors, jsoncpp exceptions and memory
 * exhaustion into a failure result. Readers collect into locals and change their outputs only
 * after the whole read succeeded; list readers append to what the caller already holds. Replies
 * are built in write_root: StartRequest, setCtrlMsgHead or qovagentInitMsg reset it, the set
 * functions add sections, and getWriteMessage renders it.
 */
#include "agent/messages/qov_message.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include "agent/messages/app_frame_header.h"
#include "agent/messages/qov_agent_log.h"
#include "agent/messages/qov_json.h"
#include "basic/bl_convert.h"
#include "basic/bl_log.h"
#include "basic/bl_log_manager.h"
#include "client/jx_error_code.h"

using qov::QovJsonBool;
using qov::QovJsonInt;
using qov::QovJsonList;
using qov::QovJsonObject;
using qov::QovJsonStatus;
using qov::QovJsonText;

namespace {

// Every line of the agent's own code goes to log module 4 with an empty tag and the text of code 0.

// ---- Decimal texts ----

std::string Decimal(long long value) {
    // Numbers the peer expects as text (offsets, sizes, indexes) are written through this and read
    // back with the two From helpers below.
    return bl::ToString<long long>(value);
}
long long DecimalLongLong(const std::string& text) {
    return bl::FromString<long long>(text);
}
int DecimalInt(const std::string& text) {
    return bl::FromString<int>(text);
}

// ---- Reading ----

// Moves the records read into `out`; false, with `out` untouched, when there is no memory for them. Room is
// made first, so the moves themselves cannot fail.
template <typename T>
[[nodiscard]] bool AppendAll(std::vector<T>& read, std::vector<T>& out) {
    if (out.empty()) {
        out.swap(read);  // the usual case, and one that needs no second copy of a large list
        return true;
    }
    // Reserving the combined size first puts the only allocation here, so when it fails nothing
    // has been moved and `out` keeps exactly its old records; length_error covers a combined size
    // beyond max_size().
    try {
        out.reserve(out.size() + read.size());
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
}

// Reads every element of the list under `key` with `read_one` and appends the records to `out`.
template <typename T, typename ReadOne>
void ReadList(const Json::Value& object, const char* key, ReadOne read_one, std::vector<T>* out) {
    // An absent or null key yields an empty array and the loop does nothing; a member of another
    // type throws QovJsonTypeError, which the surrounding ReadMessage turns into a failure.
    const Json::Value& list = QovJsonList(object, key);
    out->reserve(out->size() + list.size());  // one allocation: a growing list would briefly need it twice
    // If read_one throws partway, `out` keeps the records pushed so far; every caller here passes
    // a vector it owns locally, so the caller's own list is not affected by a partial read.
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        out->push_back(read_one(list[i]));
    }
}

std::vector<std::string> ReadTexts(const Json::Value& object, const char* list_key, const char* key) {
    std::vector<std::string> texts;
    ReadList(
        object, list_key, [key](const Json::Value& e) { return QovJsonText(e, key); }, &texts);
    return texts;
}

QovNetInfo ReadNet(const Json::Value& e) {
    QovNetInfo net;
    net.ip = QovJsonText(e, "ip");
    net.gateway = QovJsonText(e, "gateway");
    net.mac = QovJsonText(e, "mac");
    net.mask = QovJsonText(e, "mask");
    net.cur_status = QovJsonStatus(e, "cur_status");
    net.expected_status = QovJsonStatus(e, "expected_status");
    // abnormal is not carried by the message; each record read starts with it false.
    net.abnormal = false;
    return net;
}

QovSubServiceInfo ReadSubServiceTask(const Json::Value& e) {
    QovSubServiceInfo sub;
    sub.sub_service_name = QovJsonText(e, "sub_service_name");
    sub.cur_status = QovJsonStatus(e, "cur_status");
    sub.expected_status = QovJsonStatus(e, "expected_status");
    sub.priority = QovJsonInt(e, "priority");
    sub.abnormal = false;
    return sub;
}

QovServiceInfo ReadServiceTask(const Json::Value& e) {
    QovServiceInfo service;
    service.servicename = QovJsonText(e, "servicename");
    service.is_selfdefine = QovJsonBool(e, "is_selfdefine");
    service.priority = QovJsonInt(e, "priority");
    // Subservices nest one level down; a type error inside any of them propagates to the
    // ReadMessage running this reader and fails the whole section.
    ReadList(e, "subservice", ReadSubServiceTask, &service.subservice);
    return service;
}

QovServiceInfo ReadServiceScript(const Json::Value& e) {
    QovServiceInfo service;
    service.servicename = QovJsonText(e, "servicename");
    // Only the name and script are read, for praseServiceInfo; the record is marked not
    // self-defined whatever the message holds.
    service.script = QovJsonText(e, "script");
    service.is_selfdefine = false;
    return service;
}

QovVolumeInfo ReadVolumeTask(const Json::Value& e) {
    QovVolumeInfo volume;
    // The current state is still read, so a value of the wrong type here fails the section even
    // though it is overwritten below.
    volume.current_status = QovJsonStatus(e, "current_status");
    volume.expected_status = QovJsonStatus(e, "expected_status");
    // The offset travels as decimal text, as setStorageInfo writes it with Decimal; a JSON number
    // also works because QovJsonText returns its JSON text.
    volume.offset = DecimalLongLong(QovJsonText(e, "offset"));
    volume.vol_name = QovJsonText(e, "vol_name");
    volume.access_path_list = ReadTexts(e, "access_path_list", "access_path");
    // A request's volume state has no effect: the volume is taken to be as the server expects it.
    volume.current_status = volume.expected_status;
    volume.abnormal = false;
    return volume;
}

QovStorageInfo ReadStorageTask(const Json::Value& e) {
    QovStorageInfo disk;
    disk.serial_id = QovJsonText(e, "serial_id");
    disk.is_mirror_iscsi = QovJsonInt(e, "is_mirror_iscsi");
    disk.current_status = QovJsonStatus(e, "current_status");
    disk.expected_status = QovJsonStatus(e, "expected_status");
    disk.disk_name = QovJsonText(e, "disk_name");
    ReadList(e, "vol_list", ReadVolumeTask, &disk.vol_list);
    disk.abnormal = false;
    return disk;
}

QovIScsiTgtInfo ReadIscsiTarget(const Json::Value& e) {
    QovIScsiTgtInfo target;
    target.iqn = QovJsonText(e, "iqn");
    target.ip_addr = QovJsonText(e, "ip_addr");
    target.socket = QovJsonInt(e, "socket");
    target.expected_status = QovJsonStatus(e, "expected_status");
    target.cur_status = QovJsonStatus(e, "cur_status");
    return target;
}

QovTaskNetFsClientInfo ReadNetFs(const Json::Value& e) {
    QovTaskNetFsClientInfo mount;
    mount.cur_status = QovJsonStatus(e, "cur_status");
    mount.expected_status = QovJsonStatus(e, "expected_status");
    mount.host_ip = QovJsonText(e, "host_ip");
    mount.net_fs_type = QovJsonInt(e, "net_fs_type");
    mount.share_samba_path = QovJsonText(e, "share_samba_path");
    mount.share_nfs_path = QovJsonText(e, "share_nfs_path");
    mount.mount_point_list = ReadTexts(e, "mount_point_list", "mount_point");
    return mount;
}

bl::BlSubServiceInfo ReadScannedSubService(const Json::Value& e) {
    bl::BlSubServiceInfo sub;
    sub.name = QovJsonText(e, "name");
    sub.display_name = QovJsonText(e, "display_name");
    sub.status = QovJsonInt(e, "status");
    sub.data_volume = QovJsonText(e, "data_volume");
    return sub;
}

// Web tasks carry only address, mask and gateway for each address entry; mac and both states are
// not read.
QovNetInfo ReadWebNic(const Json::Value& e) {
    QovNetInfo net;
    net.ip = QovJsonText(e, "ip");
    net.mask = QovJsonText(e, "mask");
    net.gateway = QovJsonText(e, "gateway");
    return net;
}

QovRecoverVolumeInfo ReadRecoverVolume(const Json::Value& e) {
    QovRecoverVolumeInfo volume;
    // Volume numbers and sizes arrive as decimal text and are converted here; a JSON number gives
    // the same text.
    volume.backup_volume = DecimalInt(QovJsonText(e, "backup_volume"));
    volume.backup_volume_name = QovJsonText(e, "backup_volume_name");
    volume.backup_volume_size = DecimalLongLong(QovJsonText(e, "backup_volume_size"));
    volume.recover_volume = DecimalInt(QovJsonText(e, "recover_volume"));
    return volume;
}

// The inventory readers set only what the inventory carries back: names, serials, offsets, access paths.
bl::BlServiceInfo ReadScannedGroupName(const Json::Value& e) {
    // Only the group name and each subservice's name are kept, for praseServiceScanInfo.
    bl::BlServiceInfo group;
    group.name = QovJsonText(e, "servicename");
    ReadList(
        e, "subservice",
        [](const Json::Value& s) {
            bl::BlSubServiceInfo sub;
            sub.name = QovJsonText(s, "name");
            return sub;
        },
        &group.subservice);
    return group;
}

bl::BlServiceInfo ReadScannedGroup(const Json::Value& e) {
    // Reads a full group as setServiceScanInfo writes it, subservices with all four fields; used
    // by praseHandshakeServiceInfo.
    bl::BlServiceInfo group;
    group.name = QovJsonText(e, "servicename");
    ReadList(e, "subservice", ReadScannedSubService, &group.subservice);
    return group;
}

bl::BlSanDiskInfo ReadScannedDiskSerial(const Json::Value& e) {
    bl::BlSanDiskInfo disk;
    disk.serialId = QovJsonText(e, "serial_id");
    return disk;
}

bl::BlSanVolumeInfo ReadScannedVolume(const Json::Value& v) {
    bl::BlSanVolumeInfo volume;
    // setStorageScanInfo writes the offset as signed decimal text through a cast to long long;
    // casting back to uint64_t here returns the same 64 bits.
    volume.diskOffset = static_cast<uint64_t>(DecimalLongLong(QovJsonText(v, "disk_offset")));
    volume.accessPaths = ReadTexts(v, "access_path_list", "access_path");
    return volume;
}

bl::BlSanDiskInfo ReadScannedDisk(const Json::Value& e) {
    // Serial first, then volumes: ReadScannedDiskSerial alone serves praseStorageSerialList, which
    // reads the same section without volumes.
    bl::BlSanDiskInfo disk = ReadScannedDiskSerial(e);
    ReadList(e, "vol_list", ReadScannedVolume, &disk.volumes);
    return disk;
}

QovCtrlMsgHead ReadHead(const Json::Value& root) {
    QovCtrlMsgHead head;
    // Both fields go through QovJsonInt, so a real or a boolean is also accepted; ReadWebHead
    // reads the same two keys as decimal text instead.
    head.control_code = QovJsonInt(root, "control_code");
    head.control_type = QovJsonInt(root, "control_type");
    return head;
}

QovCtrlMsgHead ReadWebHead(const Json::Value& root) {
    QovCtrlMsgHead head;
    // QovJsonText gives "12" for both "12" and 12, so the web head accepts a number as well as its
    // text.
    head.control_code = DecimalInt(QovJsonText(root, "control_code"));
    head.control_type = DecimalInt(QovJsonText(root, "control_type"));
    return head;
}

QovQdiskInfo ReadQdisk(const Json::Value& root) {
    QovQdiskInfo qdisk;
    qdisk.serial_id = QovJsonText(root, "serial_id");
    // A JSON number is read through its decimal text as well.
    qdisk.offset = DecimalLongLong(QovJsonText(root, "offset"));
    return qdisk;
}

QovUserInfo ReadUser(const Json::Value& root) {
    QovUserInfo user;
    user.user_name = QovJsonText(root, "user_name");
    user.user_uuid = QovJsonText(root, "user_uuid");
    user.client_uuid = QovJsonText(root, "client_uuid");
    return user;
}

// Getters of one top-level member: as text, or as an integer carried as decimal text.
auto TextAt(const char* key) {
    // The key is captured as a pointer and must outlive the getter; every caller in this file
    // passes a string literal.
    return [key](const Json::Value& root) { return QovJsonText(root, key); };
}
auto DecimalIntAt(const char* key) {
    return [key](const Json::Value& root) { return DecimalInt(QovJsonText(root, key)); };
}

// Byte-exact comparison, linear in the list; praseWebServiceInfo uses it to find a name already
// read or already held by the caller.
bool HasService(const std::vector<QovServiceInfo>& services, const std::string& name) {
    for (const QovServiceInfo& service : services) {
        if (service.servicename == name) {
            return true;
        }
    }
    return false;
}

// ---- Writing ----

Json::Value Status(uint32_t state) {
    // Written as an unsigned integer so a state read by QovJsonStatus goes back out with the same
    // bits: a received -1 is sent as 4294967295.
    return Json::Value(static_cast<Json::UInt>(state));
}

// A list of objects made by `write_one`; null when there is none.
template <typename T, typename WriteOne>
Json::Value WriteList(const std::vector<T>& records, WriteOne write_one) {
    // A default Json::Value is null and the first append makes it an array, so an empty vector
    // writes null; setStorageInfo with no disks writes "storage": null, which the accessors read
    // back as an empty list.
    Json::Value list;
    for (const T& record : records) {
        list.append(write_one(record));
    }
    return list;
}

// A list of {key: text}; null when there is none.
Json::Value WriteTexts(const std::vector<std::string>& texts, const char* key) {
    return WriteList(texts, [key](const std::string& text) {
        // Each text becomes a one-member object, the layout ReadTexts expects: {"X"} with key
        // "mount_point" gives [{"mount_point":"X"}].
        Json::Value item;
        item[key] = text;
        return item;
    });
}

}  // namespace

bool QovMessage::ParseMessage() {
    // The cache is keyed on the exact text: a reader called again on the same message reuses
    // read_root, and a changed message is parsed afresh.
    if (parsed_ && parsed_text_ == message) {
        return parse_ok_;
    }
    // Cleared before read_root is replaced: if copying the text below fails, an older parsed_text_
    // must not be taken to describe the new root, for instance when the message is later set back
    // to that older text.
    parsed_ = false;
    // A failed parse is cached as well, with read_root null, so a text that does not parse is not
    // parsed again by every reader.
    parse_ok_ = qov::QovJsonParse(message, &read_root);
    try {
        parsed_text_ = message;
    } catch (const std::bad_alloc&) {
        return parse_ok_;  // parsed again by the next reader
    }
    parsed_ = true;
    return parse_ok_;
}

template <typename Read>
bool QovMessage::ReadMessage(Read&& read) {
    if (!ParseMessage()) {
        return false;
    }
    try {
        // The root is handed over as const so operator[] inside a reader cannot add members to
        // read_root; each reader sees the document as parsed.
        read(static_cast<const Json::Value&>(read_root));
        return true;
    } catch (const qov::QovJsonTypeError&) {
        return false;
    } catch (const Json::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        // Outside input must not end the process: a document too large for the memory left is refused.
        read_root = Json::Value();
        parsed_ = false;
        return false;
    }
}

template <typename T, typename ReadOne>
bool QovMessage::ReadSection(const char* key, ReadOne read_one, std::vector<T>& out) {
    // Reading into a fresh vector keeps `out` unchanged on failure, and success appends: reading
    // the same section twice into one vector holds every record twice.
    std::vector<T> read;
    if (!ReadMessage([&](const Json::Value& root) { ReadList(root, key, read_one, &read); })) {
        return false;
    }
    return AppendAll(read, out);
}

template <typename T, typename Get>
bool QovMessage::ReadInto(T& out, Get get) {
    // Value-initialized so even a default read stores a defined value; `out` is assigned only
    // after the read succeeded.
    T read{};
    if (!ReadMessage([&](const Json::Value& root) { read = get(root); })) {
        return false;
    }
    out = std::move(read);
    return true;
}

void QovMessage::StartRequest(int control_type, int control_code) {
    // Starting over discards every section written for an earlier request or reply.
    write_root = Json::Value();
    write_root["control_type"] = control_type;
    write_root["control_code"] = control_code;
}

// ---------------------------------------------------------------------------------------------------------
// Container, head and reply

int QovMessage::setMessage(const std::string& text) {
    // The text is stored even when empty, and an empty text then fails every reader because it
    // does not parse.
    message = text;
    return message.empty() ? kErrParameter : 0;
}

int QovMessage::praseCtrlMsgHead() {
    QovCtrlMsgHead read;
    // head is replaced only when the whole read succeeded; on failure it keeps its previous value.
    if (praseCtrlMsgHeadInfo(&read) != 0) {
        return kErrParameter;
    }
    head = read;
    return 0;
}

int QovMessage::praseCtrlMsgHeadInfo(QovCtrlMsgHead* out) {
    if (out == nullptr) {
        return kErrParameter;
    }
    return ReadInto(*out, ReadHead) ? 0 : kErrParameter;
}

int QovMessage::qovagentInitMsg() {
    // Reset before the read, so a failed head read leaves an empty reply rather than the previous
    // one.
    write_root = Json::Value();
    QovCtrlMsgHead read;
    if (praseCtrlMsgHeadInfo(&read) != 0) {
        return -1;
    }
    // The reply starts with the same type and code as the received message.
    write_root["control_type"] = read.control_type;
    write_root["control_code"] = read.control_code;
    return 0;
}

int QovMessage::setCtrlMsgHead(int control_type, int control_code) {
    StartRequest(control_type, control_code);
    return 0;
}

int QovMessage::setErrorCode(int code) {
    // Added to whatever write_root holds, so it must follow the head: StartRequest or
    // qovagentInitMsg called afterwards would drop it.
    write_root["error_code"] = code;
    return 0;
}

const std::string& QovMessage::getWriteMessage() {
    // Rendered anew on each call; the reference returned points at write_message and its contents
    // change with the next call.
    write_message = qov::QovJsonStyledText(write_root);
    return write_message;
}

void QovMessage::showMessage() {
    QOV_LOG(kQovLogInfo, "  =show message begin  ===\n%s\n  =show message end  =====\n", message.c_str());
}

void QovMessage::showWriteMessage() {
    // The log manager drops lines below its level, so the rendering of a possibly large reply is
    // skipped when the info line would be dropped anyway.
    if (kQovLogInfo < bl::BlLogManager::Instance().GetLogLevel()) {
        return;  // no rendering for a line the log drops
    }
    std::string text = qov::QovJsonStyledText(write_root);
    QOV_LOG(kQovLogInfo, "  =show write message begin ====\n%s\n  =show write message end ======\n",
            text.c_str());
}

// ---------------------------------------------------------------------------------------------------------
// Handshake and inventory sections

int QovMessage::setClientInfo(const QovClientInfo& info) {
    // praseOsTypeInfo reads these two keys back, os_type as an integer.
    write_root["os_type"] = info.os_type;
    write_root["client_name"] = info.client_name;
    return 0;
}

int QovMessage::setMasterSlaveIp(std::string master_ip, std::string slave_ip) {
    write_root["master_ip"] = master_ip;
    write_root["slave_ip"] = slave_ip;
    return 0;
}

int QovMessage::setServiceScanInfo(const std::vector<bl::BlServiceInfo>& groups) {
    // Each group is written with the subservice fields ReadScannedSubService reads back: name,
    // display_name, status and data_volume.
    write_root["service"] = WriteList(groups, [](const bl::BlServiceInfo& group) {
        Json::Value item;
        item["servicename"] = group.name;
        item["subservice"] = WriteList(group.subservice, [](const bl::BlSubServiceInfo& sub) {
            Json::Value s;
            s["name"] = sub.name;
            s["display_name"] = sub.display_name;
            s["status"] = sub.status;
            s["data_volume"] = sub.data_volume;
            return s;
        });
        return item;
    });
    return 0;
}

int QovMessage::setStorageScanInfo(const std::vector<bl::BlSanDiskInfo>& disks) {
    write_root["storage_info"] = WriteList(disks, [](const bl::BlSanDiskInfo& disk) {
        Json::Value item;
        item["drive_type"] = disk.driveType;
        item["disk_name"] = disk.name;
        item["serial_id"] = disk.serialId;
        // Sizes go out as decimal text; values read back pass through the same cast, so the bits
        // are preserved.
        item["total_size"] = Decimal(static_cast<long long>(disk.totalSize));
        item["status"] = disk.status;
        item["ptt_type"] = disk.partitionStyle;
        item["vol_list"] = WriteList(disk.volumes, [](const bl::BlSanVolumeInfo& volume) {
            Json::Value v;
            v["dev_path"] = volume.devPath;
            v["mountpath"] = volume.mountPath;
            v["disk_offset"] = Decimal(static_cast<long long>(volume.diskOffset));
            v["total_size"] = Decimal(static_cast<long long>(volume.totalSize));
            v["free_size"] = Decimal(static_cast<long long>(volume.freeSize));
            v["fs_type"] = volume.fsType;
            // mount_dir repeats mountpath with the same mountPath value.
            v["mount_dir"] = volume.mountPath;
            v["access_path_list"] = WriteTexts(volume.accessPaths, "access_path");
            return v;
        });
        return item;
    });
    return 0;
}

int QovMessage::setNicScanInfo(const std::vector<bl::BlNicInfo>& nics) {
    write_root["qov_nicinfo"] = WriteList(nics, [](const bl::BlNicInfo& nic) {
        Json::Value item;
        item["name"] = nic.name;
        item["macaddr"] = nic.macaddr;
        // The index goes out as decimal text, like the sizes.
        item["index"] = Decimal(nic.index);
        item["regname"] = nic.regname;
        item["ipinfo_list"] = WriteList(nic.ipinfo_list, [](const bl::IPInfo& ip) {
            Json::Value i;
            i["ifname"] = ip.ifname;
            i["ip"] = ip.ip;
            i["mask"] = ip.mask;
            return i;
        });
        item["gateway_list"] = WriteList(nic.gateway_list, [](const bl::GatewayInfo& gateway) {
            Json::Value g;
            g["gateway"] = gateway.gateway;
            g["ifname"] = gateway.ifname;
            return g;
        });
        return item;
    });
    return 0;
}

int QovMessage::praseServiceScanInfo(std::vector<bl::BlServiceInfo>& groups) {
    // Empties the member service_list; the groups read are appended to `groups`.
    service_list.clear();
    return ReadSection("service", ReadScannedGroupName, groups) ? 0 : kErrParameter;
}

int QovMessage::praseStorageScanInfo(std::vector<bl::BlSanDiskInfo>& disks) {
    return ReadSection("storage_info", ReadScannedDisk, disks) ? 0 : kErrParameter;
}

int QovMessage::praseStorageSerialList(std::vector<bl::BlSanDiskInfo>& disks) {
    // Same section as praseStorageScanInfo, read one level shallower: only each disk's serial, no
    // volumes.
    return ReadSection("storage_info", ReadScannedDiskSerial, disks) ? 0 : kErrParameter;
}

// ---------------------------------------------------------------------------------------------------------
// Task sections and status sections

int QovMessage::praseAddIpInfo(std::vector<QovNetInfo>& nets) {
    return ReadSection("net", ReadNet, nets) ? 0 : kErrParameter;
}

int QovMessage::praseServiceTaskInfo(std::vector<QovServiceInfo>& services) {
    // Same "service" key as praseServiceInfo, read with the task reader (priorities and
    // subservices) instead of names and scripts.
    return ReadSection("service", ReadServiceTask, services) ? 0 : kErrParameter;
}

int QovMessage::praseServiceInfo(std::vector<QovServiceInfo>& services) {
    return ReadSection("service", ReadServiceScript, services) ? 0 : kErrParameter;
}

int QovMessage::praseStorageInfo(std::vector<QovStorageInfo>& disks) {
    return ReadSection("storage", ReadStorageTask, disks) ? 0 : kErrParameter;
}

int QovMessage::praseIscsiInfo(std::vector<QovIScsiTgtInfo>& targets) {
    return ReadSection("iscsi_info", ReadIscsiTarget, targets) ? 0 : kErrParameter;
}

int QovMessage::praseQdiskSerial(std::string& serial_id) {
    // Unlike its neighbours, a failure here reports kErrClientParseMessage.
    return ReadInto(serial_id, TextAt("serial_id")) ? 0 : kErrClientParseMessage;
}

int QovMessage::praseQdiskInfo(QovQdiskInfo& qdisk) {
    return ReadInto(qdisk, ReadQdisk) ? 0 : kErrParameter;
}

int QovMessage::praseNetFsInfo(std::vector<QovTaskNetFsClientInfo>& mounts) {
    return ReadSection("netfs", ReadNetFs, mounts) ? 0 : kErrParameter;
}

int QovMessage::praseTargetIpInfo(bl::IPInfo& ip, bl::GatewayInfo& gateway, std::string& target_mac) {
    // Read into locals so that a failure leaves all three outputs untouched.
    std::string address, mask, gateway_address, mac;
    if (!ReadMessage([&](const Json::Value& root) {
            address = QovJsonText(root, "ip");
            mask = QovJsonText(root, "mask");
            gateway_address = QovJsonText(root, "gateway");
            mac = QovJsonText(root, "target_adapter_mac");
        })) {
        return kErrParameter;
    }
    // Only these four texts are set; every other field of `ip` and `gateway` keeps its value.
    ip.ip = std::move(address);
    ip.mask = std::move(mask);
    gateway.gateway = std::move(gateway_address);
    target_mac = std::move(mac);
    return 0;
}

int QovMessage::setNetInfo(const std::vector<QovNetInfo>& nets) {
    write_root["net"] = WriteList(nets, [](const QovNetInfo& net) {
        Json::Value item;
        item["ip"] = net.ip;
        item["mac"] = net.mac;
        item["mask"] = net.mask;
        item["gateway"] = net.gateway;
        // States are written through Status so they round-trip through QovJsonStatus unchanged.
        item["expected_status"] = Status(net.expected_status);
        item["cur_status"] = Status(net.cur_status);
        return item;
    });
    return 0;
}

int QovMessage::setServiceTaskInfo(const std::vector<QovServiceInfo>& services) {
    write_root["service"] = WriteList(services, [](const QovServiceInfo& service) {
        Json::Value item;
        item["servicename"] = service.servicename;
        item["is_selfdefine"] = service.is_selfdefine;
        item["priority"] = service.priority;
        // The script always goes out empty here; scripts are sent by setServiceScriptMsg.
        item["script"] = "";
        item["subservice"] = WriteList(service.subservice, [](const QovSubServiceInfo& sub) {
            Json::Value s;
            s["sub_service_name"] = sub.sub_service_name;
            s["cur_status"] = Status(sub.cur_status);
            s["expected_status"] = Status(sub.expected_status);
            s["priority"] = sub.priority;
            return s;
        });
        return item;
    });
    return 0;
}

int QovMessage::setStorageInfo(const std::vector<QovStorageInfo>& disks) {
    write_root["storage"] = WriteList(disks, [](const QovStorageInfo& disk) {
        Json::Value item;
        item["serial_id"] = disk.serial_id;
        item["is_mirror_iscsi"] = disk.is_mirror_iscsi;
        item["expected_status"] = Status(disk.expected_status);
        item["current_status"] = Status(disk.current_status);
        item["disk_name"] = disk.disk_name;
        item["vol_list"] = WriteList(disk.vol_list, [](const QovVolumeInfo& volume) {
            Json::Value v;
            // Written as decimal text, the form ReadVolumeTask reads back through DecimalLongLong.
            v["offset"] = Decimal(volume.offset);
            v["vol_name"] = volume.vol_name;
            v["expected_status"] = Status(volume.expected_status);
            v["current_status"] = Status(volume.current_status);
            v["access_path_list"] = WriteTexts(volume.access_path_list, "access_path");
            return v;
        });
        return item;
    });
    return 0;
}

int QovMessage::setIscsiInfo(const std::vector<QovIScsiTgtInfo>& targets) {
    write_root["iscsi_info"] = WriteList(targets, [](const QovIScsiTgtInfo& target) {
        Json::Value item;
        item["iqn"] = target.iqn;
        item["ip_addr"] = target.ip_addr;
        item["socket"] = target.socket;
        item["expected_status"] = Status(target.expected_status);
        item["cur_status"] = Status(target.cur_status);
        return item;
    });
    return 0;
}

int QovMessage::setNetFsInfo(const std::vector<QovTaskNetFsClientInfo>& mounts) {
    write_root["netfs"] = WriteList(mounts, [](const QovTaskNetFsClientInfo& mount) {
        Json::Value item;
        item["share_nfs_path"] = mount.share_nfs_path;
        item["share_samba_path"] = mount.share_samba_path;
        item["net_fs_type"] = mount.net_fs_type;
        item["host_ip"] = mount.host_ip;
        item["expected_status"] = Status(mount.expected_status);
        item["cur_status"] = Status(mount.cur_status);
        // null when a mount has no mount points, which ReadNetFs reads back as an empty list.
        item["mount_point_list"] = WriteTexts(mount.mount_point_list, "mount_point");
        return item;
    });
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Sections of the web task format

int QovMessage::praseWebCtrlMsgHead(QovCtrlMsgHead* out) {
    if (out == nullptr) {
        return kErrParameter;
    }
    return ReadInto(*out, ReadWebHead) ? 0 : kErrParameter;
}

int QovMessage::praseWebNicInfo(std::vector<QovNetInfo>& nets) {
    return ReadSection("ip_info_list", ReadWebNic, nets) ? 0 : kErrParameter;
}

int QovMessage::praseWebServiceInfo(std::vector<QovServiceInfo>& services) {
    // Same failure handling as ReadMessage, written out inline: a type error or jsoncpp exception
    // fails the call, and running out of memory also drops the parsed document.
    if (!ParseMessage()) {
        return kErrParameter;
    }
    // The log lines name this function, so the reading is not wrapped in a helper.
    std::vector<QovServiceInfo> read;
    try {
        const Json::Value& list = QovJsonList(read_root, "service_list");
        // Priorities count list positions from 1, including skipped entries: [A, "", B] gives A
        // priority 1 and B priority 3, the empty name having used 2.
        int group_priority = 1;
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const Json::Value& e = list[i];
            QovServiceInfo service;
            service.priority = group_priority++;
            service.servicename = QovJsonText(e, "servicename");
            if (service.servicename.empty()) {
                QOV_LOG(kQovLogWarn, "the service name(%s) is empty\n", service.servicename.c_str());
                continue;
            }
            service.script = QovJsonText(e, "script");
            // A name already held by the caller or read earlier in this list ends the reading:
            // that element and all later ones are dropped, and the call still succeeds with what
            // was read before it.
            if (HasService(services, service.servicename) || HasService(read, service.servicename)) {
                QOV_LOG(kQovLogInfo, "the service name(%s) is repeat\n", service.servicename.c_str());
                break;
            }
            // self_define arrives as decimal text; any value other than 0 marks the group
            // self-defined.
            service.is_selfdefine = DecimalInt(QovJsonText(e, "self_define")) != 0;
            const Json::Value& subs = QovJsonList(e, "subservice");
            int sub_priority = 1;
            // Subservice priorities also count positions, empty names included: ["x", "", "y"]
            // keeps x with 1 and y with 3.
            for (Json::ArrayIndex j = 0; j < subs.size(); ++j) {
                QovSubServiceInfo sub;
                sub.priority = sub_priority++;
                sub.sub_service_name = QovJsonText(subs[j], "subname");
                if (!sub.sub_service_name.empty()) {
                    service.subservice.push_back(std::move(sub));
                }
            }
            read.push_back(std::move(service));
        }
    } catch (const qov::QovJsonTypeError&) {
        return kErrParameter;
    } catch (const Json::Exception&) {
        return kErrParameter;
    } catch (const std::bad_alloc&) {
        read_root = Json::Value();
        parsed_ = false;
        return kErrParameter;
    }
    // Appended to the caller's list only after the whole list was read.
    return AppendAll(read, services) ? 0 : kErrParameter;
}

int QovMessage::praseWebStorageInfo(std::vector<QovStorageInfo>& disks) {
    std::vector<QovStorageInfo> read;
    int result = 0;
    // Three outcomes: kErrParameter when the read fails, 1 when a volume without access paths cut
    // the list short, 0 otherwise.
    bool ok = ReadMessage([&](const Json::Value& root) {
        const Json::Value& list = QovJsonList(root, "storage_list");
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const Json::Value& e = list[i];
            QovStorageInfo disk;
            disk.disk_name = QovJsonText(e, "disk_name");
            disk.serial_id = QovJsonText(e, "serial_id");
            // Carried as decimal text; is_mirror_iscsi is not in this format and is set to 0.
            disk.mirror_flag = DecimalInt(QovJsonText(e, "mirror_flag"));
            disk.is_mirror_iscsi = 0;
            const Json::Value& volumes = QovJsonList(e, "vol_list");
            for (Json::ArrayIndex j = 0; j < volumes.size(); ++j) {
                const Json::Value& v = volumes[j];
                QovVolumeInfo volume;
                volume.vol_id = DecimalInt(QovJsonText(v, "vol_id"));
                volume.offset = DecimalLongLong(QovJsonText(v, "offset"));
                volume.vol_name = QovJsonText(v, "vol_name");
                volume.access_path_list = ReadTexts(v, "access_path_list", "access_path");
                // With disks [D1, D2, D3] and D2's first volume listing no access paths, only D1
                // is appended and the call returns 1; D2 and D3 are dropped.
                if (volume.access_path_list.empty()) {
                    result = 1;  // the disks read so far stay; this one and the rest are not read
                    return;
                }
                disk.vol_list.push_back(std::move(volume));
            }
            read.push_back(std::move(disk));
        }
    });
    if (!ok) {
        return kErrParameter;
    }
    // The 1 is returned only after the disks read were appended; QOVCHATaskMsgParase treats any
    // non-zero result, 1 included, as failure.
    return AppendAll(read, disks) ? result : kErrParameter;
}

int QovMessage::praseWebTaskClientInfo(bool mirror, std::vector<QovTaskClientInfo>& clients) {
    // Order 1 goes to the master and the rest are numbered 2, 3, ... in list order: [slave,
    // master, slave] gives orders 2, 1, 3.
    int next_order = 2;
    auto read_client = [&](const Json::Value& e) {
        QovTaskClientInfo client;
        client.uuid = QovJsonText(e, "uuid");
        client.mac = QovJsonText(e, "mac");
        client.is_master = DecimalInt(QovJsonText(e, "master_flag")) != 0;
        client.reserved_state = 0;
        // Only a master takes the caller's mirror setting; other clients get mirror_flag 0.
        // Several masters all get order 1.
        if (client.is_master) {
            client.order = 1;
            client.mirror_flag = mirror ? 1 : 0;
        } else {
            client.order = next_order++;
            client.mirror_flag = 0;
        }
        return client;
    };
    return ReadSection("task_client_list", read_client, clients) ? 0 : kErrParameter;
}

int QovMessage::praseWebConfigInfo(int* mirror_flag) {
    if (mirror_flag == nullptr) {
        return kErrParameter;
    }
    auto read_flag = [](const Json::Value& root) {
        // mirror_flag sits inside the config_info object; an absent or null config_info reads as
        // if the key were absent, and any other type fails the call.
        return DecimalInt(QovJsonText(QovJsonObject(root, "config_info"), "mirror_flag"));
    };
    return ReadInto(*mirror_flag, read_flag) ? 0 : kErrParameter;
}

// ---------------------------------------------------------------------------------------------------------
// Cluster-task messages

bool QovMessage::QOVCHATaskMsgParase(QovChaTaskInfo& task, QovUserInfo& user, QovChaTaskResInfo& resources,
                                     std::vector<QovTaskClientInfo>& clients) {
    // Starts from the caller's task, so fields this message does not carry keep their values.
    QovChaTaskInfo read_task = task;
    QovUserInfo read_user;
    std::string storage_uuid;
    if (!ReadMessage([&](const Json::Value& root) {
            read_task.task_name = QovJsonText(root, "task_name");
            read_task.cluster_id = DecimalInt(QovJsonText(root, "cluster_id"));
            read_task.fault_switch_mode = DecimalInt(QovJsonText(root, "fault_switch_mode"));
            read_user = ReadUser(root);
            storage_uuid = QovJsonText(root, "storage_uuid");
        })) {
        return false;
    }
    task = read_task;
    user = std::move(read_user);
    // The resource header is filled before the sections are read, from the same message.
    resources.task_name = read_task.task_name;
    resources.kind = 3;
    resources.storage_uuid = std::move(storage_uuid);

    // Each section is read anew, in this order; a failing one ends the reading and what was stored before
    // stays. The client list is read last, once the mirror flag is known.
    struct Section {
        const char* failure;
        std::function<int()> read;
    };
    const Section sections[] = {
        {"failed to prase web storage info\n", [&] { return praseWebStorageInfo(resources.storage_list); }},
        {"failed to prase web config info\n", [&] { return praseWebConfigInfo(&resources.mirror_flag); }},
        {"failed to prase web service info\n", [&] { return praseWebServiceInfo(resources.service_list); }},
        {"failed to prase web nic info\n", [&] { return praseWebNicInfo(resources.net_list); }},
        {"failed to prase web task client info\n",
         [&] { return praseWebTaskClientInfo(resources.mirror_flag != 0, clients); }},
    };
    // Each section reader calls ParseMessage, which finds `message` unchanged and reuses
    // read_root, so the text is parsed once for all five.
    for (const Section& section : sections) {
        if (section.read() != 0) {
            QOV_LOG(kQovLogError, "%s", section.failure);
            return false;
        }
    }
    return true;
}

bool QovMessage::praseTaskUserInfo(QovChaTaskInfo& task, QovUserInfo& user) {
    // Starts from the caller's task so fields not in the message keep their values; task and user
    // change only when every read succeeded.
    QovChaTaskInfo read_task = task;
    QovUserInfo read_user;
    if (!ReadMessage([&](const Json::Value& root) {
            read_task.task_name = QovJsonText(root, "task_name");
            read_task.cluster_id = DecimalInt(QovJsonText(root, "cluster_id"));
            read_user = ReadUser(root);
        })) {
        return false;
    }
    task = std::move(read_task);
    user = std::move(read_user);
    return true;
}

bool QovMessage::praseUserInfo(QovUserInfo& user) {
    return ReadInto(user, ReadUser);
}

bool QovMessage::praseClusterClientInfo(int& cluster_id, std::vector<std::string>& client_uuids) {
    int read_id = 0;
    std::vector<std::string> read_uuids;
    if (!ReadMessage([&](const Json::Value& root) {
            read_id = DecimalInt(QovJsonText(root, "cluster_id"));
            read_uuids = ReadTexts(root, "client_info", "client_uuid");
        })) {
        return false;
    }
    // cluster_id is changed only after the uuids were appended, so a failure leaves both outputs
    // as they were.
    if (!AppendAll(read_uuids, client_uuids)) {
        return false;
    }
    cluster_id = read_id;
    return true;
}

bool QovMessage::praseQdiskClientInfo(std::string& disk_serial, std::vector<std::string>& client_uuids,
                                      int& qdisk_use_flag) {
    std::string read_serial;
    int read_flag = 0;
    std::vector<std::string> read_uuids;
    if (!ReadMessage([&](const Json::Value& root) {
            // Reads the serial, the use flag (as decimal text) and the client uuids; all three
            // outputs change only after the uuids were appended.
            read_serial = QovJsonText(root, "disk_serial");
            read_flag = DecimalInt(QovJsonText(root, "qdisk_use_flag"));
            read_uuids = ReadTexts(root, "client_info", "client_uuid");
        })) {
        return false;
    }
    if (!AppendAll(read_uuids, client_uuids)) {
        return false;
    }
    disk_serial = std::move(read_serial);
    qdisk_use_flag = read_flag;
    return true;
}

bool QovMessage::praseSlaveInfo(std::vector<QovTaskClientInfo>& slaves) {
    // Every entry here is a slave, numbered 2, 3, ... in list order; order 1 is left to the
    // master.
    int next_order = 2;
    auto read_slave = [&](const Json::Value& e) {
        QovTaskClientInfo slave;
        slave.uuid = QovJsonText(e, "uuid");
        slave.mac = QovJsonText(e, "mac");
        slave.order = next_order++;
        slave.is_master = false;
        slave.reserved_state = 0;
        slave.mirror_flag = 0;
        return slave;
    };
    // ReadSection's result is the return value directly: true when the list was read and appended.
    return ReadSection("slave", read_slave, slaves);
}

bool QovMessage::praseFaultSwitchMode(int& mode) {
    std::string text;
    // An absent, null or empty value fails and leaves `mode` unchanged rather than converting an
    // empty text.
    if (!ReadInto(text, TextAt("fault_switch_mode")) || text.empty()) {
        return false;
    }
    mode = DecimalInt(text);
    return true;
}

int QovMessage::praseCdpTaskInfo(QovCdpTaskInfo& task) {
    // Every field and the volume list are read before `task` is touched.
    QovCdpTaskInfo read;
    std::vector<QovRecoverVolumeInfo> volumes;
    if (!ReadMessage([&](const Json::Value& root) {
            read.task_id = DecimalInt(QovJsonText(root, "task_id"));
            read.cdp_task_id = DecimalInt(QovJsonText(root, "cdp_task_id"));
            read.backup_client_uuid = QovJsonText(root, "backup_client_uuid");
            read.recovery_client_uuid = QovJsonText(root, "recovery_client_uuid");
            read.task_name = QovJsonText(root, "task_name");
            read.user_uuid = QovJsonText(root, "user_uuid");
            read.time_point = DecimalInt(QovJsonText(root, "time_point"));
            ReadList(root, "volumes", ReadRecoverVolume, &volumes);
        })) {
        return kErrParameter;
    }
    // The volumes are appended first: if that fails, no field of `task` has changed yet.
    if (!AppendAll(volumes, task.volumes)) {
        return kErrParameter;
    }
    task.task_id = read.task_id;
    task.cdp_task_id = read.cdp_task_id;
    task.backup_client_uuid = std::move(read.backup_client_uuid);
    task.recovery_client_uuid = std::move(read.recovery_client_uuid);
    task.task_name = std::move(read.task_name);
    task.user_uuid = std::move(read.user_uuid);
    task.time_point = read.time_point;
    return 0;
}

bool QovMessage::praseTaskBackupId(int& task_id, std::string& main_id, std::string& backup_id) {
    int read_id = 0;
    std::string read_main, read_backup;
    if (!ReadMessage([&](const Json::Value& root) {
            // The task id arrives as decimal text; mainID and backupID are kept as texts.
            read_id = DecimalInt(QovJsonText(root, "task_id"));
            read_main = QovJsonText(root, "mainID");
            read_backup = QovJsonText(root, "backupID");
        })) {
        return false;
    }
    task_id = read_id;
    main_id = std::move(read_main);
    backup_id = std::move(read_backup);
    return true;
}

bool QovMessage::praseClusterId(int& cluster_id) {
    // The id arrives as decimal text, as in the other cluster-task readers.
    return ReadInto(cluster_id, DecimalIntAt("cluster_id"));
}

bool QovMessage::praseTaskId(int& task_id) {
    return ReadInto(task_id, DecimalIntAt("task_id"));
}

bool QovMessage::praseDiskSerial(std::string& disk_serial) {
    return ReadInto(disk_serial, TextAt("disk_serial"));
}

bool QovMessage::praseClusterName(std::string& cluster_name) {
    return ReadInto(cluster_name, TextAt("clustername"));
}

bool QovMessage::praseUserUuid(std::string& user_uuid) {
    return ReadInto(user_uuid, TextAt("user_uuid"));
}

bool QovMessage::praseErrorCode(int& error_code) {
    // error_code is read as a JSON integer, the form setErrorCode writes, unlike the ids carried
    // as decimal text.
    return ReadInto(error_code, [](const Json::Value& root) { return QovJsonInt(root, "error_code"); });
}

bool QovMessage::praseOsTypeInfo(QovClientInfo& info) {
    // Both fields are read before `info` changes; os_type is a JSON integer as setClientInfo
    // writes it.
    int os_type = 0;
    std::string client_name;
    if (!ReadMessage([&](const Json::Value& root) {
            os_type = QovJsonInt(root, "os_type");
            client_name = QovJsonText(root, "client_name");
        })) {
        return false;
    }
    info.os_type = os_type;
    info.client_name = std::move(client_name);
    return true;
}

int QovMessage::praseMasterSlaveIp(std::string& master_ip, std::string& slave_ip) {
    std::string master, slave;
    if (!ReadMessage([&](const Json::Value& root) {
            master = QovJsonText(root, "master_ip");
            slave = QovJsonText(root, "slave_ip");
        })) {
        // Unlike the other int readers here, 0 means failure and 1 means both addresses were read.
        return 0;
    }
    master_ip = std::move(master);
    slave_ip = std::move(slave);
    return 1;
}

bool QovMessage::praseHandshakeServiceInfo(std::vector<bl::BlServiceInfo>* groups) {
    // A null `groups` fails before the message is parsed.
    return groups != nullptr && ReadSection("service", ReadScannedGroup, *groups);
}

bool QovMessage::praseServiceTaskMsg(std::vector<QovServiceInfo>& services) {
    if (!ParseMessage()) {
        return false;
    }
    // The section's own result does not change the return value: this is true whenever the text
    // parses as an object, and on a section failure `services` is left as it was.
    praseServiceTaskInfo(services);
    return true;
}

void QovMessage::setClientInfoReqMsg() {
    // Each request builder starts a fresh write_root with its own type and code, dropping anything
    // written before.
    StartRequest(4, 1);
}

void QovMessage::setCheckQdiskMsg(std::string serial_id) {
    StartRequest(4, 2);
    // Sends only the serial beside the head.
    write_root["serial_id"] = serial_id;
}

void QovMessage::setQdiskInfoMsg(QovQdiskSetInfo qdisk) {
    StartRequest(4, 3);
    write_root["serial_id"] = qdisk.serial_id;
    // The offset goes out as decimal text, the form ReadQdisk reads.
    write_root["offset"] = Decimal(qdisk.offset);
}

void QovMessage::setDelQdiskMsg() {
    StartRequest(4, 4);
}

void QovMessage::setServiceScriptMsg(std::vector<QovServiceInfo> services) {
    StartRequest(1, 3);
    Json::Value list;
    for (const QovServiceInfo& service : services) {
        // Services without a script are left out; when none has one, "service" is written as null.
        if (service.script.empty()) {
            continue;
        }
        Json::Value item;
        item["servicename"] = service.servicename;
        item["script"] = service.script;
        list.append(item);
    }
    write_root["service"] = list;
}

bool QovMessage::packRequestFrame(const char* text, int text_len, char** frame, int* frame_len) {
    // Checked before the write below; every later failure leaves *frame null for the caller.
    if (frame == nullptr) {
        return false;
    }
    *frame = nullptr;
    // Bounding text_len by INT_MAX minus the header keeps the frame length representable in
    // *frame_len; a null text is allowed only with length 0.
    if (frame_len == nullptr || text_len < 0 ||
        text_len > INT_MAX - static_cast<int>(sizeof(AppFrameHeader)) || (text == nullptr && text_len > 0)) {
        return false;
    }
    // The frame is the header immediately followed by the text: text_len 100 gives 100 plus the
    // header's size.
    size_t total = sizeof(AppFrameHeader) + static_cast<size_t>(text_len);
    // Allocated with calloc and handed to the caller, who releases it with free.
    char* buffer = static_cast<char*>(std::calloc(total, 1));
    if (buffer == nullptr) {
        return false;
    }
    AppFrameHeader header{};
    header.source = 1;
    header.class_major = 7;
    header.class_minor = 7;
    header.payload_size = static_cast<uint32_t>(text_len) + 8;
    header.kind = AppFrameKindRequest;
    header.text_size = static_cast<uint32_t>(text_len);
    std::memcpy(buffer, &header, sizeof header);
    // The copy is skipped for an empty text, so a null pointer is never passed to memcpy.
    if (text_len > 0) {
        std::memcpy(buffer + sizeof header, text, static_cast<size_t>(text_len));
    }
    *frame = buffer;
    *frame_len = static_cast<int>(total);
    return true;
}

int QovMessage::getFrameLen(int text_len, int* frame_len) {
    // Same bound as packRequestFrame, so a length this accepts fits an int; -1 signals a text too
    // long to frame.
    if (text_len > INT_MAX - static_cast<int>(sizeof(AppFrameHeader))) {
        return -1;
    }
    int length = text_len + static_cast<int>(sizeof(AppFrameHeader));
    // frame_len is optional; the length is also the return value.
    if (frame_len != nullptr) {
        *frame_len = length;
    }
    return length;
}
