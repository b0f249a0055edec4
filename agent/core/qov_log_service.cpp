/*
 * Configures the process-wide log manager with six named modules. It creates the log directory
 * before the manager is pointed at it.
 */
#include "agent/core/qov_log_service.h"

#include <vector>

#include "agent/messages/qov_agent_log.h"
#include "basic/bl_directory.h"
#include "basic/bl_log_manager.h"

namespace qov {

bool InitLogService(const char* log_dir, int level, const std::string& owner) {
    std::vector<bl::LogInfo> rows = {
        {0, "System"}, {1, "Task"}, {2, "Cluster"}, {3, "Service"}, {4, "Storage"}, {5, "Network"},
    };
    QOV_LOG(kQovLogInfo, "the log out level is:%d", level);
    // A null log_dir becomes an empty path, because a std::string cannot be built from a null
    // pointer.
    const std::string dir = log_dir ? log_dir : "";
    BlDirCreate(dir);
    bl::BlLogManager& manager = bl::BlLogManager::Instance();
    manager.SetLogDir(dir);
    manager.SetLogLevel(level);
    manager.SetOwner(owner);
    // The result of Init is the whole function's result.
    return manager.Init(&rows);
}

}  // namespace qov
