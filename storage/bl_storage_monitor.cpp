/*
 * Two volume-change sinks share interface lookup and the list of object types they expect.
 * BLStorageMonitor hands each notification's type to an overridable hook and stops a batch at the
 * first failure, while BlVdsAdviseMgr only logs. Both count references atomically, start at one
 * and delete themselves in Release, since the service calls them from its own thread.
 * WaitAndPumpMessagesUntilKeyDown keeps the calling thread receiving and dispatching messages
 * until a key-down arrives or its timer fires.
 */
#include "storage/bl_storage_monitor.h"

#include "basic/bl_clock.h"
#include "basic/bl_console_print.h"
#include "basic/bl_log.h"
#include "winhost/wh_error.h"
#include "winhost/wh_message.h"
#include "winhost/wh_wait_clock.h"

using namespace winhost;

namespace bl {

namespace {

// Decides only whether a type is logged as unsupported; neither sink drops such a type or treats
// it differently.
bool Accepted(int type) {
    switch (type) {
        case VDS_NTT_PACK:
        case VDS_NTT_VOLUME:
        case VDS_NTT_DISK:
        case VDS_NTT_SUB_SYSTEM:
        case VDS_NTT_PARTITION:
        case VDS_NTT_DRIVE_LETTER:
        case VDS_NTT_FILE_SYSTEM:
        case VDS_NTT_MOUNT_POINT:
            return true;
        default:
            return false;
    }
}

template <typename Sink>
HRESULT QueryInterfaceOf(Sink* sink, const GUID& iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    // Both interface ids yield the same sink pointer and add a reference that the caller must
    // release; any other id clears *object.
    if (iid == IID_IUnknown || iid == IID_IVdsAdviseSink) {
        *object = static_cast<IVdsAdviseSink*>(sink);
        sink->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

}  // namespace

HRESULT BLStorageMonitor::QueryInterface(const GUID& iid, void** object) {
    return QueryInterfaceOf(this, iid, object);
}

ULONG BLStorageMonitor::AddRef() {
    return static_cast<ULONG>(++references_);
}

ULONG BLStorageMonitor::Release() {
    LONG count = --references_;
    // The count starts at one for the creator; with the destructor protected, Release reaching
    // zero is the only way the object is destroyed.
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT BLStorageMonitor::OnNotify(LONG count, VDS_NOTIFICATION* notifications) {
    for (LONG i = 0; notifications != nullptr && i < count; ++i) {
        int type = notifications[i].objectType;
        BL_SYS_LOG("the notify center get the OT %d\n", type);
        if (!Accepted(type)) BL_SYS_LOG("the objectType %d is not support\n", type);
        // Types outside Accepted are forwarded too, always without a detail pointer.
        int result = notifyStorageChange(type, nullptr);
        if (result != 0) {
            BL_SYS_LOG("notifyStorageChange failed, ret = %d\n", result);
            // The hook's int goes back to the service as the HRESULT; notifications after it in
            // the batch are not forwarded.
            return result;
        }
    }
    BL_SYS_LOG("hello, the notify center\n");
    return 0;
}

int BLStorageMonitor::notifyStorageChange(int, void*) {
    return 0;
}

HRESULT BlVdsAdviseMgr::QueryInterface(const GUID& iid, void** object) {
    return QueryInterfaceOf(this, iid, object);
}

ULONG BlVdsAdviseMgr::AddRef() {
    return static_cast<ULONG>(++references_);
}

ULONG BlVdsAdviseMgr::Release() {
    LONG count = --references_;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT BlVdsAdviseMgr::OnNotify(LONG count, VDS_NOTIFICATION* notifications) {
    BlConsolePrintf("hello, the notify center\n");
    for (LONG i = 0; notifications != nullptr && i < count; ++i) {
        int type = notifications[i].objectType;
        BL_SYS_LOG("the notify center get the OT %d\n", type);
        if (!Accepted(type)) BL_SYS_LOG("the objectType %d is not support\n", type);
    }
    BL_SYS_LOG("hello, the notify center\n");
    return 0;
}

int WaitAndPumpMessagesUntilKeyDown(unsigned ms) {
    // Timer due times and waits run on the library clock, so a sped-up test clock speeds the pump up too.
    SetWaitClock(&BlClock::RealDuration);
    HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    if (timer == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    LARGE_INTEGER due;
    // A negative due time is relative, in 100-ns units: ms = 50 gives -5,000,000, a timer due
    // after 500 ms, ten times the 50 ms wait below.
    due.QuadPart = -static_cast<int64_t>(ms) * 100000;
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        CloseHandle(timer);
        return hr;
    }
    int result = 0;
    bool loop = true;
    while (loop) {
        // With one handle, WAIT_OBJECT_0 is the timer and WAIT_OBJECT_0 + 1 means input is waiting
        // in the queue.
        DWORD wait = MsgWaitForMultipleObjectsEx(1, &timer, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (wait == WAIT_OBJECT_0) {
            loop = false;
        } else if (wait == WAIT_OBJECT_0 + 1) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                // A key-down ends the outer loop but is not dispatched; the rest of the queue is
                // still drained and dispatched first.
                if (msg.message == WM_KEYDOWN) {
                    loop = false;
                    result = 0;
                } else {
                    DispatchMessageA(&msg);
                }
            }
        } else if (wait == WAIT_TIMEOUT) {
            // A timeout re-arms the timer from now and sets the result to 1, which the call
            // returns when the timer later fires, unless a key-down resets it to 0.
            if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
                BL_SYS_LOG("reset timer failed\n");
                HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
                CloseHandle(timer);
                return hr;
            }
            result = 1;
            BL_SYS_LOG("the timer is time out\n");
        } else {
            // Any other wait result, including a failed wait, ends the loop with E_FAIL.
            loop = false;
            result = E_FAIL;
        }
    }
    CloseHandle(timer);
    return result;
}

}  // namespace bl
