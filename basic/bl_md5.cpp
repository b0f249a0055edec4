/*
 * Computes MD5 digests two ways. BlMD5Buffer, BlMD5File and BlMD5Directory hand the bytes to
 * Crypto++ and give upper-case hex. BlMD5Hash runs its own block transform and gives lower-case
 * hex. BlMD5Directory digests each regular file with BlMD5File, then digests the joined hex texts
 * with BlMD5Buffer. BlMD5Hash keeps a four-word state, a 64-bit bit count and a 64-byte buffer:
 * Update fills the buffer and calls Transform on each full block, Digest pads a copy so the
 * running state survives, and Encode and Decode convert between words and bytes, low byte first.
 */
#include "basic/bl_md5.h"

// Crypto++ declares MD5 in its Weak1 namespace only when this macro is defined before its headers.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "basic/bl_directory.h"
#include "basic/bl_text_encode.h"

namespace bl {

namespace fs = std::filesystem;

namespace {

// Only the first byte is 0x80 and the other 63 are zero-initialized, so padding is one set bit
// followed by zero bytes; Digest takes 1 to 64 bytes of it.
constexpr unsigned char kPadding[64] = {0x80};

// Shift amounts of the four rounds.
constexpr int S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr int S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr int S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr int S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// Takes y where x has a bit set and z elsewhere.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
// Takes x where z has a bit set and y elsewhere.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & z) | (y & ~z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}
// n is always one of the shift constants above (4 to 23), so neither shift is by 0 or 32.
inline uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Each step adds the round function, one message word and a constant to a, rotates, then adds b;
// the callers rotate the roles of a, b, c and d from step to step.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = RotateLeft(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = RotateLeft(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = RotateLeft(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = RotateLeft(a + I(b, c, d) + x + ac, s) + b;
}

// Only regular files are read (a symbolic link counts as what it points to), so a FIFO or device below
// the directory cannot block the walk.
bool IsRegularFile(const std::string& path) {
    // The error_code overload gives false instead of throwing for a missing or unreadable path, so
    // such an entry is skipped.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::string BlMD5Buffer(const void* data, unsigned length) {
    CryptoPP::Weak1::MD5 md5;
    unsigned char digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
    md5.CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), length);
    return BlHexEncode(digest, sizeof(digest), true);
}

std::string BlMD5File(const std::string& path) {
    // A directory opens like a file on Linux; it has no bytes to digest.
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        return std::string();
    }
    // FileSource throws when the file cannot be opened or read; the catch turns that into the
    // empty result.
    try {
        CryptoPP::Weak1::MD5 md5;
        char hex[2 * CryptoPP::Weak1::MD5::DIGESTSIZE];
        // With pumpAll true the whole file runs through hash, hex encoder and sink inside the
        // constructor; the chain owns the filters created with new. The encoder's true asks for
        // upper case, and the last true opens the file in binary mode.
        CryptoPP::FileSource source(
            path.c_str(), true,
            new CryptoPP::HashFilter(
                md5, new CryptoPP::HexEncoder(
                         new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte*>(hex), sizeof(hex)), true)),
            true);
        // The sink fills exactly 32 characters and hex has no terminating zero, so the length is
        // passed explicitly.
        return std::string(hex, sizeof(hex));
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string BlMD5Directory(const std::string& path) {
    std::vector<std::string> files;
    if (!BlDirectory::BlGetFileNameList(path, files)) {
        return std::string();
    }
    std::string digests;
    for (const std::string& file : files) {
        // Directories and entries that vanished after listing add nothing to the digest.
        if (!IsRegularFile(file)) {
            continue;
        }
        const std::string digest = BlMD5File(file);
        // One unreadable file empties the whole result rather than giving a digest over fewer
        // files.
        if (digest.empty()) {
            return std::string();
        }
        digests += digest;
    }
    // Each file adds 32 characters; with no regular files this is the MD5 of zero bytes.
    return BlMD5Buffer(digests.data(), static_cast<unsigned>(digests.size()));
}

std::string BlMD5String(const std::string& text) {
    return BlMD5Hash(text).ToString();
}

BlMD5Hash::BlMD5Hash(const std::string& text) {
    count_[0] = count_[1] = 0;
    // The fixed starting state every MD5 digest begins from.
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    std::memset(buffer_, 0, sizeof(buffer_));
    std::memset(digest_, 0, sizeof(digest_));
    // Feed long texts in slices, so that no length is cut to the 32-bit count of Update.
    const unsigned char* data = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        // 1u << 30 bytes per slice, so a text of 3 GiB goes in as three calls of Update.
        const unsigned slice = static_cast<unsigned>(std::min<size_t>(left, 1u << 30));
        Update(data, slice);
        data += slice;
        left -= slice;
    }
}

void BlMD5Hash::Update(const unsigned char* input, unsigned count) {
    finished_ = false;
    // index is the number of bytes already waiting in buffer_. After 70 bytes, count_[0] is 560,
    // and 560 >> 3 & 63 gives 6.
    unsigned index = (count_[0] >> 3) & 0x3f;
    // The low word has wrapped when the new total is smaller than the amount added, which carries
    // one into the high word.
    if ((count_[0] += count << 3) < (count << 3)) {
        ++count_[1];
    }
    // count << 3 loses the top three bits of count, and this adds them to the high word. For a
    // slice of 2^30 bytes the shift gives 0 and this adds 2, which is 2^33 bits.
    count_[1] += count >> 29;
    const unsigned part_length = 64 - index;
    unsigned i = 0;
    // Enough input to complete the waiting block: fill and transform it, then transform whole
    // 64-byte blocks straight from input. With index 6 and count 130: 58 bytes complete the
    // buffer, the block at input + 58 follows, and 8 bytes remain.
    if (count >= part_length) {
        std::memcpy(buffer_ + index, input, part_length);
        Transform(buffer_);
        for (i = part_length; count - i >= 64; i += 64) {
            Transform(input + i);
        }
        index = 0;
    }
    // The tail of fewer than 64 bytes waits in buffer_ for the next Update or for Digest.
    if (count > i) {
        std::memcpy(buffer_ + index, input + i, count - i);
    }
}

// The running state (state, count and the buffered bytes) is left as it was: the padding is added to a
// copy, so that more data may follow after a digest was read.
const unsigned char* BlMD5Hash::Digest() {
    if (finished_) {
        return digest_;
    }
    BlMD5Hash final_copy(*this);
    unsigned char bits[8];
    // The length in bits is taken from this object, whose count the padding of the copy never
    // changes.
    Encode(bits, count_, 8);
    const unsigned index = (count_[0] >> 3) & 0x3f;
    // Padding brings the buffered length to 56 modulo 64, leaving room for the 8 length bytes.
    // Index 10 takes 46 bytes; index 60 takes 60, so the data ends 128 bytes later, in a second
    // block.
    const unsigned pad_length = (index < 56) ? (56 - index) : (120 - index);
    final_copy.Update(kPadding, pad_length);
    final_copy.Update(bits, 8);
    // The copy's last Update completed a block, so its state words are the digest.
    Encode(digest_, final_copy.state_, 16);
    // The cached digest is returned until the next Update clears this flag.
    finished_ = true;
    return digest_;
}

std::string BlMD5Hash::ToString() {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* digest = Digest();
    std::string text;
    text.reserve(32);
    for (int i = 0; i < 16; ++i) {
        // High nibble first, so the byte 0x3c becomes "3c".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}

void BlMD5Hash::Transform(const unsigned char* block) {
    // The block is mixed into copies of the state, which are added back at the end rather than
    // replacing it.
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t x[16];
    Decode(x, block, 64);

    // Round 1
    FF(a, b, c, d, x[0], S11, 0xd76aa478);
    FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);
    FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);
    FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);
    FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);
    FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1);
    FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122);
    FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e);
    FF(b, c, d, a, x[15], S14, 0x49b40821);

    // Round 2
    GG(a, b, c, d, x[1], S21, 0xf61e2562);
    GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);
    GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);
    GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);
    GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // Round 3
    HH(a, b, c, d, x[5], S31, 0xfffa3942);
    HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122);
    HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6);
    HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);
    HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    // Round 4
    II(a, b, c, d, x[0], S41, 0xf4292244);
    II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7);
    II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d);
    II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);
    II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);
    II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    II(b, c, d, a, x[9], S44, 0xeb86d391);

    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

// length counts bytes and is a multiple of 4; word i fills bytes 4i to 4i+3, low byte first.
void BlMD5Hash::Encode(unsigned char* output, const uint32_t* input, unsigned length) {
    for (unsigned i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

// The inverse of Encode: bytes 4i to 4i+3, low byte first, form word i.
void BlMD5Hash::Decode(uint32_t* output, const unsigned char* input, unsigned length) {
    for (unsigned i = 0, j = 0; j < length; ++i, j += 4) {
        output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
    }
}

}  // namespace bl
