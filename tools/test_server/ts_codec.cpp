/*
 * Reads and writes the link's wire format on its own terms. Little-endian integer helpers underlie
 * the 56-byte packet header (a 40-byte name, a 64-bit id, the magic and the length word) and the
 * 32-byte handshake message. The length word packs a signed 28-bit length with four flag bits;
 * TsLengthWord builds it, and TsHeader::Length and Flags split it. TsCipher applies AES-256 in ECB
 * mode to whole blocks, and both directions refuse to run until SetKeyText has succeeded.
 */
#include "tools/test_server/ts_codec.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <cstring>

namespace ts {

uint32_t TsReadU32(const unsigned char* in) {
    // Byte 0 is the least significant, so bytes 01 02 03 04 read as 0x04030201.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

uint64_t TsReadU64(const unsigned char* in) {
    return static_cast<uint64_t>(TsReadU32(in)) | static_cast<uint64_t>(TsReadU32(in + 4)) << 32;
}

void TsWriteU32(std::string* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

void TsWriteU64(std::string* out, uint64_t value) {
    TsWriteU32(out, static_cast<uint32_t>(value));
    TsWriteU32(out, static_cast<uint32_t>(value >> 32));
}

std::string TsHeader::Name() const {
    size_t end = raw_name.find('\0');
    return end == std::string::npos ? raw_name : raw_name.substr(0, end);
}

int TsHeader::Length() const {
    int64_t low = word & 0x0FFFFFFF;
    // Bit 27 is the sign: a low part of 0x0FFFFFFF becomes -1, while 0x07FFFFFF stays 134217727.
    if (low >= 0x08000000) low -= 0x10000000;
    return static_cast<int>(low);
}

TsHeader TsDecodeHeader(const unsigned char* in) {
    TsHeader header;
    header.raw_name.assign(reinterpret_cast<const char*>(in), kTsNameSize);
    header.id = TsReadU64(in + 40);
    header.magic = TsReadU32(in + 48);
    header.word = TsReadU32(in + 52);
    return header;
}

std::string TsEncodeHeader(const std::string& name, uint64_t id, uint32_t magic, uint32_t word) {
    // Longer names are cut to 40 bytes and shorter ones padded with NULs, so the id always starts
    // at offset 40.
    std::string out = name.substr(0, kTsNameSize);
    out.resize(kTsNameSize, '\0');
    TsWriteU64(&out, id);
    TsWriteU32(&out, magic);
    TsWriteU32(&out, word);
    return out;
}

uint32_t TsLengthWord(int64_t length, uint32_t flags) {
    // A negative length keeps its two's-complement low 28 bits. For example, TsLengthWord(-1, 2)
    // gives 0x2FFFFFFF: the encrypted flag with a length that Length() reads back as -1.
    return (static_cast<uint32_t>(static_cast<uint64_t>(length)) & 0x0FFFFFFFu) | (flags & 0xFu) << 28;
}

bool TsCipher::SetKeyText(const std::string& key_text) {
    if (key_text.size() != CryptoPP::AES::MAX_KEYLENGTH) {
        // A rejected key also clears any earlier one, so HasKey turns false.
        key_.clear();
        return false;
    }
    key_ = key_text;
    return true;
}

namespace {

// Runs one direction of AES-256-ECB over whole blocks in place.
template <typename Direction>
bool ProcessBlocks(const std::string& key, std::string* data) {
    // With a key set, empty data passes this check and comes back unchanged with true.
    if (key.empty() || data->size() % CryptoPP::AES::BLOCKSIZE != 0) return false;
    Direction cipher(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    auto* bytes = reinterpret_cast<CryptoPP::byte*>(&(*data)[0]);
    if (!data->empty()) cipher.ProcessData(bytes, bytes, data->size());
    return true;
}

}  // namespace

bool TsCipher::Encrypt(std::string* data) const {
    return ProcessBlocks<CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption>(key_, data);
}

bool TsCipher::Decrypt(std::string* data) const {
    return ProcessBlocks<CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption>(key_, data);
}

TsAuthMessage TsAuthMessage::Decode(const unsigned char* in) {
    TsAuthMessage message;
    message.magic = TsReadU32(in);
    message.filler = TsReadU32(in + 4);
    message.type = TsReadU32(in + 8);
    message.length = TsReadU32(in + 12);
    for (int i = 0; i < 4; ++i) message.body[i] = TsReadU32(in + 16 + 4 * i);
    return message;
}

std::string TsAuthMessage::Encode() const {
    std::string out;
    TsWriteU32(&out, magic);
    TsWriteU32(&out, filler);
    TsWriteU32(&out, type);
    TsWriteU32(&out, length);
    for (uint32_t word : body) TsWriteU32(&out, word);
    return out;
}

}  // namespace ts
