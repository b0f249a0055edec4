/*
 * Keeps one status handler per service type, plus a lock-guarded task list of services and their
 * sub-services, and answers the manager's requests with them. initRes registers the handlers, and
 * HandlerOf chooses one: self-defined entries go to the SELFDEFINE handler, others by exact
 * service name. Start, stop, status and script requests work on lists parsed from the message and
 * leave tasks_ alone. addTaskRes and delTaskRes merge into or remove from tasks_ under Lock. The
 * periodic check, the stop of all resources and the scan then walk that list, and an entry whose
 * type has no handler is reported as unknown or skipped.
 */
#include "agent/resources/qov_agent_service_mgr.h"

#include "agent/messages/qov_agent_log.h"
#include "agent/messages/qov_message.h"
#include "agent/resources/qov_agent_svc_db.h"
#include "basic/bl_log.h"
#include "client/jx_error_code.h"

namespace {

// Key of the handler for user-defined services, also used for every entry marked is_selfdefine.
constexpr const char* kSelfDefine = "SELFDEFINE";
// Status written when no handler can report a service.
constexpr uint32_t kUnknown = 3;

// An entry that has no handler is reported with every service in the unknown state.
void MarkUnknown(QovServiceInfo& entry) {
    for (auto& sub : entry.subservice) sub.cur_status = kUnknown;
}

void LogNoHandler(const QovServiceInfo& entry) {
    QOV_LOG(kQovLogError, "Error: no service handler for the service type(%s)\n", entry.servicename.c_str());
}

}  // namespace

QovAgentServiceMgr::QovAgentServiceMgr() = default;
QovAgentServiceMgr::~QovAgentServiceMgr() = default;

bool QovAgentServiceMgr::initRes() {
    // Keys are matched as exact strings, so a service named "MYSQL" finds no handler. A second
    // call replaces each handler.
    handlers_["mysql"] = std::make_unique<qov::QovAgnetSvcMysql>();
    handlers_["ORACLE"] = std::make_unique<qov::QovAgnetSvcOracle>();
    handlers_["DmService"] = std::make_unique<qov::QovAgnetSvcDm>();
    handlers_["SQLSERVER"] = std::make_unique<qov::QovAgnetSvcSqlserver>();
    handlers_[kSelfDefine] = std::make_unique<qov::QovAgentServiceRes>();
    return true;
}

qov::QovAgentServiceRes* QovAgentServiceMgr::HandlerOf(const QovServiceInfo& entry) const {
    // For example, an entry named ORACLE with is_selfdefine set goes to the SELFDEFINE handler,
    // not the Oracle one. Null is returned when the key is not registered.
    auto it = handlers_.find(entry.is_selfdefine ? std::string(kSelfDefine) : entry.servicename);
    return it == handlers_.end() ? nullptr : it->second.get();
}

std::vector<QovServiceInfo> QovAgentServiceMgr::TaskList() {
    Lock();
    // A copy taken under the lock, so callers can read it while tasks_ changes.
    std::vector<QovServiceInfo> copy = tasks_;
    Unlock();
    return copy;
}

// ---------------------------------------------------------------- requests on lists of their own

int QovAgentServiceMgr::StartRes(QovMessage* msg) {
    // Entries are started in message order, and the first failure ends the request; entries
    // already started are not stopped again. A missing handler counts as a failure with
    // kErrClientStartService.
    std::vector<QovServiceInfo> services;
    int ret = msg->praseServiceTaskInfo(services);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the service task message\n");
        return ret;
    }
    for (auto& entry : services) {
        qov::QovAgentServiceRes* handler = HandlerOf(entry);
        if (!handler) LogNoHandler(entry);
        ret = handler ? handler->startService(&entry) : kErrClientStartService;
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error: start service(%s) failed, ret = %d\n", entry.servicename.c_str(),
                    ret);
            return ret;
        }
    }
    return 0;
}

int QovAgentServiceMgr::StopRes(QovMessage* msg) {
    std::vector<QovServiceInfo> services;
    int ret = msg->praseServiceTaskInfo(services);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the service task message\n");
        return ret;
    }
    for (auto& entry : services) {
        qov::QovAgentServiceRes* handler = HandlerOf(entry);
        if (!handler) LogNoHandler(entry);
        // Like StartRes, stops at the first failing entry and returns its code.
        // kErrClientStopService stands for a missing handler.
        ret = handler ? handler->stopService(&entry) : kErrClientStopService;
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error: stop service failed\n");
            return ret;
        }
        QOV_LOG(kQovLogInfo, " stop service success\n");
    }
    return 0;
}

int QovAgentServiceMgr::checkResIsNormal(QovMessage* msg) {
    std::vector<QovServiceInfo> services;
    int ret = msg->praseServiceTaskInfo(services);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the service task message\n");
        return ret;
    }
    // The statuses are written into the parsed copies, which go back into the message only on
    // success.
    ret = requestServiceStatus(services);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: requestServiceStatus failed, ret = %d\n", ret);
        return ret;
    }
    msg->setServiceTaskInfo(services);
    return 0;
}

int QovAgentServiceMgr::requestServiceStatus(std::vector<QovServiceInfo>& services) {
    // The first handler error ends the walk, leaving later entries with the statuses the message
    // gave them. An entry without a handler is marked unknown and does not end the walk.
    for (auto& entry : services) {
        qov::QovAgentServiceRes* handler = HandlerOf(entry);
        if (!handler) {
            LogNoHandler(entry);
            MarkUnknown(entry);
            continue;
        }
        int ret = handler->checkStatus(&entry);
        if (ret != 0) {
            QOV_LOG(kQovLogError, "get the service (%s) failed", entry.servicename.c_str());
            return ret;
        }
    }
    return 0;
}

int QovAgentServiceMgr::CheckSignalServiceStatus(QovServiceInfo& entry) {
    qov::QovAgentServiceRes* handler = HandlerOf(entry);
    if (!handler) {
        LogNoHandler(entry);
        MarkUnknown(entry);
        // A missing handler is not an error here: the entry comes back marked unknown, with 0.
        return 0;
    }
    int ret = handler->checkStatus(&entry);
    if (ret != 0) QOV_LOG(kQovLogError, "get the service (%s) failed", entry.servicename.c_str());
    return ret;
}

int QovAgentServiceMgr::createScript(QovMessage* msg) {
    std::vector<QovServiceInfo> services;
    // Parsed with praseServiceInfo, not the task parser that the other requests use.
    if (msg->praseServiceInfo(services) != 0) {
        QOV_LOG(kQovLogError, "Error: StartService failed to praseServiceInfo\n");
        return -1;
    }
    if (services.empty()) {
        QOV_LOG(kQovLogWarn, "Warn: the service name or script is null\n");
        return 0;
    }
    // Every script goes to the SELFDEFINE handler, whatever the entry's type. Without that
    // handler, the first valid entry fails the request.
    qov::QovAgentServiceRes* handler =
        handlers_.count(kSelfDefine) ? handlers_.at(kSelfDefine).get() : nullptr;
    for (auto& entry : services) {
        // An empty name or script fails the whole request, while entries before it keep the
        // scripts already created.
        if (entry.servicename.empty() || entry.script.empty()) {
            QOV_LOG(kQovLogError, "Error: the service name or script is invalid\n");
            return -1;
        }
        // The script text itself is never logged: it may hold secrets.
        if (!handler || handler->createScript(&entry, &entry.script) != 0) {
            QOV_LOG(kQovLogError, "Error: failed to create script,service name(%s)\n",
                    entry.servicename.c_str());
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- the task list

void QovAgentServiceMgr::clearTaskRes() {
    // Takes the lock itself, so it must be called without holding it.
    Lock();
    tasks_.clear();
    Unlock();
}

int QovAgentServiceMgr::addTaskRes(QovMessage* msg) {
    std::vector<QovServiceInfo> services;
    int ret = msg->praseServiceTaskInfo(services);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the service task message\n");
        return ret;
    }
    Lock();
    // All entries merge under one hold of the lock, so a check never sees half a message.
    for (const auto& entry : services) _UpdateServiceInfo(entry);
    Unlock();
    return 0;
}

int QovAgentServiceMgr::_UpdateServiceInfo(const QovServiceInfo& entry) {
    // Runs with the lock held by addTaskRes and merges by service name. Every node with that name
    // gets the sub-services merged. Only when none exists is the entry appended whole, its
    // sub-services keeping the cur_status they were parsed with.
    bool found = false;
    for (auto& task : tasks_) {
        if (task.servicename != entry.servicename) continue;
        found = true;
        QOV_LOG(kQovLogInfo, "update the service node(%s)\n", entry.servicename.c_str());
        _UpdateSubServiceInfo(entry.subservice, task.subservice);
    }
    if (!found) {
        QOV_LOG(kQovLogInfo, "add the new service node (%s)\n", entry.servicename.c_str());
        tasks_.push_back(entry);
    }
    return 0;
}

int QovAgentServiceMgr::_UpdateSubServiceInfo(const std::vector<QovSubServiceInfo>& added,
                                              std::vector<QovSubServiceInfo>& tasks) {
    // For example, tasks {A expected 1} merged with {A expected 0, B expected 2} become {A
    // expected 0 current 0, B expected 2 current 2}. No sub-service is removed here.
    for (const auto& sub : added) {
        bool found = false;
        for (auto& task : tasks) {
            if (task.sub_service_name != sub.sub_service_name) continue;
            found = true;
            // Counts as being in the expected state until the next check.
            task.expected_status = sub.expected_status;
            task.cur_status = sub.expected_status;
        }
        if (!found) {
            QovSubServiceInfo copy = sub;
            copy.cur_status = sub.expected_status;
            tasks.push_back(copy);
        }
    }
    return 0;
}

int QovAgentServiceMgr::delTaskRes(QovMessage* msg) {
    std::vector<QovServiceInfo> services;
    int ret = msg->praseServiceTaskInfo(services);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: can not phrase the service task message\n");
        return ret;
    }
    Lock();
    for (const auto& entry : services) _delTaskServiceType(entry);
    Unlock();
    return 0;
}

int QovAgentServiceMgr::_delTaskServiceType(const QovServiceInfo& entry) {
    // Only the first node with the name is touched. For example, a node {A, B} loses A on a
    // request for A and stays, then a later request for B empties it and the node is erased. The
    // break right after erase keeps the invalidated iterator from being advanced.
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->servicename != entry.servicename) continue;
        _delTaskSubService(entry, it->subservice);
        if (it->subservice.empty()) {
            QOV_LOG(kQovLogInfo, "delete service type %s\n", it->servicename.c_str());
            tasks_.erase(it);
        }
        break;
    }
    return 0;
}

int QovAgentServiceMgr::_delTaskSubService(const QovServiceInfo& entry,
                                           std::vector<QovSubServiceInfo>& tasks) {
    for (const auto& sub : entry.subservice) {
        for (auto it = tasks.begin(); it != tasks.end(); ++it) {
            // Removes the first sub-service of each requested name, then breaks, since erase
            // invalidates the iterator. Names not present are ignored.
            if (it->sub_service_name != sub.sub_service_name) continue;
            QOV_LOG(kQovLogInfo, "delete service %s\n", sub.sub_service_name.c_str());
            tasks.erase(it);
            break;
        }
    }
    return 0;
}

// 0 when at least one sub-service is expected in state 1, otherwise -1. stopAllRes stops only the
// entries for which this is 0.
int QovAgentServiceMgr::_CheckExpectedRunning(const QovServiceInfo& entry) {
    for (const auto& sub : entry.subservice)
        if (sub.expected_status == 1) return 0;
    return -1;
}

int QovAgentServiceMgr::checkLoaclResIsNormal(QovMessage* msg) {
    std::vector<QovServiceInfo> abnormal;
    // Only tried: a busy task list (a stop of every resource may hold it for minutes) skips this tick.
    TryWithTaskList([&] {
        if (!tasks_.empty()) CheckServiceStatus(abnormal);
    });
    // When the try does not get the list, abnormal stays empty. The message then carries an empty
    // list and 0 is returned.
    msg->setServiceTaskInfo(abnormal);
    return abnormal.empty() ? 0 : -1;
}

int QovAgentServiceMgr::CheckServiceStatus(std::vector<QovServiceInfo>& abnormal) {
    // Runs inside the TryWithTaskList callback. The first pass refreshes cur_status of every
    // entry; on a handler error, that entry keeps its earlier statuses and the error is only
    // logged.
    for (auto& entry : tasks_) {
        qov::QovAgentServiceRes* handler = HandlerOf(entry);
        if (!handler) {
            // Never checked otherwise: the merge set its state to the expected one.
            LogNoHandler(entry);
            MarkUnknown(entry);
            continue;
        }
        if (handler->checkStatus(&entry) != 0)
            QOV_LOG(kQovLogError, "get the service (%s) failed", entry.servicename.c_str());
    }
    for (const auto& entry : tasks_) {
        QovServiceInfo report;
        report.servicename = entry.servicename;
        report.is_selfdefine = entry.is_selfdefine;
        report.priority = entry.priority;
        for (const auto& sub : entry.subservice)
            if (sub.cur_status != sub.expected_status) report.subservice.push_back(sub);
        if (report.subservice.empty()) continue;
        QOV_LOG(kQovLogInfo, "the service(%s) is abnormal\n", entry.servicename.c_str());
        abnormal.push_back(report);
    }
    return 0;
}

int QovAgentServiceMgr::stopAllRes() {
    // The lock is held across every stop, so adds, deletes and the scan wait until all stops are
    // done.
    Lock();
    QOV_LOG(kQovLogInfo, "Info: start stop services in task.service resource size[%d]\n",
            static_cast<int>(tasks_.size()));
    for (auto& entry : tasks_) {
        // Entries with no sub-service expected in state 1 are left running and are still cleared
        // afterwards.
        if (_CheckExpectedRunning(entry) != 0) continue;
        qov::QovAgentServiceRes* handler = HandlerOf(entry);
        if (!handler) {
            QOV_LOG(kQovLogWarn, "Warn: no service handler for the service type(%s), not stopped\n",
                    entry.servicename.c_str());
            continue;
        }
        int ret = handler->stopService(&entry);
        if (ret != 0) {
            QOV_LOG(kQovLogError, "Error: Stop task service failed\n");
            // On the first failure, the task list is kept whole.
            Unlock();
            return ret;
        }
    }
    // Unlocked first because clearTaskRes takes the lock itself.
    Unlock();
    clearTaskRes();
    QOV_LOG(kQovLogWarn, "stop service resource success");
    return 0;
}

// ---------------------------------------------------------------- the handshake inventory

int QovAgentServiceMgr::scanAllRes(QovMessage* msg) {
    // Inner service groups come first, then self-defined ones from the task list. Scan errors are
    // not returned, only the message's result.
    std::vector<bl::BlServiceInfo> groups;
    scanInnerService(groups);
    scanDefineService(groups);
    return msg->setServiceScanInfo(groups);
}

int QovAgentServiceMgr::scanInnerService(std::vector<bl::BlServiceInfo>& groups) {
    for (auto& item : handlers_) {
        bl::BlServiceInfo group;
        // Every registered handler scans, the SELFDEFINE one included. A group is kept only when
        // the scan returns 0 and found at least one sub-service.
        if (item.second->scanService(&group) == 0 && !group.subservice.empty()) groups.push_back(group);
    }
    return 0;
}

int QovAgentServiceMgr::scanDefineService(std::vector<bl::BlServiceInfo>& groups) {
    auto it = handlers_.find(kSelfDefine);
    qov::QovAgentServiceRes* handler = it == handlers_.end() ? nullptr : it->second.get();
    Lock();
    for (auto& entry : tasks_) {
        if (!entry.is_selfdefine) continue;
        // A missing handler or a failed check is logged, but the group is still reported with the
        // last known statuses.
        if (!handler || handler->checkStatus(&entry) != 0)
            QOV_LOG(kQovLogError, "Error: failed to get service(%s) status\n", entry.servicename.c_str());
        bl::BlServiceInfo group;
        group.name = entry.servicename;
        for (const auto& sub : entry.subservice) {
            bl::BlSubServiceInfo service;
            service.name = sub.sub_service_name;
            service.display_name = sub.sub_service_name;
            // 1 and 2 pass through; every other value, unknown 3 included, is reported as 0.
            service.status = sub.cur_status == 1 ? 1 : sub.cur_status == 2 ? 2 : 0;
            group.subservice.push_back(service);
        }
        groups.push_back(group);
    }
    Unlock();
    return 0;
}

int QovAgentServiceMgr::transScanInfoToTaskInfo(std::vector<bl::BlServiceInfo>& groups,
                                                std::vector<QovServiceInfo>& tasks) {
    // Appends one task per group, carrying only names, so the expected and current statuses keep
    // their defaults. The return value is the number of groups, not the size of tasks.
    for (const auto& group : groups) {
        QovServiceInfo task;
        task.servicename = group.name;
        for (const auto& service : group.subservice) {
            QovSubServiceInfo sub;
            sub.sub_service_name = service.name;
            task.subservice.push_back(sub);
        }
        tasks.push_back(task);
    }
    return static_cast<int>(groups.size());
}
