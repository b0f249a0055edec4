#include "basic/bl_auth.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "basic/bl_aes.h"
#include "basic/bl_log.h"
#include "basic/bl_network.h"
#include "basic/bl_time.h"

namespace bl {
namespace {

constexpr int kHeaderLength = 16;
constexpr int kBodyLength = 16;
constexpr unsigned kReplyTimeoutSeconds = 15;

// Offsets of the words in a message.
constexpr int kMagicAt = 0;
constexpr int kFillerAt = 4;
constexpr int kTypeAt = 8;
constexpr int kLengthAt = 12;
constexpr int kBodyAt = 16;

uint32_t Get32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void Put32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

// Words from the system's secure random source; false when it cannot be read.
bool SecureRandom(uint32_t* words, size_t count) {
    unsigned char* next = reinterpret_cast<unsigned char*>(words);
    size_t left = count * sizeof(uint32_t);
    while (left > 0) {
        ssize_t n = getrandom(next, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        next += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The body length a header announces: 16, or the length word (signed) for an encrypted body.
int BodyLength(const unsigned char* header) {
    if (Get32(header + kTypeAt) != BlAuth::kTypeEncrypted) return kBodyLength;
    return static_cast<int32_t>(Get32(header + kLengthAt));
}

}  // namespace

int BlAuth::GetHeaderLength() {
    return kHeaderLength;
}

bool BlAuth::RequestAuth(int socket_handle, unsigned& packet_magic, int mode) {
    BlAesInitDefaultKey();

    const uint32_t now = static_cast<uint32_t>(BlTime::Now(false).ToSeconds());
    uint32_t random[5];  // challenge, filler, length word, body words 2 and 3
    if (!SecureRandom(random, 5)) {
        BL_SYS_LOG("Read random source failed");
        return false;
    }
    const uint32_t challenge = random[0];

    unsigned char message[kMessageLength] = {0};
    Put32(message + kMagicAt, kAuthMagic);
    Put32(message + kFillerAt, random[1]);
    Put32(message + kTypeAt, kTypePlain);
    Put32(message + kLengthAt, random[2]);
    unsigned char* body = message + kBodyAt;
    Put32(body, challenge);
    Put32(body + 4, now);
    Put32(body + 8, random[3]);
    Put32(body + 12, random[4]);

    if (mode == static_cast<int>(kTypeEncrypted)) {
        if (BlAesEncrypt(body, kBodyLength, body) == 0) {
            BL_SYS_LOG("Encrypt auth data failed");
            return false;
        }
        Put32(message + kTypeAt, kTypeEncrypted);
        Put32(message + kLengthAt, kBodyLength);
    }

    if (BlNetwork::NetSend(socket_handle, kMessageLength, message) != 0) {
        BL_SYS_LOG("Send auth request failed");
        return false;
    }
    std::memset(message, 0, sizeof message);
    if (BlNetwork::NetRecv(socket_handle, kMessageLength, message, kReplyTimeoutSeconds) != 0) {
        BL_SYS_LOG("Recv auth response failed");
        return false;
    }
    if (Get32(message + kMagicAt) != kAuthMagic) {
        BL_SYS_LOG("bad auth response");
        return false;
    }
    int length = BodyLength(message);
    if (length > kBodyLength || length < 0) {
        BL_SYS_LOG("bad response length:%d", length);
        return false;
    }
    // A plain reply is accepted too: it can only echo the challenge of an encrypted request when the
    // server could decrypt it.
    if (Get32(message + kTypeAt) == kTypeEncrypted &&
        BlAesDecrypt(body, static_cast<uint32_t>(length), body) == 0) {
        BL_SYS_LOG("decrypt auth data failed");
        return false;
    }
    if (Get32(body) != challenge || Get32(body + 12) != now) {
        BL_SYS_LOG("bad auth response");
        return false;
    }
    packet_magic = Get32(body + 8);
    return true;
}

bool BlAuth::ResponseAuth(int socket_handle, int& packet_magic) {
    unsigned char message[kMessageLength] = {0};
    if (BlNetwork::NetRecv(socket_handle, kMessageLength, message, kReplyTimeoutSeconds) != 0) return false;
    if (Get32(message + kMagicAt) != kAuthMagic) {
        BL_SYS_LOG("bad auth request");
        return false;
    }
    int length = BodyLength(message);
    if (length > kBodyLength || length < 0) {
        BL_SYS_LOG("bad request length:%d", length);
        return false;
    }
    return ResponseAuthWithRequest(socket_handle, message + kBodyAt, length, packet_magic,
                                   static_cast<int>(Get32(message + kTypeAt)));
}

bool BlAuth::ResponseAuthWithRequest(int socket_handle, void* body, int body_length, int& packet_magic,
                                     int type) {
    const bool encrypted = type == static_cast<int>(kTypeEncrypted);
    // The body buffer holds 16 bytes: no length beyond it is ever decrypted or read, and a plain body is
    // always 16 bytes.
    if (body == nullptr || body_length < 0 || body_length > kBodyLength ||
        (!encrypted && body_length != kBodyLength)) {
        BL_SYS_LOG("bad request length:%d", body_length);
        return false;
    }
    BlAesInitDefaultKey();

    unsigned char* request = static_cast<unsigned char*>(body);
    if (encrypted && BlAesDecrypt(request, static_cast<uint32_t>(body_length), request) == 0) {
        BL_SYS_LOG("decrypt request data failed");
        return false;
    }
    uint32_t random[4];  // packet magic, filler, length word, reply body word 1
    if (!SecureRandom(random, 4)) {
        BL_SYS_LOG("Read random source failed");
        return false;
    }
    const uint32_t magic = random[0];

    unsigned char reply[kMessageLength] = {0};
    Put32(reply + kMagicAt, kAuthMagic);
    Put32(reply + kTypeAt, kTypePlain);
    Put32(reply + kFillerAt, random[1]);
    Put32(reply + kLengthAt, random[2]);
    unsigned char* reply_body = reply + kBodyAt;
    Put32(reply_body, Get32(request));
    Put32(reply_body + 4, random[3]);
    Put32(reply_body + 8, magic);
    Put32(reply_body + 12, Get32(request + 4));

    if (encrypted) {
        if (BlAesEncrypt(reply_body, kBodyLength, reply_body) == 0) {
            BL_SYS_LOG("encrypt response data failed");
            return false;
        }
        Put32(reply + kTypeAt, kTypeEncrypted);
        Put32(reply + kLengthAt, kBodyLength);
    }
    if (BlNetwork::NetSend(socket_handle, kMessageLength, reply) != 0) return false;
    packet_magic = static_cast<int>(magic);
    return true;
}

bool BlAuth::ParseAuthHeader(const void* header, int length, int& type, int& body_length) {
    if (header == nullptr || length < kHeaderLength) {
        BL_SYS_LOG("Bad auth header length[%d]", length);
        return false;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(header);
    uint32_t magic = Get32(bytes + kMagicAt);
    if (magic != kAuthMagic) {
        BL_SYS_LOG("Bad auth magic[%u]", magic);
        return false;
    }
    int announced = BodyLength(bytes);
    if (announced > kBodyLength || announced < 0) {
        BL_SYS_LOG("bad request length:%d", announced);
        return false;
    }
    type = static_cast<int>(Get32(bytes + kTypeAt));
    body_length = announced;
    return true;
}

}  // namespace bl
