#include "winhost/wh_command.h"

#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace winhost {

DWORD RunHostCommand(const std::string& command, std::string* output, DWORD* exit_code) {
    std::string out;
    DWORD code = 0, result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        if ((result = TakeCallFault(s, "CreateProcessA", &changed)) != 0) return changed;
        s.command_log.push_back(command);
        if (s.command_log.size() > 200) s.command_log.erase(s.command_log.begin());
        for (const auto& script : s.command_scripts) {
            if (script.prefix.size() > command.size() ||
                !EqualNoCase(command.substr(0, script.prefix.size()), script.prefix))
                continue;
            out = script.output;
            code = script.exit_code;
            break;
        }
        return true;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (result != ERROR_SUCCESS) return result;
    if (output) *output = out;
    if (exit_code) *exit_code = code;
    return ERROR_SUCCESS;
}

}  // namespace winhost
