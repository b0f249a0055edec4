#pragma once
// qov::QOVAgentHandler: the agent's side of the link. On every connection it sends the handshake (client
// information and inventories) after forgetting the quorum disk and every task list; it answers each
// control request (an application frame of kind 2) with a reply of kind 3 under the request's packet id;
// and its monitor thread runs the periodic check, which reports what differs from what the server expects.
//
// The handler takes no lock of its own: each manager guards its task list, and several requests may run
// at once on the link's workers.
#include <atomic>
#include <cstdint>
#include <string>

#include "agent/core/qov_agent_monitor.h"
#include "agent/core/qov_agent_parts.h"
#include "link/bf_client_task.h"

class QovMessage;

namespace fw {
class BfClient;
}

namespace qov {

class QOVAgent;

// Control types and the codes of control type 4.
enum QovCtrlType {
    kQovCtrlService = 1,  // service request; from the agent, the handshake with code 0
    kQovCtrlResReport = 2,
    kQovCtrlQdiskReport = 3,
    kQovCtrlClient = 4,
};

enum QovClientCtrlCode {
    kQovClientInfo = 1,
    kQovCheckQdisk = 2,
    kQovAddQdisk = 3,
    kQovDelQdisk = 4,
    kQovAddTask = 5,
    kQovDelTask = 6,
    kQovStopTask = 8,
    kQovStartTask = 9,
    kQovTaskStatus = 10,
    kQovDeleteVolume = 11,
    kQovMountVolume = 12,
    kQovCheckVolume = 13,
};

constexpr int kQovServiceScriptCode = 3;

class QOVAgentHandler : public fw::IClientHandler {
  public:
    // The program's managers; the monitor thread starts.
    QOVAgentHandler();
    // The given parts (a missing one is replaced by its stand-in); the monitor starts when asked.
    QOVAgentHandler(QovAgentParts parts, bool start_monitor);
    // Stops the monitor thread, then releases the managers.
    ~QOVAgentHandler() override;
    QOVAgentHandler(const QOVAgentHandler&) = delete;
    QOVAgentHandler& operator=(const QOVAgentHandler&) = delete;

    // Stores the agent and its link, then initialises managers 0 to 3; the first failure gives false.
    bool Init(QOVAgent* agent);
    // The same with a bare link (may be null: nothing is sent).
    bool Init(fw::BfClient* link);

    void OnConnect() override;
    void OnGetData(fw::IClientTask* task) override;
    void OnClose(fw::IClientTask* task) override;
    void OnError(fw::IClientTask* task) override;

    // Frames one text and hands it to the link; nothing while there is no link.
    virtual void sendBuf(uint64_t packet_id, int kind, const char* text, int text_size);
    // 0 when a reply document was produced (whatever the dispatch gave), -1 when the text cannot be read.
    virtual int ctlMsgHandler(const char* text, int text_size, std::string& reply);
    virtual int ctlMsgServiceHandler(QovMessage* msg);
    virtual int ctlMsgClientHandler(QovMessage* msg);
    virtual int fillClientInfo(QovMessage* msg);

    // Forgets the quorum disk and empties every task list; 0.
    int clearAllTaskRes();

    int dispatchScriptInfo(QovMessage* msg);
    int dispathAddTaskInfo(QovMessage* msg);
    int dispatchDelTaskInfo(QovMessage* msg);
    int dispathStopTaskInfo(QovMessage* msg);
    int dispathStartTaskInfo(QovMessage* msg);
    int dispathRequestSourceStatus(QovMessage* msg);
    int dispathDeleteVolume(QovMessage* msg);
    int dispathMountVolume(QovMessage* msg);
    int dispathCheckVolume(QovMessage* msg);
    // stopAllRes on managers 0 to 3, up to the first failure, which it returns.
    int stopAllTask();

    // One periodic check (a monitor tick); the last manager's result.
    int CheckLocalResStatus();
    // Sends the message's reply document as a report (kind 4, packet id 0); 0.
    int sendStatusMsg(QovMessage* msg);
    // The quorum-disk part of the check.
    int CheckQdiskStatus();

    QOVAgent* GetAgent() const { return agent_; }
    fw::BfClient* GetClient() const { return link_.load(); }
    QovAgentResMgr* GetManager(int index) const;
    QovAgentQdiskOps* GetQdisk() const { return qdisk_.get(); }
    QovAgentMonitor& GetMonitor() { return monitor_; }
    // The periodic check runs only while no start or stop request runs.
    bool IsCheckEnabled() const { return busy_requests_.load() == 0; }
    uint32_t GetTickCount() const { return tick_count_.load(); }
    int GetQdiskAnomalyCount() const { return qdisk_anomalies_; }

  protected:
    // Hands one frame to the link; false when refused. Tests record frames here.
    virtual bool SendFrame(uint64_t packet_id, const std::string& frame);
    // The link's local addresses for the handshake.
    virtual std::string MasterIP();
    virtual std::string SlaveIP();

  private:
    // Marks a start or stop request running for its lifetime.
    class BusyRequest;

    std::atomic<uint32_t> tick_count_{0};  // counted by the periodic check, read from any thread
    std::atomic<int> busy_requests_{0};
    QOVAgent* agent_ = nullptr;
    std::atomic<fw::BfClient*> link_{nullptr};
    std::unique_ptr<QovAgentVolumeOps> volumes_;
    std::unique_ptr<QovAgentQdiskOps> qdisk_;
    std::unique_ptr<QovAgentResMgr> managers_[kQovManagerCount];
    int qdisk_anomalies_ = 0;
    QovAgentMonitor monitor_;
};

// stopAllTask of the running agent's handler (the quorum-disk command thread's stop command).
int StopAllTask();

}  // namespace qov
