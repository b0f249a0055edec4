#pragma once
// QovAgentServiceMgr: the failover resource manager of Windows services and database services (resource
// type 1). It keeps the task list of service groups the server assigned to this host, starts and stops the
// services a request names, reports their state, checks the task list in every periodic check and lists the
// database services of the host for the handshake.
//
// The work on the host is done by the service handlers, chosen per entry: the "SELFDEFINE" handler for a
// self-defined group, otherwise the handler whose key equals the group's name ("DmService", "mysql",
// "ORACLE", "SQLSERVER"). An entry with no handler is never handed to one: starting it fails with 6042,
// stopping it with 6043, and a status request or the periodic check reports its services as unknown (3).
// The stop of everything passes such an entry by with a warning (no handler of this agent can have started
// it), so that it cannot keep the other resources from being released.
//
// The task list is read and changed only under the manager's lock; the periodic check only tries the lock.
// Start, stop, status and script requests work on lists of their own and take no lock.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/messages/qov_agent_res_mgr.h"
#include "agent/messages/qov_message_records.h"
#include "agent/resources/qov_agent_service_res.h"
#include "basic/bl_service_info.h"

class QovAgentServiceMgr : public qov::QovAgentResMgr {
  public:
    QovAgentServiceMgr();
    ~QovAgentServiceMgr() override;

    int scanAllRes(QovMessage* msg) override;
    int StartRes(QovMessage* msg) override;
    int StopRes(QovMessage* msg) override;
    void clearTaskRes() override;
    int addTaskRes(QovMessage* msg) override;
    int delTaskRes(QovMessage* msg) override;
    int checkResIsNormal(QovMessage* msg) override;
    int checkLoaclResIsNormal(QovMessage* msg) override;
    int stopAllRes() override;
    int createScript(QovMessage* msg) override;
    bool initRes() override;

    // The periodic check of the task list (lock held): refreshes every entry and collects the abnormal ones.
    int CheckServiceStatus(std::vector<QovServiceInfo>& abnormal);
    // Refreshes the current state of every entry of a list; 0 or the first handler failure.
    int requestServiceStatus(std::vector<QovServiceInfo>& services);
    // Refreshes one entry.
    int CheckSignalServiceStatus(QovServiceInfo& entry);
    // The two halves of the handshake inventory: the database scanners, and the self-defined task entries.
    int scanInnerService(std::vector<bl::BlServiceInfo>& groups);
    int scanDefineService(std::vector<bl::BlServiceInfo>& groups);
    // Scan groups as task records carrying only the service names; the number of groups.
    int transScanInfoToTaskInfo(std::vector<bl::BlServiceInfo>& groups, std::vector<QovServiceInfo>& tasks);

    // A copy of the task list (taken under the lock).
    std::vector<QovServiceInfo> TaskList();

  protected:
    int _UpdateServiceInfo(const QovServiceInfo& entry);
    int _UpdateSubServiceInfo(const std::vector<QovSubServiceInfo>& added,
                              std::vector<QovSubServiceInfo>& tasks);
    int _delTaskServiceType(const QovServiceInfo& entry);
    int _delTaskSubService(const QovServiceInfo& entry, std::vector<QovSubServiceInfo>& tasks);
    // 0 when a sub-service of the entry is expected running, else -1.
    int _CheckExpectedRunning(const QovServiceInfo& entry);

  private:
    // The entry's handler, or null when it has none. Never adds to the table.
    qov::QovAgentServiceRes* HandlerOf(const QovServiceInfo& entry) const;

    std::vector<QovServiceInfo> tasks_;
    std::map<std::string, std::unique_ptr<qov::QovAgentServiceRes>> handlers_;
};
