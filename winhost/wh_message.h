// The message facilities of the simulated host that a message pump needs: waitable timers, a message
// queue per thread, and the wait that returns for a signalled timer or for queued input.
//
// What it models:
// - CreateWaitableTimerA/SetWaitableTimer/CancelWaitableTimer: a timer that becomes signalled when its due
//   time passes (a negative due time is relative, in 100-ns units; a positive one is absolute wall time in
//   100-ns units since 1601, as on Windows). A manual-reset timer stays signalled until set again; an
//   automatic one is reset by the wait that sees it. Periods and completion routines are not supported
//   (ERROR_NOT_SUPPORTED). The handle is closed with CloseHandle (wh_device_file.h).
// - The clock: due times and wait time-outs are virtual milliseconds of the library's clock, on the host's
//   wait clock (wh_wait_clock.h; the disk library installs it, so tests that speed time up speed the pump up
//   too).
// - A message queue per thread (created on first use): PostThreadMessageA puts a message on the queue of a
//   thread of this process (a key-down, WM_QUIT, anything), PeekMessageA takes one, TranslateMessage and
//   DispatchMessageA do nothing (there are no windows) but count the calls. A message may also be posted
//   with PostStopMessage, which wakes a waiting thread with a WM_KEYDOWN — the way a pump is asked to end.
// - MsgWaitForMultipleObjectsEx: waits for one of the handles (timers) or, when the wake mask asks for input,
//   for a message in the calling thread's queue: WAIT_OBJECT_0 + i for handle i, WAIT_OBJECT_0 + count for
//   input, WAIT_TIMEOUT after the time-out, WAIT_FAILED (with the last error) for a bad handle or a staged
//   fault. With MWMO_INPUTAVAILABLE input already queued counts at once.
// - Faults: "CreateWaitableTimerA", "SetWaitableTimer" and "MsgWaitForMultipleObjectsEx" can be failed with
//   a staged call fault (wh_host.h; the staged code becomes the last error, and the wait answers
//   WAIT_FAILED). StageWaitFailure below fails the next waits of this process without the host state.
#pragma once

#include <chrono>
#include <cstdint>

#include "winhost/wh_device_file.h"
#include "winhost/wh_types.h"

namespace winhost {

using HWND = void*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0x0;
constexpr UINT PM_REMOVE = 0x1;

constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_TOUCH = 0x0800;
constexpr DWORD QS_POINTER = 0x1000;
constexpr DWORD QS_ALLINPUT = 0x1CFF;  // all input, touch and pointer included

constexpr DWORD MWMO_WAITALL = 0x1;
constexpr DWORD MWMO_ALERTABLE = 0x2;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x4;

// Waitable timers.
HANDLE CreateWaitableTimerA(SECURITY_ATTRIBUTES* lpTimerAttributes, BOOL bManualReset, const char* lpTimerName);
using PTIMERAPCROUTINE = void (*)(void* lpArgToCompletionRoutine, DWORD dwTimerLowValue, DWORD dwTimerHighValue);
BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, void* lpArgToCompletionRoutine, BOOL fResume);
BOOL CancelWaitableTimer(HANDLE hTimer);

// Messages.
DWORD GetCurrentThreadId();
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageA(const MSG* lpMsg);
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags);

// Posts a WM_KEYDOWN to a thread's queue: the stop request of a pump that ends on a key-down. False when the
// thread has never used its queue and is not waiting (nothing to stop).
bool PostStopMessage(DWORD thread_id);

// ---- clock and test support ----

// Makes the next `times` calls of MsgWaitForMultipleObjectsEx in this process fail with WAIT_FAILED and the
// last error `error` (times -1: every call until cleared with 0).
void StageWaitFailure(DWORD error, int times);

// Closes a timer handle (CloseHandle calls it); false for a handle that is not a live timer.
bool CloseTimerHandle(HANDLE handle);

// How often this thread called TranslateMessage and DispatchMessageA.
int TranslatedMessages();
int DispatchedMessages();

}  // namespace winhost
