/*
 * Holds the readiness mark as a handle to a named mutex, and tests for it by opening the same
 * name. SetWyClientReady keeps one handle in handle_, replacing any earlier one, until the
 * destructor closes it; IsWyClientReady opens and closes a handle of its own and keeps no state.
 */
#include "platform_client/jx_wyclient_hep.h"

#include "basic/bl_log.h"
#include "winhost/wh_error.h"

JxWyClientHelp::~JxWyClientHelp() {
    if (handle_ != nullptr) winhost::CloseHandle(handle_);
}

bool JxWyClientHelp::SetWyClientReady() {
    winhost::HMUTEX handle = winhost::CreateMutexA(nullptr, winhost::FALSE, kWyClientReadyMutex);
    if (handle == nullptr) {
        BL_SYS_LOG("the mutex is create failed , the error number is:%d",
                   static_cast<int>(winhost::GetLastError()));
        return false;
    }
    // A second call keeps one handle only.
    if (handle_ != nullptr) winhost::CloseHandle(handle_);
    handle_ = handle;
    BL_SYS_LOG("the mutex is create success");
    return true;
}

bool JxWyClientHelp::IsWyClientReady() {
    winhost::HMUTEX handle = winhost::OpenMutexA(winhost::MUTEX_ALL_ACCESS, winhost::FALSE, kWyClientReadyMutex);
    if (handle == nullptr) {
        BL_SYS_LOG("open the mutex failed , the error number is:%d", static_cast<int>(winhost::GetLastError()));
        return false;
    }
    BL_SYS_LOG("the mutex is already exist");
    // The handle is closed at once, so the test leaves nothing open and does not itself keep the
    // mutex in existence.
    winhost::CloseHandle(handle);
    return true;
}
