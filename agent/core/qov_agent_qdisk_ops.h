#pragma once
// The program's quorum-disk part: the quorum-disk manager behind the handler's interface, its stop-all
// command wired to the running agent's qov::StopAllTask. (The manager's library does not know the agent:
// the stop-all is handed to it.)
#include <memory>

#include "agent/core/qov_agent_parts.h"

namespace qov {

std::unique_ptr<QovAgentQdiskOps> MakeAgentQdisk();

}  // namespace qov
