// The command runner of the simulated host: what "<system directory>\cmd.exe /c <command>" does there.
//
// Nothing runs on the Linux machine: the command text is never handed to a shell. The command is added to
// the host's command log (the last 200 are kept, see HostState::command_log); its output (standard output
// and standard error together) and exit code are those of the first scripted answer whose prefix the command
// begins with (case-insensitive), else an empty output and exit code 0. A staged call fault "CreateProcessA"
// makes the start fail with that code, as a process that cannot be created.
#pragma once

#include <string>

#include "winhost/wh_types.h"

namespace winhost {

// ERROR_SUCCESS with the output and exit code, or the code why the command could not be started.
DWORD RunHostCommand(const std::string& command, std::string* output, DWORD* exit_code);

}  // namespace winhost
