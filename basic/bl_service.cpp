/*
 * Controls services through the simulated host's service manager: opening, waiting out a pending
 * state, starting, stopping, restarting, reading a coarse status and scanning services by name
 * prefix. Each operation opens its own manager and service handles in a ServiceHandles, which
 * closes them when the operation returns, so calls share no state. Start and stop first wait,
 * through BlServiceWaitPending, until the service is neither start- nor stop-pending. They then
 * reopen, query, send their request and hand the service to Poll, which sleeps 2000 ms between
 * queries and stops on the target state, a spent time limit or a failed query. Every outcome is
 * reported as a console line.
 */
#include "basic/bl_service.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "winhost/wh_error.h"
#include "winhost/wh_state.h"

namespace bl {
namespace {

namespace wh = winhost;

// The poll interval; Poll and BlServiceWaitPending subtract it from the remaining time after each
// sleep.
constexpr int kPollMs = 2000;
// The limit for start, stop and their initial pending wait. A state that stays pending ends the
// wait after 87 sleeps, when 1000 ms remain (175000 - 87 * 2000 = 1000, less than one interval);
// after 86 sleeps 3000 ms remain and polling goes on.
constexpr int kTimeLimitMs = 175000;
constexpr wh::DWORD kFullAccess = 0xF003F;
// The byte count passed to each EnumServicesStatusA batch; BlServiceScan rounds its buffer up to
// whole entries, so the buffer is at least this large.
constexpr wh::DWORD kScanBufferBytes = 800;

// The manager and service handles of one operation, closed service first when the operation ends.
class ServiceHandles {
  public:
    ServiceHandles() = default;
    ~ServiceHandles() {
        if (service_) wh::CloseServiceHandle(service_);
        if (manager_) wh::CloseServiceHandle(manager_);
    }
    // Not copyable: the destructor closes both handles, so a copy would close them twice.
    ServiceHandles(const ServiceHandles&) = delete;
    ServiceHandles& operator=(const ServiceHandles&) = delete;

    // Opens both; on failure prints the open failure line and returns false.
    bool Open(const std::string& name) {
        // BlServiceOpen clears both members before it tries anything, so after a failure the
        // destructor closes nothing.
        if (BlServiceOpen(name, &manager_, &service_) == 1) return true;
        BlConsoleLine("open service failed,the error code is:" + std::to_string(wh::GetLastError()));
        return false;
    }
    // Opens both and reads the service's status; on failure prints the open or query failure line and
    // returns false.
    bool OpenAndQuery(const std::string& name, wh::SERVICE_STATUS* status);
    wh::SC_HANDLE service() const { return service_; }

  private:
    wh::SC_HANDLE manager_ = nullptr;
    wh::SC_HANDLE service_ = nullptr;
};

// The first status query of an operation; prints the query failure line when it fails.
bool FirstQuery(wh::SC_HANDLE service, wh::SERVICE_STATUS* status) {
    if (wh::QueryServiceStatus(service, status)) return true;
    BlConsolePrintf("QueryServiceStatus failed (%d)", static_cast<int>(wh::GetLastError()));
    return false;
}

bool ServiceHandles::OpenAndQuery(const std::string& name, wh::SERVICE_STATUS* status) {
    // Zeroed first, so a failed open or query leaves no indeterminate fields in the caller's
    // status.
    std::memset(status, 0, sizeof *status);
    return Open(name) && FirstQuery(service_, status);
}

// The line of a wait that gave up while the service was still pending.
void PrintPendingTimeOut(const wh::SERVICE_STATUS& status) {
    BlConsoleLine("the waiting_time_out is bigger than max value , status.dwWaitHint is:" +
                  std::to_string(status.dwWaitHint));
}

bool IsStartOrStopPending(wh::DWORD state) {
    return state == wh::SERVICE_START_PENDING || state == wh::SERVICE_STOP_PENDING;
}

// How a poll loop ended.
enum class PollEnd {
    Reached,      // the target state
    PendingOut,   // still in the operation's pending state with less than one interval left
    OtherState,   // another state, and the operation gives up on it at once
    TimeUsedUp,   // another state until the time limit was used up
    QueryFailed,  // a status query failed
};

// What one poll waits for: the state that ends it with success, and the state it keeps waiting
// through.
struct PollRule {
    wh::DWORD target;
    wh::DWORD pending;
    bool fail_on_other;  // a state that is neither target nor pending ends the poll at once
    bool print_progress;
};

// Polls every 2000 ms with the 175000 ms limit: while a status query succeeds, sleeps one interval,
// queries again and judges the state. `status` holds the last state seen.
PollEnd Poll(wh::SC_HANDLE service, const PollRule& rule, wh::SERVICE_STATUS* status) {
    // The loop condition queries as well, so each round makes two queries; only the one made after
    // the sleep is judged.
    int remaining = kTimeLimitMs;
    while (wh::QueryServiceStatus(service, status)) {
        BlFunction::BlSleep(kPollMs);
        remaining -= kPollMs;
        // A failed query would leave the state of the previous one: judge nothing on it.
        if (!wh::QueryServiceStatus(service, status)) return PollEnd::QueryFailed;
        if (rule.print_progress) {
            BlConsoleLine("check service status ,and the status is : " +
                          std::to_string(status->dwCurrentState));
        }
        if (status->dwCurrentState == rule.target) return PollEnd::Reached;
        if (status->dwCurrentState == rule.pending) {
            if (remaining < kPollMs) return PollEnd::PendingOut;
            continue;
        }
        if (rule.fail_on_other) return PollEnd::OtherState;
        // With fail_on_other false, any other state keeps the poll going until less than one
        // interval is left.
        if (remaining < kPollMs) return PollEnd::TimeUsedUp;
    }
    // Reached only when the query in the loop condition fails.
    return PollEnd::QueryFailed;
}

// Maps running to 1 and stopped to 2; any other state is printed and gives 0. Unlike
// BlServiceGetStatus, it does not fold pending states into 1 or 2.
int SubStatus(wh::DWORD state) {
    if (state == wh::SERVICE_RUNNING) return 1;
    if (state == wh::SERVICE_STOPPED) return 2;
    BlConsolePrintf("the status is %d\n", static_cast<int>(state));
    return 0;
}

}  // namespace

// Returns -1 when a pointer is missing (with ERROR_INVALID_PARAMETER as the last error) or when
// the manager or the service cannot be opened. Returns 1 only when both handles are handed over,
// and the caller must then close them. Both outputs stay null on every failure path.
int BlServiceOpen(const std::string& name, wh::SC_HANDLE* manager, wh::SC_HANDLE* service) {
    if (manager) *manager = nullptr;
    if (service) *service = nullptr;
    if (!manager || !service) {
        wh::SetLastError(wh::ERROR_INVALID_PARAMETER);
        return -1;
    }
    wh::SC_HANDLE m = wh::OpenSCManagerA(nullptr, nullptr, kFullAccess);
    if (!m) {
        BlConsolePrintf("OpenSCManager failed (%d)\n", static_cast<int>(wh::GetLastError()));
        return -1;
    }
    wh::SC_HANDLE s = wh::OpenServiceA(m, name.c_str(), kFullAccess);
    if (!s) {
        wh::DWORD error = wh::GetLastError();
        BlConsolePrintf("OpenService failed (%d)\n", static_cast<int>(error));
        wh::CloseServiceHandle(m);
        wh::SetLastError(error);  // the caller reports the open's code, not the close's
        return -1;
    }
    *manager = m;
    *service = s;
    return 1;
}

// Even a service that is not pending costs one 2000 ms sleep before the function returns true. A
// query failure, whether in the body or in the do-while condition, gives false, and so does a
// service still pending when less than one interval of limit_ms remains.
bool BlServiceWaitPending(const std::string& name, int limit_ms) {
    ServiceHandles handles;
    wh::SERVICE_STATUS status;
    if (!handles.OpenAndQuery(name, &status)) return false;
    int remaining = limit_ms;
    do {
        BlFunction::BlSleep(kPollMs);
        remaining -= kPollMs;
        if (!wh::QueryServiceStatus(handles.service(), &status)) return false;
        BlConsoleLine("check service status ,and the status is : " + std::to_string(status.dwCurrentState));
        if (!IsStartOrStopPending(status.dwCurrentState)) {
            BlConsoleLine("get service status is not pending ");
            return true;
        }
        if (remaining < kPollMs) {
            PrintPendingTimeOut(status);
            return false;
        }
    } while (wh::QueryServiceStatus(handles.service(), &status));
    return false;
}

// A service that is already running counts as started without any start request. After
// StartServiceA, any state other than running or start-pending fails at once, because
// fail_on_other is set.
bool BlServiceStart(const std::string& name) {
    if (!BlServiceWaitPending(name, kTimeLimitMs)) {
        BlConsoleLine("the service status is still pending , so that service start failed");
        return false;
    }
    ServiceHandles handles;
    wh::SERVICE_STATUS status;
    if (!handles.OpenAndQuery(name, &status)) return false;
    if (status.dwCurrentState == wh::SERVICE_RUNNING) return true;

    BlConsoleLine("the service now status is:" + std::to_string(status.dwCurrentState));
    if (!wh::StartServiceA(handles.service(), 0, nullptr)) {
        BlConsoleLine("StartService failed and the error is:" + std::to_string(wh::GetLastError()));
        return false;
    }
    BlConsoleLine("the time limit is :" + std::to_string(kTimeLimitMs));
    PollRule rule{wh::SERVICE_RUNNING, wh::SERVICE_START_PENDING, true, true};
    switch (Poll(handles.service(), rule, &status)) {
        case PollEnd::Reached:
            BlConsoleLine("start service success");
            return true;
        case PollEnd::PendingOut:
            PrintPendingTimeOut(status);
            return false;
        case PollEnd::OtherState:
            BlConsoleLine("start service failed " + std::to_string(status.dwWaitHint));
            return false;
        // TimeUsedUp cannot occur with fail_on_other set, so only QueryFailed lands here.
        default:
            return false;
    }
}

bool BlServiceStop(const std::string& name) {
    if (!BlServiceWaitPending(name, kTimeLimitMs)) {
        BlConsoleLine("the service status is still pending , so that service stop failed");
        return false;
    }
    ServiceHandles handles;
    wh::SERVICE_STATUS status;
    if (!handles.OpenAndQuery(name, &status)) return false;
    // The pending wait has just returned, yet the service may have begun stopping since then;
    // stop-pending counts as success without a second stop request.
    if (status.dwCurrentState == wh::SERVICE_STOPPED || status.dwCurrentState == wh::SERVICE_STOP_PENDING) {
        return true;
    }
    // Only a running service is sent the stop control; any other state is refused.
    if (status.dwCurrentState != wh::SERVICE_RUNNING) return false;

    if (!wh::ControlService(handles.service(), wh::SERVICE_CONTROL_STOP, &status)) {
        BlConsoleLine("ControlService failed and the error is:" + std::to_string(wh::GetLastError()));
        return false;
    }
    BlConsoleLine("the control status is:" + std::to_string(status.dwCurrentState));
    BlConsoleLine("the time limit is :" + std::to_string(kTimeLimitMs));
    // With fail_on_other false, states other than stopped and stop-pending keep the poll going
    // until the limit, and then TimeUsedUp gives false.
    PollRule rule{wh::SERVICE_STOPPED, wh::SERVICE_STOP_PENDING, false, true};
    switch (Poll(handles.service(), rule, &status)) {
        case PollEnd::Reached:
            BlConsoleLine("stop  success");
            return true;
        case PollEnd::PendingOut:
            PrintPendingTimeOut(status);
            return false;
        default:
            return false;
    }
}

// Unlike start and stop, restart does not wait out a pending state first and prints no progress
// lines. A running service is stopped and polled until it reaches stopped. Then every service that
// got this far, whether it was stopped, pending or just stopped here, receives a start request.
bool BlServiceRestart(const std::string& name) {
    ServiceHandles handles;
    wh::SERVICE_STATUS status;
    if (!handles.OpenAndQuery(name, &status)) return false;

    if (status.dwCurrentState == wh::SERVICE_RUNNING) {
        if (!wh::ControlService(handles.service(), wh::SERVICE_CONTROL_STOP, &status)) return false;
        PollRule rule{wh::SERVICE_STOPPED, wh::SERVICE_STOP_PENDING, false, false};
        switch (Poll(handles.service(), rule, &status)) {
            case PollEnd::Reached:
                BlConsoleLine("stop  success");
                break;
            case PollEnd::PendingOut:
                BlConsoleLine("the waiting_time_out is bigger than max value: " +
                              std::to_string(status.dwWaitHint));
                return false;
            case PollEnd::QueryFailed:
                BlConsoleLine("stop service " + name + " failed");
                return false;
            default:
                return false;
        }
    }

    // The result for a service that is still pending or already running is whatever StartServiceA
    // returns.
    if (!wh::StartServiceA(handles.service(), 0, nullptr)) return false;
    PollRule rule{wh::SERVICE_RUNNING, wh::SERVICE_START_PENDING, false, false};
    switch (Poll(handles.service(), rule, &status)) {
        case PollEnd::Reached:
            BlConsoleLine("restart service " + name + "  success");
            return true;
        case PollEnd::PendingOut:
            BlConsoleLine("the waiting_time_out is bigger than max value: " +
                          std::to_string(status.dwWaitHint));
            return false;
        default:
            return false;
    }
}

// 1 for running or start-pending, 2 for stopped or stop-pending. 0 for any other state, and also
// when the open or the query failed, after its failure line is printed.
int BlServiceGetStatus(const std::string& name) {
    ServiceHandles handles;
    wh::SERVICE_STATUS status;
    if (!handles.OpenAndQuery(name, &status)) return 0;
    switch (status.dwCurrentState) {
        case wh::SERVICE_RUNNING:
        case wh::SERVICE_START_PENDING:
            return 1;
        case wh::SERVICE_STOPPED:
        case wh::SERVICE_STOP_PENDING:
            return 2;
        default:
            return 0;
    }
}

// Appends every service whose key name begins with the prefix, so an empty prefix matches all
// services. `resume` carries the scan position from one batch to the next. The result is -1 only
// when the manager cannot be opened; it is 0 even when a batch fails part-way.
int BlServiceScan(const std::string& prefix, std::vector<BlSubServiceInfo>& services) {
    wh::SC_HANDLE manager = wh::OpenSCManagerA(nullptr, nullptr, kFullAccess);
    if (!manager) {
        BlConsolePrintf("OpenSCManager failed (%d)\n", static_cast<int>(wh::GetLastError()));
        return -1;
    }
    // The entries sit at the front of the batch buffer, their texts behind them.
    constexpr size_t kEntries =
        (kScanBufferBytes + sizeof(wh::ENUM_SERVICE_STATUSA) - 1) / sizeof(wh::ENUM_SERVICE_STATUSA);
    std::vector<wh::ENUM_SERVICE_STATUSA> buffer(kEntries);
    wh::DWORD resume = 0;
    bool more = false;
    do {
        wh::DWORD needed = 0;
        wh::DWORD returned = 0;
        more = false;
        if (!wh::EnumServicesStatusA(manager, wh::SERVICE_WIN32, wh::SERVICE_STATE_ALL, buffer.data(),
                                     kScanBufferBytes, &needed, &returned, &resume)) {
            wh::DWORD error = wh::GetLastError();
            BlConsolePrintf("EnumServicesStatus failed (%d)\n", static_cast<int>(error));
            // "More data" with nothing returned would ask for the same batch for ever.
            more = error == wh::ERROR_MORE_DATA && returned > 0;
            // Any other failure counts as an empty batch, and `more` stays false, so the scan
            // ends.
            if (error != wh::ERROR_MORE_DATA) returned = 0;
        }
        BlConsolePrintf("ret num = %d,need byte = %d\n", static_cast<int>(returned),
                        static_cast<int>(needed));
        // The clamp keeps indexing inside the vector even when the reported count exceeds the
        // entries that fit in it.
        if (returned > kEntries) returned = static_cast<wh::DWORD>(kEntries);
        for (wh::DWORD i = 0; i < returned; ++i) {
            const wh::ENUM_SERVICE_STATUSA& entry = buffer[i];
            // An entry without a key name cannot be matched against the prefix, so it is skipped.
            if (!entry.lpServiceName) continue;
            std::string key_name = entry.lpServiceName;
            // The whole prefix must begin the key name: a service named "My" is no "MySQL" instance.
            if (key_name.size() < prefix.size() || key_name.compare(0, prefix.size(), prefix) != 0) continue;
            BlSubServiceInfo info;
            info.name = key_name;
            info.display_name = entry.lpDisplayName ? entry.lpDisplayName : "";
            info.status = SubStatus(entry.ServiceStatus.dwCurrentState);
            services.push_back(info);
        }
    } while (more);
    wh::CloseServiceHandle(manager);
    return 0;
}

}  // namespace bl
