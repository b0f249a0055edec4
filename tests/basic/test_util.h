#pragma once
// Small helpers shared by the basic library's tests.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// How many times a thread of this process has gone to sleep (its voluntary context switches), -1 when it is
// gone: a sleep that began after a reading of the count shows in a greater count.
inline long SleepCount(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// True while a thread of this process sleeps in poll or ppoll (not merely blocked somewhere else, on a lock
// say, nor about to return from it). A poll does not sleep while one of its descriptors is ready: a thread
// seen asleep in it after a byte was written to one of them has taken that byte.
inline bool SleepsInPoll(const std::string& tid) {
    if (ThreadState(tid) != 'S') return false;
    std::ifstream syscall_file("/proc/self/task/" + tid + "/syscall");
    long number = -1;
    if (!(syscall_file >> number)) return false;  // "running", or gone
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

}  // namespace bltest
