// The host tool's commands that add and remove services and stage how a start or stop ends:
//   service add NAME [--display TEXT] [--image PATH] [--state STATE] [--shared] [--start-type N]
//   service remove NAME
//   service hang NAME start|stop          every start (stop) from now on stays pending
//   service fail NAME start|stop [CODE]   every start (stop) is refused with CODE
//                                         (without one: a start falls back to stopped, a stop
//                                         is refused with 1051)
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

// Handles the host tool's commands that add, remove and stage services. Each command checks its
// arguments first and then makes one change to the host state through ToolChange, so a bad
// argument never reaches the host. Add creates a service record together with its key under this
// services path, and Remove takes both away again. Stage rewrites the outcome and error pair that
// a record keeps for its start or its stop. ServiceEditCommand answers -1 for any other words, so
// the caller can try its own service commands next.
const char* const kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

int ToolFail(const std::string& text) {
    std::cerr << "winhost_tool: " << text << "\n";
    return 1;
}

// Runs fn inside UpdateHost and turns its answer into an exit status. The lambda tells UpdateHost
// whether fn's text is empty. If the host cannot be updated, the directory is reported with status
// 1 and fn's text is not printed. Otherwise the result is 0, or 1 after printing fn's text.
int ToolChange(const std::function<std::string(HostState&)>& fn) {
    std::string error;
    DWORD rc = UpdateHost([&](HostState& s) {
        error = fn(s);
        return error.empty();
    });
    if (rc != ERROR_SUCCESS) return ToolFail("cannot change the host in " + HostDir());
    return error.empty() ? 0 : ToolFail(error);
}

// Takes at most ten characters with no minus sign, so strtoul never wraps a negative value. Base 0
// also accepts hex and octal: "0x10" gives 16, "010" gives 8, and "0xFFFFFFFF" just fits.
bool ParseNumber(const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10 || text[0] == '-') return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end || v > 0xFFFFFFFFul) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseState(const std::string& name, DWORD* state) {
    static const struct {
        const char* name;
        DWORD state;
    } kStates[] = {{"stopped", SERVICE_STOPPED},
                   {"running", SERVICE_RUNNING},
                   {"paused", SERVICE_PAUSED},
                   {"start_pending", SERVICE_START_PENDING},
                   {"stop_pending", SERVICE_STOP_PENDING}};
    for (const auto& s : kStates)
        if (name == s.name) {
            *state = s.state;
            return true;
        }
    return false;
}

std::vector<std::string> ServiceKeyPath(const std::string& name) {
    std::vector<std::string> path = SplitRegPath(kServicesKey);
    path.push_back(name);
    return path;
}

int Add(const std::vector<std::string>& a) {
    SvcRecord svc;
    svc.name = a[1];
    svc.display_name = a[1];
    // These defaults apply before any option. The display name repeats the service name and the
    // wait hint is 2000. The image is named after the service in system32, so "add foo" gets
    // C:\Windows\system32\foo.exe.
    svc.wait_hint = 2000;
    std::string image = "C:\\Windows\\system32\\" + a[1] + ".exe";
    for (size_t i = 2; i < a.size(); ++i) {
        const std::string& opt = a[i];
        // An option that needs a value but comes last has none, so it ends in the unknown-option
        // failure.
        bool has_value = i + 1 < a.size();
        if (opt == "--shared") {
            svc.type = SERVICE_WIN32_SHARE_PROCESS;
        } else if (opt == "--display" && has_value) {
            svc.display_name = a[++i];
        } else if (opt == "--image" && has_value) {
            image = a[++i];
        } else if (opt == "--state" && has_value) {
            if (!ParseState(a[++i], &svc.state)) return ToolFail("unknown state " + a[i]);
        } else if (opt == "--start-type" && has_value) {
            if (!ParseNumber(a[++i], &svc.start_type)) return ToolFail("not a number: " + a[i]);
        } else {
            return ToolFail("unknown option " + opt);
        }
    }
    // This check comes after the options, so an option failure is reported first. A separator
    // would split the name over more than one key level.
    if (svc.name.empty() || svc.name.find_first_of("\\/") != std::string::npos)
        return ToolFail("a service name is not empty and holds no separator");
    return ToolChange([&](HostState& s) -> std::string {
        if (s.FindService(svc.name)) return "a service named " + svc.name + " exists";
        s.services.push_back(svc);
        RegKeyRecord& key = s.MakeKey("HKEY_LOCAL_MACHINE", ServiceKeyPath(svc.name));
        // String data carries one terminating NUL byte. Start and Type copy the record's numbers,
        // so the key and the record agree.
        key.SetValue("DisplayName", REG_SZ, svc.display_name + std::string(1, '\0'));
        key.SetValue("ImagePath", REG_EXPAND_SZ, image + std::string(1, '\0'));
        key.SetValue("Start", REG_DWORD, Dword(svc.start_type));
        key.SetValue("Type", REG_DWORD, Dword(svc.type));
        return "";
    });
}

// Removes the first record whose name matches without regard to case, then the key with that name
// below Services. A key that is already gone is not an error once the record has been removed.
int Remove(const std::string& name) {
    return ToolChange([&](HostState& s) -> std::string {
        bool found = false;
        for (auto it = s.services.begin(); it != s.services.end(); ++it)
            if (EqualNoCase(it->name, name)) {
                s.services.erase(it);
                found = true;
                break;
            }
        if (!found) return "no service named " + name;
        std::vector<std::string> path = ServiceKeyPath(name);
        std::string leaf = path.back();
        path.pop_back();
        if (RegKeyRecord* parent = s.FindKey("HKEY_LOCAL_MACHINE", path))
            for (auto it = parent->keys.begin(); it != parent->keys.end(); ++it)
                if (EqualNoCase(it->name, leaf)) {
                    parent->keys.erase(it);
                    break;
                }
        return "";
    });
}

int Stage(const std::vector<std::string>& a, bool hang) {
    bool start = a[2] == "start";
    if (!start && a[2] != "stop") return ToolFail("start or stop, not " + a[2]);
    uint32_t code = 0;
    if (a.size() == 4 && !ParseNumber(a[3], &code)) return ToolFail("not a number: " + a[3]);
    return ToolChange([&](HostState& s) -> std::string {
        SvcRecord* svc = s.FindService(a[1]);
        if (!svc) return "no service named " + a[1];
        SvcOutcome& outcome = start ? svc->start_outcome : svc->stop_outcome;
        DWORD& error = start ? svc->start_error : svc->stop_error;
        if (hang) {
            outcome = SvcOutcome::Pending;
            error = 0;
        } else if (code != 0) {
            // A code changes only the error, so the outcome keeps whatever was staged before, for
            // example Pending from an earlier hang.
            error = code;
        } else {
            // A start that is accepted and then falls back; a stop that is refused.
            if (start)
                outcome = SvcOutcome::Fallback;
            else
                error = ERROR_DEPENDENT_SERVICES_RUNNING;
        }
        return "";
    });
}

}  // namespace

// -1 when the arguments are no command of this group.
int ServiceEditCommand(const std::vector<std::string>& a) {
    // Only add takes a variable number of words. The others need exact counts, so "hang NAME start
    // 5" falls to -1.
    if (a.size() >= 2 && a[0] == "add") return Add(a);
    if (a.size() == 2 && a[0] == "remove") return Remove(a[1]);
    if (a.size() == 3 && a[0] == "hang") return Stage(a, true);
    if ((a.size() == 3 || a.size() == 4) && a[0] == "fail") return Stage(a, false);
    return -1;
}
