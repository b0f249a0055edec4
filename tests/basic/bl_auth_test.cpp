/*
 * Tests the BlAuth link handshake over loopback sockets, with the fixture installing the default
 * AES key from a test key text. Each message is 32 bytes: a 16-byte header of magic, filler, type
 * and body-length words, then four body words, all little-endian. Type 4 sends the body as one
 * encrypted AES block, and type 1 sends it plain. The library's client and server are run against
 * each other, against an independent Crypto++ peer that sends replies with one field changed, and
 * against hand-written requests. Each check looks at the result, that the caller's magic is
 * unchanged on failure, and the captured error log text.
 */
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

// Exactly 32 characters, so BlAesSetDefaultKeyText accepts it and its ASCII bytes form the 256-bit
// key.
const char kTestKey[] = "0123456789abcdef0123456789abcdef";  // a test key, installed by the fixture

using bltest::Get32;
using bltest::Put32;

class BlAuthTest : public ::testing::Test {
  protected:
    // The key is freed first because BlAesInitDefaultKey has no effect while any key is installed.
    void SetUp() override {
        ASSERT_TRUE(listener_.ok());
        bl::BlAesFreeKey();
        ASSERT_TRUE(bl::BlAesSetDefaultKeyText(kTestKey));
        bl::BlAesInitDefaultKey();
    }
    // Clears both the installed key and the configured text so later tests start without a key.
    void TearDown() override {
        bl::BlAesFreeKey();
        bl::BlAesSetDefaultKeyText("");
    }

    // A connected client object and the accepted peer handle (closed by the caller).
    int Connect(bl::BlNetwork* client) {
        // Each call must return 0; the connect targets the listener's port on 127.0.0.1.
        EXPECT_EQ(client->SetNetType(1), 0);
        EXPECT_EQ(client->NetConnect("127.0.0.1", listener_.port()), 0);
        // The accepted handle is the server end of the link; the client object keeps the other
        // end.
        return listener_.Accept();
    }

    bltest::LoopbackListener listener_;
};

// The record's wire form, written out by hand: little-endian words in field order, whatever the host's order.
TEST(BlAuthMessage, WireFormIsLittleEndianWordsInFieldOrder) {
    bl::BlAuthMessage message;
    message.magic = 0xEFCFEFCF;
    message.filler = 0x04030201;
    message.type = 4;
    message.body_length = 16;
    message.body[0] = 0x11223344;
    message.body[1] = 0x55667788;
    message.body[2] = 0x99AABBCC;
    message.body[3] = 0xDDEEFF00;
    const unsigned char expected[32] = {
        0xCF, 0xEF, 0xCF, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
        0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD,
    };
    unsigned char bytes[32];
    // Pre-filling with 0xA5 makes any byte ToBytes fails to write show up as a mismatch.
    std::memset(bytes, 0xA5, sizeof bytes);
    message.ToBytes(bytes);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 32), std::vector<unsigned char>(expected, expected + 32));

    const bl::BlAuthMessage read = bl::BlAuthMessage::FromBytes(expected);
    EXPECT_EQ(read.magic, 0xEFCFEFCFu);
    EXPECT_EQ(read.filler, 0x04030201u);
    EXPECT_EQ(read.type, 4u);
    EXPECT_EQ(read.body_length, 16u);
    EXPECT_EQ(read.body[0], 0x11223344u);
    EXPECT_EQ(read.body[1], 0x55667788u);
    EXPECT_EQ(read.body[2], 0x99AABBCCu);
    EXPECT_EQ(read.body[3], 0xDDEEFF00u);

    // A header alone: the 16 bytes that ParseAuthHeader is given; the body stays empty.
    const bl::BlAuthMessage header = bl::BlAuthMessage::FromHeaderBytes(expected);
    // FromHeaderBytes reads only the four header words, so the body stays zero even though the
    // body bytes are present.
    EXPECT_EQ(header.filler, 0x04030201u);
    EXPECT_EQ(header.body_length, 16u);
    EXPECT_EQ(header.body[0], 0u);
    EXPECT_EQ(header.body[3], 0u);
}

// The library's client against the library's server, encrypted and plain.
TEST_F(BlAuthTest, ClientAndServerAgreeBothWays) {
    // Mode 4 runs the encrypted exchange and mode 1 the plain one.
    for (int mode : {4, 1}) {
        bl::BlNetwork client;
        int server = Connect(&client);
        ASSERT_GE(server, 0);
        int server_magic = 0;
        bool served = false;
        // Both sides block on reads, so the server runs on a thread. served and server_magic are
        // read only after join.
        std::thread peer([&] { served = bl::BlAuth::ResponseAuth(server, server_magic); });
        unsigned client_magic = 0;
        EXPECT_TRUE(bl::BlAuth::RequestAuth(client.GetSocket(), client_magic, mode)) << "mode " << mode;
        peer.join();
        EXPECT_TRUE(served);
        // On success the client ends up holding the magic that the server produced.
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
    // A distinctive value makes it clear that the client's output came from the reply.
    const uint32_t kMagic = 0x13572468;
    // The changes use word offsets 8 (type), 12 (length), 16 (challenge), 24 (magic) and 28
    // (time). Length 0xFFFFFFFF is logged as the signed −1. Length 0 passes the length check but
    // fails decryption. A reply with type 1 sent unencrypted is still accepted.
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
    // The peer thread pushes here, but each thread is joined before the next starts, so pushes
    // never overlap.
    std::vector<uint32_t> challenges;
    for (const Reply& reply : replies) {
        bl::BlNetwork client;
        int server = Connect(&client);
        ASSERT_GE(server, 0);
        std::thread peer([&] {
            unsigned char message[32];
            // Stops without replying if the client sends no full request.
            if (!bltest::ReadAll(server, message, sizeof message)) return;
            const bltest::AuthRequest request = bltest::OpenAuthRequest(kTestKey, message);
            EXPECT_EQ(request.magic, 0xEFCFEFCFu);
            EXPECT_EQ(request.type, 4u);
            EXPECT_EQ(request.length, 16u);
            uint32_t challenge = request.challenge;
            uint32_t client_time = request.time;
            // Subtracting as 32-bit words and reading the result as signed keeps the skew small
            // even across wraparound.
            int32_t skew = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)) - client_time);
            EXPECT_LE(std::abs(skew), 5);  // the client's clock, in seconds
            challenges.push_back(challenge);

            // The body words are [challenge, 0, magic, client time], echoing the request where
            // required.
            unsigned char answer[32] = {0};
            Put32(answer, 0xEFCFEFCF);
            Put32(answer + 8, 4);
            Put32(answer + 12, 16);
            Put32(answer + 16, challenge);
            Put32(answer + 24, kMagic);
            Put32(answer + 28, client_time);
            // The change is made on plaintext, before the body is encrypted.
            if (reply.change) reply.change(answer);
            if (reply.encrypt) bltest::PeerCipher(kTestKey, answer + 16, true);
            bltest::WriteAll(server, answer, sizeof answer);
        });
        bl::BlConsole::Capture capture;
        // The value 7 shows whether a failed request left the caller's magic untouched.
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
            // Closing after reading makes the client's wait for a reply fail.
            close(server);
        });
        EXPECT_FALSE(bl::BlAuth::RequestAuth(client.GetSocket(), magic, 4));
        peer.join();
        EXPECT_NE(capture.Err().find("Recv auth response failed"), std::string::npos);
    }
    // Without a key the request cannot be encrypted, and nothing is sent.
    bl::BlAesFreeKey();
    // With neither an installed nor a configured key, encryption of the request fails.
    bl::BlAesSetDefaultKeyText("");
    bl::BlNetwork client;
    int server = Connect(&client);
    capture.Clear();
    EXPECT_FALSE(bl::BlAuth::RequestAuth(client.GetSocket(), magic, 4));
    EXPECT_NE(capture.Err().find("Encrypt auth data failed"), std::string::npos);
    client.NetShutdown();
    char byte;
    // recv returns 0 for an orderly close with no data, which proves the client sent nothing
    // before giving up.
    EXPECT_EQ(recv(server, &byte, 1, 0), 0);
    close(server);
    EXPECT_EQ(magic, 7u);
}

TEST_F(BlAuthTest, ServerChecksRequests) {
    struct Request {
        uint32_t magic, type, length;
        std::string log;
    };
    // 0xFFFFFFF0 is logged as the signed −16, and length 0 passes the length check but fails
    // decryption.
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

    // A request the independent peer writes is answered in the reply's layout: an encrypted request gets an
    // encrypted reply with the echoes and the packet magic the server reports; a plain one a plain reply.
    for (uint32_t type : {4u, 1u}) {
        bl::BlNetwork client;
        int server = Connect(&client);
        unsigned char message[32] = {0};
        Put32(message, 0xEFCFEFCF);
        Put32(message + 4, 0x0BADF00D);
        Put32(message + 8, type);
        // For type 1 the length word is not checked, so any value is accepted here.
        Put32(message + 12, type == 4 ? 16 : 0x7FFFFFFF);  // a plain request's length word is ignored
        Put32(message + 16, 0xC4A11E9E);                    // challenge
        Put32(message + 20, 0x5F5E1000);                    // client time
        Put32(message + 24, 0x01010101);
        Put32(message + 28, 0x02020202);
        // The body is encrypted with the peer's own Crypto++ cipher, independent of the library.
        if (type == 4) bltest::PeerCipher(kTestKey, message + 16, true);
        ASSERT_TRUE(bltest::WriteAll(client.GetSocket(), message, sizeof message));
        int magic = 7;
        EXPECT_TRUE(bl::BlAuth::ResponseAuth(server, magic)) << "type " << type;
        unsigned char reply[32];
        ASSERT_TRUE(bltest::ReadAll(client.GetSocket(), reply, sizeof reply));
        EXPECT_EQ(Get32(reply), 0xEFCFEFCFu);
        EXPECT_EQ(Get32(reply + 8), type);
        if (type == 4) {
            EXPECT_EQ(Get32(reply + 12), 16u);
            // The reply body is opened with the same independent cipher before its echoes are
            // checked.
            bltest::PeerCipher(kTestKey, reply + 16, false);
        }
        EXPECT_EQ(Get32(reply + 16), 0xC4A11E9Eu) << "type " << type;
        // Word 24 of the reply carries the magic that ResponseAuth reported to its caller.
        EXPECT_EQ(Get32(reply + 24), static_cast<uint32_t>(magic)) << "type " << type;
        EXPECT_EQ(Get32(reply + 28), 0x5F5E1000u) << "type " << type;
        close(server);
    }

    // A body length beyond the 16-byte body is refused before anything is touched.
    bl::BlConsole::Capture capture;
    unsigned char body[16] = {0};
    int magic = 7;
    // Socket −1 is never used for a reply, so each call must return false. The log check below
    // confirms that the 32-byte case stops at the length check.
    EXPECT_FALSE(bl::BlAuth::ResponseAuthWithRequest(-1, body, 32, magic, 4));
    EXPECT_FALSE(bl::BlAuth::ResponseAuthWithRequest(-1, body, 8, magic, 1));
    EXPECT_FALSE(bl::BlAuth::ResponseAuthWithRequest(-1, nullptr, 16, magic, 4));
    EXPECT_NE(capture.Err().find("bad request length:32"), std::string::npos);

    // Header checks.
    unsigned char header[16] = {0};
    Put32(header, 0xEFCFEFCF);
    Put32(header + 8, 1);
    // For a plain header any length word is read as 16.
    Put32(header + 12, 0xDEADBEEF);  // a plain request's length word is random: read as 16
    int type = 0, length = 0;
    EXPECT_TRUE(bl::BlAuth::ParseAuthHeader(header, 16, type, length));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(length, 16);
    Put32(header + 8, 4);
    // For type 4 the length word must be 16, so 0xDEADBEEF is refused.
    EXPECT_FALSE(bl::BlAuth::ParseAuthHeader(header, 16, type, length));
    Put32(header + 12, 16);
    EXPECT_TRUE(bl::BlAuth::ParseAuthHeader(header, 16, type, length));
    EXPECT_EQ(type, 4);
    // Fewer than the 16 header bytes is refused and logged with the length given.
    EXPECT_FALSE(bl::BlAuth::ParseAuthHeader(header, 15, type, length));
    EXPECT_NE(capture.Err().find("Bad auth header length[15]"), std::string::npos);
    Put32(header, 1);
    // A wrong magic is refused and logged with its value.
    EXPECT_FALSE(bl::BlAuth::ParseAuthHeader(header, 16, type, length));
    EXPECT_NE(capture.Err().find("Bad auth magic[1]"), std::string::npos);
    EXPECT_EQ(bl::BlAuth::GetHeaderLength(), 16);
}

}  // namespace
