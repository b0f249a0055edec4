// The synchronous waiter and the one-shot client against the test management server.
#include "link/bf_sclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "basic/bl_thread.h"
#include "link/bf_client_sync_event.h"
#include "tests/link/link_test_util.h"
#include "tools/test_server/ts_server.h"

namespace {

using linktest::Eventually;

// The reply wait of a call that is not about the time-out: 600 s of the clock, half a minute of real time
// at 20x, so that a reply never misses it however slow the machine; it only ends a failed call.
constexpr int kWideReplyWait = 600;

TEST(BfClientSyncEvent, AnswerBeforeWaitAndTimeOut) {
    bl::BlConsole::Capture console;
    linktest::ScaledClock clock(20);
    void* answer = nullptr;
    int length = 0;
    {
        fw::BfClientSyncEvent event(7, &answer, &length);
        EXPECT_TRUE(event.Notify("abc", 3));
        EXPECT_TRUE(event.Wait(1));
        EXPECT_NE(console.Out().find("Wait ACK for packet[7]\nData arrived, no wait\n"), std::string::npos);
        EXPECT_FALSE(event.Notify("late", 4));  // answered already: the packet is not taken
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(answer), 3), "abc");
    std::free(answer);

    answer = nullptr;
    fw::BfClientSyncEvent silent(8, &answer, &length);
    EXPECT_FALSE(silent.Wait(1));
    EXPECT_NE(console.Err().find("Wait ACK timeout for packet[8]"), std::string::npos);
    EXPECT_FALSE(silent.Notify("too late", 8));  // given up: nothing is stored for a caller that left
    EXPECT_EQ(answer, nullptr);

    // An empty answer fails the exchange at once instead of leaving the caller to its time-out.
    fw::BfClientSyncEvent empty(9, &answer, &length);
    EXPECT_TRUE(empty.Notify(nullptr, 0));
    EXPECT_FALSE(empty.Wait(100));
}

class BfSClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        linktest::InstallTestKey();
        server_.SetKeyText(linktest::TestKeyText());
        ASSERT_TRUE(server_.Start());
        // The server answers "ping..." with "pong" and ignores the rest.
        server_.SetPacketCallback([this](const ts::TsPacket& packet) {
            if (packet.body.compare(0, 4, "ping") == 0) server_.SendPacket(packet.connection, 3, "pong");
        });
    }
    void TearDown() override {
        server_.SetPacketCallback(nullptr);
        server_.Stop();
    }

    bl::BlConsole::Capture console_;
    linktest::ScaledClock clock_{20};
    ts::TsServer server_;
};

TEST_F(BfSClientTest, ResultCodes) {
    const std::string ping = "ping";
    void* reply = nullptr;
    int reply_length = 0;
    {
        fw::BfSClient none;
        EXPECT_EQ(none.SendData(ping.data(), 4, &reply, &reply_length), fw::kBfSNoAddress);
        fw::BfSClient bad_port("127.0.0.1", -1, 1, 0);
        EXPECT_EQ(bad_port.SendData(ping.data(), 4, &reply, &reply_length), fw::kBfSBadPort);
        // Above 65535 likewise, not cut to the server's port in the low 16 bits.
        fw::BfSClient wrapped("127.0.0.1", server_.GetPort() + 65536, 1, 0);
        EXPECT_EQ(wrapped.SendData(ping.data(), 4, &reply, &reply_length), fw::kBfSBadPort);
        EXPECT_EQ(server_.ConnectionCount(), 0u);
        fw::BfSClient bad_param("127.0.0.1", server_.GetPort(), 1, 0);
        EXPECT_EQ(bad_param.SendData(nullptr, 4, &reply, &reply_length), fw::kBfSBadParam);
        EXPECT_EQ(bad_param.SendData(ping.data(), 0, &reply, &reply_length), fw::kBfSBadParam);
    }
    {
        ts::TsServer closed;
        ASSERT_TRUE(closed.Start());
        const int port = closed.GetPort();
        closed.Stop();
        fw::BfSClient refused("127.0.0.1", port, 1, 0);
        EXPECT_EQ(refused.SendData(ping.data(), 4, &reply, &reply_length), fw::kBfSNoConnection);
    }
    fw::BfSClient client("127.0.0.1", server_.GetPort(), kWideReplyWait, 0);
    ASSERT_EQ(client.SendData(ping.data(), 4, &reply, &reply_length), fw::kBfSOk);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(reply), static_cast<size_t>(reply_length)), "pong");
    std::free(reply);
    const ts::TsPacket sent = server_.GetConnection(0).packets.at(0);
    EXPECT_EQ(sent.raw_header.substr(0, 48), std::string(48, '\0'));  // empty name, id 0
    EXPECT_EQ(sent.magic, 0xFEFCFEFCu);

    // No reply pointer: done once sent. The connection is kept.
    ASSERT_EQ(client.SendData("note", 4, nullptr, nullptr), fw::kBfSOk);
    ASSERT_TRUE(server_.WaitForDataPackets(0, 2));
    EXPECT_EQ(server_.ConnectionCount(), 1u);

    // A silent server: the reply time-out fires; the connection is dropped and the next call reconnects.
    // Only this call waits out its reply wait: the clock runs fast enough for it to last 100 ms.
    reply = nullptr;
    bl::BlClock::SetScale(kWideReplyWait * 10.0);
    EXPECT_EQ(client.SendData("unanswered", 10, &reply, &reply_length), fw::kBfSTimeout);
    bl::BlClock::SetScale(20);
    EXPECT_EQ(reply, nullptr);
    ASSERT_EQ(client.SendData(ping.data(), 4, &reply, &reply_length), fw::kBfSOk);
    std::free(reply);
    EXPECT_EQ(server_.ConnectionCount(), 2u);
}

TEST_F(BfSClientTest, AFailedSendDropsTheConnection) {
    fw::BfSClient client("127.0.0.1", server_.GetPort(), 1, 0);
    ASSERT_EQ(client.SendData("note", 4, nullptr, nullptr), fw::kBfSOk);
    ASSERT_TRUE(server_.WaitForDataPackets(0, 1));
    server_.CloseConnection(0);
    ASSERT_TRUE(server_.WaitForClosed(0));
    // The first write after the server closed may still be taken by the system; a later one is refused.
    int result = fw::kBfSOk;
    ASSERT_TRUE(Eventually([&] {
        result = client.SendData("note", 4, nullptr, nullptr);
        return result != fw::kBfSOk;
    }));
    EXPECT_EQ(result, fw::kBfSSendFailed);
    // The broken connection was dropped: the next call connects again.
    EXPECT_EQ(client.SendData("note", 4, nullptr, nullptr), fw::kBfSOk);
    EXPECT_TRUE(server_.WaitForConnections(2));
}

TEST_F(BfSClientTest, RepliesOfEveryLength) {
    server_.SetPacketCallback([this](const ts::TsPacket& packet) {
        ts::TsSendOptions options;
        if (packet.body == "empty") {
            server_.SendPacket(packet.connection, 0, "");
        } else if (packet.body == "negative") {
            options.length = -4;
            server_.SendPacket(packet.connection, 0, "", options);
        } else if (packet.body == "huge") {
            options.length = 0x07FFFFFF;
            server_.SendPacket(packet.connection, 0, "", options);
        }
    });
    struct Case {
        const char* request;
        int result;
    };
    for (const Case c : {Case{"empty", fw::kBfSOk}, Case{"negative", fw::kBfSRecvFailed},
                         Case{"huge", fw::kBfSRecvFailed}}) {
        fw::BfSClient client("127.0.0.1", server_.GetPort(), kWideReplyWait, 0);
        void* reply = reinterpret_cast<void*>(1);
        int reply_length = -1;
        EXPECT_EQ(client.SendData(c.request, static_cast<int>(strlen(c.request)), &reply, &reply_length),
                  c.result)
            << c.request;
        if (c.result == fw::kBfSOk) {
            EXPECT_EQ(reply, nullptr);
            EXPECT_EQ(reply_length, 0);
        }
    }
}

TEST_F(BfSClientTest, EncryptedExchangeAuthenticatesOnEveryCall) {
    server_.SetAuthMode(ts::TsAuthMode::kNormal);
    fw::BfSClient client("127.0.0.1", server_.GetPort(), kWideReplyWait, 1);
    const std::string long_ping = "ping" + std::string(60, '.');
    void* reply = nullptr;
    int reply_length = 0;
    ASSERT_EQ(client.SendData(long_ping.data(), static_cast<int>(long_ping.size()), &reply, &reply_length),
              fw::kBfSOk);
    std::free(reply);
    // A body shorter than 48 bytes goes plain and unflagged.
    ASSERT_EQ(client.SendData("ping short", 10, &reply, &reply_length), fw::kBfSOk);
    std::free(reply);
    ASSERT_TRUE(server_.WaitForDataPackets(0, 2));
    const ts::TsConnection conn = server_.GetConnection(0);
    EXPECT_EQ(server_.ConnectionCount(), 1u);
    EXPECT_EQ(conn.auth_requests, 2);
    const std::vector<ts::TsPacket> data = conn.DataPackets();
    EXPECT_EQ(data[0].flags, 2u);
    EXPECT_TRUE(data[0].decrypted);
    EXPECT_EQ(data[0].body, long_ping);
    EXPECT_EQ(data[1].flags, 0u);
    EXPECT_EQ(data[1].raw_body, "ping short");
    EXPECT_EQ(data[1].magic, conn.agreed_magic);

    // A handshake the server answers wrongly: 6, and the connection is dropped.
    server_.SetAuthMode(ts::TsAuthMode::kWrongEcho);
    EXPECT_EQ(client.SendData(long_ping.data(), static_cast<int>(long_ping.size()), &reply, &reply_length),
              fw::kBfSRecvFailed);
}

TEST_F(BfSClientTest, RemovesNoFileItDidNotCreate) {
    const std::string path = "/var/tmp/" + std::to_string(bl::BlThread::GetCurrentThreadId()) + ".sock";
    if (std::filesystem::exists(path)) GTEST_SKIP() << path << " exists already";
    { std::ofstream(path) << "someone else's"; }
    ASSERT_TRUE(std::filesystem::exists(path));
    {
        fw::BfSClient local("/var/run/qov-no-such.sock", 1);
        void* reply = nullptr;
        int reply_length = 0;
        EXPECT_NE(local.SendData("ping", 4, &reply, &reply_length), fw::kBfSOk);
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
}

}  // namespace
