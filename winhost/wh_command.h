// The command runner of the simulated host: what "<system directory>\cmd.exe /c <command>" does there, and
// the processes a program starts from a command line.
//
// Nothing runs on the Linux machine: the command text is never handed to a shell. The command is added to
// the host's command log (the last 200 are kept, see HostState::command_log); its output (standard output
// and standard error together), exit code and run time are those of the first scripted answer whose prefix
// the command begins with (case-insensitive), else an empty output, exit code 0 and no run time. A staged
// call fault "CreateProcessA" makes the start fail with that code, as a process that cannot be created.
//
// Processes (CreateProcessA): a started command line runs for its answer's `run_ms` milliseconds of the
// library's clock (0: it has already ended when CreateProcessA returns) and then ends with its exit code; its
// output goes nowhere. A process belongs to the program that started it (other programs on the host see
// only the command log), and it goes on to its end whatever happens to its handles. Its wait, exit code and
// handles:
// - WaitForSingleObject: WAIT_OBJECT_0 once the process has ended, WAIT_TIMEOUT when the limit passes first
//   (INFINITE: no limit), WAIT_FAILED with the last error ERROR_INVALID_HANDLE for a handle that is not open,
//   or with the staged code of a call fault "WaitForSingleObject".
// - GetExitCodeProcess: the exit code, or STILL_ACTIVE while it runs; FALSE with the last error for a handle
//   that is not an open process handle (ERROR_INVALID_HANDLE) or a staged call fault "GetExitCodeProcess".
// - CloseHandle closes the process handle and the thread handle alike.
// The clock: run times and wait limits are virtual milliseconds on the host's wait clock (wh_wait_clock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "winhost/wh_types.h"

namespace winhost {

// ERROR_SUCCESS with the output and exit code, or the code why the command could not be started. The answer
// comes at once: the scripted run time is a process's (below), not this runner's.
DWORD RunHostCommand(const std::string& command, std::string* output, DWORD* exit_code);

// ---- Processes ----

struct ProcessObject;
using HPROCESS = ProcessObject*;  // a process or its (only) thread

struct PROCESS_INFORMATION {
    HPROCESS hProcess;
    HPROCESS hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

constexpr DWORD STILL_ACTIVE = 259;

// The start-up information of a new process (its window, console and standard handles), in the platform's
// layout. A caller zeroes it and sets `cb` to its size; the default start-up information is just that.
struct STARTUPINFOA {
    DWORD cb;
    char* lpReserved;
    char* lpDesktop;
    char* lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    void* hStdInput;
    void* hStdOutput;
    void* hStdError;
};

// Starts the command line as a process of the host (see above) and fills `process_information`. FALSE with
// the last error, and nothing started or logged: the staged code of "CreateProcessA", ERROR_NOT_READY when
// the host cannot be used, ERROR_INVALID_PARAMETER for a null command line, a null start-up record or one
// whose `cb` is not sizeof(STARTUPINFOA), or a null information record, ERROR_NOT_SUPPORTED for a separate
// program name (the program is always the command line's first word). The attributes, the handle
// inheritance, the creation flags, the environment, the current directory and the start-up record's other
// fields are accepted and not used.
BOOL CreateProcessA(const char* application_name, char* command_line, const void* process_attributes,
                    const void* thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    const void* environment, const char* current_directory, const STARTUPINFOA* startup_info,
                    PROCESS_INFORMATION* process_information);

// Waits at most `milliseconds` (INFINITE: no limit) for the process (or its thread) to end.
DWORD WaitForSingleObject(HPROCESS handle, DWORD milliseconds);

BOOL GetExitCodeProcess(HPROCESS process, DWORD* exit_code);

// FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseHandle(HPROCESS handle);

// How many process and thread handles of this program are open.
int OpenProcessHandles();

}  // namespace winhost
