#pragma once
// bl::BlAuth: the link authentication handshake, run on a freshly connected socket before any link packet.
// The client sends one 32-byte request and waits for one 32-byte reply; a reply that echoes the client's
// challenge and time authenticates the link and carries the packet magic the client then stamps on every
// packet of that link. With mode 4 the request body is one AES block under the process-wide key, so only
// a server holding that key can read the challenge it has to echo.
//
// The message is BlAuthMessage below. Every random word comes from the system's secure random source.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace bl {

// The 32-byte handshake message, request and reply alike: a 16-byte header and a 16-byte body of four
// words. On the wire every word is unsigned 32-bit little-endian, in field order; ToBytes and FromBytes
// write and read that form word by word, so the host's byte order never shows.
//
// | offset | field       | request                         | reply                             |
// |--------|-------------|---------------------------------|-----------------------------------|
// | 0      | magic       | 0xEFCFEFCF                      | 0xEFCFEFCF                        |
// | 4      | filler      | random, never checked           | random, never checked             |
// | 8      | type        | 1 plain, 4 body encrypted       | 1 plain, 4 body encrypted         |
// | 12     | body_length | type 4: 16; type 1: random      | the same rule                     |
// | 16     | body[0]     | challenge                       | echo of the challenge             |
// | 20     | body[1]     | client time (s since 1970, low) | random                            |
// | 24     | body[2]     | random                          | packet magic for the link         |
// | 28     | body[3]     | random                          | echo of the client time           |
//
// With type 4 the 16 body bytes travel as one AES block: body then holds the cipher text's words.
struct BlAuthMessage {
    static constexpr int kLength = 32;
    static constexpr int kHeaderLength = 16;
    static constexpr int kBodyLength = 16;

    // Body words by meaning.
    static constexpr int kChallenge = 0;    // request and reply
    static constexpr int kClientTime = 1;   // request
    static constexpr int kPacketMagic = 2;  // reply
    static constexpr int kTimeEcho = 3;     // reply

    uint32_t magic = 0;
    uint32_t filler = 0;
    uint32_t type = 0;
    uint32_t body_length = 0;
    uint32_t body[4] = {0, 0, 0, 0};

    // The header's four words from kHeaderLength bytes.
    static BlAuthMessage FromHeaderBytes(const unsigned char* bytes);
    // The whole message from kLength bytes.
    static BlAuthMessage FromBytes(const unsigned char* bytes);
    // Writes the kLength bytes of the message.
    void ToBytes(unsigned char* bytes) const;
    // The body alone, as kBodyLength bytes (what the cipher works on), and back.
    void BodyToBytes(unsigned char* bytes) const;
    void BodyFromBytes(const unsigned char* bytes);
};

static_assert(std::is_standard_layout<BlAuthMessage>::value, "BlAuthMessage: plain words only");
static_assert(sizeof(BlAuthMessage) == BlAuthMessage::kLength, "BlAuthMessage: 32 bytes, no padding");
static_assert(offsetof(BlAuthMessage, magic) == 0 && offsetof(BlAuthMessage, filler) == 4 &&
                  offsetof(BlAuthMessage, type) == 8 && offsetof(BlAuthMessage, body_length) == 12 &&
                  offsetof(BlAuthMessage, body) == BlAuthMessage::kHeaderLength,
              "BlAuthMessage: field offsets of the wire form");

class BlAuth {
  public:
    static constexpr uint32_t kAuthMagic = 0xEFCFEFCF;
    static constexpr uint32_t kTypePlain = 1;
    static constexpr uint32_t kTypeEncrypted = 4;
    static constexpr int kMessageLength = BlAuthMessage::kLength;

    // Client side. Mode 4 encrypts the request body, any other mode sends it plain. On success the reply's
    // packet magic is stored in packet_magic; on failure it is left unchanged.
    static bool RequestAuth(int socket_handle, unsigned& packet_magic, int mode);

    // Server side: reads a request and answers it.
    static bool ResponseAuth(int socket_handle, int& packet_magic);
    // Server side for a request whose header was already read: body points to the 16-byte request body,
    // body_length is its length as the header gave it (16 for a valid request; anything outside 0..16 is
    // refused before a byte is touched). An encrypted body is decrypted in place.
    static bool ResponseAuthWithRequest(int socket_handle, void* body, int body_length, int& packet_magic,
                                        int type);
    // Checks a received header: false for too short data, a wrong magic or a body length outside 0..16;
    // otherwise the type and the body length (16, or the header's length word for type 4).
    static bool ParseAuthHeader(const void* header, int length, int& type, int& body_length);
    // 16, the length of the handshake header.
    static int GetHeaderLength();
};

}  // namespace bl
