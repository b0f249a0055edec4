#include "agent/resources/qov_agent_service_res.h"

#include "agent/messages/qov_agent_log.h"
#include "basic/bl_console_print.h"
#include "basic/bl_log.h"
#include "basic/bl_service.h"
#include "client/jx_error_code.h"
#include "winhost/wh_command.h"

namespace qov {

QovAgentServiceRes::QovAgentServiceRes() {}

int QovAgentServiceRes::scanService(bl::BlServiceInfo*) {
    return 0;
}

int QovAgentServiceRes::startService(QovServiceInfo* entry) {
    if (!entry) return 0;
    for (const QovSubServiceInfo& sub : entry->subservice) {
        if (!bl::BlServiceStart(sub.sub_service_name)) {
            QOV_LOG(kQovLogError, "failed to start service %s\n", sub.sub_service_name.c_str());
            return kErrClientStartService;
        }
    }
    return 0;
}

int QovAgentServiceRes::stopService(QovServiceInfo* entry) {
    if (!entry) return 0;
    for (const QovSubServiceInfo& sub : entry->subservice) {
        if (!bl::BlServiceStop(sub.sub_service_name)) {
            QOV_LOG(kQovLogError, "failed to stop service %s\n", sub.sub_service_name.c_str());
            return kErrClientStopService;
        }
    }
    return 0;
}

int QovAgentServiceRes::checkStatus(QovServiceInfo* entry) {
    if (!entry) return 0;
    for (QovSubServiceInfo& sub : entry->subservice) {
        int status = bl::BlServiceGetStatus(sub.sub_service_name);
        sub.cur_status = status == 1 ? 1 : status == 2 ? 2 : 3;
    }
    return 0;
}

int QovAgentServiceRes::createScript(QovServiceInfo*, const std::string*) {
    return 0;
}

int QovAgentServiceRes::runCommandAndWait(const std::string& command_line, int) {
    // The command goes to the host's command runner, never to a shell of this machine. The runner answers
    // when the command has ended, so the wait always finds it finished.
    std::string output;
    winhost::DWORD exit_code = 0;
    winhost::DWORD rc = winhost::RunHostCommand(command_line, &output, &exit_code);
    if (rc != winhost::ERROR_SUCCESS) {
        bl::BlConsolePrintf("CreateProcess failed (%d).\n", static_cast<int>(rc));
        return 3;
    }
    bl::BlConsolePrintf("wait success\n");
    return 0;
}

}  // namespace qov
