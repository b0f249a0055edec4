#pragma once
// The test management server's own view of the link's wire format: packet headers, the partial body
// encryption and the handshake messages. Written apart from the link library, and encrypting with
// Crypto++'s AES, so that a fault in the library's header code or cipher shows up as a mismatch instead
// of being mirrored on both ends.
#include <cstdint>
#include <string>

namespace ts {

constexpr uint32_t kTsPacketMagic = 0xFEFCFEFCu;
constexpr uint32_t kTsAuthMagic = 0xEFCFEFCFu;
constexpr size_t kTsHeaderSize = 56;
constexpr size_t kTsNameSize = 40;
constexpr size_t kTsAuthSize = 32;
constexpr size_t kTsEncryptedPrefix = 48;

// Flag bits as they sit in the length word.
constexpr uint32_t kTsBitSlave = 0x10000000u;
constexpr uint32_t kTsBitEncrypted = 0x20000000u;
constexpr uint32_t kTsBitDoubleLink = 0x80000000u;

// One packet header as read from the wire.
struct TsHeader {
    std::string raw_name;  // the 40 bytes as sent
    uint64_t id = 0;
    uint32_t magic = 0;
    uint32_t word = 0;  // length and flags

    // The name up to its first NUL (all 40 bytes when there is none).
    std::string Name() const;
    // Bits 0-27 as a signed 28-bit number.
    int Length() const;
    // Bits 28-31 as a 4-bit number.
    uint32_t Flags() const { return word >> 28; }
};

// Little-endian helpers.
uint32_t TsReadU32(const unsigned char* in);
uint64_t TsReadU64(const unsigned char* in);
void TsWriteU32(std::string* out, uint32_t value);
void TsWriteU64(std::string* out, uint64_t value);

TsHeader TsDecodeHeader(const unsigned char* in);
// 56 bytes: the name (cut or NUL padded to 40 bytes), id, magic and the word.
std::string TsEncodeHeader(const std::string& name, uint64_t id, uint32_t magic, uint32_t word);
// The word for a length (its low 28 bits) and flags (a 4-bit number).
uint32_t TsLengthWord(int64_t length, uint32_t flags);

// AES-256 in ECB mode (Crypto++) under a key whose 32 characters are the key bytes.
class TsCipher {
  public:
    // False unless the text has 32 characters.
    bool SetKeyText(const std::string& key_text);
    bool HasKey() const { return !key_.empty(); }
    // Whole 16-byte blocks; false without a key or for another length.
    bool Encrypt(std::string* data) const;
    bool Decrypt(std::string* data) const;

  private:
    std::string key_;
};

// The handshake message, 32 bytes: header words and four body words.
struct TsAuthMessage {
    uint32_t magic = kTsAuthMagic;
    uint32_t filler = 0;
    uint32_t type = 1;
    uint32_t length = 16;
    uint32_t body[4] = {0, 0, 0, 0};

    static TsAuthMessage Decode(const unsigned char* in);
    std::string Encode() const;
};

}  // namespace ts
