#pragma once
// qov::InitLogService: the agent's log modules, level and directory on the process-wide log manager.
#include <string>

namespace qov {

bool InitLogService(const char* log_dir, int level, const std::string& owner);

}  // namespace qov
