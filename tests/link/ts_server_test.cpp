// The test management server itself, driven by a bare socket: what it records, what it sends, refusals.
#include "tools/test_server/ts_server.h"
#include "tools/test_server/ts_cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// A blocking loopback client socket; closed on destruction.
class RawClient {
  public:
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // 0 on success, else errno.
    int Connect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads exactly n bytes; fewer when the peer closes or nothing comes within 5 s.
    std::string Read(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, &out[got], n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

  private:
    int fd_ = -1;
};

TEST(TsServer, RecordsSendsAndRefuses) {
    ts::TsServer server;
    ASSERT_TRUE(server.Start());
    RawClient client;
    ASSERT_EQ(client.Connect(server.GetPort()), 0);
    ASSERT_TRUE(server.WaitForConnections(1));

    // A heartbeat is recorded and answered with one.
    client.Send(ts::TsEncodeHeader("me", 0, 0x01020304u, ts::TsLengthWord(0, 8)));
    EXPECT_EQ(client.Read(56), ts::TsEncodeHeader("", 0, ts::kTsPacketMagic, 0));
    // A data packet is recorded with its raw header.
    const std::string header = ts::TsEncodeHeader("me", 77, ts::kTsPacketMagic, ts::TsLengthWord(5, 1));
    client.Send(header + "hello");
    ASSERT_TRUE(server.WaitForDataPackets(0, 1));
    const ts::TsConnection record = server.GetConnection(0);
    ASSERT_EQ(record.packets.size(), 2u);
    EXPECT_EQ(record.packets[0].magic, 0x01020304u);
    EXPECT_EQ(record.packets[0].flags, 8u);
    EXPECT_EQ(record.HeartbeatCount(), 1u);
    const ts::TsPacket& data = record.packets[1];
    EXPECT_EQ(data.raw_header, header);
    EXPECT_EQ(data.name, "me");
    EXPECT_EQ(data.id, 77u);
    EXPECT_EQ(data.flags, 1u);
    EXPECT_EQ(data.body, "hello");
    EXPECT_EQ(record.peer_address, "127.0.0.1");

    // Sends with a chosen magic, length field and truncation.
    ts::TsSendOptions options;
    options.magic = 0xAABBCCDDu;
    options.length = 9;
    options.flags = 4;
    options.truncate = 60;
    ASSERT_TRUE(server.SendPacket(0, 5, "abcdefgh", options));
    EXPECT_EQ(client.Read(60), ts::TsEncodeHeader("", 5, 0xAABBCCDDu, 0x40000009u) + "abcd");

    // Refusal closes the listener; lifting it reopens the same port.
    const int port = server.GetPort();
    ASSERT_TRUE(server.SetRefuse(true));
    RawClient refused;
    EXPECT_EQ(refused.Connect(port), ECONNREFUSED);
    ASSERT_TRUE(server.SetRefuse(false));
    RawClient second;
    EXPECT_EQ(second.Connect(port), 0);
    ASSERT_TRUE(server.WaitForConnections(2));

    // A close reaches the client and is recorded.
    server.CloseConnection(0);
    EXPECT_EQ(client.Read(1), "");
    ASSERT_TRUE(server.WaitForClosed(0));
    EXPECT_FALSE(server.GetConnection(1).closed);
    EXPECT_EQ(server.LastOpenConnection(), 1);
}

TEST(TsServer, ClosesAStreamWithAnOversizedLength) {
    ts::TsServer server;
    ASSERT_TRUE(server.Start());
    RawClient client;
    ASSERT_EQ(client.Connect(server.GetPort()), 0);
    client.Send(ts::TsEncodeHeader("me", 1, ts::kTsPacketMagic, 0x07FFFFFFu));
    ASSERT_TRUE(server.WaitForClosed(0));
    EXPECT_NE(server.GetConnection(0).close_reason.find("bound"), std::string::npos);
    EXPECT_TRUE(server.GetConnection(0).packets.empty());
}

// The cluster side of the test server: the request frame it sends, and the line it prints for a reply and
// for what is not a frame. Bytes and lines written out by hand.
TEST(TsCluster, RequestFrameAndTheLinesItPrints) {
    const std::string json = R"({"control_type":4,"control_code":4})";  // 35 bytes
    const std::string expected = std::string("\x01\x00\x00\x00\x07\x07", 6) + std::string(14, '\0') +
                                 std::string("\x2c\x00\x00\x00\x02\x00\x00\x00\x24\x00\x00\x00", 12) + json +
                                 std::string(1, '\0');
    EXPECT_EQ(ts::TsClusterRequestFrame(json), expected);

    const std::string reply_text = "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n";
    const std::string reply = std::string("\x01\x00\x00\x00\x07\x06", 6) + std::string(14, '\0') +
                              std::string("\x4c\x00\x00\x00\x03\x00\x00\x00\x44\x00\x00\x00", 12) +
                              reply_text + std::string(1, '\0');
    ASSERT_EQ(reply_text.size(), 67u);
    EXPECT_EQ(ts::TsDescribeClusterFrame(ts::TsDecodeClusterFrame(reply)),
              "reply source=1 class=7.6 payload_size=76 text_size=68 error_code=6046 "
              "json={\"control_code\":4,\"control_type\":4,\"error_code\":6046}");
    const std::string empty = reply.substr(0, 20) + std::string("\x09\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00", 13);
    EXPECT_EQ(ts::TsDescribeClusterFrame(ts::TsDecodeClusterFrame(empty)),
              "reply source=1 class=7.6 payload_size=9 text_size=1 (empty)");
    EXPECT_EQ(ts::TsDescribeClusterFrame(ts::TsDecodeClusterFrame(std::string(31, '\0'))),
              "not a frame (shorter than 32 bytes)");
}

}  // namespace
