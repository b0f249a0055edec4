// The message facilities of a pump: a waitable timer, a queue per thread, the wait for both, a staged
// wait failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

// Virtual milliseconds run 100 times faster than real ones, as under a sped-up library clock.
std::chrono::steady_clock::duration Fast(int64_t ms) {
    // One virtual millisecond becomes 10 real microseconds: 10000 virtual ms, the first wait
    // below, last 100 real ms.
    return std::chrono::microseconds(ms * 10);
}

}  // namespace

TEST(WinhostMessage, TheTimerSignalsAndTheWaitTimesOutOnTheInstalledClock) {
    ScopedHost host;
    // The installed clock converts both wait bounds and timer due times; passing nullptr at the
    // end puts real time back.
    SetWaitClock(&Fast);
    HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    ASSERT_NE(nullptr, timer);
    LARGE_INTEGER due;
    // A negative due time is relative and counts 100-nanosecond units, so 10000 units make one
    // millisecond.
    due.QuadPart = -10000LL * 100000;  // 100 virtual seconds: 1 real second here
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    // 10 virtual seconds pass first: a time-out.
    EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjectsEx(1, &timer, 10000, QS_ALLINPUT, MWMO_INPUTAVAILABLE));
    due.QuadPart = -10000LL * 50;  // 50 virtual ms
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    // Due in 50 virtual ms and waited on for up to 100000, the timer wins and the wait returns
    // WAIT_OBJECT_0.
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjectsEx(1, &timer, 100000, QS_ALLINPUT, MWMO_INPUTAVAILABLE));
    // A bound of 0 only polls; the timer was made with manual reset, so it is still signalled.
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjectsEx(1, &timer, 0, QS_ALLINPUT, 0));  // manual reset: stays
    EXPECT_FALSE(SetWaitableTimer(timer, &due, 1000, nullptr, nullptr, FALSE));  // periods are not offered
    EXPECT_TRUE(CloseHandle(timer));
    // A handle closed once is no longer known: the second close fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(timer));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SetWaitClock(nullptr);
}

TEST(WinhostMessage, AKeyDownPostedFromAnotherThreadEndsTheWait) {
    ScopedHost host;
    std::atomic<DWORD> id{0};
    std::atomic<bool> stopped{false};
    std::thread pump([&] {
        HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
        LARGE_INTEGER due;
        due.QuadPart = -10000LL * 100000;
        SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
        // The id is published only after the timer is set, and the main thread waits for it before
        // posting.
        id = GetCurrentThreadId();
        for (;;) {
            DWORD r = MsgWaitForMultipleObjectsEx(1, &timer, 60000, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            // WAIT_OBJECT_0 + 1 means a message is queued; the timer (100 virtual s, real time
            // here) or the 60 s bound would end the loop instead.
            if (r != WAIT_OBJECT_0 + 1) break;
            MSG msg;
            bool key = false;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                if (msg.message == WM_KEYDOWN) key = true;
                else DispatchMessageA(&msg);
            }
            if (key) break;
        }
        CloseHandle(timer);
        stopped = true;
    });
    while (id == 0) std::this_thread::yield();
    ASSERT_TRUE(PostThreadMessageA(id, WM_USER, 1, 2));  // dispatched, the pump goes on
    // Only WM_KEYDOWN or a wake-up other than a message ends the pump, and neither of the latter
    // comes within the 1 s bound, so stopped shows that the stop message arrives as a key down.
    ASSERT_TRUE(PostStopMessage(id));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stopped && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stopped);
    pump.join();
    // Thread id 0 names no queue, so the post fails.
    EXPECT_FALSE(PostThreadMessageA(0, WM_KEYDOWN, 0, 0));
}

TEST(WinhostMessage, AStagedFailureFailsTheWait) {
    ScopedHost host;
    HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    // The staged failure fails the next wait only; the wait after it just times out, since this
    // timer was never set.
    StageWaitFailure(ERROR_INVALID_HANDLE, 1);
    EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjectsEx(1, &timer, 0, QS_ALLINPUT, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjectsEx(1, &timer, 0, QS_ALLINPUT, 0));
    // Staged with 0 and 1, the fault fails the very next call.
    host.SetCallFault("MsgWaitForMultipleObjectsEx", ERROR_NOT_ENOUGH_MEMORY, 0, 1);
    EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjectsEx(1, &timer, 0, QS_ALLINPUT, 0));
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    host.SetCallFault("SetWaitableTimer", ERROR_NOT_ENOUGH_MEMORY, 0, 1);
    LARGE_INTEGER due;
    // A due time of -1 is 100 ns from now; the staged fault makes the call return FALSE.
    due.QuadPart = -1;
    EXPECT_FALSE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    CloseHandle(timer);
}
