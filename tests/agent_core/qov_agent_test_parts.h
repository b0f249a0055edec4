#pragma once
// Test parts for the request handler: managers, volume operations and a quorum disk that record every call
// in one shared journal and answer as told, and a handler whose frames are recorded instead of sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/qov_agent_handler.h"
#include "agent/messages/qov_message.h"
#include "basic/bl_clock.h"
#include "winhost/wh_host.h"

namespace qov_test {

// Calls as "<op>(<index>)", in call order, across every part of one handler.
class Journal {
  public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }

  private:
    std::mutex lock_;
    std::vector<std::string> calls_;
};

class TestManager : public qov::QovAgentResMgr {
  public:
    TestManager(int index, Journal* journal) : index_(index), journal_(journal) {}

    // The result of an operation ("StartRes", ...); 0 when not set.
    void Answer(const std::string& op, int result) {
        std::lock_guard<std::mutex> guard(answer_lock_);
        answers_[op] = result;
    }
    // checkResIsNormal and checkLoaclResIsNormal write this "net" entry (the adapter manager's section).
    void WriteNet(const QovNetInfo& entry) {
        std::lock_guard<std::mutex> guard(answer_lock_);
        net_ = {entry};
    }
    // The next StartRes waits until Release.
    void HoldStart() {
        std::lock_guard<std::mutex> guard(hold_lock_);
        hold_ = true;
        held_ = false;
    }
    bool WaitHeld(int timeout_ms) {
        std::unique_lock<std::mutex> guard(hold_lock_);
        return hold_cond_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return held_; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(hold_lock_);
            hold_ = false;
        }
        hold_cond_.notify_all();
    }

    int scanAllRes(QovMessage*) override { return Call("scanAllRes"); }
    int StartRes(QovMessage*) override {
        const int result = Call("StartRes");
        std::unique_lock<std::mutex> guard(hold_lock_);
        if (hold_) {
            held_ = true;
            hold_cond_.notify_all();
            hold_cond_.wait(guard, [this] { return !hold_; });
        }
        return result;
    }
    int StopRes(QovMessage*) override { return Call("StopRes"); }
    void clearTaskRes() override { Call("clearTaskRes"); }
    int addTaskRes(QovMessage*) override { return Call("addTaskRes"); }
    int delTaskRes(QovMessage*) override { return Call("delTaskRes"); }
    int checkResIsNormal(QovMessage* msg) override {
        WriteSection(msg);
        return Call("checkResIsNormal");
    }
    int checkLoaclResIsNormal(QovMessage* msg) override {
        const int result = Call("checkLoaclResIsNormal");
        WriteSection(msg);
        return result;
    }
    int stopAllRes() override { return Call("stopAllRes"); }
    int createScript(QovMessage*) override { return Call("createScript"); }
    bool initRes() override { return Call("initRes") == 0; }

  private:
    int Call(const std::string& op) {
        journal_->Add(op + "(" + std::to_string(index_) + ")");
        std::lock_guard<std::mutex> guard(answer_lock_);
        auto found = answers_.find(op);
        return found == answers_.end() ? 0 : found->second;
    }
    void WriteSection(QovMessage* msg) {
        std::lock_guard<std::mutex> guard(answer_lock_);
        if (!net_.empty()) msg->setNetInfo(net_);
    }

    int index_;
    std::mutex answer_lock_;
    Journal* journal_;
    std::map<std::string, int> answers_;
    std::vector<QovNetInfo> net_;
    std::mutex hold_lock_;
    std::condition_variable hold_cond_;
    bool hold_ = false;
    bool held_ = false;
};

class TestVolumes : public qov::QovAgentVolumeOps {
  public:
    explicit TestVolumes(Journal* journal) : journal_(journal) {}
    int mountSelectVolume(QovMessage*) override { return Call("mountSelectVolume"); }
    int deleteSelectVolume(QovMessage*) override { return Call("deleteSelectVolume"); }
    int checkVolumeList(QovMessage*) override { return Call("checkVolumeList"); }
    std::map<std::string, int> answers;

  private:
    int Call(const std::string& op) {
        journal_->Add(op);
        auto found = answers.find(op);
        return found == answers.end() ? 0 : found->second;
    }
    Journal* journal_;
};

class TestQdisk : public qov::QovAgentQdiskOps {
  public:
    explicit TestQdisk(Journal* journal) : journal_(journal) {}
    int addQdisk(QovMessage*) override { return Call("addQdisk"); }
    int checkQdisk(QovMessage*) override { return Call("checkQdisk"); }
    int delQdisk() override { return Call("delQdisk"); }
    int checkQdiskStatus() override {
        std::lock_guard<std::mutex> guard(lock_);
        checked_at_.push_back(bl::BlClock::MonotonicNow() / 10000);
        checked_.notify_all();
        return status;  // not journalled: it runs on every check
    }
    int heatbeatDownProc() override { return Call("heatbeatDownProc"); }
    int heatbeatRecoverProc() override { return Call("heatbeatRecoverProc"); }
    void SetStatus(int value) {
        std::lock_guard<std::mutex> guard(lock_);
        status = value;
    }
    // The library clock's time (virtual ms) of every check that reached this part, as the check itself read
    // it, once at least `count` are there or after `timeout_ms` of real time.
    std::vector<int64_t> WaitChecks(size_t count, int timeout_ms) {
        std::unique_lock<std::mutex> guard(lock_);
        checked_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [&] { return checked_at_.size() >= count; });
        return checked_at_;
    }
    void ClearChecks() {
        std::lock_guard<std::mutex> guard(lock_);
        checked_at_.clear();
    }
    std::map<std::string, int> answers;

  private:
    int Call(const std::string& op) {
        journal_->Add(op);
        auto found = answers.find(op);
        return found == answers.end() ? 0 : found->second;
    }
    Journal* journal_;
    std::mutex lock_;
    std::condition_variable checked_;
    std::vector<int64_t> checked_at_;
    int status = 0;
};

struct SentFrame {
    uint64_t id;
    std::string bytes;
};

class TestHandler : public qov::QOVAgentHandler {
  public:
    TestHandler(qov::QovAgentParts parts, bool start_monitor) : QOVAgentHandler(std::move(parts), start_monitor) {}
    ~TestHandler() override {
        // The monitor must not reach SendFrame of a half-destroyed object.
        GetMonitor().RequestStop();
        GetMonitor().Join();
    }

    std::vector<SentFrame> Sent() {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }
    void ClearSent() {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.clear();
    }
    bool refuse = false;

  protected:
    bool SendFrame(uint64_t packet_id, const std::string& frame) override {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.push_back({packet_id, frame});
        return !refuse;
    }
    std::string MasterIP() override { return "10.0.0.1"; }
    std::string SlaveIP() override { return "0.0.0.0"; }

  private:
    std::mutex lock_;
    std::vector<SentFrame> sent_;
};

// A handler over test parts, the monitor not started unless asked, on a host of its own (the handshake and
// the client information read the machine's facts).
struct Rig {
    explicit Rig(bool start_monitor = false) {
        qov::QovAgentParts parts;
        for (int i = 0; i < qov::kQovManagerCount; ++i) {
            managers[i] = new TestManager(i, &journal);
            parts.managers[i].reset(managers[i]);
        }
        volumes = new TestVolumes(&journal);
        parts.volumes.reset(volumes);
        qdisk = new TestQdisk(&journal);
        parts.qdisk.reset(qdisk);
        handler = std::make_unique<TestHandler>(std::move(parts), start_monitor);
    }
    winhost::ScopedHost host;  // first: it outlives the handler and its monitor
    Journal journal;
    TestManager* managers[qov::kQovManagerCount];
    TestVolumes* volumes;
    TestQdisk* qdisk;
    std::unique_ptr<TestHandler> handler;
};

}  // namespace qov_test
