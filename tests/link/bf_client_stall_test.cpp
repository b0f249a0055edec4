// fw::BfClient when one link's connect, handshake or send makes no progress: the other link keeps
// delivering, a stop ends the wait at once, and a send the server never takes gives the link up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "link/bf_client.h"
#include "link/bf_packet.h"
#include "tests/link/link_test_util.h"
#include "tools/test_server/ts_server.h"

namespace {

using linktest::Eventually;
using Steady = std::chrono::steady_clock;

int64_t ClockMs() {
    return bl::BlClock::MonotonicNow() / 10000;
}

int64_t RealMsSince(Steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// A loopback listener whose accept queue is full: a further connect to it gets no answer (the server
// drops its SYN) and waits until the kernel gives up, minutes later. Closing it ends such a connect.
class UnansweredListener {
  public:
    UnansweredListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);  // takes the one place of the queue
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port_ = 0;
    }
    ~UnansweredListener() { Close(); }
    int Port() const { return port_; }
    void Close() {
        for (int* fd : {&filler_, &listener_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

  private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

class BfClientStallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        linktest::InstallTestKey();
        server_.SetKeyText(linktest::TestKeyText());
        ASSERT_TRUE(server_.Start("127.0.0.1", 0));
        conf_.ServerIP = "127.0.0.1";
        conf_.ServerPort = server_.GetPort();
        handler_.client = &client_;
        handler_.handshake = "handshake";
    }
    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "--- console ---\n%s%s\n", console_.Out().c_str(), console_.Err().c_str());
        client_.Stop();
        server_.Stop();
    }

    void StartClient() {
        ASSERT_TRUE(client_.Init(conf_));
        client_.SetHandler(&handler_);
        ASSERT_TRUE(client_.Start());
    }

    void UseTwoLinks() {
        conf_.DoubleLinkFlag = 1;
        conf_.MasterIP = "127.0.0.1";
        conf_.SlaveIP = "127.0.0.2";
    }

    // While the slave's attempt is pending: every request on the master reaches the handler at once (well
    // within the attempt's wait), and its answer goes out on the master.
    void ExpectMasterServed(int master) {
        const size_t data_before = server_.GetConnection(static_cast<size_t>(master)).DataPackets().size();
        for (size_t i = 1; i <= 3; ++i) {
            ASSERT_TRUE(server_.SendPacket(static_cast<size_t>(master), 800 + i, "request"));
            ASSERT_TRUE(Eventually([&] { return handler_.DataCount() == i; }, 3000)) << i;
            ASSERT_TRUE(client_.SendData(800 + i, "answer", 6));
            ASSERT_TRUE(server_.WaitForDataPackets(static_cast<size_t>(master), data_before + i, 3000)) << i;
        }
        EXPECT_EQ(client_.GetLinkState(), fw::kBfLinkMasterUp);
        EXPECT_EQ(handler_.closes.load(), 0);
    }

    // Index of the connection from that address that passed `pred`, or -1.
    int ConnectionFrom(const std::string& address, const std::function<bool(const ts::TsConnection&)>& pred) {
        for (const ts::TsConnection& conn : server_.GetConnections()) {
            if (conn.peer_address == address && pred(conn)) return static_cast<int>(conn.index);
        }
        return -1;
    }

    // Stops the client on another thread; true when the stop returned within limit_ms of real time.
    // Otherwise `unblock` runs (so that the stop can end after all) before the thread is joined.
    static bool StopsWithin(fw::BfClient* client, int limit_ms, const std::function<void()>& unblock,
                            int64_t* took_ms) {
        std::atomic<bool> stopped{false};
        const Steady::time_point start = Steady::now();
        std::thread stopper([&] {
            client->Stop();
            stopped = true;
        });
        const bool in_time = Eventually([&] { return stopped.load(); }, limit_ms);
        *took_ms = RealMsSince(start);
        if (!in_time) unblock();
        stopper.join();
        return in_time;
    }

    bl::BlConsole::Capture console_;
    linktest::ScaledClock clock_{20.0};
    ts::TsServer server_;
    fw::BfClientConf conf_;
    linktest::RecordingHandler handler_;
    fw::BfClient client_;
};

TEST_F(BfClientStallTest, HealthyLinkDeliversWhileTheOtherWaitsForItsHandshake) {
    conf_.EnableCrypto = 1;
    UseTwoLinks();
    server_.SetAuthMode(ts::TsAuthMode::kNormal);
    server_.SetAuthModeFor("127.0.0.2", ts::TsAuthMode::kSilent);  // the slave's reply never comes
    StartClient();
    ASSERT_TRUE(Eventually([&] { return handler_.connects.load() == 1; }));
    const int master = ConnectionFrom("127.0.0.1", [](const ts::TsConnection& c) { return c.auth_ok; });
    ASSERT_GE(master, 0);
    ASSERT_TRUE(server_.WaitFor([&] {
        return ConnectionFrom("127.0.0.2", [](const ts::TsConnection& c) { return c.auth_requested; }) >= 0;
    }));
    // The slave's handshake now waits up to 15 s (real time) for its reply.
    ExpectMasterServed(master);
    // A stop ends the pending handshake at once.
    int64_t took_ms = 0;
    EXPECT_TRUE(StopsWithin(
        &client_, 1000, [] {}, &took_ms))
        << took_ms << " ms";
}

TEST_F(BfClientStallTest, HealthyLinkDeliversWhileTheOtherPausesAfterItsConnect) {
    UseTwoLinks();
    // The slave's attempt comes after the master's OnConnect, which slows the clock down: the slave's 2 s
    // pause after its connect lasts 10 s of real time, however late the server sees that connect.
    handler_.before_handshake = [] { bl::BlClock::SetScale(0.2); };
    // Shared with the server's thread, which may outlive this scope.
    auto slave_connected = std::make_shared<std::atomic<bool>>(false);
    server_.SetConnectCallback([this, slave_connected](size_t index) {
        if (server_.GetConnection(index).peer_address != "127.0.0.2") return;
        slave_connected->store(true);
    });
    StartClient();
    ASSERT_TRUE(Eventually([&] { return slave_connected->load(); }));
    const int master = ConnectionFrom("127.0.0.1", [](const ts::TsConnection& c) { return !c.closed; });
    ASSERT_GE(master, 0);
    ASSERT_TRUE(server_.WaitForDataPackets(static_cast<size_t>(master), 1));  // the OnConnect handshake
    ExpectMasterServed(master);
    server_.SetConnectCallback(nullptr);
    bl::BlClock::SetScale(20);
    int64_t took_ms = 0;
    EXPECT_TRUE(StopsWithin(
        &client_, 1000, [] {}, &took_ms))
        << took_ms << " ms";
}

TEST_F(BfClientStallTest, StopEndsAPendingConnectOrHandshakeAtOnce) {
    struct Case {
        const char* what;
        bool handshake;  // false: the connect itself is never answered
    };
    for (const Case& c : {Case{"connect", false}, Case{"handshake", true}}) {
        SCOPED_TRACE(c.what);
        UnansweredListener unanswered;
        ASSERT_NE(unanswered.Port(), 0);
        console_.Clear();
        fw::BfClient client;
        fw::BfClientConf conf = conf_;
        if (c.handshake) {
            conf.EnableCrypto = 1;
            server_.SetAuthMode(ts::TsAuthMode::kSilent);
        } else {
            conf.ServerPort = unanswered.Port();
        }
        ASSERT_TRUE(client.Init(conf));
        ASSERT_TRUE(client.Start());
        if (c.handshake) {
            ASSERT_TRUE(server_.WaitFor([&] {
                const int last = server_.LastOpenConnection();
                return last >= 0 && server_.GetConnection(static_cast<size_t>(last)).auth_requested;
            }));
        } else {
            ASSERT_TRUE(Eventually(
                [&] { return console_.Err().find("Master reconnect to server.") != std::string::npos; }));
        }
        int64_t took_ms = 0;
        const bool in_time = StopsWithin(
            &client, 1000,
            [&] {
                unanswered.Close();  // the pending connect is refused now
                server_.CloseAll();  // and the pending handshake ends
            },
            &took_ms);
        EXPECT_TRUE(in_time) << took_ms << " ms";
        // Only the handshake case got as far as a connection.
        const bool connected = console_.Err().find("}, result[1].") != std::string::npos;
        EXPECT_EQ(connected, c.handshake);
    }
}

// Without heartbeats: a server that stops reading echoes none, so their own check ("Check ACK wait counter
// failed", pinned by SilentServerGetsElevenHeartbeatsThenTheLinkIsRenewed) would give the link up too, first
// or second depending on how fast the socket buffers fill. Here the send that moves no byte is the only way
// out of the stall.
TEST_F(BfClientStallTest, ServerThatStopsReadingIsGivenUpAndTheLinkRenewed) {
    bl::BlClock::SetScale(10);
    conf_.ConnectionType = 0;
    conf_.HeartBeatPeriod = 1;  // the span of a stalled send: 11 periods
    conf_.WriteQueueSize = 4;
    StartClient();
    ASSERT_TRUE(Eventually([&] { return handler_.connects.load() == 1; }));
    ASSERT_TRUE(server_.WaitForDataPackets(0, 1));
    // The span the link gives its socket: 11 heartbeat periods (the socket layer's own tests pin that a send
    // stalled that long fails, no sooner and not much later).
    EXPECT_EQ(client_.GetMasterLink()->socket.GetSendStallLimit(), 11 * 1000);

    // The server stops reading; the client keeps sending 1 MiB bodies, which soon fill the socket buffers.
    server_.PauseReading(0, true);
    const int64_t paused_at = ClockMs();
    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        const std::string body(1024 * 1024, 'm');
        for (uint64_t id = 1; pumping.load(); ++id)
            client_.SendData(id, body.data(), static_cast<int>(body.size()));
    });
    // No byte moves for 11 periods: that send fails, the link is dropped and connected anew. The bounds of
    // the waits only end a failed test.
    int64_t down_at = 0;
    const bool down = Eventually(
        [&] {
            if (client_.GetLinkState() != fw::kBfLinkNoneUp) return false;
            down_at = ClockMs();
            return true;
        },
        30000);
    const bool renewed = down && server_.WaitForConnections(2, 30000);
    pumping = false;
    server_.PauseReading(0, false);  // a client whose link stayed up can take the pump's last packet now
    pump.join();
    ASSERT_TRUE(down) << "the link stayed up with its sends blocked";
    EXPECT_TRUE(renewed) << "no new connection after the link was given up";
    EXPECT_NE(console_.Err().find("send error:10060"), std::string::npos);
    EXPECT_NE(console_.Err().find("[BfClientSend::_DoSend] send fail"), std::string::npos);
    EXPECT_EQ(console_.Err().find("Check ACK wait counter failed."), std::string::npos);
    // The stall began after the pause, once the buffers had filled (a moment the test does not see): the
    // link was seen down no sooner than the span after the pause. How soon after that it was seen depends
    // on how fast this machine fills the buffers, and the spacing of the reconnect that follows is that of
    // any lost link, which the reconnect tests pin on the client's own clock.
    EXPECT_GE(down_at - paused_at, 11000);
    EXPECT_EQ(handler_.closes.load(), 1);
}

}  // namespace

namespace {

// A server that stops reading leaves the sender waiting in a send and the heartbeats filling the link
// queue until the heartbeat thread waits for room in it. A stop then still ends every wait at once: ten
// stops, with link queues of 2 and 8 packets.
TEST_F(BfClientStallTest, StopEndsEveryWaitWhileTheServerHasStoppedReading) {
    bl::BlClock::SetScale(5);   // a heartbeat period lasts 200 ms: the link queue fills in a second or two
    conf_.HeartBeatPeriod = 1;
    for (int round = 0; round < 10; ++round) {
        const int size = round % 2 == 0 ? 2 : 8;
        SCOPED_TRACE("round " + std::to_string(round) + ", queues of " + std::to_string(size));
        fw::BfClientConf conf = conf_;
        conf.WriteQueueSize = size;
        fw::BfClient client;
        const size_t index = server_.ConnectionCount();
        ASSERT_TRUE(client.Init(conf));
        // The stalled send is not given up within the test: a give-up would empty the full link queue at
        // the reconnect, a race with the sight of the heartbeat waiting there that this test does not name.
        client.GetMasterLink()->socket.SetSendStallLimit(int64_t{1000} * 1000);
        ASSERT_TRUE(client.Start());
        const bool up = server_.WaitForConnections(index + 1) &&
                        Eventually([&] { return client.GetLinkState() == fw::kBfLinkAllUp; });
        EXPECT_TRUE(up);
        // A small send buffer: the first 1 MiB body fills the buffers at once. While the sender still moves
        // bytes between bodies, heartbeats go out unanswered, and eleven of them would give the link up
        // (their own check, which another test pins): a race with the queue filling, lost by a machine slow
        // to fill large buffers.
        const int send_buffer = 4096;
        EXPECT_EQ(::setsockopt(client.GetSocket(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
        server_.PauseReading(index, true);
        // 1 MiB bodies until the socket buffers and the write queue are full (the stop ends the last call).
        std::thread pump([&] {
            const std::string body(1024 * 1024, 's');
            while (client.SendData(7, body.data(), static_cast<int>(body.size()))) {
            }
        });
        const bool heartbeat_waits =
            up && Eventually([&] { return client.GetMasterLink()->queue.WaitingProducers() == 1; });
        EXPECT_TRUE(heartbeat_waits) << "the heartbeats never filled the link queue";
        int64_t took_ms = 0;
        const bool in_time = StopsWithin(
            &client, 5000,
            [&] {
                // The stop hangs: close what it waits for, so that the test can end.
                client.GetMasterLink()->queue.Clear();
                client.GetWriteQueue()->Clear();
            },
            &took_ms);
        EXPECT_TRUE(in_time) << "the stop took " << took_ms << " ms";
        pump.join();
        server_.PauseReading(index, false);
        if (HasFailure()) break;
    }
}

}  // namespace

namespace {

// The other half of the waits a stop ends: a sender whose send failed hands the packet to the other link's
// queue and waits while that queue is full. Here the slave's sender has ended first (as it may at a stop),
// so nothing will ever take from the slave's full queue; the stop still ends the master sender's wait.
TEST_F(BfClientStallTest, StopEndsASenderWaitingToHandAPacketToTheOtherLink) {
    UseTwoLinks();
    // Not an address of this host: the slave stays down (a packet is moved to its queue all the same).
    conf_.SlaveIP = "192.0.2.1";
    conf_.ConnectionType = 0;  // no heartbeats: the master's sender only ever sends the application's packets
    conf_.WriteQueueSize = 2;
    StartClient();
    ASSERT_TRUE(Eventually([&] { return client_.GetLinkState() == fw::kBfLinkMasterUp; }));
    ASSERT_TRUE(server_.WaitForDataPackets(0, 1));  // the OnConnect handshake
    fw::BfClientLink* slave = client_.GetSlaveLink();
    slave->sender.RequestStop();
    slave->sender.Join();
    for (uint64_t id = 1; id <= 2; ++id) ASSERT_TRUE(slave->queue.Put(fw::BfPacketAlloc("filler", id, 4)));
    // The server stops reading; 1 MiB bodies until the master's sender waits in a send. Once no byte has
    // moved for 11 periods (55 s of the clock) it gives that send up, and hands the packet to the slave's
    // full queue.
    server_.PauseReading(0, true);
    std::thread pump([&] {
        const std::string body(1024 * 1024, 'h');
        while (client_.SendData(9, body.data(), static_cast<int>(body.size()))) {
        }
    });
    const bool hand_over_waits = Eventually([&] { return slave->queue.WaitingProducers() == 1; }, 30000);
    EXPECT_TRUE(hand_over_waits) << "the failed packet was not handed to the slave's queue";
    EXPECT_NE(console_.Err().find("send error:10060"), std::string::npos);
    int64_t took_ms = 0;
    const bool in_time = StopsWithin(
        &client_, 5000,
        [&] {
            // The stop hangs: close what it waits for, so that the test can end.
            slave->queue.Clear();
            client_.GetWriteQueue()->Clear();
        },
        &took_ms);
    EXPECT_TRUE(in_time) << "the stop took " << took_ms << " ms";
    pump.join();
    server_.PauseReading(0, false);
}

}  // namespace
