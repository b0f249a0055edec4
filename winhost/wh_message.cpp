#include "winhost/wh_message.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "winhost/wh_error.h"
#include "winhost/wh_host.h"
#include "winhost/wh_wait_clock.h"

namespace winhost {

namespace {

// One lock and one condition for every timer and queue of the process: waits are few and short-lived, and a
// single condition lets one wait watch timers and its queue together. These and the tables below are never
// destroyed: a message pump thread may still wait on them while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_changed = *new std::condition_variable;


struct Timer {
    bool manual = true;
    bool armed = false;
    bool signalled = false;
    std::chrono::steady_clock::time_point due;
};
std::set<Timer*>& g_timers = *new std::set<Timer*>;  // live timers (guarded by g_mutex)

struct Queue {
    std::deque<MSG> messages;
};
std::map<DWORD, std::shared_ptr<Queue>>& g_queues =
    *new std::map<DWORD, std::shared_ptr<Queue>>;  // by thread id (guarded by g_mutex)
std::atomic<DWORD> g_next_thread_id{1};
thread_local DWORD t_thread_id = 0;
thread_local int t_translated = 0;
thread_local int t_dispatched = 0;

// Staged wait failures of this process.
DWORD g_wait_error = 0;
int g_wait_times = 0;

// A staged fault of the host state; a host that cannot be read stages nothing (the pump does not depend on
// the host directory).
DWORD StagedError(const char* function) {
    DWORD code = CheckCallFault(function);
    return code == ERROR_NOT_READY ? 0 : code;
}

std::shared_ptr<Queue> QueueOf(DWORD thread_id, bool create) {
    auto it = g_queues.find(thread_id);
    if (it != g_queues.end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<Queue>();
    g_queues[thread_id] = q;
    return q;
}

// Marks a due timer signalled (lock held).
void Refresh(Timer* t, std::chrono::steady_clock::time_point now) {
    if (t->armed && now >= t->due) {
        t->armed = false;
        t->signalled = true;
    }
}

}  // namespace

HANDLE CreateWaitableTimerA(SECURITY_ATTRIBUTES*, BOOL bManualReset, const char* lpTimerName) {
    if (lpTimerName && *lpTimerName) {
        SetLastError(ERROR_NOT_SUPPORTED);  // named timers are not shared between processes here
        return nullptr;
    }
    if (DWORD e = StagedError("CreateWaitableTimerA")) {
        SetLastError(e);
        return nullptr;
    }
    auto* t = new Timer;
    t->manual = bManualReset != 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    g_timers.insert(t);
    return t;
}

BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, void*, BOOL) {
    if (!lpDueTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lPeriod != 0 || pfnCompletionRoutine) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (DWORD e = StagedError("SetWaitableTimer")) {
        SetLastError(e);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    auto* t = static_cast<Timer*>(hTimer);
    if (!g_timers.count(t)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int64_t due = lpDueTime->QuadPart;
    int64_t virtual_ms;
    if (due < 0) {
        virtual_ms = (-due) / 10000;
    } else {
        // Absolute: 100-ns units since 1601; measured against the real wall clock.
        constexpr int64_t kEpochDiff = 116444736000000000LL;
        int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                              .count() /
                          100 +
                      kEpochDiff;
        virtual_ms = due > now ? (due - now) / 10000 : 0;
    }
    t->due = std::chrono::steady_clock::now() + WaitDuration(virtual_ms);
    t->armed = true;
    t->signalled = false;
    g_changed.notify_all();
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE hTimer) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto* t = static_cast<Timer*>(hTimer);
    if (!g_timers.count(t)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t->armed = false;
    return TRUE;
}

bool CloseTimerHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto* t = static_cast<Timer*>(handle);
    if (!g_timers.erase(t)) return false;
    delete t;
    g_changed.notify_all();
    return true;
}

DWORD GetCurrentThreadId() {
    if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1);
    return t_thread_id;
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (idThread == 0 || idThread >= g_next_thread_id.load()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto q = QueueOf(idThread, true);
    MSG m{};
    m.message = Msg;
    m.wParam = wParam;
    m.lParam = lParam;
    q->messages.push_back(m);
    g_changed.notify_all();
    return TRUE;
}

bool PostStopMessage(DWORD thread_id) {
    return PostThreadMessageA(thread_id, WM_KEYDOWN, 0, 0) != FALSE;
}

BOOL PeekMessageA(MSG* lpMsg, HWND, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) return FALSE;
    DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(g_mutex);
    auto q = QueueOf(self, true);
    for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
        bool any = wMsgFilterMin == 0 && wMsgFilterMax == 0;
        if (!any && (it->message < wMsgFilterMin || it->message > wMsgFilterMax)) continue;
        *lpMsg = *it;
        if (wRemoveMsg & PM_REMOVE) q->messages.erase(it);
        return TRUE;
    }
    return FALSE;
}

BOOL TranslateMessage(const MSG* lpMsg) {
    ++t_translated;
    return lpMsg && (lpMsg->message == WM_KEYDOWN || lpMsg->message == WM_KEYUP);
}

LRESULT DispatchMessageA(const MSG*) {
    ++t_dispatched;  // no windows: nothing to dispatch to
    return 0;
}

int TranslatedMessages() {
    return t_translated;
}
int DispatchedMessages() {
    return t_dispatched;
}

void StageWaitFailure(DWORD error, int times) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_wait_error = error;
    g_wait_times = error == 0 ? 0 : times;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                  DWORD dwWakeMask, DWORD dwFlags) {
    if (nCount > 64 || (nCount > 0 && !pHandles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (DWORD e = StagedError("MsgWaitForMultipleObjectsEx")) {
        SetLastError(e);
        return WAIT_FAILED;
    }
    DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_wait_times != 0) {
        if (g_wait_times > 0) --g_wait_times;
        SetLastError(g_wait_error);
        return WAIT_FAILED;
    }
    std::vector<Timer*> timers;
    for (DWORD i = 0; i < nCount; ++i) {
        auto* t = static_cast<Timer*>(pHandles[i]);
        if (!g_timers.count(t)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        timers.push_back(t);
    }
    auto q = QueueOf(self, true);
    bool want_input = (dwWakeMask & QS_ALLINPUT) != 0;
    // Without MWMO_INPUTAVAILABLE only input that arrives during the wait counts; messages already queued
    // wait for the next PeekMessage (as on Windows, where they were "seen" by an earlier peek).
    size_t seen = (dwFlags & MWMO_INPUTAVAILABLE) ? 0 : q->messages.size();
    bool infinite = dwMilliseconds == INFINITE;
    auto deadline = std::chrono::steady_clock::now() + WaitDuration(infinite ? 0 : dwMilliseconds);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        for (DWORD i = 0; i < timers.size(); ++i) {
            if (!g_timers.count(timers[i])) {
                SetLastError(ERROR_INVALID_HANDLE);  // closed while we waited
                return WAIT_FAILED;
            }
            Refresh(timers[i], now);
            if (timers[i]->signalled) {
                if (!timers[i]->manual) timers[i]->signalled = false;
                return WAIT_OBJECT_0 + i;
            }
        }
        if (want_input && q->messages.size() > seen) return WAIT_OBJECT_0 + nCount;
        if (!infinite && now >= deadline) return WAIT_TIMEOUT;
        auto until = infinite ? now + std::chrono::hours(1) : deadline;
        for (Timer* t : timers)
            if (t->armed && t->due < until) until = t->due;
        g_changed.wait_until(lock, until);
    }
}

}  // namespace winhost
