#pragma once
// bl::BlAuth: the link authentication handshake, run on a freshly connected socket before any link packet.
// The client sends one 32-byte request and waits for one 32-byte reply; a reply that echoes the client's
// challenge and time authenticates the link and carries the packet magic the client then stamps on every
// packet of that link. With mode 4 the request body is one AES block under the process-wide key, so only
// a server holding that key can read the challenge it has to echo.
//
// Message (all words unsigned 32-bit little-endian):
//   header: magic 0xEFCFEFCF, filler, type (1 plain, 4 body encrypted), body length (16 for type 4)
//   request body: challenge, client time (seconds since 1970, low 32 bits), random, random
//   reply body:   challenge echo, random, packet magic, client time echo
// Every random word comes from the system's secure random source.
#include <cstdint>

namespace bl {

class BlAuth {
  public:
    static constexpr uint32_t kAuthMagic = 0xEFCFEFCF;
    static constexpr uint32_t kTypePlain = 1;
    static constexpr uint32_t kTypeEncrypted = 4;
    static constexpr int kMessageLength = 32;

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
