#pragma once
// The server's side of the link handshake as a peer of its own plays it against the library's client: the
// little-endian words of the 32-byte messages, and one AES-256-ECB block over a key text's ASCII bytes
// through Crypto++, independent of the library's cipher.
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <cstdint>

#include "basic/bl_auth.h"

namespace bltest {

inline uint32_t Get32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

inline void Put32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Encrypts or decrypts one 16-byte block in place with the 32 bytes of `key_text` as the key.
inline void PeerCipher(const char* key_text, unsigned char* block, bool encrypt) {
    const auto* key = reinterpret_cast<const CryptoPP::byte*>(key_text);
    if (encrypt) {
        CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher(key, 32);
        cipher.ProcessData(block, block, 16);
    } else {
        CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption cipher(key, 32);
        cipher.ProcessData(block, block, 16);
    }
}

// The client's handshake request as the server reads it: the header's words, and the body's challenge
// and client time.
struct AuthRequest {
    uint32_t magic = 0;
    uint32_t type = 0;
    uint32_t length = 0;
    uint32_t challenge = 0;
    uint32_t time = 0;
};

// Reads the 32 bytes of a request; a body sent encrypted is opened in place with `key_text` first.
inline AuthRequest OpenAuthRequest(const char* key_text, unsigned char* message) {
    AuthRequest request;
    request.magic = Get32(message);
    request.type = Get32(message + 8);
    request.length = Get32(message + 12);
    if (request.type == bl::BlAuth::kTypeEncrypted) PeerCipher(key_text, message + 16, false);
    request.challenge = Get32(message + 16);
    request.time = Get32(message + 20);
    return request;
}

}  // namespace bltest
