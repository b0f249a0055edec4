#pragma once
// Small helpers shared by the basic library's tests.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace bltest {

// Waits (bounded) until pred holds; true when it did.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The calling thread's kernel id, as /proc/self/task names it.
inline std::string OwnThreadId() {
    return std::to_string(syscall(SYS_gettid));
}

// The kernel's state letter of a thread of this process ('R' running, 'S' asleep in a call; '?' when gone):
// a test sees by it that another thread has reached a blocking wait.
inline char ThreadState(const std::string& tid) {
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

}  // namespace bltest
