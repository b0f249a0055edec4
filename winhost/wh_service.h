// Service Control Manager of the simulated host.
//
// The functions behave as their Windows namesakes: BOOL results with the code in GetLastError(), handles
// that are null on failure. Services are the host's "services" records (wh_state.h).
//
// Pending states advance as the host says, not with time: a start request puts a stopped service into
// START_PENDING; each QueryServiceStatus call then counts one of the service's `pending_polls`, and the
// query after the last one finds the service in the state its `start_outcome` names (running; stopped for
// "fallback"; still pending for ever for "pending"). A stop request works the same way with STOP_PENDING and
// `stop_outcome` (stopped; running again for "fallback"). So a test drives a wait loop without real time.
//
// Codes: OpenSCManagerA 5 (staged call fault); OpenServiceA 1060 unknown service, 5 (staged `open_error`);
// StartServiceA 1056 not stopped, 1058 disabled, the staged `start_error`; ControlService 1062 not active,
// 1061 pending, 1052 a control other than stop or interrogate, the staged `stop_error` (e.g. 1051);
// QueryServiceStatus the staged `query_error` (e.g. 6); 6 for a handle that is not open; 5 for a handle
// opened without the right; 21 when the host directory cannot be read.
// Each function can also be failed by name with a staged call fault (FaultSet::calls).
#pragma once

#include "winhost/wh_state.h"
#include "winhost/wh_types.h"

namespace winhost {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

// Access rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Controls and what a service accepts.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;

// Enumeration filters.
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;
constexpr int SC_ENUM_PROCESS_INFO = 0;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};

// One entry of an enumeration. The texts live in the caller's buffer, after the array of entries.
struct ENUM_SERVICE_STATUSA {
    char* lpServiceName;
    char* lpDisplayName;
    SERVICE_STATUS ServiceStatus;
};

struct ENUM_SERVICE_STATUS_PROCESSA {
    char* lpServiceName;
    char* lpDisplayName;
    SERVICE_STATUS_PROCESS ServiceStatusProcess;
};

// Opens the manager of the local machine (`machine` null or ""; `database` null or "ServicesActive").
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD desired_access);

// Opens a service by its key name (case-insensitive).
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* service_name, DWORD desired_access);

BOOL CloseServiceHandle(SC_HANDLE handle);

// The service's status; advances a pending state by one poll (see above).
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// Asks a stopped service to start. Arguments are accepted and ignored.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);

// SERVICE_CONTROL_STOP or SERVICE_CONTROL_INTERROGATE; `status` receives the state after the control
// (also when the control is refused with 1061 or 1062).
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// Lists the services of the given types (SERVICE_WIN32 and the like) and states in key-name order
// (case-insensitive), as many as fit into `buffer` (`buffer_size` bytes: the entries, then their texts).
// When some are left: FALSE with ERROR_MORE_DATA, *bytes_needed = the bytes the rest would take and
// *resume_handle = where the next call goes on. The last call returns TRUE with *bytes_needed 0 and
// *resume_handle 0.
BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                         ENUM_SERVICE_STATUSA* buffer, DWORD buffer_size, DWORD* bytes_needed,
                         DWORD* services_returned, DWORD* resume_handle);

// The same with the process form of the status (info level SC_ENUM_PROCESS_INFO; `group_name` must be null).
BOOL EnumServicesStatusExA(SC_HANDLE manager, int info_level, DWORD service_type, DWORD service_state,
                           BYTE* buffer, DWORD buffer_size, DWORD* bytes_needed, DWORD* services_returned,
                           DWORD* resume_handle, const char* group_name);

}  // namespace winhost
