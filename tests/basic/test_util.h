#pragma once
// Small helpers shared by the basic library's tests.
#include <chrono>
#include <functional>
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

}  // namespace bltest
