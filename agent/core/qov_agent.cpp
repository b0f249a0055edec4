/*
 * Implements the agent singleton's life cycle. Init sets up the link and the handler and points
 * the link at the handler. It then reads the shared settings for encryption, the log directory,
 * the client id and the server address, loads the agent's own settings file from the directory
 * plus the file name, and starts the log service; a failure at any step ends Init with false.
 * Start only starts the link, and the remaining IService hooks only log.
 */
#include "agent/core/qov_agent.h"

#include <iostream>

#include "agent/core/bf_application.h"
#include "agent/core/qov_agent_config.h"
#include "agent/core/qov_log_service.h"
#include "agent/messages/qov_agent_log.h"
#include "basic/bl_aes.h"
#include "basic/bl_dump_handler.h"
#include "basic/bl_log.h"
#include "basic/bl_sysinfo.h"
#include "client/jx_agent_config.h"

namespace qov {

bool QOVAgent::Init(const char* config_dir, const char* config_file) {
    // A null argument is treated as an empty string.
    const std::string dir = config_dir ? config_dir : "";
    const std::string file = config_file ? config_file : "";
    if (!link_.Init(dir.c_str(), file.c_str())) return false;
    if (!handler_.Init(this)) return false;
    // The handler is attached only after both Init calls have succeeded.
    link_.SetHandler(&handler_);

    JxSysConfig shared;
    // When the flag is off, the warning is logged further down, once InitLogService has run.
    const bool crypto = shared.GetEnableCrypto();
    if (crypto) link_.EnableCrypto();

    bl::BlDumpHandler dump;
    dump.SetDumpDir("c:\\dump\\");
    dump.Init();

    // Joined without a separator of its own, since apply_defaults already ended the directory with
    // one, e.g. "./" + "qovagent.conf" gives "./qovagent.conf".
    const std::string settings_path = dir + file;
    if (!QOVAgentConfigService::Instance().Init(settings_path.c_str())) {
        BL_SYS_LOG("Init config service failed");
        return false;
    }
    const std::string log_root = shared.GetLogDir();
    // The process name is appended straight to the shared log root, e.g. root "logs/" with process
    // "agent" gives "logs/agent".
    const std::string log_dir = log_root + bl::BlSysInfo::GetProcessName();
    BL_SYS_LOG("the log path is:%s", log_root.c_str());
    BL_SYS_LOG("the log path is:%s", log_dir.c_str());
    if (!InitLogService(log_dir.c_str(), QOVAgentConfigService::Instance().GetLogOutLevel(), "")) {
        BL_SYS_LOG("Init log service failed");
        return false;
    }
    if (!crypto) {
        QOV_LOG(kQovLogWarn, "packet encryption is off (EnableCrypto=0): the link is not authenticated");
    }

    const std::string client_uuid = shared.GetClientUuid();
    link_.SetName(client_uuid.c_str());
    // A missing server address in the shared settings leaves the link's own.
    const std::string server_ip = shared.GetServerIP();
    if (!server_ip.empty()) link_.SetServerIP(server_ip.c_str());
    if (QOVAgentConfigService::Instance().GetDoubleLinkFlag() == 0) link_.SetMasterIP("0.0.0.0");
    BL_SYS_LOG("the client uuid is:%s", client_uuid.c_str());
    return true;
}

void QOVAgent::BeforeStart(int last_exit_status) {
    std::cout << "[QOVAgent::BeforeStart] status:" << last_exit_status << std::endl;
}

bool QOVAgent::Start() {
    if (!link_.Start()) {
        // A cause is printed only for one case: encryption is on and the link key's length differs
        // from bl::kBlAesDefaultKeyLength.
        if (link_.IsCryptoEnabled() && JxSysConfig().GetLinkKey().size() != bl::kBlAesDefaultKeyLength) {
            std::cerr << "packet encryption is on but \"cd_agent.conf\" holds no 32-character LinkKey, so the "
                         "link cannot start"
                      << std::endl;
        }
        return false;
    }
    QOV_LOG(kQovLogInfo, "QOVAgent start ok.");
    return true;
}

void QOVAgent::AfterStart() {
    QOV_LOG(kQovLogInfo, "[QOVAgent::AfterStart]");
}

void QOVAgent::BeforeStop() {
    QOV_LOG(kQovLogInfo, "[QOVAgent::BeforeStop]");
}

void QOVAgent::Stop() {
    QOV_LOG(kQovLogInfo, "QOVAgent stop.");
}

void QOVAgent::AfterStop() {
    QOV_LOG(kQovLogInfo, "[QOVAgent::AfterStop]");
}

bool QOVAgent::Init(void* param) {
    if (param == nullptr) return false;
    // The cast assumes the QovAgentInitParam that BfApplication::init_service passes.
    const QovAgentInitParam* init = static_cast<const QovAgentInitParam*>(param);
    return Init(init->config_dir.c_str(), init->config_file.c_str());
}

bool QOVAgent::UnInit(void*) {
    return true;
}

}  // namespace qov
