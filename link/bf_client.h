#pragma once
// fw::BfClient: the TCP client that keeps one or two links (master and slave, bound to two local
// addresses) to the management server, reconnects and authenticates them, hands received packets to the
// application as events on the worker pool, and accepts packets to send from any thread.
//
// Use: construct; Init (settings file); the setters; Start. Events reach the fw::IClientHandler:
// OnConnect on the client thread when a link comes up after all links were down (a packet sent from it is
// the first data packet of the new connection: what other threads send while it runs waits until it has
// returned), OnGetData and OnClose on the pool's workers.
// Connect attempts (the connect, the pause after it, the handshake) run on a connect thread of their own,
// so a link being connected never holds up the packets of the other; Stop ends a pending attempt at once.
#include <atomic>
#include <cstdint>
#include <string>

#include "basic/bl_cond_queue.h"
#include "basic/bl_task_manager.h"
#include "basic/bl_thread.h"
#include "link/bf_client_conf.h"
#include "link/bf_client_connect.h"
#include "link/bf_client_link.h"
#include "link/bf_client_task.h"
#include "link/bf_packet.h"

namespace fw {

class BfClientSyncEvent;

// Value of fw::BfClient::GetLinkState.
enum BfLinkState {
    kBfLinkAllUp = 1,
    kBfLinkNoneUp = 2,
    kBfLinkSlaveUp = 3,
    kBfLinkMasterUp = 4,
};

class BfClient : public bl::BlThread {
  public:
    BfClient();
    // Stops the client, then waits while event tasks are still in flight.
    ~BfClient() override;

    // Loads the link settings from directory + "/" + file name and prepares the queues and links.
    bool Init(const char* directory, const char* file_name);
    // Checks a complete settings record and prepares the queues and links.
    bool Init(const BfClientConf& conf);

    void SetHandler(IClientHandler* handler) { handler_.store(handler); }
    void EnableCrypto() { conf_.EnableCrypto = 1; }
    void SetName(const char* name) { name_ = name ? name : ""; }
    void SetServerIP(const char* address) { conf_.ServerIP = address ? address : ""; }
    void SetServerPort(int port) { conf_.ServerPort = port; }
    bool SetMasterIP(const std::string& address);
    bool SetMasterPort(int port);
    bool SetSlaveIP(const std::string& address);
    bool SetSlavePort(int port);
    void SetSendLimit(int64_t bytes_per_second);
    void EnableDoubleLink() { conf_.DoubleLinkFlag = 1; }
    void DisableDoubleLink() { conf_.DoubleLinkFlag = 0; }
    void SetHeartbeatData(const void* data, int length);

    const std::string& GetMasterIP() const { return conf_.MasterIP; }
    const std::string& GetSlaveIP() const { return conf_.SlaveIP; }
    int GetMasterPort() const { return conf_.MasterPort; }
    int GetSlavePort() const { return conf_.SlavePort; }
    int GetSocket();
    int GetLinkState() { return _GetLinkState(); }
    const BfClientConf& GetConf() const { return conf_; }
    const std::string& GetName() const { return name_; }

    // Starts the client thread. False when it cannot start, or when encryption is on and no link key
    // is installed (then nothing starts).
    bool Start();
    bool Stop();
    // Also ends the client thread's wait for received packets at once.
    void RequestStop() override;

    // Tests only: a stop calls `pause` (null: nothing) after each queue it closes, with that queue, so that
    // a test can hold the stop between two of them.
    static void SetQueueClosedPause(void (*pause)(bl::BlCondQueue<void*>* closed));

    // Builds a packet (encrypting the first 48 bytes of a body longer than 48 when encryption is on) and
    // queues it for sending, waiting while the write queue is full; true once queued. False at once on a
    // stopped client (and for a caller waiting for room when the stop comes): nothing sends any more.
    // While OnConnect runs, the write queue waits for it; a packet OnConnect sends (on the client thread)
    // goes to the new link ahead of them.
    bool SendData(uint64_t packet_id, const void* data, int length);
    // Synchronous exchange: sends with packet id 0 and takes the next received data packet as the answer
    // (a copy the caller releases with free). False on a bad parameter, a second concurrent caller, a
    // failed send or when no answer came within timeout_seconds.
    bool SendData(const void* data, int length, void** answer, int* answer_length, int timeout_seconds);

    // For the framework.
    bool IsCryptoEnabled() const { return conf_.EnableCrypto == 1; }
    bool IsDoubleLink() const { return conf_.DoubleLinkFlag == 1; }
    uint64_t GetConnectTime() const { return connect_time_.load(); }
    void SetClosePending(bool pending) { close_pending_.store(pending); }
    bool IsClosePending() const { return close_pending_.load(); }
    void AddTaskRef();
    void ReleaseTaskRef();
    int GetTaskRef();
    BfClientLink* GetMasterLink() { return &master_; }
    BfClientLink* GetSlaveLink() { return &slave_; }
    bl::BlCondQueue<void*>* GetWriteQueue() { return &write_queue_; }
    BlMutex* GetSendLock() { return &send_lock_; }
    // True while OnConnect runs: no sender takes the write queue (read under the send lock).
    bool WritesHeld() const { return writes_held_.load(); }
    bl::BlCondQueue<void*>* GetReadQueue() { return &read_queue_; }
    // Counts the flushes of the queues before each OnConnect: a packet received before a flush belongs to
    // the old connection, also when it still waits for room in the read queue.
    uint64_t FlushCount() const { return flush_count_.load(); }

  protected:
    bool Run() override;
    // Posts an event task to the worker pool (true once the task exists).
    bool _PostTask(uint32_t type, const void* payload, int length);

  private:
    friend class BfClientConnect;

    bool _LoadConf(const char* directory, const char* file_name);
    bool _CheckConf(const BfClientConf& conf);
    bool _InitClient();
    bool _InitLink(BfClientLink* link, bool is_master);
    int _GetLinkState();
    bool _Reconnect(BfClientLink* link);
    bool _Connect(bl::BlNetwork* socket, const std::string& local_address, int local_port);
    // One attempt on the link (connect, pause, handshake), on the connect thread.
    BfConnectResult _Attempt(BfClientLink* link);
    // Has the connect thread make an attempt and waits for its end, handing the other link's received
    // packets on meanwhile; a stop request ends the attempt.
    BfConnectResult _RunAttempt(BfClientLink* link);
    // The link is up: marks it so and queues its first heartbeat.
    void _LinkReady(BfClientLink* link);
    // Holds the write queue for OnConnect (no sender takes it) or lets it go again.
    void _HoldWrites(bool hold);
    void _FlushQueues();
    // How long a pass without any link up pauses: 1000 ms, or until a link's handshake back-off ends.
    int _IdlePassMs();
    // Hands received packets on, waiting up to 1 s for the first; ends early when the link state is no
    // longer `state`.
    void _DrainReadQueue(int state);
    static void _ProcessNetEvent(void*& packet, void* client);
    bool _StartThreads();
    void _StopThreads();
    // Closes the write, read and link queues (a stop).
    void _CloseQueues();
    uint64_t _SetSyncEvent(void** answer, int* answer_length);
    void _ClearSyncEvent(uint64_t id);

    std::string name_;
    bl::BlCondQueue<void*> read_queue_;
    bl::BlCondQueue<void*> write_queue_;
    BlMutex send_lock_;
    BfClientLink master_;
    BfClientLink slave_;
    std::atomic<bool> close_reported_{true};
    std::atomic<IClientHandler*> handler_{nullptr};
    bl::BlTaskManager* task_manager_;
    bool initialised_ = false;
    BfClientConf conf_;
    std::atomic<uint64_t> last_packet_id_{0};
    std::atomic<uint64_t> connect_time_{0};
    std::atomic<bool> close_pending_{false};
    std::atomic<bool> writes_held_{false};
    std::atomic<uint64_t> flush_count_{0};
    BfClientSyncEvent* sync_event_ = nullptr;
    uint64_t sync_counter_ = 0;
    BlMutex sync_lock_;
    int task_ref_ = 0;
    BlMutex task_ref_lock_;
    bool threads_started_ = false;
    BfClientConnect connector_;  // last: it stops before everything its attempts use goes away
};

}  // namespace fw
