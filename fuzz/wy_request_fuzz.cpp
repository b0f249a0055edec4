// Arbitrary bytes as a request the management platform sends the platform client (WyAgent): the body of
// one received packet straight into the client's handler, as a link worker hands it on. The client is set
// up once, on an in-memory host and an installation of its own (settings, working directory) that are
// removed at exit; its link is never started, so what the handler sends stays in the link's write queue,
// where it is taken after each input. The client finds its shared settings through the working directory,
// which is its installation's only while the handler runs (libFuzzer's own paths are relative to the
// fuzzer's).
//
// Whatever the bytes, the handler must return without crashing or throwing, and answer only a refresh: a
// JSON object whose "ctl_code" reads as the integer 1 gets exactly one packet under the request's packet id
// holding the host-facts document (a JSON object); anything else gets none. An update (code 2) starts the
// updater beside the binary, which this installation does not have, so nothing runs.
#include <fcntl.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/messages/qov_json.h"
#include "basic/bl_console.h"
#include "basic/bl_log_manager.h"
#include "link/bf_packet.h"
#include "platform_client/wyclient.h"
#include "winhost/winhost.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void WriteFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr);
    Check(std::fwrite(text.data(), 1, text.size(), file) == text.size());
    Check(std::fclose(file) == 0);
}

// One received packet.
class Task : public fw::IClientTask {
  public:
    Task(const uint8_t* data, size_t size, uint64_t id) : data_(data), size_(size), id_(id) {}
    const void* GetData() override { return data_; }
    int GetDataLen() override { return static_cast<int>(size_); }
    uint64_t GetPacketId() override { return id_; }
    int GetErrorCode() override { return 0; }
    uint64_t GetConnectTime() override { return 0; }

  private:
    const uint8_t* data_;
    size_t size_;
    uint64_t id_;
};

// The installation: bin/ with the link settings and the working directory, the shared settings above it,
// the host's identity file, and the client initialised on it.
struct Installation {
    winhost::MemoryHost* host = new winhost::MemoryHost();  // no state file and no lock: the handler's host reads cost no I/O
    std::string root;
    WyClient* client = nullptr;
    int home = -1;  // the installation's working directory
    int outside = -1;  // the fuzzer's

    Installation() {
        char pattern[] = "/tmp/wy_request_fuzz_XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        root = pattern;
        Check(mkdir((root + "/bin").c_str(), 0700) == 0);
        WriteFile(root + "/bin/wyagentd.conf",
                  "ServerIP=127.0.0.1\nServerPort=9\nConnectionType=1\nHeartBeatPeriod=5\nConnectTimeout=5\n"
                  "ReadTimeout=5000\nWriteTimeout=5000\nReadQueueSize=10\nWriteQueueSize=10\nWorkThreadNum=2\n");
        WriteFile(root + "/cd_agent.conf",
                  "ServerIP=127.0.0.1\nClientUuid=uuid-1\nClientName=fuzz\nEnableCrypto=0\n");
        home = open((root + "/bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        outside = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Check(home >= 0 && outside >= 0);
        client = new WyClient();  // never destroyed: its link's threads were never started
        bl::BlConsole::Capture quiet;
        Enter();
        Check(client->Init(root + "/bin/", "wyagentd.conf"));
        Leave();
        // The handler's log lines are no part of its answer: only the console texts it prints remain.
        bl::BlLogManager::Instance().SetLogLevel(BL_LOG_ERROR + 1);
    }
    void Enter() const { Check(fchdir(home) == 0); }
    void Leave() const { Check(fchdir(outside) == 0); }
};

Installation* TheInstallation() {
    static Installation* installation = [] {
        auto* made = new Installation();
        std::atexit([] {
            Installation* i = TheInstallation();
            winhost::RemoveTree(i->root);
            delete i->host;
        });
        return made;
    }();
    return installation;
}

struct Sent {
    std::vector<uint64_t> ids;
    std::vector<std::string> bodies;
};

void TakeSent(void*& packet, void* user_data) {
    Sent* sent = static_cast<Sent*>(user_data);
    sent->ids.push_back(fw::BfPacketId(packet));
    sent->bodies.emplace_back(reinterpret_cast<const char*>(fw::BfPacketBody(packet)),
                              static_cast<size_t>(fw::BfPacketLength(packet)));
    fw::BfPacketFreeItem(packet);
}

// A refresh as the handler reads requests: an object whose "ctl_code" reads as 1 the way jsoncpp converts a
// value to an integer (a number truncated toward zero, true as 1).
bool IsRefresh(const std::string& text) {
    Json::Value root;
    if (!qov::QovJsonParse(text, &root)) return false;
    const Json::Value& code = root["ctl_code"];
    if (code.isBool()) return code.asBool();
    return code.isNumeric() && code.asDouble() >= 1.0 && code.asDouble() < 2.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Installation* installation = TheInstallation();
    const uint64_t packet_id = 0x100000000ull + size;
    {
        bl::BlConsole::Capture quiet;  // the handler prints every request
        Task task(data, size, packet_id);
        installation->Enter();
        installation->client->handler.OnGetData(&task);
        installation->Leave();
    }
    Sent sent;
    bl::BlCondQueue<void*>* queue = installation->client->client.GetWriteQueue();
    if (queue->Size() > 0) queue->DrainAll(TakeSent, &sent, 0, 1);
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!IsRefresh(text)) {
        Check(sent.ids.empty());
        return 0;
    }
    Check(sent.ids.size() == 1 && sent.ids[0] == packet_id);
    Json::Value document;
    Check(qov::QovJsonParse(sent.bodies[0], &document));
    Check(document.isMember("api_key") && document["client_type"].isInt());
    return 0;
}
