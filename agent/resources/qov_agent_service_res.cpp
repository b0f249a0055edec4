#include "agent/resources/qov_agent_service_res.h"

#include <vector>

#include "agent/messages/qov_agent_log.h"
#include "basic/bl_clock.h"
#include "basic/bl_console_print.h"
#include "basic/bl_log.h"
#include "basic/bl_service.h"
#include "client/jx_error_code.h"
#include "winhost/wh_command.h"
#include "winhost/wh_error.h"
#include "winhost/wh_wait_clock.h"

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

int QovAgentServiceRes::runCommandAndWait(const std::string& command_line, int limit_ms) {
    // The command goes to the host's command runner, never to a shell of this machine; its run and the wait
    // go by the library's clock.
    winhost::SetWaitClock(&bl::BlClock::RealDuration);
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    winhost::STARTUPINFOA startup{};  // the default start-up information: all zero but its own size
    startup.cb = sizeof startup;
    winhost::PROCESS_INFORMATION info{};
    if (!winhost::CreateProcessA(nullptr, line.data(), nullptr, nullptr, winhost::FALSE, 0, nullptr, nullptr,
                                 &startup, &info)) {
        bl::BlConsolePrintf("CreateProcess failed (%d).\n", static_cast<int>(winhost::GetLastError()));
        return 3;
    }
    int result = 3;
    // A negative limit reads as the unsigned wait time it is bit for bit (-1: no limit).
    const winhost::DWORD wait = winhost::WaitForSingleObject(info.hProcess, static_cast<winhost::DWORD>(limit_ms));
    if (wait == winhost::WAIT_OBJECT_0) {
        bl::BlConsolePrintf("wait success\n");
        winhost::DWORD exit_code = 0;
        if (winhost::GetExitCodeProcess(info.hProcess, &exit_code)) {
            result = 0;
        } else {
            bl::BlConsolePrintf("GetExitCodeProcess failed (%d).\n", static_cast<int>(winhost::GetLastError()));
        }
    } else if (wait == winhost::WAIT_TIMEOUT) {
        bl::BlConsolePrintf("wait time out\n");
    } else {
        bl::BlConsolePrintf("WaitForSingleObject failed (%d).\n", static_cast<int>(winhost::GetLastError()));
    }
    // A process still running after a time-out is left to run on; only the handles go.
    winhost::CloseHandle(info.hProcess);
    winhost::CloseHandle(info.hThread);
    return result;
}

}  // namespace qov
