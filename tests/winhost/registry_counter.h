#pragma once
// A counter in the simulated registry for the tests of the host's locking: a value raised by a
// read-modify-write through separate registry calls, so that an increment can only be lost where the
// host lets another writer in between.
#include <thread>
#include <vector>

#include "winhost/winhost.h"

namespace wh_test {

// The DWORD value "count" under a key of the local machine.
class RegistryCounter {
  public:
    explicit RegistryCounter(const char* key) : key_(key) {}

    // One read-modify-write through two separate registry calls: without a transaction around it, another
    // writer can slip in between the read and the write.
    bool Increment() const {
        using namespace winhost;
        HKEY key = nullptr;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, key_, &key) != ERROR_SUCCESS) return false;
        DWORD value = 0, size = sizeof value, type = 0;
        LONG rc = RegQueryValueExA(key, "count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        if (rc != ERROR_SUCCESS) value = 0;
        ++value;
        rc = RegSetValueExA(key, "count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS;
    }

    // The value; 0 while there is none.
    winhost::DWORD Value() const {
        using namespace winhost;
        HKEY key = nullptr;
        DWORD value = 0, size = sizeof value;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
        RegQueryValueExA(key, "count", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        return value;
    }

    // `threads` threads raise the counter `increments` times each, every raise in a host transaction of its
    // own; returns when all have ended.
    void IncrementFromThreads(int threads, int increments) const {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([this, increments] {
                for (int i = 0; i < increments; ++i) {
                    winhost::HostTransaction transaction;
                    Increment();
                }
            });
        }
        for (auto& thread : running) thread.join();
    }

  private:
    const char* key_;
};

}  // namespace wh_test
