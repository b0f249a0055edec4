/*
 * Implements the link handshake on both sides: BlAuthMessage packs its eight words to and from
 * little-endian bytes, and BlAuth builds, sends, receives and checks messages over BlNetwork.
 * RequestAuth fills a request from secure random words and the clock, and optionally encrypts its
 * body as one AES block. It then sends the request and validates the reply's magic, length,
 * challenge and time echo. ResponseAuth reads a request, checks its header and hands the body to
 * ResponseAuthWithRequest, which decrypts it, echoes challenge and time beside a fresh random
 * packet magic, and encrypts the reply only when the request was encrypted. Any failure returns
 * false and leaves the caller's packet magic untouched.
 */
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

constexpr int kHeaderLength = BlAuthMessage::kHeaderLength;
constexpr int kBodyLength = BlAuthMessage::kBodyLength;
// Used both for the client's wait on the reply and for the server's wait on the request.
constexpr unsigned kReplyTimeoutSeconds = 15;

// Little-endian: bytes 01 02 03 04 read as 0x04030201, whatever the host's byte order.
uint32_t Get32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Inverse of Get32: 0x04030201 is written as 01 02 03 04.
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
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues until every byte is filled; any other error gives up.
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
int BodyLength(const BlAuthMessage& message) {
    // A plain message's length word is random filler and is ignored. The signed cast turns a huge
    // word negative: 0xFFFFFFF0 reads as -16, which the callers' check below zero rejects.
    if (message.type != BlAuth::kTypeEncrypted) return kBodyLength;
    return static_cast<int32_t>(message.body_length);
}

// Encrypts the 16 body bytes as one block; false when the cipher fails (no key).
bool EncryptBody(BlAuthMessage* message) {
    unsigned char bytes[kBodyLength];
    message->BodyToBytes(bytes);
    if (BlAesEncrypt(bytes, kBodyLength, bytes) == 0) return false;
    // The body is replaced only after the cipher succeeds, so on failure the message keeps its
    // plain words.
    message->BodyFromBytes(bytes);
    return true;
}

// Decrypts `length` body bytes (0 to 16); false when the cipher refuses them (not whole blocks, or none).
bool DecryptBody(BlAuthMessage* message, int length) {
    unsigned char bytes[kBodyLength];
    message->BodyToBytes(bytes);
    if (BlAesDecrypt(bytes, static_cast<uint32_t>(length), bytes) == 0) return false;
    message->BodyFromBytes(bytes);
    return true;
}

}  // namespace

BlAuthMessage BlAuthMessage::FromHeaderBytes(const unsigned char* bytes) {
    // Only 16 bytes are read; the body stays zero until BodyFromBytes fills it.
    BlAuthMessage message;
    message.magic = Get32(bytes);
    message.filler = Get32(bytes + 4);
    message.type = Get32(bytes + 8);
    message.body_length = Get32(bytes + 12);
    return message;
}

BlAuthMessage BlAuthMessage::FromBytes(const unsigned char* bytes) {
    BlAuthMessage message = FromHeaderBytes(bytes);
    message.BodyFromBytes(bytes + kHeaderLength);
    return message;
}

void BlAuthMessage::ToBytes(unsigned char* bytes) const {
    Put32(bytes, magic);
    Put32(bytes + 4, filler);
    Put32(bytes + 8, type);
    Put32(bytes + 12, body_length);
    BodyToBytes(bytes + kHeaderLength);
}

void BlAuthMessage::BodyToBytes(unsigned char* bytes) const {
    for (int i = 0; i < 4; ++i) Put32(bytes + 4 * i, body[i]);
}

void BlAuthMessage::BodyFromBytes(const unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) body[i] = Get32(bytes + 4 * i);
}

int BlAuth::GetHeaderLength() {
    return kHeaderLength;
}

bool BlAuth::RequestAuth(int socket_handle, unsigned& packet_magic, int mode) {
    // The key is set up in every mode, so an encrypted reply can still be decrypted after a plain
    // request.
    BlAesInitDefaultKey();

    // Truncated to 32 bits; the reply's time echo is compared with this exact value.
    const uint32_t now = static_cast<uint32_t>(BlTime::Now(false).ToSeconds());
    uint32_t random[5];  // challenge, filler, length word, body words 2 and 3
    if (!SecureRandom(random, 5)) {
        BL_SYS_LOG("Read random source failed");
        return false;
    }
    const uint32_t challenge = random[0];

    BlAuthMessage request;
    request.magic = kAuthMagic;
    request.filler = random[1];
    request.type = kTypePlain;
    request.body_length = random[2];
    request.body[BlAuthMessage::kChallenge] = challenge;
    request.body[BlAuthMessage::kClientTime] = now;
    request.body[2] = random[3];
    request.body[3] = random[4];

    // Any mode other than 4 leaves the request plain, with its random length word.
    if (mode == static_cast<int>(kTypeEncrypted)) {
        if (!EncryptBody(&request)) {
            BL_SYS_LOG("Encrypt auth data failed");
            return false;
        }
        // Type and fixed length are set only once encryption has succeeded.
        request.type = kTypeEncrypted;
        request.body_length = kBodyLength;
    }

    unsigned char bytes[kMessageLength];
    request.ToBytes(bytes);
    if (BlNetwork::NetSend(socket_handle, kMessageLength, bytes) != 0) {
        BL_SYS_LOG("Send auth request failed");
        return false;
    }
    // The buffer is cleared before it is reused for the reply.
    std::memset(bytes, 0, sizeof bytes);
    if (BlNetwork::NetRecv(socket_handle, kMessageLength, bytes, kReplyTimeoutSeconds) != 0) {
        BL_SYS_LOG("Recv auth response failed");
        return false;
    }
    BlAuthMessage reply = BlAuthMessage::FromBytes(bytes);
    if (reply.magic != kAuthMagic) {
        BL_SYS_LOG("bad auth response");
        return false;
    }
    // For a plain reply this is always 16, so the range check only ever rejects an encrypted
    // reply's length word.
    int length = BodyLength(reply);
    if (length > kBodyLength || length < 0) {
        BL_SYS_LOG("bad response length:%d", length);
        return false;
    }
    // A plain reply is accepted too: it can only echo the challenge of an encrypted request when the
    // server could decrypt it.
    if (reply.type == kTypeEncrypted && !DecryptBody(&reply, length)) {
        BL_SYS_LOG("decrypt auth data failed");
        return false;
    }
    // Both echoes must match: a reply to some other request, or from a server that could not read
    // an encrypted challenge, fails here.
    if (reply.body[BlAuthMessage::kChallenge] != challenge || reply.body[BlAuthMessage::kTimeEcho] != now) {
        BL_SYS_LOG("bad auth response");
        return false;
    }
    // Only now is the caller's value written.
    packet_magic = reply.body[BlAuthMessage::kPacketMagic];
    return true;
}

bool BlAuth::ResponseAuth(int socket_handle, int& packet_magic) {
    unsigned char bytes[kMessageLength] = {0};
    // The whole 32-byte message is read at once, though only the header is parsed here; a failed
    // receive returns without logging.
    if (BlNetwork::NetRecv(socket_handle, kMessageLength, bytes, kReplyTimeoutSeconds) != 0) return false;
    const BlAuthMessage request = BlAuthMessage::FromHeaderBytes(bytes);
    if (request.magic != kAuthMagic) {
        BL_SYS_LOG("bad auth request");
        return false;
    }
    int length = BodyLength(request);
    if (length > kBodyLength || length < 0) {
        BL_SYS_LOG("bad request length:%d", length);
        return false;
    }
    // The body pointer is into this local buffer, so in-place decryption touches no caller memory.
    return ResponseAuthWithRequest(socket_handle, bytes + kHeaderLength, length, packet_magic,
                                   static_cast<int>(request.type));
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

    unsigned char* request_body = static_cast<unsigned char*>(body);
    // Decrypted in place: after this the caller's buffer holds the plain body.
    if (encrypted && BlAesDecrypt(request_body, static_cast<uint32_t>(body_length), request_body) == 0) {
        BL_SYS_LOG("decrypt request data failed");
        return false;
    }
    BlAuthMessage request;
    request.BodyFromBytes(request_body);

    uint32_t random[4];  // packet magic, filler, length word, reply body word 1
    if (!SecureRandom(random, 4)) {
        BL_SYS_LOG("Read random source failed");
        return false;
    }
    const uint32_t magic = random[0];

    BlAuthMessage reply;
    reply.magic = kAuthMagic;
    reply.type = kTypePlain;
    reply.filler = random[1];
    reply.body_length = random[2];
    // The reply carries the request's challenge and client time back so the client can match it to
    // its own request.
    reply.body[BlAuthMessage::kChallenge] = request.body[BlAuthMessage::kChallenge];
    reply.body[1] = random[3];
    reply.body[BlAuthMessage::kPacketMagic] = magic;
    reply.body[BlAuthMessage::kTimeEcho] = request.body[BlAuthMessage::kClientTime];

    // The reply is encrypted exactly when the request was, so a plain request gets a plain reply.
    if (encrypted) {
        if (!EncryptBody(&reply)) {
            BL_SYS_LOG("encrypt response data failed");
            return false;
        }
        reply.type = kTypeEncrypted;
        reply.body_length = kBodyLength;
    }
    unsigned char bytes[kMessageLength];
    reply.ToBytes(bytes);
    if (BlNetwork::NetSend(socket_handle, kMessageLength, bytes) != 0) return false;
    // Set only after the send succeeds. Converted to int, so a magic of 0x80000000 or more comes
    // out negative here, while the client receives the same 32 bits as unsigned.
    packet_magic = static_cast<int>(magic);
    return true;
}

bool BlAuth::ParseAuthHeader(const void* header, int length, int& type, int& body_length) {
    // At least the 16 header bytes must be present; anything beyond them is ignored.
    if (header == nullptr || length < kHeaderLength) {
        BL_SYS_LOG("Bad auth header length[%d]", length);
        return false;
    }
    const BlAuthMessage message = BlAuthMessage::FromHeaderBytes(static_cast<const unsigned char*>(header));
    if (message.magic != kAuthMagic) {
        BL_SYS_LOG("Bad auth magic[%u]", message.magic);
        return false;
    }
    int announced = BodyLength(message);
    if (announced > kBodyLength || announced < 0) {
        BL_SYS_LOG("bad request length:%d", announced);
        return false;
    }
    // The type is passed on unchecked: any value other than 4 reports a body length of 16.
    type = static_cast<int>(message.type);
    body_length = announced;
    return true;
}

}  // namespace bl
