/*
 * Implements the service control manager calls over HostState::services, whose records hold each
 * service's state together with staged behaviour: errors per call, outcomes and a number of
 * pending polls. Manager handles come from OpenSCManagerA and service handles from OpenServiceA;
 * both live in one process-wide table and are told apart by their `manager` flag. StartServiceA
 * and a stop through ControlService put a service into a pending state, which later
 * QueryServiceStatus polls count down through AdvancePending until it reaches its target. Reads go
 * through ReadHost, changes through UpdateHost by way of ChangeService, and each public call sets
 * the last error, ERROR_SUCCESS included.
 */
#include "winhost/wh_service.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "winhost/wh_error.h"
#include "winhost/wh_handles.h"
#include "winhost/wh_host.h"

namespace winhost {

// `name` is empty for a manager handle. `access` is the desired access as given and is tested only
// by Resolve, against what each call needs.
struct SC_HANDLE__ {
    bool manager = false;
    std::string name;  // the service's key name as the host stores it
    DWORD access = 0;
};

namespace {

HandleTable<SC_HANDLE__>& Handles() {
    static auto* table = new HandleTable<SC_HANDLE__>();  // never destroyed: threads may outlive main
    return *table;
}

// Sets the last error and returns the failing result of a BOOL call; FailHandle does the same for
// the calls that return a handle.
BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

SC_HANDLE FailHandle(DWORD code) {
    SetLastError(code);
    return nullptr;
}

bool IsPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
           state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

// Makes up a process id for a service that is not stopped, from its position in
// HostState::services: index 2 gives 1000 + 4*2 = 1008. The match is by address, so `svc` must be
// an element of s.services itself; a copy gives 0.
DWORD FakeProcessId(const HostState& s, const SvcRecord& svc) {
    if (svc.state == SERVICE_STOPPED) return 0;
    for (size_t i = 0; i < s.services.size(); ++i)
        if (&s.services[i] == &svc) return static_cast<DWORD>(1000 + 4 * i);
    return 0;
}

template <typename Status>
void FillStatus(const SvcRecord& svc, Status* status) {
    // The status is zeroed first, so fields not set below read as 0, including the checkpoint and
    // wait hint outside pending states.
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = svc.type;
    status->dwCurrentState = svc.state;
    // Only a running or paused service reports that it accepts a stop.
    status->dwControlsAccepted =
        (svc.state == SERVICE_RUNNING || svc.state == SERVICE_PAUSED) ? SERVICE_ACCEPT_STOP : 0;
    if (IsPending(svc.state)) {
        // The checkpoint counts the polls made so far: with pending_polls 3 and polls_left 1 it is
        // 2. It is 0 rather than wrapping when polls_left is the larger.
        status->dwCheckPoint = svc.pending_polls > svc.polls_left ? svc.pending_polls - svc.polls_left : 0;
        status->dwWaitHint = svc.wait_hint;
    }
}

// Moves a pending service one poll on. True when the state record changed.
bool AdvancePending(SvcRecord& svc) {
    if (!IsPending(svc.state)) return false;
    // Each poll takes one from polls_left, and only the poll after it reaches 0 moves the service
    // to its target. With pending_polls 2, polls 1 and 2 count down and poll 3 sets the target.
    if (svc.polls_left > 0) {
        --svc.polls_left;
        return true;
    }
    if (svc.pending_target == 0) return false;  // staged to stay pending
    svc.state = svc.pending_target;
    svc.pending_target = 0;
    return true;
}

// Looks a handle up: the copy, or the failure code.
DWORD Resolve(SC_HANDLE handle, bool manager, DWORD needed_access, SC_HANDLE__* copy) {
    // A service handle given where a manager is wanted, or the reverse, counts as an invalid
    // handle rather than a denied one.
    if (!handle || !Handles().Get(handle, copy) || copy->manager != manager) return ERROR_INVALID_HANDLE;
    if ((copy->access & needed_access) != needed_access) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

std::string LowerName(const std::string& name) {
    std::string lower = name;
    // Converting through unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The first service of each name (compared without case, as EqualNoCase does), kept for the state read last
// while the host hands its readers that same state: a check of many services opens and polls each of them,
// and a walk of every service per call made such a check grow with the square of their number. Touched only
// inside ReadHost functions (under the host's in-process lock).
struct KeptServiceNames {
    // The ReadSnapshot value the map was built for.
    uint64_t snapshot = 0;
    std::unordered_map<std::string, size_t> first;  // lower-case name -> index in HostState::services
};
KeptServiceNames& g_kept_service_names = *new KeptServiceNames;  // never destroyed: read while exiting

// Inside a ReadHost function: the first service named `name` (without case), or null.
const SvcRecord* FindReadService(const HostState& s, const std::string& name) {
    const uint64_t snapshot = ReadSnapshot();
    // With no snapshot id the map cannot be tied to a state, so the services are walked in order,
    // and the first match wins as it does in the map.
    if (!snapshot) {
        for (const auto& svc : s.services)
            if (EqualNoCase(svc.name, name)) return &svc;
        return nullptr;
    }
    KeptServiceNames& kept = g_kept_service_names;
    // The map is rebuilt once for each new snapshot. emplace keeps the first index of a repeated
    // name, so "Svc" and "SVC" both resolve to the earlier record.
    if (kept.snapshot != snapshot) {
        kept.first.clear();
        kept.first.reserve(s.services.size());
        for (size_t i = 0; i < s.services.size(); ++i) kept.first.emplace(LowerName(s.services[i].name), i);
        kept.snapshot = snapshot;
    }
    const auto at = kept.first.find(LowerName(name));
    // The pointer points into `s` and is valid only inside the calling ReadHost function.
    return at == kept.first.end() ? nullptr : &s.services[at->second];
}

// Runs a change of one service under the host lock; `fn` returns the call's result code.
DWORD ChangeService(const std::string& name, const char* function,
                    const std::function<DWORD(HostState&, SvcRecord&, bool*)>& fn) {
    DWORD result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        // The staged fault is taken in the same update as the change, so a call that faults never
        // reaches `fn`.
        if (DWORD fault = TakeCallFault(s, function, &changed)) {
            result = fault;
            return changed;
        }
        // The handle holds only the name, so a service removed since it was opened gives
        // ERROR_SERVICE_DOES_NOT_EXIST.
        SvcRecord* svc = s.FindService(name);
        if (!svc) {
            result = ERROR_SERVICE_DOES_NOT_EXIST;
            return changed;
        }
        result = fn(s, *svc, &changed);
        return changed;
    });
    return rc != ERROR_SUCCESS ? rc : result;
}

// Shared by both enumerations: Entry is the caller's array element and `status_member` is its
// field that receives a Status. The checks run in order: handle with SC_MANAGER_ENUMERATE_SERVICE,
// arguments, staged fault, state filter. The matching services are copied out under one read and
// laid out after the host is released.
template <typename Entry, typename Status>
BOOL Enumerate(SC_HANDLE manager, DWORD type, DWORD state, BYTE* buffer, DWORD size, DWORD* needed,
               DWORD* returned, DWORD* resume, const char* function, Status Entry::*status_member) {
    SC_HANDLE__ h;
    if (DWORD rc = Resolve(manager, true, SC_MANAGER_ENUMERATE_SERVICE, &h)) return Fail(rc);
    if (!needed || !returned || (!buffer && size > 0)) return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD fault = CheckCallFault(function)) return Fail(fault);
    if (state < SERVICE_ACTIVE || state > SERVICE_STATE_ALL) return Fail(ERROR_INVALID_PARAMETER);

    struct Item {
        std::string name, display;
        Status status;
    };
    std::vector<Item> items;
    DWORD rc = ReadHost([&](const HostState& s) {
        for (const auto& svc : s.services) {
            // `type` is a mask: a service matches when any of its type bits is asked for.
            if ((svc.type & type) == 0) continue;
            bool stopped = svc.state == SERVICE_STOPPED;
            // SERVICE_ACTIVE skips stopped services and SERVICE_INACTIVE skips every other
            // service; any other value in range takes every state.
            if ((state == SERVICE_ACTIVE && stopped) || (state == SERVICE_INACTIVE && !stopped)) continue;
            Item item{svc.name, svc.display_name, {}};
            FillStatus(svc, &item.status);
            // Only the extended status has a process id field.
            if constexpr (std::is_same_v<Status, SERVICE_STATUS_PROCESS>)
                item.status.dwProcessId = FakeProcessId(s, svc);
            items.push_back(item);
        }
    });
    if (rc != ERROR_SUCCESS) return Fail(rc);
    // A stable sort keeps names that differ only in case in the host's order. `resume` indexes
    // this sorted order.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return LessNoCase(a.name, b.name); });

    // `resume` is an index into the sorted list, clamped to its end; without it every call starts
    // at the first service.
    size_t start = resume ? *resume : 0;
    if (start > items.size()) start = items.size();
    auto entry_size = [](const Item& item) {
        // Each entry costs its struct plus both names with their terminators. Both the fit test
        // and `needed` use this size.
        return sizeof(Entry) + item.name.size() + 1 + item.display.size() + 1;
    };

    // Count how many entries fit, then lay them out: the array from the front, texts from the back.
    size_t count = 0, used = 0;
    // Entries are taken in order until the next one would not fit; that one stops the count even
    // if a later, smaller entry would fit.
    while (start + count < items.size() && used + entry_size(items[start + count]) <= size) {
        used += entry_size(items[start + count]);
        ++count;
    }
    Entry* entries = reinterpret_cast<Entry*>(buffer);
    // The texts are written downward from the buffer's end. Array and texts together take `used`
    // bytes, at most `size`, so they never overlap.
    char* text_end = reinterpret_cast<char*>(buffer) + size;
    for (size_t i = 0; i < count; ++i) {
        const Item& item = items[start + i];
        text_end -= item.display.size() + 1;
        std::memcpy(text_end, item.display.c_str(), item.display.size() + 1);
        char* display = text_end;
        text_end -= item.name.size() + 1;
        std::memcpy(text_end, item.name.c_str(), item.name.size() + 1);
        Entry entry{};
        entry.lpServiceName = text_end;
        entry.lpDisplayName = display;
        entry.*status_member = item.status;
        std::memcpy(&entries[i], &entry, sizeof entry);
    }
    *returned = static_cast<DWORD>(count);
    // When some services did not fit, `needed` is the size of the ones not returned and the call
    // fails with ERROR_MORE_DATA. A given `resume` then points at the first of them. For example,
    // buffer_size 0 returns none and needs the size of all.
    if (start + count < items.size()) {
        size_t rest = 0;
        for (size_t i = start + count; i < items.size(); ++i) rest += entry_size(items[i]);
        *needed = static_cast<DWORD>(rest);
        if (resume) *resume = static_cast<DWORD>(start + count);
        return Fail(ERROR_MORE_DATA);
    }
    *needed = 0;
    if (resume) *resume = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD desired_access) {
    // Only the local machine and the default database are accepted, meaning an empty database name
    // or "ServicesActive" in any case.
    if (machine && *machine) return FailHandle(ERROR_INVALID_PARAMETER);  // only the local machine is here
    if (database && *database && !EqualNoCase(database, "ServicesActive"))
        return FailHandle(ERROR_INVALID_PARAMETER);
    if (DWORD fault = CheckCallFault("OpenSCManagerA")) return FailHandle(fault);
    // The desired access is stored without a check; later calls test it, as enumeration tests
    // SC_MANAGER_ENUMERATE_SERVICE.
    auto* handle = new SC_HANDLE__{true, "", desired_access};
    SetLastError(ERROR_SUCCESS);
    return Handles().Add(handle);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* service_name, DWORD desired_access) {
    SC_HANDLE__ h;
    // Opening a service needs no particular right on the manager handle.
    if (DWORD rc = Resolve(manager, true, 0, &h)) return FailHandle(rc);
    if (!service_name) return FailHandle(ERROR_INVALID_PARAMETER);
    const std::string wanted = service_name;
    std::string name;
    DWORD error = ERROR_SERVICE_DOES_NOT_EXIST;
    // One read looks for a staged fault and the service at once (a check of many services opens each).
    bool staged = false;
    // Runs under the read lock. `name` takes the host's spelling, and `error` takes the service's
    // staged open_error, where 0 lets the open succeed.
    auto find = [&](const HostState& s) {
        staged = s.faults.calls.count("OpenServiceA") != 0;
        if (const SvcRecord* svc = FindReadService(s, wanted)) {
            name = svc->name;
            error = svc->open_error;
        }
    };
    DWORD rc = ReadHost(find);
    if (rc == ERROR_SUCCESS && staged) {
        // The staged fault is consumed (or counted down) first, then the service is looked up again.
        if (DWORD fault = CheckCallFault("OpenServiceA")) return FailHandle(fault);
        // The fault may have been counted down without firing, which changes the state, so the
        // first read's result is thrown away and the lookup is done again.
        name.clear();
        error = ERROR_SERVICE_DOES_NOT_EXIST;
        rc = ReadHost(find);
    }
    if (rc != ERROR_SUCCESS) return FailHandle(rc);
    // A missing service gives ERROR_SERVICE_DOES_NOT_EXIST; a found one gives its staged
    // open_error when that is non-zero.
    if (error) return FailHandle(error);
    SetLastError(ERROR_SUCCESS);
    // The handle keeps the host's spelling of the name and the access asked for, which is not
    // tested until the handle is used.
    return Handles().Add(new SC_HANDLE__{false, name, desired_access});
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (!handle || !Handles().Close(handle)) return Fail(ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    SC_HANDLE__ h;
    if (DWORD rc = Resolve(service, false, SERVICE_QUERY_STATUS, &h)) return Fail(rc);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    // The usual poll (no staged fault, no pending state to count down) changes nothing: it is answered from
    // a read, without copying the whole state for an update.
    bool answered = false;
    ReadHost([&](const HostState& s) {
        if (s.faults.calls.count("QueryServiceStatus")) return;
        const SvcRecord* svc = FindReadService(s, h.name);
        // A staged query_error, a pending state, a staged fault or a missing service leaves
        // `answered` false, and the update below reports that case.
        if (svc && svc->query_error == 0 && !IsPending(svc->state)) {
            FillStatus(*svc, status);
            answered = true;
        }
    });
    if (answered) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    DWORD rc = ChangeService(h.name, "QueryServiceStatus", [&](HostState&, SvcRecord& svc, bool* changed) {
        if (svc.query_error) return svc.query_error;
        // The status reported is the one this poll finds: a pending poll counts down first.
        if (AdvancePending(svc)) *changed = true;
        FillStatus(svc, status);
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return Fail(rc);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD, const char**) {
    SC_HANDLE__ h;
    if (DWORD rc = Resolve(service, false, SERVICE_START, &h)) return Fail(rc);
    DWORD rc = ChangeService(h.name, "StartServiceA", [&](HostState&, SvcRecord& svc, bool* changed) {
        // The checks run in order: staged start_error, then a disabled start type, then any state
        // other than stopped (pending and paused included), which gives
        // ERROR_SERVICE_ALREADY_RUNNING.
        if (svc.start_error) return svc.start_error;
        if (svc.start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
        if (svc.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        svc.state = SERVICE_START_PENDING;
        svc.polls_left = svc.pending_polls;
        // The staged outcome decides where the pending state ends: Target ends as running,
        // Fallback as stopped again, and anything else stays START_PENDING for good. polls_left
        // restarts at pending_polls, so the checkpoint starts at 0.
        svc.pending_target = svc.start_outcome == SvcOutcome::Target     ? SERVICE_RUNNING
                             : svc.start_outcome == SvcOutcome::Fallback ? SERVICE_STOPPED
                                                                         : 0;
        *changed = true;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return Fail(rc);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    // For an unsupported control the handle is checked first, with no right needed, so a bad
    // handle reports ERROR_INVALID_HANDLE rather than ERROR_INVALID_SERVICE_CONTROL.
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
        SC_HANDLE__ h;
        if (DWORD rc = Resolve(service, false, 0, &h)) return Fail(rc);
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    }
    SC_HANDLE__ h;
    DWORD needed = control == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_INTERROGATE;
    if (DWORD rc = Resolve(service, false, needed, &h)) return Fail(rc);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    DWORD rc = ChangeService(h.name, "ControlService", [&](HostState&, SvcRecord& svc, bool* changed) {
        // The status is filled before the checks, so on failure `status` still holds the service's
        // present state.
        FillStatus(svc, status);
        // A staged stop_error applies only to stops and comes before the state checks.
        if (control == SERVICE_CONTROL_STOP && svc.stop_error) return svc.stop_error;
        if (svc.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        if (IsPending(svc.state)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        // Interrogating an active service changes nothing.
        if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
        svc.state = SERVICE_STOP_PENDING;
        svc.polls_left = svc.pending_polls;
        // Target ends the stop as stopped, Fallback as running again, and anything else stays
        // STOP_PENDING. The status is filled again so that it reports the new pending state.
        svc.pending_target = svc.stop_outcome == SvcOutcome::Target     ? SERVICE_STOPPED
                             : svc.stop_outcome == SvcOutcome::Fallback ? SERVICE_RUNNING
                                                                        : 0;
        *changed = true;
        FillStatus(svc, status);
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return Fail(rc);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                         ENUM_SERVICE_STATUSA* buffer, DWORD buffer_size, DWORD* bytes_needed,
                         DWORD* services_returned, DWORD* resume_handle) {
    return Enumerate<ENUM_SERVICE_STATUSA, SERVICE_STATUS>(
        manager, service_type, service_state, reinterpret_cast<BYTE*>(buffer), buffer_size, bytes_needed,
        services_returned, resume_handle, "EnumServicesStatusA", &ENUM_SERVICE_STATUSA::ServiceStatus);
}

BOOL EnumServicesStatusExA(SC_HANDLE manager, int info_level, DWORD service_type, DWORD service_state,
                           BYTE* buffer, DWORD buffer_size, DWORD* bytes_needed, DWORD* services_returned,
                           DWORD* resume_handle, const char* group_name) {
    // Only the process info level with no group filter is supported, and both are checked before
    // the handle.
    if (info_level != SC_ENUM_PROCESS_INFO || group_name) return Fail(ERROR_INVALID_PARAMETER);
    return Enumerate<ENUM_SERVICE_STATUS_PROCESSA, SERVICE_STATUS_PROCESS>(
        manager, service_type, service_state, buffer, buffer_size, bytes_needed, services_returned,
        resume_handle, "EnumServicesStatusExA", &ENUM_SERVICE_STATUS_PROCESSA::ServiceStatusProcess);
}

}  // namespace winhost
