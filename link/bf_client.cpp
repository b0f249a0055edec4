#include "link/bf_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "basic/bl_aes.h"
#include "basic/bl_auth.h"
#include "basic/bl_clock.h"
#include "basic/bl_config.h"
#include "basic/bl_console.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "basic/bl_time.h"
#include "link/bf_client_sync_event.h"

namespace fw {
namespace {

constexpr int kAuthModeEncrypted = 4;
// Upper bound of the wait between two handshakes of a link after consecutive failures.
constexpr int kMaxAuthBackoffMs = 60000;
// A link that has stayed silent for this many heartbeat periods is given up; a send that moves no byte
// for as long fails the same way.
constexpr int64_t kSilentPeriods = 11;
// TCP ports are 16 bits: a larger value must be refused, never cut to its low 16 bits.
constexpr int kMaxPort = 65535;

bool LocalPortInRange(int port) {
    return port >= 0 && port <= kMaxPort;  // 0: any
}

uint32_t NowSeconds32() {
    return static_cast<uint32_t>(BlTime::Now(false).ToSeconds());
}

int64_t MonotonicMs() {
    return bl::BlClock::MonotonicNow() / 10000;
}

void ErrLine(const std::string& text) {
    bl::BlConsole::Err(text + "\n");
}

void FreePacketCallback(void*& packet, void*) {
    BfPacketFreeItem(packet);
}

// The client whose OnConnect runs on this thread, and the link that came up: what that OnConnect sends goes
// to the link's own queue, ahead of what other threads queued meanwhile in the write queue.
struct OnConnectCall {
    const BfClient* client;
    BfClientLink* link;
};
thread_local const OnConnectCall* t_on_connect = nullptr;

std::atomic<void (*)(bl::BlCondQueue<void*>*)> g_queue_closed_pause{nullptr};

// True when a cipher key is installed (a cipher call gives 0 without one).
bool LinkKeyInstalled() {
    unsigned char block[16] = {};
    unsigned char out[16];
    return bl::BlAesEncrypt(block, sizeof block, out) == static_cast<int>(sizeof block);
}

}  // namespace

BfClient::BfClient() : task_manager_(&bl::BlTaskManager::Instance()) {
    // A stop closes the queues: whatever is still queued then must be freed, also before Init.
    for (bl::BlCondQueue<void*>* queue : {&read_queue_, &write_queue_, &master_.queue, &slave_.queue}) {
        queue->Init(100, BfPacketFreeItem);
    }
}

BfClient::~BfClient() {
    Stop();
    for (int count = GetTaskRef(); count > 0; count = GetTaskRef()) {
        BL_SYS_LOG("------------->reference:%d", count);
        bl::BlFunction::BlSleep(1000);
    }
    {
        BlAutoLock guard(&sync_lock_);
        delete sync_event_;
        sync_event_ = nullptr;
    }
    // Packets a queue still holds are freed here.
    for (bl::BlCondQueue<void*>* queue : {&read_queue_, &write_queue_, &master_.queue, &slave_.queue}) {
        queue->DrainAll(FreePacketCallback, nullptr, 0, 1);
        queue->Clear();
    }
}

bool BfClient::Init(const char* directory, const char* file_name) {
    if (!_LoadConf(directory, file_name)) return false;
    return _InitClient();
}

bool BfClient::Init(const BfClientConf& conf) {
    if (!_CheckConf(conf)) return false;
    return _InitClient();
}

bool BfClient::_LoadConf(const char* directory, const char* file_name) {
    const std::string path = std::string(directory ? directory : "") + "/" + (file_name ? file_name : "");
    bl::BlConfigService& service = bl::BlConfigService::Instance();
    if (!service.Init(path.c_str())) {
        ErrLine("[BfClient::_LoadConf] load conf failed:" + path);
        return false;
    }
    struct Required {
        const char* key;
        int* value;
        const char* message;
    };
    if (!service.GetValue("ServerIP", conf_.ServerIP)) {
        ErrLine("[BfClient::_LoadConf] load server ip failed");
        return false;
    }
    const Required first[] = {
        {"ServerPort", &conf_.ServerPort, "[BfClient::_LoadConf] load server port failed"},
        {"ConnectionType", &conf_.ConnectionType, "[BfClient::_LoadConf] load connection type failed"},
        {"HeartBeatPeriod", &conf_.HeartBeatPeriod, "[BfClient::_LoadConf] load heartbeat period failed"},
        {"ConnectTimeout", &conf_.ConnectTimeout, "[BfClient::_LoadConf] load connect timeout failed"},
        {"ReadTimeout", &conf_.ReadTimeout, "[BfClient::_LoadConf] load read timeout failed"},
        {"WriteTimeout", &conf_.WriteTimeout, "[BfClient::_LoadConf] load write timeout failed"},
        {"ReadQueueSize", &conf_.ReadQueueSize, "[BfClient::_LoadConf] load read queue size failed"},
        {"WriteQueueSize", &conf_.WriteQueueSize, "[BfClient::_LoadConf] load write queue size failed"},
    };
    for (const Required& item : first) {
        if (!service.GetValue<int>(item.key, item.value)) {
            ErrLine(item.message);
            return false;
        }
    }
    long long send_limit = 0;
    if (service.GetValue<long long>("SendLimit", &send_limit)) {
        conf_.SendLimit = send_limit;
    } else {
        conf_.SendLimit = 0;
        ErrLine("[BfClient::_LoadConf] load sending limitation failed, set default value");
    }
    if (!service.GetValue<int>("WorkThreadNum", &conf_.WorkThreadNum)) {
        ErrLine("[BfClient::_LoadConf] load working thread number failed");
        return false;
    }
    if (!service.GetValue<int>("EnableCrypto", &conf_.EnableCrypto)) conf_.EnableCrypto = 0;
    if (!service.GetValue<int>("DoubleLinkFlag", &conf_.DoubleLinkFlag)) conf_.DoubleLinkFlag = 0;
    if (!service.GetValue<std::string>("MasterIP", &conf_.MasterIP) || conf_.MasterIP.empty()) {
        conf_.MasterIP = "0.0.0.0";
    }
    if (!service.GetValue<int>("MasterPort", &conf_.MasterPort)) conf_.MasterPort = 0;
    if (!LocalPortInRange(conf_.MasterPort)) {
        ErrLine("[BfClient::_LoadConf] invalid master port:" + std::to_string(conf_.MasterPort));
        return false;
    }
    if (conf_.DoubleLinkFlag == 1) {
        if (conf_.MasterIP == "0.0.0.0") {
            ErrLine("[BfClient::_LoadConf] invalid master ip:" + conf_.MasterIP);
            return false;
        }
        if (!service.GetValue<std::string>("SlaveIP", &conf_.SlaveIP)) {
            ErrLine("[BfClient::_LoadConf] load slave ip failed");
            return false;
        }
        if (conf_.SlaveIP.empty() || conf_.SlaveIP == "0.0.0.0") {
            ErrLine("[BfClient::_LoadConf] invalid slave ip:" + conf_.SlaveIP);
            return false;
        }
        if (!service.GetValue<int>("SlavePort", &conf_.SlavePort)) conf_.SlavePort = 0;
        if (!LocalPortInRange(conf_.SlavePort)) {
            ErrLine("[BfClient::_LoadConf] invalid slave port:" + std::to_string(conf_.SlavePort));
            return false;
        }
    }
    service.UnInit(0);
    return true;
}

bool BfClient::_CheckConf(const BfClientConf& conf) {
    conf_ = conf;
    if (conf_.ServerIP.empty()) {
        ErrLine("[BfClient::_LoadConf] invalid server ip:" + conf_.ServerIP);
        return false;
    }
    if (conf_.ServerPort < 0 || conf_.ServerPort > kMaxPort) {
        ErrLine("[BfClient::_LoadConf] invalid server port:" + std::to_string(conf_.ServerPort));
        return false;
    }
    if (conf_.HeartBeatPeriod < 1 || conf_.HeartBeatPeriod > 60) conf_.HeartBeatPeriod = 5;
    if (conf_.DoubleLinkFlag == 1) {
        if (conf_.MasterIP.empty() || conf_.MasterIP == "0.0.0.0") {
            ErrLine("[BfClient::_LoadConf] invalid master ip:" + conf_.MasterIP);
            return false;
        }
        if (!LocalPortInRange(conf_.MasterPort)) {
            ErrLine("[BfClient::_LoadConf] invalid master port:" + std::to_string(conf_.MasterPort));
            return false;
        }
        if (conf_.SlaveIP.empty() || conf_.SlaveIP == "0.0.0.0") {
            ErrLine("[BfClient::_LoadConf] invalid slave ip:" + conf_.SlaveIP);
            return false;
        }
        if (!LocalPortInRange(conf_.SlavePort)) {
            ErrLine("[BfClient::_LoadConf] invalid slave port:" + std::to_string(conf_.SlavePort));
            return false;
        }
    }
    return true;
}

bool BfClient::_InitClient() {
    if (conf_.ReadQueueSize < 0 || conf_.WriteQueueSize < 0) {
        BL_SYS_LOG("Bad queue size[%d, %d]", conf_.ReadQueueSize, conf_.WriteQueueSize);
        return false;
    }
    if (!read_queue_.Init(static_cast<unsigned>(conf_.ReadQueueSize), BfPacketFreeItem)) return false;
    if (!write_queue_.Init(static_cast<unsigned>(conf_.WriteQueueSize), BfPacketFreeItem)) return false;
    if (!_InitLink(&master_, true)) return false;
    if (conf_.DoubleLinkFlag == 1) {
        if (conf_.SlaveIP == conf_.MasterIP) {
            BL_SYS_LOG("Slave IP must be different from Master IP.");
            return false;
        }
        if (!_InitLink(&slave_, false)) return false;
    }
    initialised_ = true;
    return true;
}

bool BfClient::_InitLink(BfClientLink* link, bool is_master) {
    if (!link->queue.Init(static_cast<unsigned>(conf_.WriteQueueSize), BfPacketFreeItem)) return false;
    if (!link->sender.Init(link, this)) return false;
    if (!link->receiver.Init(link, &read_queue_, this)) return false;
    link->down_watch = &read_queue_;
    link->flush_count = &flush_count_;
    if (conf_.ConnectionType == 1 && !link->heartbeat.Init(this, link, conf_.HeartBeatPeriod)) {
        ErrLine("[BfClient::_InitLink] invalid heartbeat period:" + std::to_string(conf_.HeartBeatPeriod));
        return false;
    }
    link->socket.SetSendLimit(conf_.SendLimit);
    // A server that stops reading must not hold the sender (and with it the heartbeats) for ever. Without
    // heartbeats the period may be unset: the default period then gives the span.
    const int64_t period = conf_.HeartBeatPeriod >= 1 ? conf_.HeartBeatPeriod : 5;
    link->socket.SetSendStallLimit(kSilentPeriods * period * 1000);
    link->is_master = is_master;
    link->initialised = true;
    return true;
}

bool BfClient::SetMasterIP(const std::string& address) {
    conf_.MasterIP = address;
    return true;
}

bool BfClient::SetMasterPort(int port) {
    if (!LocalPortInRange(port)) return false;
    conf_.MasterPort = port;
    return true;
}

bool BfClient::SetSlaveIP(const std::string& address) {
    conf_.SlaveIP = address;
    return true;
}

bool BfClient::SetSlavePort(int port) {
    if (!LocalPortInRange(port)) return false;
    conf_.SlavePort = port;
    return true;
}

void BfClient::SetSendLimit(int64_t bytes_per_second) {
    master_.socket.SetSendLimit(bytes_per_second);
    if (IsDoubleLink()) slave_.socket.SetSendLimit(bytes_per_second);
}

void BfClient::SetHeartbeatData(const void* data, int length) {
    if (master_.IsUp()) {
        master_.heartbeat.SetData(data, length);
    } else if (IsDoubleLink()) {
        slave_.heartbeat.SetData(data, length);
    }
}

int BfClient::GetSocket() {
    int handle = master_.socket.GetSocket();
    if (handle == -1) handle = slave_.socket.GetSocket();
    return handle;
}

void BfClient::AddTaskRef() {
    BlAutoLock guard(&task_ref_lock_);
    ++task_ref_;
}

void BfClient::ReleaseTaskRef() {
    BlAutoLock guard(&task_ref_lock_);
    --task_ref_;
}

int BfClient::GetTaskRef() {
    BlAutoLock guard(&task_ref_lock_);
    return task_ref_;
}

bool BfClient::Start() {
    if (conf_.ServerIP.find(':') != std::string::npos && conf_.MasterIP.find(':') == std::string::npos) {
        conf_.MasterIP = "::";
        conf_.SlaveIP = "::";
    }
    if (IsCryptoEnabled()) {
        bl::BlAesInitDefaultKey();
        if (!LinkKeyInstalled()) {
            ErrLine(
                "[BfClient] encryption is enabled but no link key is set (LinkKey): the link is not started");
            return false;
        }
    }
    return bl::BlThread::Start();
}

void BfClient::SetQueueClosedPause(void (*pause)(bl::BlCondQueue<void*>* closed)) {
    g_queue_closed_pause.store(pause);
}

bool BfClient::Stop() {
    RequestStop();
    _CloseQueues();
    master_.StopUse();
    if (IsDoubleLink()) slave_.StopUse();
    return Join();
}

int BfClient::_GetLinkState() {
    const bool master_up = master_.IsUp();
    if (IsDoubleLink()) {
        const bool slave_up = slave_.IsUp();
        if (master_up && slave_up) return kBfLinkAllUp;
        if (master_up) return kBfLinkMasterUp;
        if (slave_up) return kBfLinkSlaveUp;
        return kBfLinkNoneUp;
    }
    return master_up ? kBfLinkAllUp : kBfLinkNoneUp;
}

namespace {

// Sleeps ms of the library clock in short steps, ending early when the thread's stop is requested. The
// steps run to one end time, so that a busy machine's late wake-ups do not add up over a long pause.
void PauseUnlessStopped(const bl::BlThread* thread, int ms) {
    constexpr int64_t kStep = 100;
    const int64_t end = MonotonicMs() + ms;
    for (int64_t left = ms; left > 0 && !thread->IsStopRequested(); left = end - MonotonicMs()) {
        bl::BlFunction::BlSleep(static_cast<int>(std::min(kStep, left)));
    }
}

}  // namespace

bool BfClient::Run() {
    if (!initialised_) {
        ErrLine("[BfClient] must be init first");
        return false;
    }
    if (!_StartThreads()) {
        ErrLine("[BfClient] start threads failed");
        _StopThreads();
        return false;
    }
    bl::BlConsole::Out("[BfClient] start\n");
    while (!IsStopRequested()) {
        const int state = _GetLinkState();
        if (state == kBfLinkNoneUp) {
            if (!close_reported_.load()) {
                _PostTask(kBfEventClose, nullptr, 0);
                close_reported_.store(true);
                PauseUnlessStopped(this, 1000);
                continue;
            }
            if (close_pending_.load()) {
                BL_SYS_LOG("Bfclient wait last close event to be handled.");
                PauseUnlessStopped(this, 1000);
                continue;
            }
            BfClientLink* link = nullptr;
            if (_Reconnect(&master_)) {
                link = &master_;
            } else if (IsDoubleLink() && !IsStopRequested() && _Reconnect(&slave_)) {
                link = &slave_;
            }
            if (link == nullptr) {
                PauseUnlessStopped(this, _IdlePassMs());
                continue;
            }
            connect_time_.store(static_cast<uint64_t>(BlTime::Now(false).ToSeconds()));
            // Whatever was queued during the outage goes; only then the link counts as up. Until OnConnect
            // has returned the write queue is held: what other threads send meanwhile waits there, and what
            // OnConnect sends goes to the link's own queue, so the first data packet of the connection is
            // OnConnect's.
            _HoldWrites(true);
            _FlushQueues();
            _LinkReady(link);
            IClientHandler* handler = handler_.load();
            if (handler != nullptr) {
                const OnConnectCall call{this, link};
                t_on_connect = &call;
                handler->OnConnect();
                t_on_connect = nullptr;
            }
            _HoldWrites(false);
            close_reported_.store(false);
        } else if (state == kBfLinkSlaveUp) {
            if (_Reconnect(&master_)) _LinkReady(&master_);
        } else if (state == kBfLinkMasterUp) {
            if (_Reconnect(&slave_)) _LinkReady(&slave_);
        }
        _DrainReadQueue(state);
    }
    _StopThreads();
    bl::BlConsole::Out("[BfClient] exit\n");
    return true;
}

int BfClient::_IdlePassMs() {
    // A link's handshake back-off that ends within the pass ends it, so that the next handshake comes
    // when the back-off is over rather than up to a pass later.
    int64_t pause = 1000;
    const int64_t now = MonotonicMs();
    for (BfClientLink* link : {&master_, &slave_}) {
        if (link == &slave_ && !IsDoubleLink()) break;
        if (link->next_auth_ms > now) pause = std::min(pause, link->next_auth_ms - now);
    }
    return static_cast<int>(pause);
}

void BfClient::_DrainReadQueue(int state) {
    // One wait of up to 1 s for the first packet. A link that fails and a stop request wake the queue,
    // so a lost link is repaired at once without waking this thread in the quiet second.
    if (IsStopRequested() || _GetLinkState() != state) return;
    read_queue_.DrainAll(_ProcessNetEvent, this, 1, 0);
}

void BfClient::RequestStop() {
    bl::BlThread::RequestStop();
    read_queue_.Wake();
}

bool BfClient::_Reconnect(BfClientLink* link) {
    const uint32_t now = NowSeconds32();
    const uint32_t elapsed = now - link->last_attempt.load();
    link->packet_magic.store(kBfPacketMagic);
    link->authenticated.store(false);

    const bool master = link->is_master;
    if (elapsed <= (master ? 1u : 3u)) return false;
    // After failed handshakes the next one waits its back-off; the other link and the read queue are
    // served meanwhile.
    if (IsCryptoEnabled() && MonotonicMs() < link->next_auth_ms) return false;

    BL_SYS_LOG(master ? "Master reconnect to server." : "Slave reconnect to server.");
    link->BeginConnect();
    struct ConnectEnd {
        BfClientLink* link;
        ~ConnectEnd() { link->EndConnect(); }
    } connect_end{link};
    const BfConnectResult result = _RunAttempt(link);
    if (result == kBfConnectFailed) {
        link->last_attempt.store(now);
        return false;
    }
    if (result == kBfConnectAuthFailed) {
        link->socket.NetShutdown();
        // A handshake that a stop cut short is no failure of the server's.
        if (IsStopRequested()) return false;
        link->auth_failures += 1;
        const int64_t backoff = std::min<int64_t>(int64_t{2000} * link->auth_failures, kMaxAuthBackoffMs);
        link->next_auth_ms = MonotonicMs() + backoff;
        BL_SYS_LOG("Authenticate failed times:%d", link->auth_failures);
        return false;
    }
    if (IsCryptoEnabled()) {
        link->authenticated.store(true);
        link->auth_failures = 0;
        link->next_auth_ms = 0;
    }
    return !IsStopRequested();
}

BfConnectResult BfClient::_RunAttempt(BfClientLink* link) {
    if (!connector_.Begin(link)) return _Attempt(link);
    // Checks for the attempt's end this often (library ms) while the other link's packets are handed on.
    constexpr int kAttemptPollMs = 50;
    BfClientLink* other = link == &master_ ? &slave_ : &master_;
    const bool serve_other = IsDoubleLink() && other->IsUp();
    for (;;) {
        // Stop shuts the sockets down; repeated here, it also reaches a socket the attempt made after it.
        if (IsStopRequested()) link->socket.NetInterrupt();
        const BfConnectResult result = connector_.Wait(serve_other ? 0 : kAttemptPollMs);
        if (result != kBfConnectPending) return result;
        if (serve_other) read_queue_.DrainAll(_ProcessNetEvent, this, 0, kAttemptPollMs);
    }
}

// The lines of an attempt are logged under the name of the function whose work it is: the attempt runs on
// the connect thread for _Reconnect, and an operator looks for the reconnect lines under _Reconnect.
#define BF_RECONNECT_LOG(...) ::bl::BlSysLogAt(__FILE__, __LINE__, "fw::BfClient::_Reconnect", __VA_ARGS__)

BfConnectResult BfClient::_Attempt(BfClientLink* link) {
    const bool master = link->is_master;
    const std::string& local_ip = master ? conf_.MasterIP : conf_.SlaveIP;
    const int local_port = master ? conf_.MasterPort : conf_.SlavePort;
    const bool connected = !IsStopRequested() && _Connect(&link->socket, local_ip, local_port);
    BF_RECONNECT_LOG("%s{%s:%d} reconnect to server{%s:%d}, result[%d].", master ? "Master" : "Slave",
                     local_ip.c_str(), local_port, conf_.ServerIP.c_str(), conf_.ServerPort,
                     connected ? 1 : 0);
    if (!connected) return kBfConnectFailed;
    if (IsCryptoEnabled()) {
        unsigned magic = link->packet_magic.load();
        if (IsStopRequested() ||
            !bl::BlAuth::RequestAuth(link->socket.GetSocket(), magic, kAuthModeEncrypted)) {
            return kBfConnectAuthFailed;
        }
        link->packet_magic.store(magic);
        BF_RECONNECT_LOG("Authenticate ok, packet_magic[%u]", magic);
    }
    return kBfConnectDone;
}

bool BfClient::_Connect(bl::BlNetwork* socket, const std::string& local_address, int local_port) {
    socket->NetShutdown();
    // The socket layer would keep only the low 16 bits of a port and reach another one. A server port
    // that no check refused (the settings file leaves it to SetServerIP and SetServerPort) fails here.
    if (conf_.ServerPort < 1 || conf_.ServerPort > kMaxPort) {
        BF_RECONNECT_LOG("Server port %d is outside 1-65535: not connecting.", conf_.ServerPort);
        return false;
    }
    if (!LocalPortInRange(local_port)) {
        BF_RECONNECT_LOG("Local port %d is outside 0-65535: not connecting.", local_port);
        return false;
    }
    if (socket->SetNetType(1) != 0) return false;
    if (socket->NetInit(local_address, local_port) != 0 ||
        socket->NetConnect(conf_.ServerIP, conf_.ServerPort) != 0) {
        socket->NetShutdown();
        return false;
    }
    PauseUnlessStopped(this, 2000);
    return true;
}

void BfClient::_LinkReady(BfClientLink* link) {
    link->MarkUp();
    if (conf_.ConnectionType == 1) link->heartbeat.SendHeartbeat();
}

void BfClient::_HoldWrites(bool hold) {
    if (hold) {
        // Set under the send lock, which a sender holds while it drains the write queue: once this returns,
        // no sender takes it any more, and no packet taken before the flush can go out on the new link. No
        // link is up here, so a drain in progress only drops its packets or hands them to the other link's
        // queue, which that link's sender empties (and a stop closes).
        BlAutoLock guard(&send_lock_);
        writes_held_.store(true);
        return;
    }
    writes_held_.store(false);
    master_.NotifySend();
    if (IsDoubleLink()) slave_.NotifySend();
}

void BfClient::_FlushQueues() {
    // Counted first: a receiver that the drain of the full read queue wakes sees its packet is stale.
    flush_count_.fetch_add(1);
    for (bl::BlCondQueue<void*>* queue : {&read_queue_, &write_queue_, &master_.queue, &slave_.queue}) {
        queue->DrainAll(FreePacketCallback, nullptr, 0, 100);
    }
}

void BfClient::_ProcessNetEvent(void*& packet, void* client) {
    BfClient* self = static_cast<BfClient*>(client);
    const uint32_t magic = BfPacketMagic(packet);
    if (magic != kBfPacketMagic) {
        ErrLine("[BfClient::_ProcessNetEvent] bad magic number:" + std::to_string(magic));
    } else {
        const unsigned char* body = BfPacketBody(packet);
        const int length = BfPacketLength(packet);
        bool taken = false;
        {
            BlAutoLock guard(&self->sync_lock_);
            if (self->sync_event_ != nullptr) taken = self->sync_event_->Notify(body, length);
        }
        if (!taken) {
            self->last_packet_id_.store(BfPacketId(packet));
            self->_PostTask(kBfEventData, body, length);
        }
    }
    BfPacketFreeItem(packet);
}

bool BfClient::_PostTask(uint32_t type, const void* payload, int length) {
    BfSockEvent* event =
        BfSockEvent::Alloc(type, payload, length, connect_time_.load(), last_packet_id_.load());
    if (event == nullptr) {
        ErrLine("[ BfClient::_PostTask] malloc error");
        return false;
    }
    BfClientTask* created = new (std::nothrow) BfClientTask();
    if (created == nullptr) {
        BfSockEvent::Free(event);
        return false;
    }
    bl::BlUnkownAutoPtr<BfClientTask> task(created);
    task->SetClient(this);
    AddTaskRef();
    task->SetHandler(handler_.load());
    task->SetSockEvent(event);
    if (type == kBfEventClose || type == kBfEventError) close_pending_.store(true);
    auto* bound =
        bl::MakePtrTask(created, &BfClientTask::HandleSockEvent, "&BfClientTask::HandleSockEvent", event);
    // A task the pool refuses is destroyed at once, which releases the event task: close pending is
    // cleared and the count of tasks in flight drops, so reconnecting and destruction go on.
    if (bound != nullptr && !task_manager_->PostTask(bound, -1)) bound->Destroy();
    return true;
}

bool BfClient::_StartThreads() {
    int workers = conf_.WorkThreadNum;
    if (!task_manager_->Init(&workers)) return false;
    threads_started_ = true;
    bool ok = connector_.Init(this) && connector_.Start();
    for (BfClientLink* link : {&master_, &slave_}) {
        if (link == &slave_ && !IsDoubleLink()) break;
        ok = link->sender.Start() && ok;
        ok = link->receiver.Start() && ok;
        if (conf_.ConnectionType == 1) ok = link->heartbeat.Start() && ok;
    }
    return ok;
}

void BfClient::_CloseQueues() {
    // Nothing takes packets any more once a stop is under way, so every wait for room in a queue ends
    // here: a SendData (false at once, then and later, instead of queueing a packet that can never go), a
    // heartbeat on a full link queue, a sender handing a failed packet to the other link's full queue, a
    // receiver with a packet in hand. What the queues held is freed. The link queues close first: once a
    // caller waiting on the write queue has been let go, OnConnect's own sends (to a link queue) fail too.
    for (bl::BlCondQueue<void*>* queue : {&master_.queue, &slave_.queue, &write_queue_, &read_queue_}) {
        queue->Clear();
        if (void (*pause)(bl::BlCondQueue<void*>*) = g_queue_closed_pause.load()) pause(queue);
    }
}

void BfClient::_StopThreads() {
    connector_.RequestStop();
    connector_.Join();
    BfClientLink* const links[] = {&master_, IsDoubleLink() ? &slave_ : nullptr};
    for (BfClientLink* link : links) {
        if (link == nullptr) continue;
        link->sender.RequestStop();
        link->receiver.RequestStop();
        link->heartbeat.RequestStop();
    }
    // Every queue closes before any thread is joined: a link thread may wait for room in the other
    // link's queue.
    _CloseQueues();
    for (BfClientLink* link : links) {
        // A receive may block on a socket that the client thread connected after Stop shut the sockets
        // down.
        if (link != nullptr) link->StopUse();
    }
    for (BfClientLink* link : links) {
        if (link == nullptr) continue;
        link->sender.Join();
        link->receiver.Join();
        link->heartbeat.Join();
    }
    if (threads_started_) {
        int workers = conf_.WorkThreadNum;
        task_manager_->UnInit(&workers);
        threads_started_ = false;
    }
}

bool BfClient::SendData(uint64_t packet_id, const void* data, int length) {
    // A body the 28-bit length field cannot carry would corrupt the stream.
    if (data == nullptr || length < 0 || length >= kBfLengthFieldLimit) {
        BL_SYS_LOG("[BfClient::SendData] bad param");
        return false;
    }
    void* packet = BfPacketAlloc(name_.c_str(), packet_id, length);
    if (packet == nullptr) {
        BL_SYS_LOG("[BfClient::SendData] malloc failed");
        return false;
    }
    if (length > 0) std::memcpy(BfPacketBody(packet), data, static_cast<size_t>(length));
    if (IsCryptoEnabled() && !BfPacketEncryptBody(packet)) {
        BfPacketFree(packet);
        return false;
    }
    // OnConnect's own packets go to the new link at once, while the write queue is held for it.
    BfClientLink* const own_link =
        t_on_connect != nullptr && t_on_connect->client == this ? t_on_connect->link : nullptr;
    if (!(own_link != nullptr ? own_link->queue : write_queue_).Put(packet)) {
        BfPacketFree(packet);
        return false;
    }
    if (own_link != nullptr) {
        own_link->NotifySend();
        return true;
    }
    // Whichever sender carries the application's packets takes it at once.
    master_.NotifySend();
    if (IsDoubleLink()) slave_.NotifySend();
    return true;
}

bool BfClient::SendData(const void* data, int length, void** answer, int* answer_length,
                        int timeout_seconds) {
    if (answer == nullptr || answer_length == nullptr) {
        BL_SYS_LOG("[BfClient::SendData] bad param");
        return false;
    }
    const uint64_t id = _SetSyncEvent(answer, answer_length);
    if (id == 0) {
        BL_SYS_LOG("[BfClient::SendData] set sync event failed");
        return false;
    }
    if (!SendData(0, data, length)) {
        _ClearSyncEvent(id);
        BL_SYS_LOG("[BfClient::SendData] send data failed");
        return false;
    }
    BfClientSyncEvent* waiter = nullptr;
    {
        BlAutoLock guard(&sync_lock_);
        waiter = sync_event_;
    }
    // Only _ClearSyncEvent with this id deletes the waiter, and only this caller makes that call.
    const bool arrived = waiter != nullptr && waiter->Wait(timeout_seconds);
    _ClearSyncEvent(id);
    if (!arrived) {
        BL_SYS_LOG("[BfClient::SendData] wait ack timeout");
        return false;
    }
    return true;
}

uint64_t BfClient::_SetSyncEvent(void** answer, int* answer_length) {
    sync_lock_.Lock();
    if (sync_event_ != nullptr) {
        sync_lock_.Unlock();
        BL_SYS_LOG("Another sender is waitting ack");
        return 0;
    }
    ++sync_counter_;
    sync_event_ = new (std::nothrow) BfClientSyncEvent(sync_counter_, answer, answer_length);
    if (sync_event_ == nullptr) {
        --sync_counter_;
        sync_lock_.Unlock();
        BL_SYS_LOG("Allocate sync event failed");
        return 0;
    }
    const uint64_t id = sync_counter_;
    sync_lock_.Unlock();
    return id;
}

void BfClient::_ClearSyncEvent(uint64_t id) {
    BlAutoLock guard(&sync_lock_);
    if (sync_event_ != nullptr && sync_event_->GetId() == id) {
        delete sync_event_;
        sync_event_ = nullptr;
    }
}

}  // namespace fw
