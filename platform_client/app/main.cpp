// WyAgent: the platform client program. It registers this host with the management platform and answers
// the platform's requests. A start-up that fails ends it with its log line and a non-zero status (255, as
// qov_win_agent ends), so a supervisor or an install script can tell it from a normal end; a second instance
// that finds one running is no failure and ends with 0.
//
// Files: "wyagentd.conf" (link settings) and the updater beside the binary, "cd_agent.conf" (shared client
// settings, the link cipher's "LinkKey" among them) in the directory above; the reset marker, the host id
// and the logs below the host's common application-data folder.
#include <unistd.h>

#include <string>

#include "basic/bl_aes.h"
#include "basic/bl_clock.h"
#include "basic/bl_dump_handler.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "basic/bl_log_manager.h"
#include "basic/bl_network.h"
#include "basic/bl_process.h"
#include "client/jx_agent_config.h"
#include "platform_client/wyclient.h"

namespace {

// The status of a start-up that failed (qov_win_agent's -1, as the system reports it).
constexpr int kStartFailed = 255;

}  // namespace

int main() {
    bl::BlProcess::IgnoreBrokenPipe();  // a closed output fails its writes and ends nothing
    bl::BlProcess::ReserveStdDescriptors();
    bl::BlClock::InitFromEnvironment();
    // This program's build has no IPv6: a server or local address holding ':' makes no socket.
    bl::BlNetwork::SetIPv6Support(false);

    // Every relative name below is the executable's directory's (any length).
    const std::string exe_dir = bl::BlProcess::GetExeDir();
    if (!exe_dir.empty() && chdir(exe_dir.c_str()) != 0) return kStartFailed;

    bl::BlDumpHandler dump_handler;
    dump_handler.Init();

    JxSysConfig config;
    // The link cipher's key is a deployment setting of "cd_agent.conf"; without it nothing is installed and
    // an encrypted link is refused in Init.
    bl::BlAesSetDefaultKeyText(config.GetLinkKey());
    bl::BlAesInitDefaultKey();

    const std::string log_dir = config.GetLogDir() + bl::BlProcess::GetProcessName() + "/";
    bl::BlLogManager::Instance().SetLogDir(log_dir);
    bl::BlLogManager::Instance().Init(nullptr);

    const std::string config_dir = config.GetConfigDir();
    const std::string file_name = "wyagentd.conf";

    static WyClient* client = new WyClient;  // lives as long as the process: no orderly shutdown

    BL_SYS_LOG("install dir:%s", config.GetInstallDir().c_str());
    BL_SYS_LOG("config dir:%s", config.GetConfigDir().c_str());
    BL_SYS_LOG("log dir:%s", config.GetLogDir().c_str());

    if (bl::BlProcess::IsAlreadyRunning()) {
        BL_SYS_LOG("wyclient is already running");
        return 0;
    }
    if (!client->Init(config_dir, file_name)) {
        BL_SYS_LOG("Init failed");
        return kStartFailed;
    }
    if (!client->Start()) {
        BL_SYS_LOG("Start failed");
        return kStartFailed;
    }
    for (;;) bl::BlFunction::BlSleep(1000);
}
