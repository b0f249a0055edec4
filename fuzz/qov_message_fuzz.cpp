// Arbitrary text as a received control message: the head parser and every section reader must return a
// code, never crash or throw. What the readers accept is written back, read again and written again; the two
// renderings must be equal, so a reader and its writer agree on every value that gets through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/messages/qov_message.h"
#include "basic/bl_console.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Everything the writable sections hold after one reading.
struct Sections {
    std::vector<QovNetInfo> nets;
    std::vector<QovServiceInfo> services;
    std::vector<QovServiceInfo> scripts;
    std::vector<QovStorageInfo> disks;
    std::vector<QovIScsiTgtInfo> targets;
    std::vector<QovTaskNetFsClientInfo> mounts;
    std::vector<bl::BlServiceInfo> scanned;
    std::vector<bl::BlSanDiskInfo> inventory;
    QovClientInfo client;
    std::string master_ip, slave_ip;
    QovQdiskInfo qdisk;
    int error_code = 0;
};

// Reads every writable section; false when any reader refuses the text.
bool ReadAll(QovMessage& msg, Sections* s) {
    bool ok = msg.praseAddIpInfo(s->nets) == 0;
    ok = msg.praseServiceTaskInfo(s->services) == 0 && ok;
    ok = msg.praseServiceInfo(s->scripts) == 0 && ok;
    ok = msg.praseStorageInfo(s->disks) == 0 && ok;
    ok = msg.praseIscsiInfo(s->targets) == 0 && ok;
    ok = msg.praseNetFsInfo(s->mounts) == 0 && ok;
    ok = msg.praseHandshakeServiceInfo(&s->scanned) && ok;
    ok = msg.praseStorageScanInfo(s->inventory) == 0 && ok;
    ok = msg.praseOsTypeInfo(s->client) && ok;
    ok = msg.praseMasterSlaveIp(s->master_ip, s->slave_ip) == 1 && ok;
    ok = msg.praseQdiskInfo(s->qdisk) == 0 && ok;
    ok = msg.praseErrorCode(s->error_code) && ok;
    return ok;
}

// The sections rendered as documents: one of the status sections and the handshake facts, then the
// handshake inventory, the script request and the quorum-disk request (the script request and the task
// sections share the key "service", and so do the inventory and the task sections).
struct Documents {
    std::string status, inventory, script, qdisk;
    bool operator==(const Documents& o) const {
        return status == o.status && inventory == o.inventory && script == o.script && qdisk == o.qdisk;
    }
};

Documents WriteAll(const Sections& s) {
    Documents d;
    QovMessage status;
    status.setCtrlMsgHead(2, 0);
    status.setNetInfo(s.nets);
    status.setServiceTaskInfo(s.services);
    status.setStorageInfo(s.disks);
    status.setIscsiInfo(s.targets);
    status.setNetFsInfo(s.mounts);
    status.setStorageScanInfo(s.inventory);
    status.setClientInfo(s.client);
    status.setMasterSlaveIp(s.master_ip, s.slave_ip);
    status.setErrorCode(s.error_code);
    d.status = status.getWriteMessage();
    QovMessage inventory;
    inventory.setServiceScanInfo(s.scanned);
    d.inventory = inventory.getWriteMessage();
    QovMessage script;
    script.setServiceScriptMsg(s.scripts);
    d.script = script.getWriteMessage();
    QovMessage qdisk;
    qdisk.setQdiskInfoMsg(QovQdiskSetInfo{s.qdisk.serial_id, s.qdisk.offset});
    d.qdisk = qdisk.getWriteMessage();
    return d;
}

// Reads the documents back; every reader must accept what the writers produced.
Sections ReadWritten(const Documents& d) {
    Sections back;
    QovMessage in;
    in.setMessage(d.status);
    Check(in.praseAddIpInfo(back.nets) == 0);
    Check(in.praseServiceTaskInfo(back.services) == 0);
    Check(in.praseStorageInfo(back.disks) == 0);
    Check(in.praseIscsiInfo(back.targets) == 0);
    Check(in.praseNetFsInfo(back.mounts) == 0);
    Check(in.praseStorageScanInfo(back.inventory) == 0);
    Check(in.praseOsTypeInfo(back.client));
    Check(in.praseMasterSlaveIp(back.master_ip, back.slave_ip) == 1);
    Check(in.praseErrorCode(back.error_code));
    in.setMessage(d.inventory);
    Check(in.praseHandshakeServiceInfo(&back.scanned));
    in.setMessage(d.script);
    Check(in.praseServiceInfo(back.scripts) == 0);
    in.setMessage(d.qdisk);
    Check(in.praseQdiskInfo(back.qdisk) == 0);
    return back;
}

void ReadTheRest(QovMessage& msg) {
    std::vector<bl::BlServiceInfo> groups;
    msg.praseServiceScanInfo(groups);
    std::vector<bl::BlSanDiskInfo> disks;
    msg.praseStorageSerialList(disks);
    std::string text, other;
    msg.praseQdiskSerial(text);
    bl::IPInfo ip;
    bl::GatewayInfo gateway;
    msg.praseTargetIpInfo(ip, gateway, text);

    QovCtrlMsgHead head;
    msg.praseWebCtrlMsgHead(&head);
    int number = 0;
    msg.praseWebConfigInfo(&number);
    QovChaTaskInfo task;
    QovUserInfo user;
    QovChaTaskResInfo resources;
    std::vector<QovTaskClientInfo> clients;
    msg.QOVCHATaskMsgParase(task, user, resources, clients);
    msg.praseTaskUserInfo(task, user);
    msg.praseUserInfo(user);
    std::vector<std::string> ids;
    msg.praseClusterClientInfo(number, ids);
    msg.praseQdiskClientInfo(text, ids, number);
    msg.praseSlaveInfo(clients);
    msg.praseFaultSwitchMode(number);
    QovCdpTaskInfo cdp;
    msg.praseCdpTaskInfo(cdp);
    msg.praseTaskBackupId(number, text, other);
    msg.praseClusterId(number);
    msg.praseTaskId(number);
    msg.praseDiskSerial(text);
    msg.praseClusterName(text);
    msg.praseUserUuid(text);
    std::vector<QovServiceInfo> services;
    msg.praseServiceTaskMsg(services);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bl::BlConsole::Capture quiet;  // the web readers log; keep the fuzzer's output readable
    QovMessage msg;
    msg.setMessage(std::string(reinterpret_cast<const char*>(data), size));

    QovCtrlMsgHead head;
    int head_result = msg.praseCtrlMsgHeadInfo(&head);
    Check(head_result == 0 || head_result == 250);
    Check((msg.praseCtrlMsgHead() == 0) == (head_result == 0));
    Check((msg.qovagentInitMsg() == 0) == (head_result == 0));
    msg.setErrorCode(0);
    msg.getWriteMessage();

    ReadTheRest(msg);

    Sections first;
    if (ReadAll(msg, &first)) {
        Documents written = WriteAll(first);
        Check(WriteAll(ReadWritten(written)) == written);
    }
    return 0;
}
