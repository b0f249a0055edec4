/*
 * Ties the link's events to the four resource managers, the volume operations and the quorum-disk
 * operations. Every outgoing message passes through BuildFrame and SendFrame: a little-endian
 * header of kFrameHeaderSize bytes, then the text with its NUL. OnGetData checks an incoming
 * frame's size, kind and NUL; ctlMsgHandler then parses the text, dispatches on control type and
 * code, and writes the result into a reply document sent back under the request's packet id. Task
 * operations walk managers 0 to 3, except start, which walks them from 3 down to 0; BusyRequest
 * holds the periodic check off while a start or stop runs.
 */
#include "agent/core/qov_agent_handler.h"

#include <cstring>
#include <vector>

#include "agent/core/qov_agent.h"
#include "agent/messages/app_frame_header.h"
#include "agent/messages/qov_agent_log.h"
#include "agent/messages/qov_message.h"
#include "basic/bl_console.h"
#include "basic/bl_sysinfo.h"
#include "client/jx_agent_config.h"
#include "client/jx_error_code.h"
#include "link/bf_client.h"

namespace qov {

namespace {

// Every frame is at least this long; the kind sits at offset 24 and the text size at offset 28.
constexpr size_t kFrameHeaderSize = sizeof(AppFrameHeader);

// Little-endian: the bytes 01 00 00 00 read as 1.
uint32_t ReadU32(const unsigned char* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

void WriteU32(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// One application frame as the agent writes it: source 1, class 7.6, the kind and the text with its size.
std::string BuildFrame(int kind, const char* text, int text_size) {
    // A null text or a negative size gives a header-only frame, e.g. BuildFrame(3, nullptr, 5)
    // writes 0 at offset 28 and 8 at offset 20.
    if (text_size < 0 || text == nullptr) text_size = 0;
    // Zero-filled, so any header byte not written below stays 0.
    std::string frame(kFrameHeaderSize + static_cast<size_t>(text_size), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&frame[0]);
    WriteU32(out, 1);
    out[4] = 7;
    out[5] = 6;
    // The text size plus 8, e.g. a 10-byte text gives 18.
    WriteU32(out + 20, static_cast<uint32_t>(text_size) + 8);
    WriteU32(out + 24, static_cast<uint32_t>(kind));
    WriteU32(out + 28, static_cast<uint32_t>(text_size));
    if (text_size > 0) std::memcpy(out + kFrameHeaderSize, text, static_cast<size_t>(text_size));
    return frame;
}

}  // namespace

// The constructor raises the shared counter and the destructor lowers it, so every return path of
// a start or stop request removes its mark.
class QOVAgentHandler::BusyRequest {
  public:
    explicit BusyRequest(std::atomic<int>* count) : count_(count) { count_->fetch_add(1); }
    ~BusyRequest() { count_->fetch_sub(1); }
    BusyRequest(const BusyRequest&) = delete;
    BusyRequest& operator=(const BusyRequest&) = delete;

  private:
    std::atomic<int>* count_;
};

QOVAgentHandler::QOVAgentHandler() : QOVAgentHandler(MakeAgentParts(), true) {}

// Any part left null in parts is replaced by a default object. volumes_, qdisk_ and every manager
// slot are therefore non-null afterwards, and the handlers below call them without checks.
QOVAgentHandler::QOVAgentHandler(QovAgentParts parts, bool start_monitor) : monitor_(this) {
    volumes_ = parts.volumes ? std::move(parts.volumes) : std::make_unique<QovAgentNoVolumes>();
    qdisk_ = parts.qdisk ? std::move(parts.qdisk) : std::make_unique<QovAgentNoQdisk>();
    // Adapters first, then storage, services and iSCSI, as the program creates them.
    for (int index : {0, 2, 1, 3}) {
        managers_[index] = parts.managers[index] ? std::move(parts.managers[index])
                                                 : std::make_unique<QovAgentResMgr>();
    }
    // The monitor starts last, after every part it can reach through CheckLocalResStatus exists.
    if (start_monitor) monitor_.Start();
}

QOVAgentHandler::~QOVAgentHandler() {
    // Joined in the destructor body, before any member is destroyed, so the monitor thread never
    // runs a check on released managers.
    monitor_.RequestStop();
    monitor_.Join();
}

// An index out of range, e.g. -1 or kQovManagerCount, gives null instead of reading past the
// array.
QovAgentResMgr* QOVAgentHandler::GetManager(int index) const {
    return index >= 0 && index < kQovManagerCount ? managers_[index].get() : nullptr;
}

bool QOVAgentHandler::Init(QOVAgent* agent) {
    agent_ = agent;
    // A null agent gives a null link; the managers are still initialised.
    return Init(agent ? &agent->GetClient() : nullptr);
}

bool QOVAgentHandler::Init(fw::BfClient* link) {
    // Stored atomically because SendFrame reads it from the monitor thread as well as from the
    // link's workers.
    link_.store(link);
    for (int i = 0; i < kQovManagerCount; ++i) {
        // Managers after the first failing one are not initialised.
        if (!managers_[i]->initRes()) return false;
    }
    return true;
}

// ---- link events --------------------------------------------------------------------------------------

void QOVAgentHandler::OnConnect() {
    QovMessage msg;
    msg.setCtrlMsgHead(kQovCtrlService, 0);
    fillClientInfo(&msg);
    const std::string text = msg.getWriteMessage();
    // Runs after the text is built, so the handshake carries the inventories taken before the
    // quorum disk and the task lists are cleared.
    clearAllTaskRes();
    // The size includes the terminating NUL, e.g. a 120-character text is sent as 121 bytes.
    const std::string frame = BuildFrame(AppFrameKindHandshake, text.c_str(), static_cast<int>(text.size() + 1));
    if (SendFrame(0, frame)) {
        QOV_LOG(kQovLogInfo, "send hand shak to server success");
    } else {
        QOV_LOG(kQovLogError, "send handshak to server failed");
    }
    // Called whether or not the handshake went out.
    qdisk_->heatbeatRecoverProc();
}

void QOVAgentHandler::OnGetData(fw::IClientTask* task) {
    const unsigned char* body = static_cast<const unsigned char*>(task->GetData());
    const int length = task->GetDataLen();
    std::string reply;
    int result = -1;
    // result stays -1 for every rejected frame, yet a reply is still sent below: an empty text of
    // one NUL byte.
    if (body == nullptr || length < static_cast<int>(kFrameHeaderSize)) {
        QOV_LOG(kQovLogError, "Error: OnGetData got a frame of %d bytes, shorter than its header", length);
    } else {
        const uint32_t kind = ReadU32(body + 24);
        // Passed on as declared; how far the text is read within the body is bounded only by the
        // NUL search below.
        const int text_size = static_cast<int>(ReadU32(body + 28));
        if (kind != AppFrameKindRequest) {
            QOV_LOG(kQovLogError, "Error: OnGetData can not parse the msg type %d", static_cast<int>(kind));
        } else {
            QOV_LOG(kQovLogInfo, "Control message from QOV server");
            // The text is read only within the body, and only when its NUL lies there.
            const char* text = reinterpret_cast<const char*>(body + kFrameHeaderSize);
            // length is at least kFrameHeaderSize here, so the difference cannot wrap.
            const size_t room = static_cast<size_t>(length) - kFrameHeaderSize;
            if (std::memchr(text, '\0', room) == nullptr) {
                QOV_LOG(kQovLogError, "Error: OnGetData got a text without its end inside the frame");
            } else {
                result = ctlMsgHandler(text, text_size, reply);
            }
        }
    }
    // Only framing or parse failures reach this branch; a dispatch error travels in the reply's
    // error code while result is 0.
    if (result != 0) bl::BlConsole::Out("Error OnGetData handle failed\n");
    // Each request gets exactly one reply under its own packet id, including a rejected one.
    sendBuf(task->GetPacketId(), AppFrameKindReply, reply.c_str(), static_cast<int>(reply.size() + 1));
}

void QOVAgentHandler::OnClose(fw::IClientTask*) {
    // A closed connection and an error are handled the same way.
    qdisk_->heatbeatDownProc();
    QOV_LOG(kQovLogWarn, "Connection close");
}

void QOVAgentHandler::OnError(fw::IClientTask*) {
    qdisk_->heatbeatDownProc();
    QOV_LOG(kQovLogWarn, "Connection error");
}

void QOVAgentHandler::sendBuf(uint64_t packet_id, int kind, const char* text, int text_size) {
    const std::string frame = BuildFrame(kind, text, text_size);
    if (!SendFrame(packet_id, frame)) {
        QOV_LOG(kQovLogError, "send data to server failed,the msg body is:%s", text ? text : "");
    }
}

bool QOVAgentHandler::SendFrame(uint64_t packet_id, const std::string& frame) {
    fw::BfClient* link = link_.load();
    // The monitor runs before the link is set: nothing goes out until then.
    if (link == nullptr) return false;
    return link->SendData(packet_id, frame.data(), static_cast<int>(frame.size()));
}

std::string QOVAgentHandler::MasterIP() {
    fw::BfClient* link = link_.load();
    return link ? link->GetMasterIP() : std::string();
}

std::string QOVAgentHandler::SlaveIP() {
    fw::BfClient* link = link_.load();
    return link ? link->GetSlaveIP() : std::string();
}

int QOVAgentHandler::fillClientInfo(QovMessage* msg) {
    QovClientInfo info;
    info.os_type = GetOSKernelVersion();
    info.client_name = JxSysConfig().GetClientName();
    msg->setClientInfo(info);
    msg->setMasterSlaveIp(MasterIP(), SlaveIP());
    // Each manager adds its own inventory to the same message, in index order.
    for (int i = 0; i < kQovManagerCount; ++i) managers_[i]->scanAllRes(msg);
    return 0;
}

int QOVAgentHandler::clearAllTaskRes() {
    qdisk_->delQdisk();
    for (int i = 0; i < kQovManagerCount; ++i) managers_[i]->clearTaskRes();
    return 0;
}

// ---- dispatch -----------------------------------------------------------------------------------------

int QOVAgentHandler::ctlMsgHandler(const char* text, int text_size, std::string& reply) {
    // The text is read up to its NUL; text_size only has to be positive.
    if (text_size < 1 || text == nullptr) return -1;
    QovMessage msg;
    msg.setMessage(text);
    msg.showMessage();
    // Either parse failure returns -1 with reply left empty, so OnGetData sends an empty reply.
    if (msg.praseCtrlMsgHead() != 0) {
        QOV_LOG(kQovLogError, "Error: failed to praseCtrlMsgHead\n");
        return -1;
    }
    if (msg.qovagentInitMsg() != 0) {
        QOV_LOG(kQovLogError, "Error: failed to qovagentInitMsg\n");
        return -1;
    }
    const QovCtrlMsgHead head = *msg.getCtrlMsgHead();
    bl::BlConsole::Out("==========control_type " + std::to_string(head.control_type) + " control_code " +
                       std::to_string(head.control_code) + "\n");
    int result = 0;
    // Only types 1 and 4 are dispatched; report types 2 and 3 coming from the server get
    // kErrClientUnknownType.
    if (head.control_type == kQovCtrlService || head.control_type == kQovCtrlClient) {
        result = head.control_type == kQovCtrlService ? ctlMsgServiceHandler(&msg) : ctlMsgClientHandler(&msg);
        QOV_LOG(kQovLogInfo, "control_type %d control_code %d\n", head.control_type, head.control_code);
    } else {
        QOV_LOG(kQovLogError, "can not handle the type %d\n", head.control_type);
        result = kErrClientUnknownType;
    }
    // The dispatch result, 0 or an error code, is written into the reply; the function itself
    // still returns 0.
    msg.setErrorCode(result);
    msg.showWriteMessage();
    reply = msg.getWriteMessage();
    return 0;
}

int QOVAgentHandler::ctlMsgServiceHandler(QovMessage* msg) {
    const int code = msg->getCtrlMsgHead()->control_code;
    if (code == kQovServiceScriptCode) {
        // Any non-zero result becomes kErrCreateScript, so the manager's own code shows only in
        // its log.
        return dispatchScriptInfo(msg) != 0 ? kErrCreateScript : 0;
    }
    QOV_LOG(kQovLogError, "Error: can not handle the service ctrl code %d", code);
    return kErrClientUnknownType;
}

int QOVAgentHandler::ctlMsgClientHandler(QovMessage* msg) {
    const int code = msg->getCtrlMsgHead()->control_code;
    int result = 0;
    switch (code) {
        // Answers with the same client information and inventories as the handshake;
        // fillClientInfo gives 0.
        case kQovClientInfo: result = fillClientInfo(msg); break;
        case kQovCheckQdisk: result = qdisk_->checkQdisk(msg); break;
        case kQovAddQdisk: result = qdisk_->addQdisk(msg); break;
        case kQovDelQdisk: result = qdisk_->delQdisk(); break;
        case kQovAddTask: result = dispathAddTaskInfo(msg); break;
        case kQovDelTask: result = dispatchDelTaskInfo(msg); break;
        case kQovStopTask: result = dispathStopTaskInfo(msg); break;
        case kQovStartTask: result = dispathStartTaskInfo(msg); break;
        case kQovTaskStatus: result = dispathRequestSourceStatus(msg); break;
        case kQovDeleteVolume: result = dispathDeleteVolume(msg); break;
        case kQovMountVolume: result = dispathMountVolume(msg); break;
        case kQovCheckVolume: result = dispathCheckVolume(msg); break;
        // Codes with no case, e.g. 7, return here without the failure log below.
        default:
            QOV_LOG(kQovLogError, "Error: can't handle the contrl_code %d\n", code);
            return kErrClientUnknownType;
    }
    if (result != 0) QOV_LOG(kQovLogError, "Error: proc control code(%d) failed,ret = %x\n", code, result);
    return result;
}

int QOVAgentHandler::dispathAddTaskInfo(QovMessage* msg) {
    int result = 0;
    for (int i = 0; i < kQovManagerCount; ++i) {
        QOV_LOG(kQovLogInfo, "Add task res(%d) begin\n", i);
        // Managers after a failing one are not asked.
        result = managers_[i]->addTaskRes(msg);
        QOV_LOG(kQovLogInfo, "Add task res(%d) end, ret = %d\n", i, result);
        if (result != 0) {
            QOV_LOG(kQovLogError, "Error: add res type(%d) failed,ret = %d", i, result);
            break;
        }
    }
    if (result != 0) {
        QOV_LOG(kQovLogWarn, "every task list is emptied after the failed add, ret = %d", result);
        // Every manager's list is emptied, both those already handled and those not reached.
        for (int i = 0; i < kQovManagerCount; ++i) managers_[i]->clearTaskRes();
    }
    return result;
}

int QOVAgentHandler::dispatchDelTaskInfo(QovMessage* msg) {
    int result = 0;
    for (int i = 0; i < kQovManagerCount; ++i) {
        QOV_LOG(kQovLogInfo, "Delete task res(%d) begin\n", i);
        result = managers_[i]->delTaskRes(msg);
        QOV_LOG(kQovLogInfo, "Delete task res(%d) end, ret=%d\n", i, result);
        if (result != 0) {
            QOV_LOG(kQovLogError, "Error: del res type(%d) failed,ret = %d", i, result);
            break;
        }
    }
    // Same recovery as the failed add: all four lists are emptied.
    if (result != 0) {
        QOV_LOG(kQovLogWarn, "every task list is emptied after the failed delete, ret = %d", result);
        for (int i = 0; i < kQovManagerCount; ++i) managers_[i]->clearTaskRes();
    }
    return result;
}

int QOVAgentHandler::dispatchScriptInfo(QovMessage* msg) {
    for (int i = 0; i < kQovManagerCount; ++i) {
        const int result = managers_[i]->createScript(msg);
        // The first failing manager's code is returned, and later managers create no script.
        if (result != 0) {
            QOV_LOG(kQovLogError, "Error: add res type(%d) failed,ret = %d", i, result);
            return result;
        }
    }
    return 0;
}

int QOVAgentHandler::dispathRequestSourceStatus(QovMessage* msg) {
    int result = 0;
    for (int i = 0; i < kQovManagerCount; ++i) {
        QOV_LOG(kQovLogInfo, "Get task res(%d) begin\n", i);
        result = managers_[i]->checkResIsNormal(msg);
        QOV_LOG(kQovLogInfo, "Get task res(%d) end, ret=%d\n", i, result);
        if (result != 0) break;
    }
    // The reply is shown only when every manager reported normal.
    if (result == 0) msg->showWriteMessage();
    QOV_LOG(kQovLogInfo, "INFO: dispathRequestSourceStatus end,ret = %d", result);
    return result;
}

int QOVAgentHandler::dispathStopTaskInfo(QovMessage* msg) {
    // Held until the function returns, so the periodic check is skipped, with its tick count
    // reset, while the stop runs.
    BusyRequest busy(&busy_requests_);
    int result = 0;
    for (int i = 0; i < kQovManagerCount; ++i) {
        QOV_LOG(kQovLogInfo, "Stop task res(%d) begin\n", i);
        result = managers_[i]->StopRes(msg);
        QOV_LOG(kQovLogInfo, "Stop task res(%d) end, ret=%d\n", i, result);
        if (result != 0) {
            QOV_LOG(kQovLogError, "Error: stop res type(%d) failed,ret = %d", i, result);
            break;
        }
    }
    return result;
}

int QOVAgentHandler::dispathStartTaskInfo(QovMessage* msg) {
    BusyRequest busy(&busy_requests_);
    int result = 0;
    // Walks indices 3, 2, 1, 0; n is one above the index, so the logs count 4 down to 1.
    for (int n = kQovManagerCount; n >= 1; --n) {
        QOV_LOG(kQovLogInfo, "Start task res(%d) begin\n", n);
        result = managers_[n - 1]->StartRes(msg);
        QOV_LOG(kQovLogInfo, "Start task res(%d) end, ret=%d\n", n, result);
        // n == 2 is managers_[1]; after its check on managers_[3], the failure still ends the loop
        // below.
        if (n == 2 && result != 0) {
            // A failed service start: the iSCSI manager looks at its targets once (result not used).
            QovMessage scratch;
            scratch.setCtrlMsgHead(kQovCtrlResReport, 0);
            managers_[3]->checkLoaclResIsNormal(&scratch);
        }
        if (result != 0) {
            QOV_LOG(kQovLogError, "Error: start res type(%d) failed,ret = %d", n - 1, result);
            break;
        }
    }
    return result;
}

int QOVAgentHandler::dispathDeleteVolume(QovMessage* msg) {
    // Volume commands go to the volume operations, not to the managers.
    const int result = volumes_->deleteSelectVolume(msg);
    if (result != 0) QOV_LOG(kQovLogError, "Error: storage can not proc the task msg,ret = %d", result);
    return result;
}

int QOVAgentHandler::dispathMountVolume(QovMessage* msg) {
    const int result = volumes_->mountSelectVolume(msg);
    if (result != 0) QOV_LOG(kQovLogError, "Error: storage can not proc the task msg,ret = %d", result);
    return result;
}

int QOVAgentHandler::dispathCheckVolume(QovMessage* msg) {
    const int result = volumes_->checkVolumeList(msg);
    if (result != 0) QOV_LOG(kQovLogError, "Error: storage can not proc the task msg,ret = %d", result);
    return result;
}

int QOVAgentHandler::stopAllTask() {
    // Stops at the first failing manager; later managers are not asked.
    for (int i = 0; i < kQovManagerCount; ++i) {
        const int result = managers_[i]->stopAllRes();
        if (result != 0) {
            QOV_LOG(kQovLogError, "Error: stop all res type(%d) failed,ret = %d", i, result);
            return result;
        }
    }
    return 0;
}

// ---- periodic check -----------------------------------------------------------------------------------

int QOVAgentHandler::CheckLocalResStatus() {
    // During a start or stop the count goes back to 0, so after it ends the check waits the full
    // delay again.
    if (!IsCheckEnabled()) {
        tick_count_ = 0;
        return 0;
    }
    // Ticks one to eight only raise the count to 8; from the ninth on, every tick checks, since
    // the count is no longer raised.
    if (tick_count_ <= 7) {
        ++tick_count_;
        return 0;
    }
    QovMessage msg;
    msg.setCtrlMsgHead(kQovCtrlResReport, 0);
    bool differs = false;
    int result = 0;
    for (int i = 0; i < kQovManagerCount; ++i) {
        // Every manager is checked even after one reports a difference; differs records any of
        // them, while result keeps only the last manager's value.
        result = managers_[i]->checkLoaclResIsNormal(&msg);
        if (result != 0) differs = true;
    }
    // One report carries every manager's additions and is sent only when at least one differed.
    if (differs) sendStatusMsg(&msg);
    // The quorum disk is checked on every checking tick, whatever the managers gave.
    CheckQdiskStatus();
    return result;
}

int QOVAgentHandler::sendStatusMsg(QovMessage* msg) {
    msg->showWriteMessage();
    const std::string text = msg->getWriteMessage();
    sendBuf(0, AppFrameKindReport, text.c_str(), static_cast<int>(text.size() + 1));
    return 0;
}

int QOVAgentHandler::CheckQdiskStatus() {
    const int status = qdisk_->checkQdiskStatus();
    // A healthy status resets the count of consecutive anomalies.
    if (status == 0) {
        qdisk_anomalies_ = 0;
        return 0;
    }
    // Five consecutive anomalies (counts 0 to 4) are only logged. From the sixth on, each
    // anomalous tick sends the error, until a healthy tick resets the count.
    if (qdisk_anomalies_ < 5) {
        QOV_LOG(kQovLogWarn, "Detected %d anomalies for the qdisk status, not report to server", qdisk_anomalies_);
        ++qdisk_anomalies_;
        return 0;
    }
    QOV_LOG(kQovLogWarn, "Detected %d anomalies for the qdisk status, report qdisk error to server", qdisk_anomalies_);
    QovMessage msg;
    msg.setCtrlMsgHead(kQovCtrlQdiskReport, 0);
    // The status from checkQdiskStatus goes to the server as the error code.
    msg.setErrorCode(status);
    const std::string text = msg.getWriteMessage();
    sendBuf(0, AppFrameKindReport, text.c_str(), static_cast<int>(text.size() + 1));
    return status;
}

int StopAllTask() {
    // Goes through the agent singleton, so it acts on the handler of the process's one agent.
    return bl::BlSingleton<QOVAgent>::Instance().GetHandler().stopAllTask();
}

}  // namespace qov
