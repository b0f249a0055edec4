#pragma once
// Helpers shared by the link tests.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "basic/bl_aes.h"

namespace linktest {

// The link key of the tests (never a deployment's).
inline const std::string& TestKeyText() {
    static const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    return key;
}

// Installs the test key as the process-wide cipher key.
inline void InstallTestKey() {
    bl::BlAesFreeKey();
    bl::BlAesSetDefaultKeyText(TestKeyText());
    bl::BlAesInitDefaultKey();
}

// Waits (bounded, real time) until pred holds; true when it did.
inline bool Eventually(const std::function<bool()>& pred, int limit_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace linktest
