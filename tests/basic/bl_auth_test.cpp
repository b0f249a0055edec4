#include "basic/bl_auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_aes.h"
#include "basic/bl_console.h"
#include "basic/bl_network.h"
#include "bl_auth_peer.h"
#include "bl_test_socket.h"

namespace {

const char kTestKey[] = "0123456789abcdef0123456789abcdef";  // a test key, installed by the fixture

using bltest::Get32;
using bltest::Put32;

class BlAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(listener_.ok());
        bl::BlAesFreeKey();
        ASSERT_TRUE(bl::BlAesSetDefaultKeyText(kTestKey));
        bl::BlAesInitDefaultKey();
    }
    void TearDown() override {
        bl::BlAesFreeKey();
        bl::BlAesSetDefaultKeyText("");
    }

    // A connected client object and the accepted peer handle (closed by the caller).
    int Connect(bl::BlNetwork* client) {
        EXPECT_EQ(client->SetNetType(1), 0);
        EXPECT_EQ(client->NetConnect("127.0.0.1", listener_.port()), 0);
        return listener_.Accept();
    }

    bltest::LoopbackListener listener_;
};

// The library's client against the library's server, encrypted and plain.
TEST_F(BlAuthTest, ClientAndServerAgreeBothWays) {
    for (int mode : {4, 1}) {
        bl::BlNetwork client;
        int server = Connect(&client);
        ASSERT_GE(server, 0);
        int server_magic = 0;
        bool served = false;
        std::thread peer([&] { served = bl::BlAuth::ResponseAuth(server, server_magic); });
        unsigned client_magic = 0;
        EXPECT_TRUE(bl::BlAuth::RequestAuth(client.GetSocket(), client_magic, mode)) << "mode " << mode;
        peer.join();
        EXPECT_TRUE(served);
        EXPECT_EQ(client_magic, static_cast<unsigned>(server_magic)) << "mode " << mode;
        close(server);
    }
}

// What the peer sends back for a request it has read and decrypted: body words [challenge, x, magic, time].
struct Reply {
    const char* name;
    std::function<void(unsigned char* message)> change;  // applied before the body is encrypted
    bool encrypt;
    bool accepted;
    std::string log;  // expected failure text
};

TEST_F(BlAuthTest, RepliesFromAnIndependentPeer) {
    const uint32_t kMagic = 0x13572468;
    const std::vector<Reply> replies = {
        {"encrypted", nullptr, true, true, ""},
        {"plain reply to an encrypted request", [](unsigned char* m) { Put32(m + 8, 1); }, false, true, ""},
        {"bad magic", [](unsigned char* m) { Put32(m, 0xEFCFEFCE); }, true, false, "bad auth response"},
        {"length 17", [](unsigned char* m) { Put32(m + 12, 17); }, true, false, "bad response length:17"},
        {"length -1", [](unsigned char* m) { Put32(m + 12, 0xFFFFFFFF); }, true, false,
         "bad response length:-1"},
        {"length 0", [](unsigned char* m) { Put32(m + 12, 0); }, true, false, "decrypt auth data failed"},
        {"wrong time echo", [](unsigned char* m) { Put32(m + 28, Get32(m + 28) + 1); }, true, false,
         "bad auth response"},
        {"wrong challenge echo", [](unsigned char* m) { Put32(m + 16, Get32(m + 16) ^ 1); }, false, false,
         "bad auth response"},
    };
    std::vector<uint32_t> challenges;
    for (const Reply& reply : replies) {
        bl::BlNetwork client;
        int server = Connect(&client);
        ASSERT_GE(server, 0);
        std::thread peer([&] {
            unsigned char message[32];
            if (!bltest::ReadAll(server, message, sizeof message)) return;
            const bltest::AuthRequest request = bltest::OpenAuthRequest(kTestKey, message);
            EXPECT_EQ(request.magic, 0xEFCFEFCFu);
            EXPECT_EQ(request.type, 4u);
            EXPECT_EQ(request.length, 16u);
            uint32_t challenge = request.challenge;
            uint32_t client_time = request.time;
            int32_t skew = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)) - client_time);
            EXPECT_LE(std::abs(skew), 5);  // the client's clock, in seconds
            challenges.push_back(challenge);

            unsigned char answer[32] = {0};
            Put32(answer, 0xEFCFEFCF);
            Put32(answer + 8, 4);
            Put32(answer + 12, 16);
            Put32(answer + 16, challenge);
            Put32(answer + 24, kMagic);
            Put32(answer + 28, client_time);
            if (reply.change) reply.change(answer);
            if (reply.encrypt) bltest::PeerCipher(kTestKey, answer + 16, true);
            bltest::WriteAll(server, answer, sizeof answer);
        });
        bl::BlConsole::Capture capture;
        unsigned magic = 7;
        bool result = bl::BlAuth::RequestAuth(client.GetSocket(), magic, 4);
        peer.join();
        close(server);
        EXPECT_EQ(result, reply.accepted) << reply.name;
        EXPECT_EQ(magic, reply.accepted ? kMagic : 7u) << reply.name;
        if (!reply.log.empty()) {
            EXPECT_NE(capture.Err().find(reply.log), std::string::npos)
                << reply.name << ": " << capture.Err();
        }
    }
    // Every challenge is fresh, also within one second.
    for (size_t i = 1; i < challenges.size(); ++i) EXPECT_NE(challenges[i], challenges[i - 1]);
}

TEST_F(BlAuthTest, ClientFailures) {
    bl::BlConsole::Capture capture;
    unsigned magic = 7;
    {
        // The peer closes without a reply.
        bl::BlNetwork client;
        int server = Connect(&client);
        std::thread peer([&] {
            unsigned char message[32];
            bltest::ReadAll(server, message, sizeof message);
            close(server);
        });
        EXPECT_FALSE(bl::BlAuth::RequestAuth(client.GetSocket(), magic, 4));
        peer.join();
        EXPECT_NE(capture.Err().find("Recv auth response failed"), std::string::npos);
    }
    // Without a key the request cannot be encrypted, and nothing is sent.
    bl::BlAesFreeKey();
    bl::BlAesSetDefaultKeyText("");
    bl::BlNetwork client;
    int server = Connect(&client);
    capture.Clear();
    EXPECT_FALSE(bl::BlAuth::RequestAuth(client.GetSocket(), magic, 4));
    EXPECT_NE(capture.Err().find("Encrypt auth data failed"), std::string::npos);
    client.NetShutdown();
    char byte;
    EXPECT_EQ(recv(server, &byte, 1, 0), 0);
    close(server);
    EXPECT_EQ(magic, 7u);
}

TEST_F(BlAuthTest, ServerChecksRequests) {
    struct Request {
        uint32_t magic, type, length;
        std::string log;
    };
    const std::vector<Request> requests = {
        {0x12345678, 4, 16, "bad auth request"},
        {0xEFCFEFCF, 4, 17, "bad request length:17"},
        {0xEFCFEFCF, 4, 0xFFFFFFF0, "bad request length:-16"},
        {0xEFCFEFCF, 4, 0, "decrypt request data failed"},
    };
    for (const Request& request : requests) {
        bl::BlNetwork client;
        int server = Connect(&client);
        unsigned char message[32] = {0};
        Put32(message, request.magic);
        Put32(message + 8, request.type);
        Put32(message + 12, request.length);
        ASSERT_TRUE(bltest::WriteAll(client.GetSocket(), message, sizeof message));
        bl::BlConsole::Capture capture;
        int magic = 7;
        EXPECT_FALSE(bl::BlAuth::ResponseAuth(server, magic)) << request.log;
        EXPECT_EQ(magic, 7);
        EXPECT_NE(capture.Err().find(request.log), std::string::npos) << capture.Err();
        close(server);
    }

    // A body length beyond the 16-byte body is refused before anything is touched.
    bl::BlConsole::Capture capture;
    unsigned char body[16] = {0};
    int magic = 7;
    EXPECT_FALSE(bl::BlAuth::ResponseAuthWithRequest(-1, body, 32, magic, 4));
    EXPECT_FALSE(bl::BlAuth::ResponseAuthWithRequest(-1, body, 8, magic, 1));
    EXPECT_FALSE(bl::BlAuth::ResponseAuthWithRequest(-1, nullptr, 16, magic, 4));
    EXPECT_NE(capture.Err().find("bad request length:32"), std::string::npos);

    // Header checks.
    unsigned char header[16] = {0};
    Put32(header, 0xEFCFEFCF);
    Put32(header + 8, 1);
    Put32(header + 12, 0xDEADBEEF);  // a plain request's length word is random: read as 16
    int type = 0, length = 0;
    EXPECT_TRUE(bl::BlAuth::ParseAuthHeader(header, 16, type, length));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(length, 16);
    Put32(header + 8, 4);
    EXPECT_FALSE(bl::BlAuth::ParseAuthHeader(header, 16, type, length));
    Put32(header + 12, 16);
    EXPECT_TRUE(bl::BlAuth::ParseAuthHeader(header, 16, type, length));
    EXPECT_EQ(type, 4);
    EXPECT_FALSE(bl::BlAuth::ParseAuthHeader(header, 15, type, length));
    EXPECT_NE(capture.Err().find("Bad auth header length[15]"), std::string::npos);
    Put32(header, 1);
    EXPECT_FALSE(bl::BlAuth::ParseAuthHeader(header, 16, type, length));
    EXPECT_NE(capture.Err().find("Bad auth magic[1]"), std::string::npos);
    EXPECT_EQ(bl::BlAuth::GetHeaderLength(), 16);
}

}  // namespace
