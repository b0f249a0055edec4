#include "agent/core/qov_agent_config.h"

#include "basic/bl_config.h"
#include "basic/bl_convert.h"
#include "basic/bl_log.h"

namespace qov {

// Loads the agent's own settings once. Four keys are read in order into the members, and the first
// missing key stops the load with false. DoubleLinkFlag is read as text and then converted to int.
bool QOVAgentConfigService::Init(const char* path) {
    if (path == nullptr) return false;
    bl::BlConfigFile file;
    if (!file.Init(path)) {
        BL_SYS_LOG("Load %s failed", path);
        return false;
    }
    if (!file.GetValue("HostName", host_name_)) return false;
    if (!file.GetValue("LogPath", log_path_)) return false;
    if (!file.GetValue<int>("LogOutLevel", &log_level_)) return false;
    std::string flag;
    if (!file.GetValue("DoubleLinkFlag", flag)) return false;
    double_link_flag_ = bl::FromString<int>(flag);
    return true;
}

bool QOVAgentConfigService::UnInit(int) {
    return true;
}

}  // namespace qov
