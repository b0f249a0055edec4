/*
 * Runs commands and processes on the simulated host without starting anything on the real machine.
 * StartCommand does the shared work inside one host update: it records the command and picks its
 * scripted answer. RunHostCommand hands that answer back at once. CreateProcessA turns it into two
 * entries in a handle table kept by this program alone, a process and its thread, which share one
 * end time and one exit code. WaitForSingleObject and GetExitCodeProcess compare the steady clock
 * with a copy of that end time, so a running process never changes any state.
 */
#include "winhost/wh_command.h"

#include <atomic>
#include <thread>

#include "winhost/wh_error.h"
#include "winhost/wh_handles.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"
#include "winhost/wh_wait_clock.h"

namespace winhost {

struct ProcessObject {
    // GetExitCodeProcess refuses an entry where this is true, while WaitForSingleObject and
    // CloseHandle accept both kinds.
    bool thread = false;  // the handle of the process's thread
    std::chrono::steady_clock::time_point end;
    DWORD exit_code = 0;
};

namespace {

// Process and thread handles live here and not in the host state, so other programs on the host
// never see them.
HandleTable<ProcessObject>& Processes() {
    static auto* table = new HandleTable<ProcessObject>();  // never destroyed: threads may outlive main
    return *table;
}

// Each start takes one id for the process and id + 4 for its thread, then moves on by 8: the first
// start gives 4000 and 4004, the next 4008 and 4012.
std::atomic<DWORD> g_next_id{4000};

// Logs the command and gives its scripted answer (or the default one), or the code why it cannot start.
DWORD StartCommand(const std::string& command, CommandScript* answer) {
    DWORD result = ERROR_SUCCESS;
    *answer = CommandScript{};
    // The fault check, the log entry and the script lookup happen in one UpdateHost call. A staged
    // fault returns before the command is logged, so a failed start leaves no log entry. On a
    // fault the lambda returns what TakeCallFault reports in `changed` instead of true.
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        if ((result = TakeCallFault(s, "CreateProcessA", &changed)) != 0) return changed;
        s.command_log.push_back(command);
        // Keeps at most 200 entries by dropping the oldest each time the log grows past that.
        if (s.command_log.size() > 200) s.command_log.erase(s.command_log.begin());
        // The first script in list order whose prefix matches, without regard to case, wins. With
        // no match, `answer` keeps the default cleared above.
        for (const auto& script : s.command_scripts) {
            if (script.prefix.size() > command.size() ||
                !EqualNoCase(command.substr(0, script.prefix.size()), script.prefix))
                continue;
            *answer = script;
            break;
        }
        return true;
    });
    // An error from UpdateHost itself takes precedence over the staged fault code.
    return rc != ERROR_SUCCESS ? rc : result;
}

// A staged fault of a call that does not depend on the host directory: a host that cannot be read stages
// nothing.
DWORD StagedError(const char* function) {
    DWORD code = CheckCallFault(function);
    return code == ERROR_NOT_READY ? 0 : code;
}

}  // namespace

// Either output pointer may be null. Each one given is written only on success.
DWORD RunHostCommand(const std::string& command, std::string* output, DWORD* exit_code) {
    CommandScript answer;
    DWORD rc = StartCommand(command, &answer);
    if (rc != ERROR_SUCCESS) return rc;
    if (output) *output = answer.output;
    if (exit_code) *exit_code = answer.exit_code;
    return ERROR_SUCCESS;
}

BOOL CreateProcessA(const char* application_name, char* command_line, const void*, const void*, BOOL, DWORD,
                    const void*, const char*, const STARTUPINFOA* startup_info,
                    PROCESS_INFORMATION* process_information) {
    // These checks come before StartCommand, so a malformed call neither logs the command nor uses
    // up a staged fault.
    if (command_line == nullptr || process_information == nullptr || startup_info == nullptr ||
        startup_info->cb != sizeof(STARTUPINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (application_name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    CommandScript answer;
    if (DWORD rc = StartCommand(command_line, &answer)) {
        SetLastError(rc);
        return FALSE;
    }
    // The end is fixed at start time. With run_ms 0 it equals now, so the first wait or exit-code
    // query already sees the process ended.
    const auto end = std::chrono::steady_clock::now() + WaitDuration(answer.run_ms);
    // Two separate entries let each handle be closed on its own. Closing either one leaves the
    // other's end time and exit code intact.
    auto* process = Processes().Add(new ProcessObject{false, end, answer.exit_code});
    auto* thread = Processes().Add(new ProcessObject{true, end, answer.exit_code});
    const DWORD id = g_next_id.fetch_add(8);
    *process_information = PROCESS_INFORMATION{process, thread, id, id + 4};
    return TRUE;
}

DWORD WaitForSingleObject(HPROCESS handle, DWORD milliseconds) {
    if (DWORD e = StagedError("WaitForSingleObject")) {
        SetLastError(e);
        return WAIT_FAILED;
    }
    // The wait below runs on this copy, so closing the handle meanwhile does not cut it short.
    ProcessObject process;
    if (!Processes().Get(handle, &process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const auto now = std::chrono::steady_clock::now();
    if (process.end <= now) return WAIT_OBJECT_0;
    // Example: with 500 ms of the process left, a 100 ms limit sleeps to the limit and gives
    // WAIT_TIMEOUT. A 1000 ms limit lies past the end, so the call sleeps only to the end and
    // gives WAIT_OBJECT_0.
    if (milliseconds != INFINITE) {
        const auto limit = now + WaitDuration(milliseconds);
        if (limit < process.end) {
            std::this_thread::sleep_until(limit);
            return WAIT_TIMEOUT;
        }
    }
    std::this_thread::sleep_until(process.end);
    return WAIT_OBJECT_0;
}

BOOL GetExitCodeProcess(HPROCESS process, DWORD* exit_code) {
    if (DWORD e = StagedError("GetExitCodeProcess")) {
        SetLastError(e);
        return FALSE;
    }
    ProcessObject copy;
    // A thread handle is refused even though it carries the same exit code.
    if (!Processes().Get(process, &copy) || copy.thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exit_code == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exit_code = std::chrono::steady_clock::now() < copy.end ? STILL_ACTIVE : copy.exit_code;
    return TRUE;
}

BOOL CloseHandle(HPROCESS handle) {
    // A second close of the same handle fails, because the first one removed the entry.
    if (Processes().Close(handle)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

int OpenProcessHandles() {
    return static_cast<int>(Processes().Count());
}

}  // namespace winhost
