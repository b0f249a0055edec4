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
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace linktest

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "basic/bl_clock.h"
#include "link/bf_client.h"

namespace linktest {

// A fresh temporary directory, removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/link_test_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Speeds the library clock up for the scope.
class ScaledClock {
  public:
    explicit ScaledClock(double scale) { bl::BlClock::SetScale(scale); }
    ~ScaledClock() { bl::BlClock::UseReal(); }
};

// One data event as the handler saw it.
struct SeenData {
    uint64_t id = 0;
    std::string body;
    uint64_t connect_time = 0;
    int error_code = 0;
};

// A handler that records every event. OnConnect sends `handshake` (when set) through the client, as the
// programs send their handshake; OnClose and OnGetData can be held on a gate.
class RecordingHandler : public fw::IClientHandler {
  public:
    void OnConnect() override {
        connects.fetch_add(1);
        if (before_handshake) before_handshake();
        if (client != nullptr && !handshake.empty()) {
            handshake_sent.store(client->SendData(0, handshake.data(), static_cast<int>(handshake.size())));
            handshakes_tried.fetch_add(1);
        }
    }
    void OnGetData(fw::IClientTask* task) override {
        WaitGate(&hold_data);
        SeenData seen;
        seen.id = task->GetPacketId();
        seen.body.assign(static_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetDataLen()));
        seen.connect_time = task->GetConnectTime();
        {
            std::lock_guard<std::mutex> guard(lock);
            data.push_back(seen);
        }
    }
    void OnClose(fw::IClientTask* task) override {
        WaitGate(&hold_close);
        {
            std::lock_guard<std::mutex> guard(lock);
            close_lengths.push_back(task->GetDataLen());
            close_ids.push_back(task->GetPacketId());
            close_error_codes.push_back(task->GetErrorCode());
        }
        closes.fetch_add(1);
    }
    void OnError(fw::IClientTask*) override { errors.fetch_add(1); }

    std::vector<SeenData> Data() {
        std::lock_guard<std::mutex> guard(lock);
        return data;
    }
    size_t DataCount() {
        std::lock_guard<std::mutex> guard(lock);
        return data.size();
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        hold_data = false;
        hold_close = false;
        gate.notify_all();
    }

    fw::BfClient* client = nullptr;
    std::string handshake;
    // Runs in OnConnect before the handshake is sent (set before the client starts).
    std::function<void()> before_handshake;
    std::atomic<bool> handshake_sent{false};  // what the last handshake's SendData returned
    std::atomic<int> handshakes_tried{0};     // handshake sends that have returned
    std::atomic<int> connects{0};
    std::atomic<int> closes{0};
    std::atomic<int> errors{0};
    std::atomic<int> in_gate{0};
    bool hold_data = false;   // guarded by lock
    bool hold_close = false;  // guarded by lock
    std::mutex lock;
    std::condition_variable gate;
    std::vector<SeenData> data;
    std::vector<int> close_lengths;
    std::vector<uint64_t> close_ids;
    std::vector<int> close_error_codes;

  private:
    void WaitGate(bool* held) {
        std::unique_lock<std::mutex> guard(lock);
        if (!*held) return;
        in_gate.fetch_add(1);
        gate.wait_for(guard, std::chrono::seconds(20), [&] { return !*held; });
        in_gate.fetch_sub(1);
    }
};

}  // namespace linktest
