/*
 * Carries out the virtual-address resource work. ReadNetSection reads and checks each request
 * section before start, stop, status or task-list changes use it, and every task-list change runs
 * between Lock and Unlock. A status pass scans the adapters once. _GetCurrentNicStatus finds the
 * entry's adapter by MAC and compares its address and gateway with the expectation.
 * _CheckNicStatus asks the address-state view only when that comparison failed. LocalAddresses
 * indexes one scan so a pass over many entries finds each one in a hash set. The last section
 * finds a Net-class device by its description and changes its state through the SetupAPI class
 * installer.
 */
#include "agent/resources/qov_agent_nic_mgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "agent/messages/qov_agent_log.h"
#include "agent/messages/qov_message.h"
#include "agent/resources/qov_agent_nic_status.h"
#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "basic/bl_nic.h"
#include "basic/bl_nic_config.h"
#include "client/jx_error_code.h"
#include "winhost/wh_error.h"
#include "winhost/wh_setupapi.h"

namespace {

// The values of expected_status and cur_status. The server expects present or absent; unknown is
// set only here, when no adapter carries the entry's MAC, the scan found no adapters, or the
// address-state view reports 10.
constexpr int kStatusPresent = 1;
constexpr int kStatusAbsent = 2;
constexpr int kStatusUnknown = 3;

// A dotted-quad IPv4 text: four numbers 0 to 255 and nothing else.
bool IsIpv4Text(const std::string& text) {
    // Refuses a std::string with a NUL inside first, since inet_pton reads c_str() and would judge
    // only the text before the NUL.
    in_addr value;
    return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &value) == 1;
}

// The address texts of a request entry before they reach the host.
bool ValidEntry(const QovNetInfo& entry) {
    return IsIpv4Text(entry.ip) && IsIpv4Text(entry.mask) &&
           (entry.gateway.empty() || IsIpv4Text(entry.gateway));
}

}  // namespace

int QovAgentNicMgr::ReadNetSection(QovMessage* msg, std::vector<QovNetInfo>& nets) {
    // A null message is refused here, so every caller that got 0 back may use msg.
    if (!msg) return kErrParameter;
    std::vector<QovNetInfo> read;
    int rc = msg->praseAddIpInfo(read);
    if (rc != 0) return rc;
    // One bad entry refuses the whole section: nothing reaches `nets` unless every entry passes,
    // so no caller acts on a partly checked list.
    for (const QovNetInfo& entry : read) {
        if (ValidEntry(entry)) continue;
        QOV_LOG(kQovLogError, "the address texts ip(%s) mask(%s) gateway(%s) are not IPv4 addresses\n",
                entry.ip.c_str(), entry.mask.c_str(), entry.gateway.c_str());
        return kErrParameter;
    }
    // Appends rather than replaces, so entries already in `nets` stay.
    nets.insert(nets.end(), read.begin(), read.end());
    return 0;
}

bool QovAgentNicMgr::RemoveAddress(const QovNetInfo& entry, bool persist) {
    long long index = 0;
    // The lookup only decides whether to warn. A zero return is taken as no adapter with that MAC,
    // and DelIP runs either way.
    if (bl::GetNicIndexByMac(entry.mac, &index, nullptr) == 0) {
        QOV_LOG(kQovLogWarn,
                "warning: no adapter has the mac(%s) , the ip(%s) is not removed from any adapter\n",
                entry.mac.c_str(), entry.ip.c_str());
    }
    return bl::DelIP(entry.mac, entry.ip, entry.mask, entry.gateway, persist);
}

int QovAgentNicMgr::scanAllRes(QovMessage* /*msg*/) {
    // No scan work for this resource type; always 0.
    return 0;
}

int QovAgentNicMgr::StartRes(QovMessage* msg) {
    std::vector<QovNetInfo> nets;
    // Any reading or check failure is reported as kErrClientAddIp, not as the reader's own code.
    if (ReadNetSection(msg, nets) != 0) {
        QOV_LOG(kQovLogError, "praseAddIpInfo failed\n");
        return kErrClientAddIp;
    }
    for (const QovNetInfo& entry : nets) {
        QOV_LOG(kQovLogInfo, "AddIP ip %s  gateway %s \n", entry.ip.c_str(), entry.gateway.c_str());
        // Any earlier copy of the address is removed, live and stored, with the result ignored. A
        // start therefore re-adds an address that is already present instead of failing, after a
        // 1000 ms pause.
        RemoveAddress(entry, true);
        bl::BlFunction::BlSleep(1000);
        // persist false adds the address live only. The first failing entry ends the request, and
        // entries added before it stay added.
        if (!bl::AddIP(entry.mac, entry.ip, entry.mask, entry.gateway, false)) {
            QOV_LOG(kQovLogError, "failed to add ip\n");
            return kErrClientAddIp;
        }
    }
    return 0;
}

int QovAgentNicMgr::StopRes(QovMessage* msg) {
    std::vector<QovNetInfo> nets;
    if (ReadNetSection(msg, nets) != 0) {
        QOV_LOG(kQovLogError, "praseAddIpInfo failed\n");
        return kErrClientDeleteIp;
    }
    for (const QovNetInfo& entry : nets) {
        QOV_LOG(kQovLogInfo, "DelIP ip %s gateway %s\n", entry.ip.c_str(), entry.gateway.c_str());
        // The first failing removal ends the request; addresses already removed stay removed.
        if (!RemoveAddress(entry, true)) {
            QOV_LOG(kQovLogError, "DelIP ip %s gateway %s failed\n", entry.ip.c_str(), entry.gateway.c_str());
            return kErrClientDeleteIp;
        }
    }
    return 0;
}

void QovAgentNicMgr::clearTaskRes() {
    Lock();
    task_list_.clear();
    Unlock();
}

int QovAgentNicMgr::addTaskRes(QovMessage* msg) {
    std::vector<QovNetInfo> nets;
    int rc = ReadNetSection(msg, nets);
    if (rc != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the nic task message\n");
        return rc;
    }
    Lock();
    // All entries are merged in one lock hold, so a periodic check sees none or all of them.
    for (const QovNetInfo& entry : nets) UpdateTaskRes(entry);
    Unlock();
    return 0;
}

int QovAgentNicMgr::delTaskRes(QovMessage* msg) {
    std::vector<QovNetInfo> nets;
    int rc = ReadNetSection(msg, nets);
    if (rc != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the nic task message\n");
        return rc;
    }
    Lock();
    for (QovNetInfo& entry : nets) EraseTaskRes(entry);
    Unlock();
    return 0;
}

int QovAgentNicMgr::UpdateTaskRes(QovNetInfo entry) {
    for (QovNetInfo& task : task_list_) {
        if (task.ip != entry.ip) continue;
        task.mac = entry.mac;
        task.expected_status = entry.expected_status;
        task.gateway = entry.gateway;
        task.mask = entry.mask;
        return 0;
    }
    task_list_.push_back(entry);
    return 0;
}

// Removes the first task with the same ip; the other fields are not compared, and an ip not in the
// list is no error.
int QovAgentNicMgr::EraseTaskRes(QovNetInfo& entry) {
    auto it = std::find_if(task_list_.begin(), task_list_.end(),
                           [&](const QovNetInfo& task) { return task.ip == entry.ip; });
    if (it != task_list_.end()) task_list_.erase(it);
    return 0;
}

int QovAgentNicMgr::stopAllRes() {
    Lock();
    QOV_LOG(kQovLogInfo, "Info: start del ip in task.nic resource size[%d]\n",
            static_cast<int>(task_list_.size()));
    for (const QovNetInfo& entry : task_list_) {
        QOV_LOG(kQovLogInfo, "DelIP ip %s gateway %s\n", entry.ip.c_str(), entry.gateway.c_str());
        if (!RemoveAddress(entry, true)) {
            // Copies are taken before Unlock so the log line after it reads no task-list memory.
            const std::string ip = entry.ip, gateway = entry.gateway;
            // On a failure the list is left whole: entries removed from the host before the
            // failing one are still in it.
            Unlock();
            QOV_LOG(kQovLogError, "DelIP ip %s gateway %s failed\n", ip.c_str(), gateway.c_str());
            return kErrClientDeleteIp;
        }
    }
    Unlock();
    // clearTaskRes takes the lock again itself, so the list is emptied only after every removal
    // succeeded.
    clearTaskRes();
    QOV_LOG(kQovLogWarn, "stop ip resource success");
    return 0;
}

bool QovAgentNicMgr::IsIpExist(const QovNetInfo& entry, const std::vector<bl::IPInfo>& list) {
    if (entry.ip.empty() || list.empty()) return false;
    for (const bl::IPInfo& info : list) {
        if (info.ip == entry.ip && info.mask == entry.mask) return true;
    }
    return false;
}

bool QovAgentNicMgr::IsGatewayExist(const QovNetInfo& entry, const std::vector<bl::BlNicInfo>& list) {
    if (entry.gateway.empty() || list.empty()) return false;
    if (entry.gateway == "0.0.0.0") return true;
    for (const bl::BlNicInfo& nic : list) {
        for (const bl::GatewayInfo& gateway : nic.gateway_list) {
            if (gateway.gateway == entry.gateway) return true;
        }
    }
    return false;
}

bool QovAgentNicMgr::IsGatewayInList(const QovNetInfo& entry, const std::vector<bl::GatewayInfo>& list) {
    if (entry.gateway.empty() || list.empty()) return false;
    if (entry.gateway == "0.0.0.0") return true;
    for (const bl::GatewayInfo& gateway : list) {
        if (gateway.gateway == entry.gateway) return true;
    }
    return false;
}

struct QovAgentNicMgr::LocalAddresses {
    // Every address of the scan is keyed by its adapter's position, so adapters with equal MACs
    // keep separate sets.
    explicit LocalAddresses(const std::vector<bl::BlNicInfo>& local) {
        for (size_t n = 0; n < local.size(); ++n)
            for (const bl::IPInfo& info : local[n].ipinfo_list) held.insert(Key(n, info.ip, info.mask));
    }
    // IsIpExist on the address list of adapter `n` of the scan.
    bool Has(size_t n, const QovNetInfo& entry) const {
        // An empty ip is never held, as in IsIpExist.
        return !entry.ip.empty() && held.count(Key(n, entry.ip, entry.mask)) != 0;
    }
    static std::string Key(size_t n, const std::string& ip, const std::string& mask) {
        std::string key = ip;
        key.push_back('\0');
        key += mask;
        key.push_back('\0');
        key += std::to_string(n);
        return key;
    }
    std::unordered_set<std::string> held;  // adapter position, address and mask of every address
};

int QovAgentNicMgr::_GetCurrentNicStatus(QovNetInfo& entry, std::vector<bl::BlNicInfo>& local) {
    // Without the index each adapter's address list is walked linearly.
    return _GetCurrentNicStatus(entry, local, nullptr);
}

int QovAgentNicMgr::_GetCurrentNicStatus(QovNetInfo& entry, std::vector<bl::BlNicInfo>& local,
                                         const LocalAddresses* held) {
    for (size_t n = 0; n < local.size(); ++n) {
        const bl::BlNicInfo& nic = local[n];
        // MACs compare as exact text, so one written in another case or with other separators
        // matches no adapter.
        if (nic.macaddr != entry.mac) continue;
        const bool exists = held ? held->Has(n, entry) : IsIpExist(entry, nic.ipinfo_list);
        // An entry expected present needs both its address on the adapter and its gateway
        // anywhere; a present address with a missing gateway still ends as absent.
        if (entry.expected_status == kStatusPresent) {
            if (!exists) {
                QOV_LOG(kQovLogError, "ERROR: the ip(%s) is not exist\n", entry.ip.c_str());
                entry.cur_status = kStatusAbsent;
                return -1;
            }
            if (!IsGatewayExist(entry, local)) {
                QOV_LOG(kQovLogError, "ERROR: the gateway(%s) is not exist\n", entry.gateway.c_str());
                entry.cur_status = kStatusAbsent;
                return -1;
            }
            entry.cur_status = kStatusPresent;
            return 0;
        }
        if (entry.expected_status == kStatusAbsent) {
            if (exists) {
                QOV_LOG(kQovLogError, "ERROR: the ip(%s) is exist\n", entry.ip.c_str());
                entry.cur_status = kStatusPresent;
                return -1;
            }
            entry.cur_status = kStatusAbsent;
            return 0;
        }
    }
    // Also reached when the MAC matched but expected_status is neither 1 nor 2: the loop moves on
    // and the entry ends as unknown, -1.
    QOV_LOG(kQovLogError, "ERROR: can not find the mac(%s)\n", entry.mac.c_str());
    entry.cur_status = kStatusUnknown;
    return -1;
}

int QovAgentNicMgr::_CheckNicStatus(QovNetInfo& entry, int result) {
    // 0 means the scan agreed with the expectation, so the address-state view is not asked.
    if (result == 0) {
        QOV_LOG(kQovLogWarn, "the nic info status is as avaliable , so don't check ip status again");
        return 0;
    }
    if (entry.cur_status == kStatusUnknown) {
        QOV_LOG(kQovLogWarn, "get check source nic not in the local list , so return ");
        return 0;
    }
    // Below 1 marks absent and 10 marks unknown. A reading of 1 changes nothing here, so
    // cur_status keeps whatever _GetCurrentNicStatus or this call left.
    int r = GetIpDadStatus(entry);
    if (r < 1) {
        entry.cur_status = kStatusAbsent;
    } else if (r == 10) {
        entry.cur_status = kStatusUnknown;
    } else if (r != 1) {
        // A duplicate: another machine holds the address too. Only an address the server wants here is
        // removed and added again; one expected offline is left as it is (never added back), with the
        // cur_status the address-state view gave it.
        if (entry.expected_status != kStatusPresent) {
            QOV_LOG(kQovLogWarn,
                    "the ip(%s) is a duplicate and is expected offline , so it is not repaired\n",
                    entry.ip.c_str());
            return r;
        }
        SetAdapterInfoStatus(entry);
        // The address is re-read after the repair, but the result returned stays the first reading
        // r.
        GetIpDadStatus(entry);
    }
    return r;
}

int QovAgentNicMgr::requestNicStatus(std::vector<QovNetInfo>& list) {
    std::vector<bl::BlNicInfo> local;
    if (!bl::ScanAllNetWorkInfo(local)) {
        QOV_LOG(kQovLogError, "failed to ScanAllNetWorkInfo\n");
        return kErrLocalNicSource;
    }
    // A scan with no adapters marks every entry unknown and still returns 0.
    if (local.empty()) {
        QOV_LOG(kQovLogInfo, "get the local list info is null");
        for (QovNetInfo& entry : list) entry.cur_status = kStatusUnknown;
        return 0;
    }
    QOV_LOG(kQovLogInfo, "begin to find the task ip status");
    const LocalAddresses held(local);
    for (QovNetInfo& entry : list) {
        int result = _GetCurrentNicStatus(entry, local, &held);
        // The return is ignored; each entry's result is its cur_status.
        _CheckNicStatus(entry, result);
    }
    return 0;
}

int QovAgentNicMgr::checkResIsNormal(QovMessage* msg) {
    std::vector<QovNetInfo> nets;
    int rc = ReadNetSection(msg, nets);
    if (rc != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the nic task message\n");
        return rc;
    }
    if (nets.empty()) {
        QOV_LOG(kQovLogWarn, "check resource list is empty,so return now");
        msg->setNetInfo(nets);
        return 0;
    }
    // On a failure no list is put into the message.
    rc = requestNicStatus(nets);
    if (rc != 0) {
        QOV_LOG(kQovLogError, "Error: requestNicStatus failed ,ret = %d\n", rc);
        return rc;
    }
    msg->setNetInfo(nets);
    return 0;
}

int QovAgentNicMgr::CheckNicStatus(std::vector<QovNetInfo>& abnormal, bool recheck) {
    std::vector<bl::BlNicInfo> local;
    if (!bl::ScanAllNetWorkInfo(local)) {
        QOV_LOG(kQovLogError, "failed to ScanAllNetWorkInfo\n");
        return kErrLocalNicSource;
    }
    if (local.empty()) {
        // With no adapters every task is reported unknown, without the recheck.
        for (QovNetInfo& entry : task_list_) {
            entry.cur_status = kStatusUnknown;
            QOV_LOG(kQovLogInfo, "the nic info is not right:%s", entry.ip.c_str());
            abnormal.push_back(entry);
        }
        return 0;
    }
    const LocalAddresses held(local);
    for (QovNetInfo& entry : task_list_) {
        int result = _GetCurrentNicStatus(entry, local, &held);
        _CheckNicStatus(entry, result);
        // Unknown (3) never equals an expectation, so an entry whose MAC is on no adapter is
        // always reported.
        if (entry.cur_status != entry.expected_status) {
            QOV_LOG(kQovLogWarn, "the nic info is abnormal , ip(%s) expected status %u current status %u\n",
                    entry.ip.c_str(), entry.expected_status, entry.cur_status);
            abnormal.push_back(entry);
        }
    }
    // One recheck after the whole first pass: an address that was only briefly away (being re-added by a
    // start, say) is not reported. The report is what the recheck finds.
    if (recheck || abnormal.empty()) return 0;
    bl::BlFunction::BlSleep(2000);
    QOV_LOG(kQovLogWarn, "Found a nic abnormal and recheck the nic source");
    // Only the second pass's findings are kept.
    abnormal.clear();
    return CheckNicStatus(abnormal, true);
}

int QovAgentNicMgr::checkLoaclResIsNormal(QovMessage* msg) {
    std::vector<QovNetInfo> abnormal;
    // The lock first: the task list is only looked at while it is held.
    int rc = 0;
    TryWithTaskList([&] {
        if (!task_list_.empty()) rc = CheckNicStatus(abnormal, false);
    });
    // A scan failure leaves abnormal empty: the recheck cleared the first pass before its own
    // failing scan. So a failure still returns 0, like a healthy check.
    if (rc != 0) QOV_LOG(kQovLogError, "the periodic check of the nic resources failed , ret = %d\n", rc);
    // msg may be null; the result then shows only in the return code.
    if (msg) msg->setNetInfo(abnormal);
    return abnormal.empty() ? 0 : -1;
}

std::vector<QovNetInfo> QovAgentNicMgr::TaskList() {
    Lock();
    std::vector<QovNetInfo> copy = task_list_;
    Unlock();
    return copy;
}

// ---- Network-class devices ----

bool QovAgentNicMgr::GetDeviceProperty(void* devices, void* device_data, unsigned long property,
                                       std::vector<char>& buffer, unsigned long& size) {
    namespace wh = winhost;
    auto* data = static_cast<wh::SP_DEVINFO_DATA*>(device_data);
    // The installer names the size it needs; a device that keeps asking for more is given up after a few
    // rounds rather than followed for ever.
    for (int round = 0; round < 4; ++round) {
        // `size` persists across calls, so the buffer starts at the size the previous property
        // needed.
        if (buffer.size() < size) buffer.assign(size, '\0');
        wh::DWORD required = 0;
        if (wh::SetupDiGetDeviceRegistryPropertyA(devices, data, static_cast<wh::DWORD>(property), nullptr,
                                                  reinterpret_cast<wh::BYTE*>(buffer.data()),
                                                  static_cast<wh::DWORD>(buffer.size()), &required)) {
            // A property read with success but empty text counts as not read.
            return !buffer.empty() && buffer[0] != '\0';
        }
        if (wh::GetLastError() != wh::ERROR_INSUFFICIENT_BUFFER) return false;
        // The required size is passed back through `size` so the caller's next property starts
        // large enough.
        size = required;
        buffer.assign(size, '\0');
    }
    return false;
}

bool QovAgentNicMgr::ChangeDeviceState(unsigned long state, int index, void* devices) {
    namespace wh = winhost;
    wh::SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!wh::SetupDiEnumDeviceInfo(devices, static_cast<wh::DWORD>(index), &data)) {
        wh::OutputDebugStringA("SetupDiEnumDeviceInfo FAILED");
        return false;
    }
    wh::SP_PROPCHANGE_PARAMS params{};
    // The params are stored first with global scope, then again with config-specific scope; the
    // second set is what SetupDiCallClassInstaller runs with.
    params.ClassInstallHeader.cbSize = sizeof(wh::SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = wh::DIF_PROPERTYCHANGE;
    params.StateChange = static_cast<wh::DWORD>(state);
    params.Scope = wh::DICS_FLAG_GLOBAL;
    params.HwProfile = 0;
    if (!wh::SetupDiSetClassInstallParamsA(devices, &data, &params.ClassInstallHeader, sizeof params)) {
        wh::OutputDebugStringA("SetupDiSetClassInstallParams FAILED");
        return false;
    }
    params.Scope = wh::DICS_FLAG_CONFIGSPECIFIC;
    if (!wh::SetupDiSetClassInstallParamsA(devices, &data, &params.ClassInstallHeader, sizeof params) ||
        !wh::SetupDiCallClassInstaller(wh::DIF_PROPERTYCHANGE, devices, &data)) {
        wh::OutputDebugStringA("SetupDiSetClassInstallParams or SetupDiCallClassInstaller FAILED");
        return false;
    }
    wh::SP_DEVINSTALL_PARAMS_A install{};
    install.cbSize = sizeof install;
    if (!wh::SetupDiGetDeviceInstallParamsA(devices, &data, &install)) {
        wh::OutputDebugStringA("SetupDiGetDeviceInstallParams FAILED");
        return false;
    }
    // A needed restart is only logged; the change still counts as done.
    if (install.Flags & (wh::DI_NEEDREBOOT | wh::DI_NEEDRESTART))
        wh::OutputDebugStringA("Need Restart Computer");
    return true;
}

bool QovAgentNicMgr::DisableDevice(int index, void* devices) {
    return ChangeDeviceState(winhost::DICS_DISABLE, index, devices);
}

bool QovAgentNicMgr::EnableDevice(int index, void* devices) {
    return ChangeDeviceState(winhost::DICS_ENABLE, index, devices);
}

bool QovAgentNicMgr::ControlDevice(int index, void* devices, bool disable) {
    return disable ? DisableDevice(index, devices) : EnableDevice(index, devices);
}

bool QovAgentNicMgr::ControlNicDevice(const std::string& description, bool disable) {
    namespace wh = winhost;
    // Lists present devices of all classes; the loop keeps those whose class name is "Net".
    wh::HDEVINFO devices =
        wh::SetupDiGetClassDevsA(nullptr, nullptr, nullptr, wh::DIGCF_PRESENT | wh::DIGCF_ALLCLASSES);
    if (devices == wh::INVALID_DEVINFO_HANDLE) return false;
    bool result = false;
    std::vector<char> buffer;
    unsigned long size = 0;
    wh::SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (wh::DWORD index = 0; wh::SetupDiEnumDeviceInfo(devices, index, &data); ++index) {
        char class_name[128] = "";
        if (!wh::SetupDiClassNameFromGuidA(&data.ClassGuid, class_name, sizeof class_name, nullptr) ||
            std::string(class_name) != "Net") {
            continue;
        }
        // The driver key is read only as a filter: a device without one is skipped, and its text
        // is overwritten by the description read next.
        if (!GetDeviceProperty(devices, &data, wh::SPDRP_DRIVER, buffer, size)) continue;
        if (!GetDeviceProperty(devices, &data, wh::SPDRP_DEVICEDESC, buffer, size)) continue;
        // The name ends at the first NUL, the buffer's end or 259 characters, whichever comes
        // first.
        std::string name(buffer.data(), strnlen(buffer.data(), std::min<size_t>(buffer.size(), 259)));
        bl::BlConsolePrintf("the nic name is:%s\n", name.c_str());
        if (name != description) continue;
        // The enumeration index works in ChangeDeviceState because it enumerates the same list
        // again.
        result = ControlDevice(static_cast<int>(index), devices, disable);
        bl::BlConsolePrintf(result ? "Successful\n" : "FAILED\n");
        break;
    }
    // The device list is destroyed on every path after it was created, match or not.
    wh::SetupDiDestroyDeviceInfoList(devices);
    // The pause comes even when no device matched.
    bl::BlFunction::BlSleep(disable ? 500 : 3000);
    return result;
}
