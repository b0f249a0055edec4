// fw::BfClient against the test management server over loopback, with the library clock sped up.
#include "link/bf_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_aes.h"
#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "basic/bl_function.h"
#include "basic/bl_task_manager.h"
#include "tests/link/link_test_util.h"
#include "tools/test_server/ts_server.h"

namespace {

using linktest::Eventually;

constexpr double kScale = 20.0;
const char* const kName = "6f3a2c1e-client";

std::string Text(size_t size, char first = 'a') {
    std::string text;
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<char>(first + i % 26));
    return text;
}

class BfClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        linktest::InstallTestKey();
        server_.SetKeyText(linktest::TestKeyText());
        ASSERT_TRUE(server_.Start("127.0.0.1", 0));
        conf_.ServerIP = "127.0.0.1";
        conf_.ServerPort = server_.GetPort();
        conf_.HeartBeatPeriod = 5;
        handler_.client = &client_;
        handler_.handshake = "handshake-" + Text(60);
    }
    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "--- console ---\n%s%s\n", console_.Out().c_str(), console_.Err().c_str());
        handler_.Release();
        client_.Stop();
        server_.Stop();
    }

    // Initialises and starts the client with conf_.
    void StartClient() {
        ASSERT_TRUE(client_.Init(conf_));
        client_.SetName(kName);
        client_.SetHandler(&handler_);
        ASSERT_TRUE(client_.Start());
    }

    void UseEncryption() {
        conf_.EnableCrypto = 1;
        server_.SetAuthMode(ts::TsAuthMode::kNormal);
    }

    void UseTwoLinks() {
        conf_.DoubleLinkFlag = 1;
        conf_.MasterIP = "127.0.0.1";
        conf_.SlaveIP = "127.0.0.2";
    }

    // Index of the newest open connection from `address`, or -1.
    int OpenConnectionFrom(const std::string& address) {
        int found = -1;
        for (const ts::TsConnection& conn : server_.GetConnections()) {
            if (conn.peer_address == address && !conn.closed) found = static_cast<int>(conn.index);
        }
        return found;
    }

    // Whether the handler was given a packet with this id.
    bool Seen(uint64_t id) {
        for (const linktest::SeenData& data : handler_.Data()) {
            if (data.id == id) return true;
        }
        return false;
    }

    // Holds every worker in OnGetData and fills the pool's queue with packets sent on connection `index`,
    // so that the client thread waits to post the last of them and takes nothing more from the read queue.
    void BlockTheClientThread(size_t index) {
        {
            std::lock_guard<std::mutex> guard(handler_.lock);
            handler_.hold_data = true;
        }
        bl::BlTaskManager& pool = bl::BlTaskManager::Instance();
        const int workers = pool.GetWorkerCount();
        const int blocked = workers + static_cast<int>(pool.GetQueueCapacity()) + 1;
        for (int i = 1; i <= blocked; ++i)
            ASSERT_TRUE(server_.SendPacket(index, static_cast<uint64_t>(i), "earlier"));
        ASSERT_TRUE(Eventually(
            [&] { return client_.GetTaskRef() == blocked && handler_.in_gate.load() == workers; }));
    }

    // Waits until the client's OnConnect ran n times and the handshake arrived on connection `index`.
    void WaitConnected(int connects, size_t index) {
        ASSERT_TRUE(Eventually([&] { return handler_.connects.load() >= connects; })) << "no OnConnect";
        ASSERT_TRUE(server_.WaitForDataPackets(index, 1)) << "no handshake on connection " << index;
    }

    // Starts the client while another thread sends a report every 50 ms, drops each connection once it has
    // carried two data packets, and checks that on every one OnConnect's handshake came first and only the
    // reports that waited followed.
    void ReportThroughReconnects(size_t connections) {
        StartClient();
        std::atomic<bool> reporting{true};
        std::thread reporter([&] {
            while (reporting.load()) {
                client_.SendData(0, "report", 6);
                bl::BlFunction::BlSleep(50);
            }
        });
        for (size_t i = 0; i < connections; ++i) {
            // The handshake and a report after it, then the server drops the link.
            if (!server_.WaitForDataPackets(i, 2)) {
                ADD_FAILURE() << "connection " << i << " carried fewer than two data packets";
                break;
            }
            if (i + 1 < connections) server_.CloseConnection(i);
        }
        reporting = false;
        client_.Stop();  // also ends a report waiting for room, should OnConnect never have returned
        reporter.join();
        for (size_t i = 0; i < std::min(connections, server_.ConnectionCount()); ++i) {
            const std::vector<ts::TsPacket> data = server_.GetConnection(i).DataPackets();
            ASSERT_FALSE(data.empty()) << i;
            EXPECT_EQ(data[0].body, handler_.handshake) << "connection " << i;
            for (size_t k = 1; k < data.size(); ++k) EXPECT_EQ(data[k].body, "report") << i << " " << k;
        }
    }

    bl::BlConsole::Capture console_;
    linktest::ScaledClock clock_{kScale};
    ts::TsServer server_;
    fw::BfClientConf conf_;
    linktest::RecordingHandler handler_;
    fw::BfClient client_;
};

TEST_F(BfClientTest, PlainLinkCarriesPacketsBothWays) {
    StartClient();
    WaitConnected(1, 0);
    const ts::TsConnection conn = server_.GetConnection(0);
    EXPECT_FALSE(conn.auth_requested);
    // The handshake sent from OnConnect is the first data packet of the connection.
    const ts::TsPacket first = conn.DataPackets().at(0);
    EXPECT_EQ(first.body, handler_.handshake);
    EXPECT_EQ(first.raw_header.substr(0, 40), std::string(kName) + std::string(40 - strlen(kName), '\0'));
    EXPECT_EQ(first.id, 0u);
    EXPECT_EQ(first.magic, 0xFEFCFEFCu);
    EXPECT_EQ(first.header.word, static_cast<uint32_t>(handler_.handshake.size()));  // no flag without crypto

    // A data packet with an id; the handler sees its id and body.
    ASSERT_TRUE(server_.SendPacket(0, 4242, "request-one"));
    ASSERT_TRUE(Eventually([&] { return handler_.DataCount() == 1; }));
    EXPECT_EQ(handler_.Data()[0].id, 4242u);
    EXPECT_EQ(handler_.Data()[0].body, "request-one");
    EXPECT_EQ(handler_.Data()[0].connect_time, client_.GetConnectTime());

    // A reply with the request's id.
    ASSERT_TRUE(client_.SendData(4242, "reply", 5));
    ASSERT_TRUE(server_.WaitForDataPackets(0, 2));
    const ts::TsPacket reply = server_.GetConnection(0).DataPackets().at(1);
    EXPECT_EQ(reply.id, 4242u);
    EXPECT_EQ(reply.body, "reply");

    // Heartbeats of a one-link client: id 0, length 0, no flag.
    ASSERT_TRUE(server_.WaitFor([&] { return server_.GetConnection(0).HeartbeatCount() >= 1; }));
    for (const ts::TsPacket& packet : server_.GetConnection(0).packets) {
        if (packet.IsHeartbeat()) {
            EXPECT_EQ(packet.header.word, 0u);
            EXPECT_EQ(packet.id, 0u);
            EXPECT_EQ(packet.name, kName);
        }
    }
    // A one-shot heartbeat body travels like a data packet with id 0.
    client_.SetHeartbeatData("beat", 4);
    ASSERT_TRUE(server_.WaitFor(
        [&] {
            for (const ts::TsPacket& packet : server_.GetConnection(0).DataPackets()) {
                if (packet.body == "beat") return packet.id == 0;
            }
            return false;
        },
        20000));
    EXPECT_EQ(handler_.closes.load(), 0);
}

TEST_F(BfClientTest, PacketsMoveOnEventsNotOnTimers) {
    conf_.HeartBeatPeriod = 60;
    server_.SetPacketCallback([&](const ts::TsPacket& packet) {
        if (packet.body == "ping") server_.SendPacket(packet.connection, packet.id, "pong");
    });
    StartClient();
    WaitConnected(1, 0);
    // From here the library clock runs ten thousand times slower than real time: any hop of a round trip
    // that waited for a timer instead of the packet (a sender idling on one queue while the other holds
    // a packet, a poll of the client thread or of the pool) would take ten seconds or more, twice the
    // bound of a whole round trip, which leaves any busy machine seconds for the hops themselves.
    bl::BlClock::SetScale(0.0001);
    for (size_t i = 1; i <= 5; ++i) {
        ASSERT_TRUE(client_.SendData(i, "ping", 4));
        const bool answered = Eventually([&] { return handler_.DataCount() == i; }, 5000);
        if (!answered) bl::BlClock::SetScale(kScale);  // lets a failed test end
        ASSERT_TRUE(answered) << "round trip " << i << " waited for a timer";
    }
    bl::BlClock::SetScale(kScale);
    // The client thread's wait for received packets began on the slow clock: one more packet ends it,
    // so that stopping does not wait for it.
    ASSERT_TRUE(server_.SendPacket(0, 6, "wake"));
    ASSERT_TRUE(Eventually([&] { return handler_.DataCount() == 6; }));
    server_.SetPacketCallback(nullptr);
}

// Clock times (whole seconds of the day) of the log lines that hold `text`, in order. The client stamps
// them when it logs, on its own clock, so a busy machine cannot make two of them look closer than they were.
std::vector<int64_t> LineSeconds(const std::string& log, const std::string& text) {
    std::vector<int64_t> seconds;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const size_t line_start = log.rfind('\n', at) + 1;  // npos + 1 == 0 for the first line
        int hours = 0, minutes = 0, secs = 0;
        if (std::sscanf(log.c_str() + line_start, "%d:%d:%d|", &hours, &minutes, &secs) != 3) continue;
        seconds.push_back(hours * 3600 + minutes * 60 + secs);
    }
    return seconds;
}

TEST_F(BfClientTest, UnreachableServerIsRetriedWithoutACloseEvent) {
    // A fake clock far from midnight, so that the times of day of the attempts' lines only grow; slow
    // enough that a busy machine's late wake-up between reading the clock and logging stays within it.
    bl::BlClock::InstallFake(1700000000LL * 10000000, 0);  // 22:13:20
    bl::BlClock::SetScale(5);
    ASSERT_TRUE(server_.SetRefuse(true));
    StartClient();
    const std::string attempt = "|fw::BfClient::_Reconnect|Master reconnect to server.";
    const std::string failed =
        "Master{0.0.0.0:0} reconnect to server{127.0.0.1:" + std::to_string(conf_.ServerPort) +
        "}, result[0].";
    ASSERT_TRUE(Eventually(
        [&] {
            const std::string err = console_.Err();
            return LineSeconds(err, attempt).size() >= 5 && LineSeconds(err, failed).size() >= 4;
        },
        30000));
    // An attempt waits until the clock's whole second has moved on by two since the last one, and the
    // pass between them pauses a second: never two within one second, and most two seconds apart. The
    // times are the client's own, taken when it logged.
    const std::vector<int64_t> at = LineSeconds(console_.Err(), attempt);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1) << i;
    EXPECT_GE(static_cast<double>(at.back() - at.front()) / static_cast<double>(at.size() - 1), 1.5);
    // Nothing was ever connected, so there is nothing to close.
    EXPECT_EQ(handler_.closes.load(), 0);
    ASSERT_TRUE(server_.SetRefuse(false));
    WaitConnected(1, 0);
    EXPECT_EQ(handler_.closes.load(), 0);
}

// A port outside the 16 bits of TCP is never cut to its low bits: each attempt fails with a line naming
// the port as given, and nothing reaches the server listening on the port those bits give.
TEST_F(BfClientTest, PortsOutsideTheirRangeAreNeverWrapped) {
    const int port = server_.GetPort();
    struct Case {
        const char* what;
        std::function<bool(fw::BfClient*, const std::string& dir)> set_up;
        std::string line;
    };
    // A settings file with the server port as written there.
    auto settings = [](const std::string& dir, const std::string& server_port) {
        std::ofstream file(dir + "/qovagent.conf");
        for (const char* line : {"ServerIP=127.0.0.1", "ConnectionType=1", "HeartBeatPeriod=5",
                                 "ConnectTimeout=10", "ReadTimeout=5000", "WriteTimeout=5000",
                                 "ReadQueueSize=100", "WriteQueueSize=100", "SendLimit=0", "WorkThreadNum=1"})
            file << line << "\n";
        file << "ServerPort=" << server_port << "\n";
    };
    const std::vector<Case> cases = {
        {"server port of the settings file above 65535",
         [&](fw::BfClient* client, const std::string& dir) {
             settings(dir, std::to_string(port + 65536));
             return client->Init(dir.c_str(), "qovagent.conf");
         },
         "Server port " + std::to_string(port + 65536) + " is outside 1-65535: not connecting."},
        {"negative server port the settings file leaves to the program",
         [&](fw::BfClient* client, const std::string& dir) {
             settings(dir, "-1");
             if (!client->Init(dir.c_str(), "qovagent.conf")) return false;
             client->SetServerIP("127.0.0.1");
             return true;
         },
         "Server port -1 is outside 1-65535: not connecting."},
        {"negative server port set after the settings",
         [&](fw::BfClient* client, const std::string&) {
             if (!client->Init(conf_)) return false;
             client->SetServerPort(port - 65536);
             return true;
         },
         "Server port " + std::to_string(port - 65536) + " is outside 1-65535: not connecting."},
        {"local port of one link above 65535 in a checked record",
         [&](fw::BfClient* client, const std::string&) {
             fw::BfClientConf conf = conf_;
             conf.MasterPort = 70000;  // only two links have their local ports checked
             return client->Init(conf);
         },
         "Local port 70000 is outside 0-65535: not connecting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console_.Clear();
        linktest::TempDir dir;
        fw::BfClient client;
        ASSERT_TRUE(c.set_up(&client, dir.Path()));
        ASSERT_TRUE(client.Start());
        // Two attempts, each refused with the line, and each reported as a failed attempt.
        EXPECT_TRUE(Eventually([&] {
            const std::string err = console_.Err();
            const size_t first = err.find(c.line);
            return first != std::string::npos && err.find(c.line, first + 1) != std::string::npos;
        }));
        EXPECT_NE(console_.Err().find("reconnect to server{127.0.0.1:"), std::string::npos);
        EXPECT_EQ(console_.Err().find("}, result[1]."), std::string::npos);
        client.Stop();
        EXPECT_EQ(server_.ConnectionCount(), 0u);
    }
}

TEST_F(BfClientTest, SendDataParameters) {
    StartClient();
    WaitConnected(1, 0);
    const char byte = 'x';
    EXPECT_FALSE(client_.SendData(1, nullptr, 0));
    EXPECT_FALSE(client_.SendData(1, &byte, -1));
    // A length the 28-bit field cannot carry is refused before anything is allocated.
    EXPECT_FALSE(client_.SendData(1, &byte, 134217728));
    EXPECT_NE(console_.Err().find("[BfClient::SendData] bad param"), std::string::npos);
    // A valid pointer with length 0 queues a header-only packet.
    ASSERT_TRUE(client_.SendData(31, &byte, 0));
    ASSERT_TRUE(server_.WaitFor([&] {
        for (const ts::TsPacket& packet : server_.GetConnection(0).packets) {
            if (packet.id == 31) return true;
        }
        return false;
    }));
    for (const ts::TsPacket& packet : server_.GetConnection(0).packets) {
        if (packet.id == 31) {
            EXPECT_EQ(packet.header.word, 0u);
        }
    }
}

TEST_F(BfClientTest, EncryptedLinkStampsTheAgreedMagicAndEncryptsLongBodies) {
    UseEncryption();
    StartClient();
    WaitConnected(1, 0);
    const ts::TsConnection conn = server_.GetConnection(0);
    ASSERT_TRUE(conn.auth_ok);
    EXPECT_EQ(conn.auth_request_type, 4u);
    const uint32_t magic = conn.agreed_magic;
    ASSERT_NE(magic, 0xFEFCFEFCu);

    const std::string body48 = Text(48, 'A');
    const std::string body49 = Text(49, 'a');
    ASSERT_TRUE(client_.SendData(1, body48.data(), 48));
    ASSERT_TRUE(client_.SendData(2, body49.data(), 49));
    ASSERT_TRUE(server_.WaitForDataPackets(0, 3));
    const std::vector<ts::TsPacket> data = server_.GetConnection(0).DataPackets();
    // 48 bytes: plain and unflagged.
    EXPECT_EQ(data[1].header.word, 48u);
    EXPECT_EQ(data[1].raw_body, body48);
    // 49 bytes: the first 48 encrypted (checked with Crypto++), the 49th plain, flag 2.
    EXPECT_EQ(data[2].header.word, 0x20000031u);
    ts::TsCipher cipher;
    ASSERT_TRUE(cipher.SetKeyText(linktest::TestKeyText()));
    std::string expected = body49.substr(0, 48);
    ASSERT_TRUE(cipher.Encrypt(&expected));
    EXPECT_EQ(data[2].raw_body.substr(0, 48), expected);
    EXPECT_EQ(data[2].raw_body[48], body49[48]);
    EXPECT_EQ(data[2].body, body49);
    // Every client packet carries the agreed magic, heartbeats included.
    for (const ts::TsPacket& packet : server_.GetConnection(0).packets) EXPECT_EQ(packet.magic, magic);

    // An encrypted request from the server arrives decrypted.
    const std::string request = Text(100, 'k');
    ts::TsSendOptions encrypted;
    encrypted.encrypt = true;
    ASSERT_TRUE(server_.SendPacket(0, 9, request, encrypted));
    ASSERT_TRUE(Eventually([&] { return handler_.DataCount() == 1; }));
    EXPECT_EQ(handler_.Data()[0].body, request);

    // A packet carrying the agreed magic instead of 0xFEFCFEFC is dropped with the magic in decimal.
    ts::TsSendOptions wrong_magic;
    wrong_magic.magic = magic;
    ASSERT_TRUE(server_.SendPacket(0, 10, "not delivered", wrong_magic));
    const std::string message =
        "[BfClient::_ProcessNetEvent] bad magic number:" + std::to_string(magic) + "\n";
    ASSERT_TRUE(Eventually([&] { return console_.Err().find(message) != std::string::npos; }));
    ASSERT_TRUE(server_.SendPacket(0, 11, "delivered"));
    ASSERT_TRUE(Eventually([&] { return handler_.DataCount() == 2; }));
    EXPECT_EQ(handler_.Data()[1].id, 11u);
    EXPECT_EQ(handler_.closes.load(), 0);
}

// The lines of a connect attempt are logged under fw::BfClient::_Reconnect, where an operator looks for
// them, whichever thread makes the attempt.
TEST_F(BfClientTest, ReconnectLinesCarryTheReconnectFunctionName) {
    UseEncryption();
    StartClient();
    WaitConnected(1, 0);
    const std::string err = console_.Err();
    const std::vector<std::string> texts = {
        "Master reconnect to server.",
        "Master{0.0.0.0:0} reconnect to server{127.0.0.1:" + std::to_string(conf_.ServerPort) +
            "}, result[1].",
        "Authenticate ok, packet_magic[",
    };
    for (const std::string& text : texts) {
        const size_t at = err.find(text);
        ASSERT_NE(at, std::string::npos) << text;
        const size_t line_start = err.rfind('\n', at) + 1;  // npos + 1 == 0 for the first line
        const std::string head = err.substr(line_start, at - line_start);
        const std::string field = "|fw::BfClient::_Reconnect|";
        EXPECT_TRUE(head.size() >= field.size() &&
                    head.compare(head.size() - field.size(), field.size(), field) == 0)
            << err.substr(line_start, err.find('\n', at) - line_start);
    }
}

TEST_F(BfClientTest, EncryptionWithoutAKeyDoesNotStart) {
    bl::BlAesFreeKey();
    bl::BlAesSetDefaultKeyText("");
    conf_.EnableCrypto = 1;
    ASSERT_TRUE(client_.Init(conf_));
    client_.SetHandler(&handler_);
    EXPECT_FALSE(client_.Start());
    EXPECT_NE(console_.Err().find("no link key is set"), std::string::npos);
    EXPECT_EQ(server_.ConnectionCount(), 0u);
}

TEST_F(BfClientTest, ReconnectsAfterTheServerRestartsWithANewHandshake) {
    UseEncryption();
    StartClient();
    WaitConnected(1, 0);
    const uint32_t first_magic = server_.GetConnection(0).agreed_magic;

    // The server goes away and refuses for a while: one close event, and packets queued meanwhile are lost.
    server_.Stop();
    ASSERT_TRUE(Eventually([&] { return handler_.closes.load() == 1; }));
    ASSERT_TRUE(client_.SendData(77, "lost during the outage", 22));
    ASSERT_TRUE(server_.Start("127.0.0.1", conf_.ServerPort));

    WaitConnected(2, 1);
    const ts::TsConnection conn = server_.GetConnection(1);
    EXPECT_TRUE(conn.auth_ok);
    EXPECT_NE(conn.agreed_magic, first_magic);
    EXPECT_EQ(conn.DataPackets().at(0).body, handler_.handshake);
    for (const ts::TsPacket& packet : conn.packets) {
        EXPECT_NE(packet.id, 77u);
        EXPECT_EQ(packet.magic, conn.agreed_magic);
    }
    EXPECT_EQ(handler_.closes.load(), 1);
    EXPECT_GT(client_.GetConnectTime(), 0u);
}

// OnConnect runs right after the queues were emptied, and the packet it sends is the first data packet of
// the connection, although another thread keeps sending reports: what that thread sends while OnConnect
// runs waits (here in a full write queue) and follows. Over several reconnects, with an OnConnect that
// takes 300 ms of the clock before it sends, as an inventory would.
TEST_F(BfClientTest, OnConnectSendsTheFirstDataPacketOfEveryConnection) {
    conf_.WriteQueueSize = 2;  // the reporter soon waits for room while OnConnect runs
    handler_.before_handshake = [] { bl::BlFunction::BlSleep(300); };
    ReportThroughReconnects(6);
}

// A sender that looked at its link queue just before OnConnect queued its packet there, and at the write
// queue just after OnConnect returned, still sends OnConnect's packet first: the sender is held between the
// two looks until the hold on the write queue has ended, with reports waiting in the write queue.
std::atomic<fw::BfClient*> g_paused_client{nullptr};
std::atomic<bool> g_pause_armed{false};
std::atomic<bool> g_sender_paused{false};
void PauseUntilTheWriteQueueIsFree() {
    fw::BfClient* client = g_paused_client.load();
    if (client == nullptr || !client->WritesHeld() || !g_pause_armed.exchange(false)) return;
    g_sender_paused = true;
    for (int i = 0; i < 5000 && client->WritesHeld(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(BfClientTest, OnConnectsPacketGoesFirstWhenTheSenderLookedAtItsQueuesAroundIt) {
    conf_.WriteQueueSize = 2;
    handler_.before_handshake = [] {
        bl::BlFunction::BlSleep(300);  // the reports fill the write queue
        g_sender_paused = false;
        g_pause_armed = true;
        // The next report wakes the sender, which stops in the pause; the handshake then goes to the link
        // queue it has already looked at.
        Eventually([] { return g_sender_paused.load(); }, 5000);
    };
    g_paused_client = &client_;
    fw::BfClientSend::SetWriteQueuePause(&PauseUntilTheWriteQueueIsFree);
    struct Unpause {
        ~Unpause() {
            fw::BfClientSend::SetWriteQueuePause(nullptr);
            g_paused_client = nullptr;
        }
    } unpause;
    ReportThroughReconnects(3);
}

// A stop while OnConnect runs still ends every wait: a thread waiting for room in the write queue (which
// nothing takes while OnConnect runs) returns false at once, and so does OnConnect's own send after it,
// because the link queues close before the write queue. The stop is held right after it closed the write
// queue until OnConnect's send has returned, so a link queue still open then would take that send. Both
// links' queues: with one link OnConnect runs for the master, with two (the master kept away by failing
// its handshakes) for the slave.
std::atomic<fw::BfClient*> g_stopping_client{nullptr};
std::atomic<linktest::RecordingHandler*> g_stopping_handler{nullptr};
std::atomic<bool> g_stop_pause_armed{false};
void HoldTheStopUntilOnConnectSent(bl::BlCondQueue<void*>* closed) {
    fw::BfClient* client = g_stopping_client.load();
    if (client == nullptr || closed != client->GetWriteQueue() || !g_stop_pause_armed.exchange(false)) return;
    linktest::RecordingHandler* handler = g_stopping_handler.load();
    Eventually([handler] { return handler->handshakes_tried.load() > 0; }, 20000);
}

TEST_F(BfClientTest, StopDuringOnConnectEndsEveryWait) {
    struct Case {
        const char* what;
        bool two_links;
    };
    for (const Case c : {Case{"one link: OnConnect on the master", false},
                         Case{"two links, the master kept away: OnConnect on the slave", true}}) {
        SCOPED_TRACE(c.what);
        linktest::RecordingHandler handler;
        handler.handshake = handler_.handshake;
        fw::BfClient client;
        handler.client = &client;
        g_stopping_client = &client;
        g_stopping_handler = &handler;
        g_stop_pause_armed = false;
        fw::BfClient::SetQueueClosedPause(&HoldTheStopUntilOnConnectSent);
        struct Unpause {
            ~Unpause() {
                g_stop_pause_armed = false;
                fw::BfClient::SetQueueClosedPause(nullptr);
                g_stopping_client = nullptr;
            }
        } unpause;
        fw::BfClientConf conf = conf_;
        conf.WriteQueueSize = 2;
        if (c.two_links) {
            conf.EnableCrypto = 1;
            conf.DoubleLinkFlag = 1;
            conf.MasterIP = "127.0.0.1";
            conf.SlaveIP = "127.0.0.2";
            server_.SetAuthMode(ts::TsAuthMode::kNormal);
            server_.SetAuthModeFor("127.0.0.1", ts::TsAuthMode::kWrongEcho);
        }
        std::mutex gate_lock;
        std::condition_variable gate;
        bool open = false;
        std::atomic<bool> in_on_connect{false};
        handler.before_handshake = [&] {
            in_on_connect = true;
            std::unique_lock<std::mutex> guard(gate_lock);
            gate.wait_for(guard, std::chrono::seconds(20), [&] { return open; });
        };
        const size_t first_connection = server_.ConnectionCount();
        ASSERT_TRUE(client.Init(conf));
        client.SetName(kName);
        client.SetHandler(&handler);
        ASSERT_TRUE(client.Start());
        ASSERT_TRUE(Eventually([&] { return in_on_connect.load(); }, 20000));
        EXPECT_EQ(client.GetLinkState(), c.two_links ? fw::kBfLinkSlaveUp : fw::kBfLinkAllUp);
        std::atomic<bool> pump_done{false};
        std::thread pump([&] {
            while (client.SendData(5, "waits", 5)) {
            }
            pump_done = true;
        });
        const bool waits = Eventually([&] { return client.GetWriteQueue()->WaitingProducers() == 1; });
        EXPECT_TRUE(waits) << "the write queue was taken while OnConnect ran";
        g_stop_pause_armed = true;
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            client.Stop();
            stopped = true;
        });
        // The sender that waited for room returns while OnConnect still runs.
        EXPECT_TRUE(Eventually([&] { return pump_done.load(); }, 5000));
        EXPECT_FALSE(stopped.load());
        {
            std::lock_guard<std::mutex> guard(gate_lock);
            open = true;
        }
        gate.notify_all();
        const bool stop_returned = Eventually([&] { return stopped.load(); }, 5000);
        if (!pump_done.load()) client.GetWriteQueue()->Clear();  // lets a failed test end
        stopper.join();
        pump.join();
        EXPECT_TRUE(stop_returned);
        EXPECT_FALSE(handler.handshake_sent.load());
        const std::vector<ts::TsConnection> connections = server_.GetConnections();
        for (size_t i = first_connection; i < connections.size(); ++i)
            EXPECT_EQ(connections[i].DataPackets().size(), 0u) << "connection " << i;  // heartbeats only
        if (HasFailure()) break;
    }
}

TEST_F(BfClientTest, NoReconnectBeforeTheCloseEventWasHandled) {
    {
        std::lock_guard<std::mutex> guard(handler_.lock);
        handler_.hold_close = true;
    }
    StartClient();
    WaitConnected(1, 0);
    server_.CloseConnection(0);
    ASSERT_TRUE(Eventually([&] { return handler_.in_gate.load() == 1; }));
    // Held in OnClose: several client passes go by, none connects.
    ASSERT_TRUE(Eventually([&] {
        return console_.Err().find("Bfclient wait last close event to be handled.") != std::string::npos;
    }));
    EXPECT_EQ(server_.ConnectionCount(), 1u);
    handler_.Release();
    WaitConnected(2, 1);
    EXPECT_EQ(handler_.closes.load(), 1);
    EXPECT_EQ(handler_.close_lengths.at(0), 0);
    EXPECT_EQ(handler_.close_error_codes.at(0), 0);
}

// Requests still waiting in the read queue when the link is lost belong to the old connection: the queues
// are emptied before OnConnect, so none of them reaches the handler after the new handshake. That holds for
// the one the receiver still holds, waiting for room in the full read queue, too.
TEST_F(BfClientTest, RequestsLeftInTheReadQueueAreDroppedAtTheReconnect) {
    conf_.ReadQueueSize = 3;
    StartClient();
    WaitConnected(1, 0);
    BlockTheClientThread(0);
    const int blocked = client_.GetTaskRef();
    for (uint64_t id = 901; id <= 904; ++id) ASSERT_TRUE(server_.SendPacket(0, id, "left over"));
    ASSERT_TRUE(Eventually([&] {
        return client_.GetReadQueue()->Size() == 3 && client_.GetReadQueue()->WaitingProducers() == 1;
    }));
    // The link is lost with them queued; then the handlers go on.
    server_.CloseConnection(0);
    ASSERT_TRUE(Eventually([&] { return client_.GetLinkState() == fw::kBfLinkNoneUp; }));
    handler_.Release();
    WaitConnected(2, 1);
    // A request of the new connection, handed on after anything still queued before it.
    ASSERT_TRUE(server_.SendPacket(1, 950, "fresh"));
    ASSERT_TRUE(Eventually([&] { return Seen(950); }));
    ASSERT_TRUE(Eventually([&] { return client_.GetTaskRef() == 0; }));
    for (uint64_t id = 901; id <= 904; ++id)
        EXPECT_FALSE(Seen(id)) << id << " was handed on after the reconnect";
    EXPECT_EQ(handler_.DataCount(), static_cast<size_t>(blocked) + 1);
}

// With two links, both receivers hold a packet, waiting for room in the full read queue, when both links are
// lost; only the slave comes back (the master's handshakes fail). The flush before its OnConnect lets both
// receivers go, the master's first, so the slave's receiver is not left asleep on an empty queue, and a
// request on the surviving link is handed on.
TEST_F(BfClientTest, BothReceiversWaitingAtAFlushLeaveTheSurvivingLinkReceiving) {
    UseEncryption();
    UseTwoLinks();
    conf_.ReadQueueSize = 3;
    StartClient();
    WaitConnected(1, 0);
    ASSERT_TRUE(Eventually([&] { return client_.GetLinkState() == fw::kBfLinkAllUp; }));
    const int master = OpenConnectionFrom("127.0.0.1");
    const int slave = OpenConnectionFrom("127.0.0.2");
    ASSERT_GE(master, 0);
    ASSERT_GE(slave, 0);
    BlockTheClientThread(static_cast<size_t>(master));
    // The read queue fills; then the master's receiver waits for room with a packet, then the slave's.
    for (uint64_t id = 901; id <= 904; ++id) ASSERT_TRUE(server_.SendPacket(master, id, "left over"));
    ASSERT_TRUE(Eventually([&] {
        return client_.GetReadQueue()->Size() == 3 && client_.GetReadQueue()->WaitingProducers() == 1;
    }));
    ASSERT_TRUE(server_.SendPacket(slave, 905, "left over"));
    ASSERT_TRUE(Eventually([&] { return client_.GetReadQueue()->WaitingProducers() == 2; }));
    server_.SetAuthModeFor("127.0.0.1", ts::TsAuthMode::kWrongEcho);
    server_.CloseConnection(master);
    server_.CloseConnection(slave);
    ASSERT_TRUE(Eventually([&] { return client_.GetLinkState() == fw::kBfLinkNoneUp; }));
    handler_.Release();
    ASSERT_TRUE(Eventually([&] { return handler_.connects.load() == 2; }, 20000));
    // Whichever receiver the flush woke first, neither still waits for room in the emptied queue.
    EXPECT_TRUE(Eventually([&] { return client_.GetReadQueue()->WaitingProducers() == 0; }))
        << "a receiver sleeps on a read queue with room";
    const int again = OpenConnectionFrom("127.0.0.2");
    ASSERT_GT(again, slave);
    ASSERT_TRUE(server_.WaitForDataPackets(again, 1)) << "no handshake on the slave's new connection";
    ASSERT_TRUE(server_.SendPacket(again, 950, "fresh"));
    EXPECT_TRUE(Eventually([&] { return Seen(950); })) << "the surviving link's request was not handed on";
    for (uint64_t id = 901; id <= 905; ++id) EXPECT_FALSE(Seen(id)) << id << " was handed on after the flush";
}

// A receiver held up as it enters its link (where it reads the flush count) while its connection is lost and a new one comes up measures what
// it then reads against the flush of the connection it enters: the first request of the new connection is
// handed on. The server echoes no heartbeat, so that request is the first packet the receiver reads there.
std::atomic<fw::BfClient*> g_recv_client{nullptr};
std::atomic<bool> g_recv_pause_armed{false};
std::atomic<bool> g_recv_paused{false};
std::atomic<bool> g_recv_release{false};
void HoldTheReceiverOfALostLink() {
    fw::BfClient* client = g_recv_client.load();
    // A receiver between two packets of a live connection goes on.
    if (client == nullptr || client->GetMasterLink()->IsUp() || !g_recv_pause_armed.exchange(false)) return;
    g_recv_paused = true;
    Eventually([] { return g_recv_release.load(); }, 20000);
}

TEST_F(BfClientTest, AReceiverHeldUpAcrossAReconnectHandsOnTheFirstRequestOfTheNewConnection) {
    server_.SetEchoHeartbeats(false);
    conf_.HeartBeatPeriod = 60;  // the silent server is not given up within the test
    g_recv_client = &client_;
    g_recv_pause_armed = false;
    g_recv_paused = false;
    g_recv_release = false;
    fw::BfClientRecv::SetEnterPause(&HoldTheReceiverOfALostLink);
    struct Unpause {
        ~Unpause() {
            g_recv_release = true;
            fw::BfClientRecv::SetEnterPause(nullptr);
        }
    } unpause;
    StartClient();
    WaitConnected(1, 0);
    g_recv_pause_armed = true;
    server_.CloseConnection(0);
    ASSERT_TRUE(Eventually([] { return g_recv_paused.load(); }));
    // Meanwhile the queues are flushed and the new connection's OnConnect runs.
    WaitConnected(2, 1);
    ASSERT_TRUE(server_.SendPacket(1, 960, "first of the new connection"));
    g_recv_release = true;
    EXPECT_TRUE(Eventually([&] { return Seen(960); })) << "the new connection's first request was dropped";
}

// The hold on the write queue begins under the send lock: a sender that found the write queue free and is
// about to take it finishes first, while no link is up, so nothing it takes goes out on the new connection
// ahead of OnConnect's packet. A sender is held right there until the client thread comes to the hold.
std::atomic<fw::BfClient*> g_take_client{nullptr};
std::atomic<bool> g_take_armed{false};
std::atomic<uint64_t> g_take_lost_connect_time{0};
std::atomic<bool> g_take_held{false};
std::atomic<bool> g_take_passed_hold{false};
std::atomic<bool> g_take_report_queued{false};
std::atomic<bool> g_take_over{false};
void HoldASenderAboutToTakeTheWriteQueue() {
    fw::BfClient* client = g_take_client.load();
    if (client == nullptr || client->GetMasterLink()->IsUp() || !g_take_armed.exchange(false)) return;
    g_take_held = true;
    // The client thread takes the new connection's time right before it holds the write queue.
    Eventually([client] { return client->GetConnectTime() != g_take_lost_connect_time.load(); }, 20000);
    // Taken under the send lock, the hold cannot begin while this sender holds that lock, and the bound ends
    // the wait. Without the lock it begins at once; then the queues are flushed, the link comes up,
    // OnConnect runs and another thread's report waits in the write queue, and this sender takes it.
    if (Eventually([client] { return client->WritesHeld(); }, 300)) {
        g_take_passed_hold = true;
        Eventually([] { return g_take_report_queued.load(); }, 20000);
    }
    g_take_over = true;
}

TEST_F(BfClientTest, TheWriteQueueHoldWaitsForASenderAboutToTakeIt) {
    g_take_client = &client_;
    g_take_armed = false;
    g_take_held = false;
    g_take_passed_hold = false;
    g_take_report_queued = false;
    g_take_over = false;
    fw::BfClientSend::SetWriteQueueTakePause(&HoldASenderAboutToTakeTheWriteQueue);
    struct Unpause {
        ~Unpause() {
            g_take_armed = false;
            g_take_report_queued = true;
            fw::BfClientSend::SetWriteQueueTakePause(nullptr);
        }
    } unpause;
    std::atomic<bool> in_on_connect{false};
    handler_.before_handshake = [&] {
        if (!g_take_held.load()) return;  // the first connection
        in_on_connect = true;
        Eventually([] { return g_take_over.load(); }, 20000);
        // A sender that went on past the hold sends the report now, ahead of this packet.
        if (g_take_passed_hold.load()) Eventually([&] { return client_.GetWriteQueue()->Size() == 0; }, 5000);
    };
    StartClient();
    WaitConnected(1, 0);
    g_take_lost_connect_time = client_.GetConnectTime();
    g_take_armed = true;
    server_.CloseConnection(0);
    ASSERT_TRUE(Eventually([&] { return client_.GetLinkState() == fw::kBfLinkNoneUp; }));
    ASSERT_TRUE(client_.SendData(0, "old", 3));  // wakes the sender at once
    ASSERT_TRUE(Eventually([] { return g_take_held.load(); }));
    ASSERT_TRUE(Eventually([&] { return in_on_connect.load(); }, 20000));
    ASSERT_TRUE(client_.SendData(0, "report", 6));
    g_take_report_queued = true;
    ASSERT_TRUE(server_.WaitForDataPackets(1, 2));
    const std::vector<ts::TsPacket> data = server_.GetConnection(1).DataPackets();
    EXPECT_EQ(data.at(0).body, handler_.handshake);
    EXPECT_EQ(data.at(1).body, "report");
    EXPECT_FALSE(g_take_passed_hold.load())
        << "the hold began while a sender was about to take the write queue";
}

// Packets left in the write queue or a link queue while no link is up belong to no connection: those queues
// are emptied before OnConnect, so none of them goes out on the new connection. Each case leaves one packet
// in one queue while every sender is held (so that none takes and drops it first), then lets back the link
// that sends from that queue, while the other one's handshakes fail.
struct FlushCase {
    const char* name;
    enum { kWriteQueue, kMasterQueue, kSlaveQueue } queue;
    const char* kept_away;  // local address of the link whose handshakes fail
};

std::atomic<bool> g_hold_senders{false};
std::atomic<int> g_senders_held{0};
void HoldSenders() {
    if (!g_hold_senders.load()) return;
    g_senders_held.fetch_add(1);
    Eventually([] { return !g_hold_senders.load(); }, 20000);
    g_senders_held.fetch_sub(1);
}

void PrintTo(const FlushCase& c, std::ostream* out) {
    *out << c.name;
}

class BfClientFlushTest : public BfClientTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(BfClientFlushTest, APacketQueuedWhileNoLinkIsUpNeverGoesOut) {
    const FlushCase& c = GetParam();
    g_hold_senders = false;
    fw::BfClientSend::SetWriteQueuePause(&HoldSenders);
    struct Unpause {
        ~Unpause() {
            g_hold_senders = false;
            fw::BfClientSend::SetWriteQueuePause(nullptr);
        }
    } unpause;
    handler_.before_handshake = [] { g_hold_senders = false; };  // the queues were flushed
    UseEncryption();
    UseTwoLinks();
    StartClient();
    WaitConnected(1, 0);
    ASSERT_TRUE(Eventually([&] { return client_.GetLinkState() == fw::kBfLinkAllUp; }));
    ASSERT_TRUE(server_.SetRefuse(true));
    server_.CloseAll();
    ASSERT_TRUE(Eventually(
        [&] { return client_.GetLinkState() == fw::kBfLinkNoneUp && handler_.closes.load() == 1; }));
    g_hold_senders = true;
    ASSERT_TRUE(Eventually([] { return g_senders_held.load() == 2; }));
    bl::BlCondQueue<void*>* queue = c.queue == FlushCase::kWriteQueue    ? client_.GetWriteQueue()
                                    : c.queue == FlushCase::kMasterQueue ? &client_.GetMasterLink()->queue
                                                                         : &client_.GetSlaveLink()->queue;
    void* stale = fw::BfPacketAlloc(kName, 77, 5);
    ASSERT_NE(stale, nullptr);
    std::memcpy(fw::BfPacketBody(stale), "stale", 5);
    ASSERT_TRUE(queue->Put(stale));
    server_.SetAuthModeFor(c.kept_away, ts::TsAuthMode::kWrongEcho);
    ASSERT_TRUE(server_.SetRefuse(false));
    ASSERT_TRUE(Eventually([&] { return handler_.connects.load() == 2; }, 20000));
    const int back = OpenConnectionFrom(std::string(c.kept_away) == "127.0.0.1" ? "127.0.0.2" : "127.0.0.1");
    ASSERT_GT(back, 1);
    // A packet left in the link's queue would go out before OnConnect's; one left in the write queue before
    // a packet queued after OnConnect.
    ASSERT_TRUE(server_.WaitForDataPackets(back, 1));
    ASSERT_TRUE(client_.SendData(78, "after", 5));
    ASSERT_TRUE(server_.WaitFor([&] {
        for (const ts::TsPacket& packet : server_.GetConnection(back).DataPackets()) {
            if (packet.id == 78) return true;
        }
        return false;
    }));
    for (const ts::TsConnection& conn : server_.GetConnections()) {
        for (const ts::TsPacket& packet : conn.packets)
            EXPECT_NE(packet.id, 77u) << "the packet left in the queue went out on connection " << conn.index;
    }
}

INSTANTIATE_TEST_SUITE_P(BfClientQueues, BfClientFlushTest,
                         ::testing::Values(FlushCase{"write_queue", FlushCase::kWriteQueue, "127.0.0.2"},
                                           FlushCase{"master_queue", FlushCase::kMasterQueue, "127.0.0.2"},
                                           FlushCase{"slave_queue", FlushCase::kSlaveQueue, "127.0.0.1"}),
                         [](const ::testing::TestParamInfo<FlushCase>& info) { return info.param.name; });

TEST_F(BfClientTest, CloseEventCarriesTheLastPacketId) {
    StartClient();
    WaitConnected(1, 0);
    ASSERT_TRUE(server_.SendPacket(0, 555, "last one"));
    ASSERT_TRUE(Eventually([&] { return handler_.DataCount() == 1; }));
    server_.CloseConnection(0);
    ASSERT_TRUE(Eventually([&] { return handler_.closes.load() == 1; }));
    std::lock_guard<std::mutex> guard(handler_.lock);
    EXPECT_EQ(handler_.close_ids.at(0), 555u);
}

TEST_F(BfClientTest, SilentServerGetsElevenHeartbeatsThenTheLinkIsRenewed) {
    server_.SetEchoHeartbeats(false);
    conf_.HeartBeatPeriod = 1;
    handler_.handshake.clear();  // nothing but heartbeats on the link
    StartClient();
    ASSERT_TRUE(server_.WaitForClosed(0, 20000));
    EXPECT_EQ(server_.GetConnection(0).HeartbeatCount(), 11u);
    EXPECT_NE(console_.Err().find("Check ACK wait counter failed."), std::string::npos);
    EXPECT_NE(console_.Err().find("[BfClientSend::_DoSend] send fail"), std::string::npos);
    ASSERT_TRUE(server_.WaitForConnections(2, 20000));
}

TEST_F(BfClientTest, AnsweredHeartbeatsKeepTheLink) {
    conf_.HeartBeatPeriod = 1;
    StartClient();
    WaitConnected(1, 0);
    ASSERT_TRUE(server_.WaitFor([&] { return server_.GetConnection(0).HeartbeatCount() >= 15; }, 20000));
    EXPECT_FALSE(server_.GetConnection(0).closed);
    EXPECT_EQ(server_.ConnectionCount(), 1u);
}

TEST_F(BfClientTest, BadInboundPacketsDropTheLink) {
    UseEncryption();
    StartClient();
    WaitConnected(1, 0);
    struct Case {
        const char* what;
        std::function<bool(size_t)> send;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"length above the bound",
         [&](size_t i) {
             ts::TsSendOptions options;
             options.length = 16 * 1024 * 1024 + 1;
             return server_.SendPacket(i, 1, "abc", options);
         },
         "[BfClientRecv] bad body length:16777217"},
        {"flagged body of 20 bytes",
         [&](size_t i) {
             ts::TsSendOptions options;
             options.flags = 2;
             return server_.SendPacket(i, 1, Text(20), options);
         },
         "[BfClientRecv] decrypt body error"},
        {"body cut short",
         [&](size_t i) {
             ts::TsSendOptions options;
             options.truncate = 56 + 10;
             options.close_after = true;
             return server_.SendPacket(i, 1, Text(30), options);
         },
         "[BfClientRecv] recv body error"},
        {"header cut short",
         [&](size_t i) {
             ts::TsSendOptions options;
             options.truncate = 20;
             options.close_after = true;
             return server_.SendPacket(i, 1, Text(30), options);
         },
         "[BfClientRecv] recv header error"},
    };
    size_t index = 0;
    int connects = 1;
    for (const Case& c : cases) {
        console_.Clear();
        ASSERT_TRUE(c.send(index)) << c.what;
        ASSERT_TRUE(server_.WaitForClosed(index)) << c.what;
        EXPECT_TRUE(Eventually([&] { return console_.Err().find(c.message) != std::string::npos; }))
            << c.what;
        ++index;
        ++connects;
        WaitConnected(connects, index);
    }
    EXPECT_EQ(handler_.DataCount(), 0u);
    for (const linktest::SeenData& seen : handler_.Data())
        ADD_FAILURE() << "delivered " << seen.id << " " << seen.body;
}

TEST_F(BfClientTest, FailedHandshakesBackOffAndRecover) {
    // A fake clock far from midnight, so that the times of day of the attempts' lines only grow.
    bl::BlClock::InstallFake(1700000000LL * 10000000, 0);  // 22:13:20
    bl::BlClock::SetScale(10);
    UseEncryption();
    server_.SetAuthMode(ts::TsAuthMode::kWrongEcho);
    StartClient();
    const std::string attempt = "|fw::BfClient::_Reconnect|Master reconnect to server.";
    ASSERT_TRUE(Eventually([&] { return LineSeconds(console_.Err(), attempt).size() >= 4; }, 30000));
    EXPECT_NE(console_.Err().find("Authenticate failed times:3"), std::string::npos);
    {
        // Each gap between two attempts holds the 2 s pause after the connect and the back-off of 2, 4,
        // 6 s. Whole seconds of the client's own clock: a gap of g seconds reads as at least floor(g) and
        // at most ceil(g).
        const std::vector<int64_t> at = LineSeconds(console_.Err(), attempt);
        for (size_t i = 1; i < 4; ++i) {
            const int64_t gap = at[i] - at[i - 1];
            EXPECT_GE(gap, 2 + 2 * static_cast<int64_t>(i)) << i;
            EXPECT_LE(gap, 2 + 2 * static_cast<int64_t>(i) + 4) << i;
        }
    }
    EXPECT_TRUE(server_.WaitForConnections(4));
    server_.SetAuthMode(ts::TsAuthMode::kNormal);
    ASSERT_TRUE(Eventually([&] { return handler_.connects.load() == 1; }, 30000));
    EXPECT_NE(console_.Err().find("Authenticate ok, packet_magic["), std::string::npos);
    EXPECT_EQ(handler_.closes.load(), 0);
    // The count starts again after a success.
    console_.Clear();
    server_.SetAuthMode(ts::TsAuthMode::kWrongEcho);
    server_.CloseConnection(static_cast<size_t>(server_.LastOpenConnection()));
    ASSERT_TRUE(Eventually(
        [&] { return console_.Err().find("Authenticate failed times:1") != std::string::npos; }, 30000));
}

TEST_F(BfClientTest, OutageWithEncryptionDoesNotBlockSenders) {
    UseEncryption();
    conf_.WriteQueueSize = 2;
    StartClient();
    WaitConnected(1, 0);
    ASSERT_TRUE(server_.SetRefuse(true));
    server_.CloseAll();
    ASSERT_TRUE(Eventually([&] { return handler_.closes.load() == 1; }));
    // With the link down every SendData returns: the sender keeps taking and dropping packets.
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < 20; ++i) {
            if (client_.SendData(1000 + i, "dropped", 7)) sent.fetch_add(1);
        }
    });
    EXPECT_TRUE(Eventually([&] { return sent.load() == 20; }));
    sender.join();
    ASSERT_TRUE(server_.SetRefuse(false));
    WaitConnected(2, 1);
    for (const ts::TsPacket& packet : server_.GetConnection(1).packets) EXPECT_LT(packet.id, 1000u);
}

TEST_F(BfClientTest, StopEndsAReceiverWaitingForRoomInTheReadQueue) {
    conf_.ReadQueueSize = 1;
    {
        std::lock_guard<std::mutex> guard(handler_.lock);
        handler_.hold_data = true;
    }
    StartClient();
    WaitConnected(1, 0);
    // With every handler held, the pool's queue, the client thread and then the read queue fill up, and
    // the receiver waits for room with a packet in hand.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(server_.SendPacket(0, 100 + i, "held"));
    ASSERT_TRUE(Eventually([&] { return handler_.in_gate.load() == bl::BlTaskManager::kMinWorkers; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        client_.Stop();
        stopped = true;
    });
    handler_.Release();
    if (!Eventually([&] { return stopped.load(); }, 20000)) {
        // The stop hangs for good; end here rather than leave the test to the run's time limit.
        std::fprintf(stderr, "Stop did not return: a receiver still waits for room in the read queue\n");
        std::abort();
    }
    stopper.join();
}

// A stopped client sends nothing any more: SendData says so at once and never blocks, also to a caller that
// waited for room in the full write queue when the stop came.
TEST_F(BfClientTest, SendDataOnAStoppedClientFailsAtOnce) {
    conf_.WriteQueueSize = 2;
    {
        SCOPED_TRACE("calls after the stop");
        fw::BfClient client;
        ASSERT_TRUE(client.Init(conf_));
        ASSERT_TRUE(client.Start());
        ASSERT_TRUE(server_.WaitForConnections(1));
        client.Stop();
        // Far more calls than the queue has room for: false every time, without waiting.
        std::atomic<int> accepted{0};
        std::atomic<int> calls{0};
        std::thread caller([&] {
            const char byte = 'x';
            for (int i = 0; i < 150; ++i) {
                if (client.SendData(2000 + i, &byte, 1)) accepted.fetch_add(1);
                calls.fetch_add(1);
            }
        });
        const bool all_returned = Eventually([&] { return calls.load() == 150; }, 5000);
        const int returned = calls.load();
        if (!all_returned) client.GetWriteQueue()->Clear();  // lets a failed test end
        caller.join();
        EXPECT_TRUE(all_returned) << "SendData blocked after " << returned << " calls";
        EXPECT_EQ(accepted.load(), 0);
    }
    SCOPED_TRACE("a call waiting for room when the stop comes");
    StartClient();
    WaitConnected(1, 1);
    // The server stops reading and the client is given 1 MiB bodies until the socket buffers and the
    // write queue are full and the caller waits for room.
    const size_t index = static_cast<size_t>(server_.LastOpenConnection());
    server_.PauseReading(index, true);
    std::atomic<bool> pump_done{false};
    std::atomic<bool> last_result{true};
    std::thread pump([&] {
        const std::string body(1024 * 1024, 'p');
        while (client_.SendData(1, body.data(), static_cast<int>(body.size()))) {
        }
        last_result = false;
        pump_done = true;
    });
    EXPECT_TRUE(Eventually([&] { return client_.GetWriteQueue()->WaitingProducers() == 1; }));
    client_.Stop();
    const bool pump_ended = Eventually([&] { return pump_done.load(); }, 5000);
    if (!pump_ended) client_.GetWriteQueue()->Clear();
    pump.join();
    EXPECT_TRUE(pump_ended) << "a SendData waiting for room outlived the stop";
    EXPECT_FALSE(last_result.load());
    server_.PauseReading(index, false);
}

TEST_F(BfClientTest, TwoLinksCarryOnWhenOneFails) {
    // The master's own heartbeat (60 s of the clock after the start, 30 s of real time) must not come
    // before the packet that fails: that wait's end is fixed when the heartbeat thread starts.
    bl::BlClock::SetScale(2);
    conf_.DoubleLinkFlag = 1;
    conf_.MasterIP = "127.0.0.1";
    conf_.SlaveIP = "127.0.0.2";
    conf_.HeartBeatPeriod = 60;  // heartbeats only at connect, so the test counts header-only packets
    server_.SetEchoHeartbeats(false);
    StartClient();
    WaitConnected(1, 0);
    ASSERT_TRUE(server_.WaitForConnections(2));
    auto index_of = [&](const std::string& address) {
        for (const ts::TsConnection& conn : server_.GetConnections()) {
            if (conn.peer_address == address && !conn.closed) return static_cast<int>(conn.index);
        }
        return -1;
    };
    const int master = index_of("127.0.0.1");
    const int slave = index_of("127.0.0.2");
    ASSERT_GE(master, 0);
    ASSERT_GE(slave, 0);
    // Heartbeats: flag 8 on the master, 8 and 1 on the slave.
    // (The master's first heartbeat and the handshake that OnConnect queues meanwhile may go out in either
    // order.)
    auto first_heartbeat_word = [&](int index) {
        for (const ts::TsPacket& packet : server_.GetConnection(static_cast<size_t>(index)).packets) {
            if (packet.IsHeartbeat()) return packet.header.word;
        }
        return uint32_t{0xFFFFFFFFu};
    };
    ASSERT_TRUE(server_.WaitFor([&] { return server_.GetConnection(slave).HeartbeatCount() >= 1; }));
    ASSERT_TRUE(server_.WaitFor([&] { return server_.GetConnection(master).HeartbeatCount() >= 1; }));
    EXPECT_EQ(first_heartbeat_word(slave), 0x90000000u);
    EXPECT_EQ(first_heartbeat_word(master), 0x80000000u);
    // The application's packets go out on the master while it is up.
    EXPECT_EQ(server_.GetConnection(master).DataPackets().at(0).header.word & 0xF0000000u, 0x80000000u);

    // The master stays unanswered until its ACK wait counter refuses sends: empty packets count like
    // heartbeats. The next packet fails there and moves to the slave, keeping its id and the master's flag.
    const char byte = 0;
    for (int sent = 0; server_.GetConnection(master).HeartbeatCount() < 11; ++sent) {
        ASSERT_LT(sent, 20);
        const size_t before = server_.GetConnection(master).HeartbeatCount();
        ASSERT_TRUE(client_.SendData(500, &byte, 0));
        ASSERT_TRUE(server_.WaitFor([&] { return server_.GetConnection(master).HeartbeatCount() > before; }));
    }
    // Both links are still up, so the master's sender takes the packet; its send is refused there.
    ASSERT_EQ(client_.GetLinkState(), fw::kBfLinkAllUp);
    EXPECT_EQ(console_.Err().find("Check ACK wait counter failed."), std::string::npos);
    ASSERT_TRUE(client_.SendData(600, "moved to the slave", 18));
    ASSERT_TRUE(server_.WaitForDataPackets(slave, 1));
    const ts::TsPacket moved = server_.GetConnection(slave).DataPackets().at(0);
    EXPECT_EQ(moved.id, 600u);
    EXPECT_EQ(moved.body, "moved to the slave");
    EXPECT_EQ(moved.flags, 9u);
    EXPECT_NE(console_.Err().find("Check ACK wait counter failed."), std::string::npos);
    EXPECT_NE(console_.Err().find("[BfClientSend::_DoSend] send fail"), std::string::npos);
    for (const ts::TsPacket& packet : server_.GetConnection(master).packets) EXPECT_NE(packet.id, 600u);

    // The master reconnects; the slave carried on, so there was no close and no second OnConnect.
    ASSERT_TRUE(server_.WaitFor([&] {
        const int again = index_of("127.0.0.1");
        return again > master && server_.GetConnection(again).HeartbeatCount() >= 1;
    }));
    ASSERT_TRUE(Eventually([&] { return client_.GetLinkState() == fw::kBfLinkAllUp; }));
    // While the master is down the slave carries new packets with flags 8 and 1. The server takes no new
    // connection meanwhile (the slave's stays open), so the master cannot be back before the packet went out.
    ASSERT_TRUE(server_.SetRefuse(true));
    server_.CloseConnection(static_cast<size_t>(index_of("127.0.0.1")));
    ASSERT_TRUE(Eventually([&] { return client_.GetLinkState() == fw::kBfLinkSlaveUp; }));
    ASSERT_TRUE(client_.SendData(700, "via the slave", 13));
    ASSERT_TRUE(server_.WaitForDataPackets(slave, 2));
    ASSERT_TRUE(server_.SetRefuse(false));
    EXPECT_EQ(server_.GetConnection(slave).DataPackets().at(1).header.word, 0x9000000Du);
    EXPECT_EQ(handler_.connects.load(), 1);
    EXPECT_EQ(handler_.closes.load(), 0);
}

TEST_F(BfClientTest, TwoLinksWithAnUnreachableSlave) {
    // A fake clock far from midnight, so that the times of day of the attempts' lines only grow.
    bl::BlClock::InstallFake(1700000000LL * 10000000, 0);  // 22:13:20
    bl::BlClock::SetScale(5);
    conf_.DoubleLinkFlag = 1;
    conf_.MasterIP = "127.0.0.1";
    conf_.SlaveIP = "192.0.2.1";  // not an address of this host: the bind fails at once
    StartClient();
    WaitConnected(1, 0);
    const std::string attempt = "|fw::BfClient::_Reconnect|Slave reconnect to server.";
    ASSERT_TRUE(Eventually([&] { return LineSeconds(console_.Err(), attempt).size() >= 5; }, 30000));
    EXPECT_NE(console_.Err().find("Slave{192.0.2.1:0} reconnect to server"), std::string::npos);
    // The slave is tried again only once the clock's whole second has moved on by more than three since
    // its last attempt, although the client's passes come every second: never within three seconds of the
    // clock's own times, as logged, and four apart on the whole.
    const std::vector<int64_t> at = LineSeconds(console_.Err(), attempt);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 3) << i;
    EXPECT_GE(static_cast<double>(at.back() - at.front()) / static_cast<double>(at.size() - 1), 3.5);
    EXPECT_EQ(client_.GetLinkState(), fw::kBfLinkMasterUp);
    EXPECT_EQ(server_.ConnectionCount(), 1u);
    EXPECT_EQ(handler_.connects.load(), 1);
    EXPECT_EQ(handler_.closes.load(), 0);
}

TEST_F(BfClientTest, SynchronousExchange) {
    StartClient();
    WaitConnected(1, 0);
    server_.SetPacketCallback([&](const ts::TsPacket& packet) {
        if (packet.body == "question") server_.SendPacket(packet.connection, 0, "answer");
    });
    void* answer = nullptr;
    int answer_length = 0;
    // A wait of 600 s of the clock (half a minute of real time): the answer never misses it, however slow
    // the machine; the bound only ends a failed call.
    ASSERT_TRUE(client_.SendData("question", 8, &answer, &answer_length, 600));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(answer), static_cast<size_t>(answer_length)), "answer");
    std::free(answer);
    EXPECT_NE(console_.Out().find("Notify data arrival for packet[1]"), std::string::npos);
    EXPECT_EQ(handler_.DataCount(), 0u);

    // No answer within the time-out: false, and a later packet reaches the handler as usual.
    answer = nullptr;
    EXPECT_FALSE(client_.SendData("unanswered", 10, &answer, &answer_length, 1));
    EXPECT_EQ(answer, nullptr);
    EXPECT_NE(console_.Err().find("[BfClient::SendData] wait ack timeout"), std::string::npos);
    ASSERT_TRUE(server_.SendPacket(0, 12, "later"));
    ASSERT_TRUE(Eventually([&] { return handler_.DataCount() == 1; }));

    // A second synchronous sender while one waits is refused at once. The first waits until the server
    // answers it, which it does only after the second was refused (its 600 s bound only ends a failed test).
    std::atomic<bool> first_answered{false};
    std::thread waiting([&] {
        void* first_answer = nullptr;
        int first_length = 0;
        first_answered = client_.SendData("slow", 4, &first_answer, &first_length, 600);
        std::free(first_answer);
    });
    ASSERT_TRUE(
        Eventually([&] { return console_.Out().find("Wait ACK for packet[3]") != std::string::npos; }));
    EXPECT_FALSE(client_.SendData("second", 6, &answer, &answer_length, 1));
    EXPECT_NE(console_.Err().find("[BfClient::SendData] set sync event failed"), std::string::npos);
    EXPECT_NE(console_.Err().find("Another sender is waitting ack"), std::string::npos);
    ASSERT_TRUE(server_.SendPacket(0, 0, "at last"));
    waiting.join();
    EXPECT_TRUE(first_answered.load());
    server_.SetPacketCallback(nullptr);
}

}  // namespace

namespace {

TEST_F(BfClientTest, DestructionWaitsForHandlersInFlight) {
    int workers = 5;
    bl::BlTaskManager::Instance().Init(&workers);  // keeps the pool up when the client lets it go
    {
        std::lock_guard<std::mutex> guard(handler_.lock);
        handler_.hold_data = true;
    }
    auto* client = new fw::BfClient();
    handler_.client = client;
    ASSERT_TRUE(client->Init(conf_));
    client->SetHandler(&handler_);
    ASSERT_TRUE(client->Start());
    WaitConnected(1, 0);
    ASSERT_TRUE(server_.SendPacket(0, 1, "held"));
    ASSERT_TRUE(Eventually([&] { return handler_.in_gate.load() == 1; }));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete client;
        destroyed = true;
    });
    EXPECT_TRUE(
        Eventually([&] { return console_.Err().find("------------->reference:1") != std::string::npos; }));
    EXPECT_FALSE(destroyed.load());
    handler_.Release();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(handler_.DataCount(), 1u);
    bl::BlTaskManager::Instance().UnInit(nullptr);
}

}  // namespace
