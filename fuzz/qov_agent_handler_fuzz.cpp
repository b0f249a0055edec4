// Arbitrary bytes as the body of one link packet handed to the agent's request handler: the application
// frame is read (header, kind, text size, text) and a control request goes through the dispatch to the
// program's own managers (adapters, services, storage, iSCSI targets, volumes, quorum disk) on a simulated
// host kept in memory. Whatever the bytes, the handler must send exactly one reply frame of kind 3 under the
// request's packet id, laid out as the frame format fixes it, whose text is either empty or a reply document
// with the request's head and an error code; never a crash, a leak or undefined behaviour.
//
// Set up once per process: the in-memory host, the handler with its managers (their monitor not started),
// time sped up so that the managers' waits take no real time, the log closed to every level and the console
// captured. Before each input the host's machine is put back, and after it every task list is emptied and
// the quorum disk forgotten, so that one input does not depend on the ones before.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/qov_agent_handler.h"
#include "agent/messages/qov_json.h"
#include "agent/qdisk/qov_qdisk_basic_win.h"
#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "basic/bl_log_manager.h"
#include "client/jx_error_code.h"
#include "link/bf_client_task.h"
#include "link/bf_packet.h"
#include "winhost/wh_host.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Time during a request: the managers' waits of seconds (service polls, address and scan pauses, iSCSI
// settles) take microseconds. Bounds on other threads shrink alike: a quorum-disk transfer, bounded to one
// 2 s period, mostly gives up before its helper thread has run.
constexpr double kRequestScale = 1e6;
// Time while the task lists are emptied: a quorum disk set by the request has its threads stopped with a
// pause of one period and a join bounded to four, which at this scale (20 ms and 80 ms) they mostly keep; on
// a very busy machine a thread left behind is held by the manager until it has ended, not leaked. Only an
// input that set the quorum disk pays the pause.
constexpr double kClearScale = 100;

// An id above 2^31, so that a reply under a truncated id would show.
constexpr uint64_t kPacketId = 0x8877665544332211ull;
constexpr size_t kHeaderSize = 32;

uint32_t U32(const std::string& frame, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame.data()) + at;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The handler with its frames recorded instead of handed to a link.
class RecordingHandler : public qov::QOVAgentHandler {
  public:
    RecordingHandler() : QOVAgentHandler(qov::MakeAgentParts(), false) {}
    std::vector<std::pair<uint64_t, std::string>> sent;

  protected:
    bool SendFrame(uint64_t packet_id, const std::string& frame) override {
        sent.emplace_back(packet_id, frame);
        return true;
    }
    std::string MasterIP() override { return "192.0.2.21"; }
    std::string SlaveIP() override { return "0.0.0.0"; }
};

struct World {
    winhost::MemoryHost host;
    winhost::HostState machine = host.State();
    bl::BlConsole::Capture console;
    RecordingHandler* handler = nullptr;
};

World& TheWorld() {
    static World* world = [] {
        bl::BlClock::SetScale(kRequestScale);
        bl::BlLogManager::Instance().SetLogLevel(1 << 20);    // above every level: no line is made
        World* w = new World;                                 // kept for the whole run
        w->handler = new RecordingHandler;
        Check(w->handler->Init(static_cast<fw::BfClient*>(nullptr)));
        w->handler->sent.clear();
        w->machine = w->host.State();                         // as the managers' set-up left it
        // The world stays (threads of the managers may still use it at exit); its directory does not.
        static const std::string dir = w->host.Dir();
        std::atexit([] { winhost::RemoveTree(dir); });
        return w;
    }();
    return *world;
}

// The reply frame: source 1, class 7.6, zero reserved bytes, payload = text + 8, kind 3, then the text with
// its NUL counted. Returns the text without the NUL.
std::string CheckReplyFrame(const std::string& frame) {
    Check(frame.size() >= kHeaderSize + 1);
    const uint32_t text_size = U32(frame, 28);
    Check(U32(frame, 0) == 1);
    Check(frame[4] == 7 && frame[5] == 6);
    for (size_t i = 6; i < 20; ++i) Check(frame[i] == 0);
    Check(U32(frame, 20) == text_size + 8);
    Check(U32(frame, 24) == 3);
    Check(frame.size() == kHeaderSize + text_size);
    Check(frame.back() == '\0');
    std::string text = frame.substr(kHeaderSize, text_size - 1);
    Check(text.find('\0') == std::string::npos);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = TheWorld();
    uint64_t generation = 0;
    winhost::ReadHost([&](const winhost::HostState& s) { generation = s.generation; });
    if (generation != w.machine.generation) w.host.Reset(w.machine);  // the last input changed the machine
    w.handler->sent.clear();
    w.console.Clear();

    fw::BfSockEvent* event = fw::BfSockEvent::Alloc(fw::kBfEventData, data, static_cast<int>(size), 0, kPacketId);
    Check(event != nullptr);
    {
        fw::BfClientTask task;
        Check(task.SetSockEvent(event));
        w.handler->OnGetData(&task);
    }

    Check(w.handler->sent.size() == 1);
    Check(w.handler->sent[0].first == kPacketId);
    const std::string text = CheckReplyFrame(w.handler->sent[0].second);
    const bool request = size >= kHeaderSize && data[24] == 2 && data[25] == 0 && data[26] == 0 && data[27] == 0;
    if (!request) Check(text.empty());
    if (!text.empty()) {
        // A reply document: an object with the request's head and an integer error code.
        Json::Value reply;
        Check(qov::QovJsonParse(text, &reply));
        Check(reply["control_type"].isInt() && reply["control_code"].isInt() && reply["error_code"].isInt());
        const int type = reply["control_type"].asInt();
        const int error = reply["error_code"].asInt();
        if (type != 1 && type != 4) Check(error == kErrClientUnknownType);
    }

    bl::BlClock::SetScale(kClearScale);
    w.handler->clearAllTaskRes();
    bl::BlClock::SetScale(kRequestScale);
    // A quorum-disk transfer whose caller gave up leaves its helper thread to run on. The input ends once
    // every helper has done its work: a helper still starting while the leak check runs holds the thread
    // attributes the sanitizer reads at a thread's start, which the check would report as a leak.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (QdiskTransferDisks() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
}
