#pragma once
// QovAgentNicMgr: the failover resource manager of virtual IPv4 addresses (resource type 0). A resource is
// one address with its mask and gateway on the adapter with a given MAC (lower-case pairs joined by ":").
// The manager keeps the task list of such addresses that the server assigned to this host, adds the
// addresses of a start request to their adapters (live only) and removes those of a stop request (live and
// stored), reports whether addresses are present, and in every periodic check compares each task entry
// with the adapters and reports the entries that differ from what the server expects.
//
// Two views of the adapters serve the check: the basic library's scan (addresses in a usable state, with
// masks and gateways) and the address-state view (qov_agent_nic_status.h), which has the last word on a
// mismatch. An address that another machine also holds (duplicate) is removed and added again, but only for
// an entry the server expects online: an address expected offline is never added back.
//
// The task list is read and changed only under the manager's lock; the periodic check only tries the lock
// and then holds it through its check, its one recheck after 2000 ms and any repair. Start, stop and status
// requests work on lists of their own and take no lock. Address texts of a request are checked before they
// reach the host: ip and mask must be dotted-quad IPv4 addresses, the gateway one too or empty.
#include <string>
#include <vector>

#include "agent/messages/qov_agent_res_mgr.h"
#include "agent/messages/qov_message_records.h"
#include "basic/bl_nic_info.h"

class QovAgentNicMgr : public qov::QovAgentResMgr {
  public:
    QovAgentNicMgr() = default;
    ~QovAgentNicMgr() override = default;

    int scanAllRes(QovMessage* msg) override;
    int StartRes(QovMessage* msg) override;
    int StopRes(QovMessage* msg) override;
    void clearTaskRes() override;
    int addTaskRes(QovMessage* msg) override;
    int delTaskRes(QovMessage* msg) override;
    int checkResIsNormal(QovMessage* msg) override;
    int checkLoaclResIsNormal(QovMessage* msg) override;
    int stopAllRes() override;

    // The periodic check of the task list (lock held); 0 or 6052 (the adapters cannot be scanned).
    int CheckNicStatus(std::vector<QovNetInfo>& abnormal, bool recheck);
    // The current status of every entry of a list; 0 or 6052.
    int requestNicStatus(std::vector<QovNetInfo>& list);
    // Sets the entry's cur_status from the scan: 0 when it matches the expectation, -1 otherwise.
    int _GetCurrentNicStatus(QovNetInfo& entry, std::vector<bl::BlNicInfo>& local);
    // The address-state check after a mismatch (`result` of _GetCurrentNicStatus); the repair of a duplicate
    // address for an entry expected online.
    int _CheckNicStatus(QovNetInfo& entry, int result);
    bool IsIpExist(const QovNetInfo& entry, const std::vector<bl::IPInfo>& list);
    bool IsGatewayExist(const QovNetInfo& entry, const std::vector<bl::BlNicInfo>& list);
    bool IsGatewayInList(const QovNetInfo& entry, const std::vector<bl::GatewayInfo>& list);
    int UpdateTaskRes(QovNetInfo entry);
    int EraseTaskRes(QovNetInfo& entry);

    // Network-class devices through the SetupAPI device installer (no caller in the agent). `devices` is a
    // device list of winhost::SetupDiGetClassDevsA, `device_data` a winhost::SP_DEVINFO_DATA.
    // Disables or enables the first network device whose description is exactly `description`, then pauses
    // 500 ms (disable) or 3000 ms (enable); true when one matched and changed state.
    bool ControlNicDevice(const std::string& description, bool disable);
    bool ControlDevice(int index, void* devices, bool disable);
    bool DisableDevice(int index, void* devices);
    bool EnableDevice(int index, void* devices);
    bool ChangeDeviceState(unsigned long state, int index, void* devices);
    // Reads a text property into `buffer` (grown to the size the installer asks for, a few times at most);
    // true when it was read and is not empty.
    bool GetDeviceProperty(void* devices, void* device_data, unsigned long property,
                           std::vector<char>& buffer, unsigned long& size);

    // A copy of the task list (taken under the lock).
    std::vector<QovNetInfo> TaskList();

  private:
    // The request's "net" section with its address texts checked; 0 or the reader's failure code.
    int ReadNetSection(QovMessage* msg, std::vector<QovNetInfo>& nets);
    // DelIP of the entry, with a warning line when no adapter has its MAC (DelIP counts that as done).
    bool RemoveAddress(const QovNetInfo& entry, bool persist);

    // The addresses of one scan by adapter (defined in the source): the status of many entries without a
    // walk of the adapter's every address for each.
    struct LocalAddresses;
    int _GetCurrentNicStatus(QovNetInfo& entry, std::vector<bl::BlNicInfo>& local,
                             const LocalAddresses* held);

    std::vector<QovNetInfo> task_list_;
};
