#include "basic/bl_aes.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace bl {

namespace {

// The S-box of FIPS-197 and its inverse.
constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};
constexpr uint8_t kInvSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

constexpr int kBlockSize = 16;
constexpr int kMaxRounds = 14;

// The expanded key: (Nr + 1) round keys of 16 bytes, word j at bytes 4j..4j+3.
struct AesSchedule {
    int nk = 4;   // key length in 32-bit words
    int nr = 10;  // number of rounds
    uint8_t words[(kMaxRounds + 1) * kBlockSize] = {};
};

// The installed key (null while none is). Published with release order, so that a thread that sees the
// pointer also sees the expanded key; the schedule is only read while it is installed.
std::atomic<AesSchedule*> g_schedule{nullptr};

// The configured default key text. Set during start-up; the mutex only keeps a late change from tearing
// a concurrent read.
std::mutex g_default_key_mutex;
std::string g_default_key;

void Wipe(void* data, size_t size) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (size--) {
        *p++ = 0;
    }
}

void WipeString(std::string& text) {
    if (!text.empty()) {
        Wipe(&text[0], text.size());
    }
    text.clear();
    text.shrink_to_fit();
}

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. Without a branch on the value: the time
// of the cipher does not depend on the bytes it handles, and it runs faster.
inline uint8_t XTime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ (0x1b & (0u - (a >> 7))));
}

// The inverse column mix's factors 9, 11, 13 and 14 of one byte, from its doublings.
struct InvFactors {
    uint8_t m9, m11, m13, m14;
    explicit InvFactors(uint8_t a) {
        const uint8_t x2 = XTime(a), x4 = XTime(x2), x8 = XTime(x4);
        m9 = static_cast<uint8_t>(x8 ^ a);
        m11 = static_cast<uint8_t>(x8 ^ x2 ^ a);
        m13 = static_cast<uint8_t>(x8 ^ x4 ^ a);
        m14 = static_cast<uint8_t>(x8 ^ x4 ^ x2);
    }
};

// 24 bytes select AES-192, 32 bytes AES-256, anything else AES-128.
AesSchedule* AesPrepareSchedule(int key_length) {
    AesSchedule* schedule = new AesSchedule;
    if (key_length == 24) {
        schedule->nk = 6;
        schedule->nr = 12;
    } else if (key_length == 32) {
        schedule->nk = 8;
        schedule->nr = 14;
    } else {
        schedule->nk = 4;
        schedule->nr = 10;
    }
    return schedule;
}

// The key expansion of FIPS-197: Nk key words, then every further word is the word Nk places back
// xor'ed with the previous word, transformed by RotWord, SubWord and the round constant at the start of
// each group of Nk words, and by SubWord alone in the middle of a group when Nk is 8.
void AesExpandKey(const uint8_t* key, AesSchedule* schedule) {
    const int nk = schedule->nk;
    const int total_words = 4 * (schedule->nr + 1);
    uint8_t* w = schedule->words;
    std::memcpy(w, key, 4 * nk);
    uint8_t round_constant = 0x01;
    for (int i = nk; i < total_words; ++i) {
        uint8_t temp[4];
        std::memcpy(temp, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            const uint8_t first = temp[0];
            temp[0] = static_cast<uint8_t>(kSbox[temp[1]] ^ round_constant);
            temp[1] = kSbox[temp[2]];
            temp[2] = kSbox[temp[3]];
            temp[3] = kSbox[first];
            round_constant = XTime(round_constant);
        } else if (nk > 6 && i % nk == 4) {
            for (uint8_t& b : temp) {
                b = kSbox[b];
            }
        }
        for (int k = 0; k < 4; ++k) {
            w[4 * i + k] = static_cast<uint8_t>(w[4 * (i - nk) + k] ^ temp[k]);
        }
    }
}

// The state is kept as 16 bytes in input order: row r, column c is byte r + 4c.
inline void AddRoundKey(uint8_t* state, const uint8_t* round_key) {
    for (int i = 0; i < kBlockSize; ++i) {
        state[i] ^= round_key[i];
    }
}

inline void SubBytes(uint8_t* state, const uint8_t* box) {
    for (int i = 0; i < kBlockSize; ++i) {
        state[i] = box[state[i]];
    }
}

// Row r moves r columns to the left (to the right for the inverse).
void ShiftRows(uint8_t* state, bool inverse) {
    uint8_t copy[kBlockSize];
    std::memcpy(copy, state, kBlockSize);
    for (int r = 1; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const int from = inverse ? (c + 4 - r) % 4 : (c + r) % 4;
            state[r + 4 * c] = copy[r + 4 * from];
        }
    }
}

void MixColumns(uint8_t* state) {
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = state + 4 * c;
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = static_cast<uint8_t>(XTime(a0) ^ (XTime(a1) ^ a1) ^ a2 ^ a3);
        col[1] = static_cast<uint8_t>(a0 ^ XTime(a1) ^ (XTime(a2) ^ a2) ^ a3);
        col[2] = static_cast<uint8_t>(a0 ^ a1 ^ XTime(a2) ^ (XTime(a3) ^ a3));
        col[3] = static_cast<uint8_t>((XTime(a0) ^ a0) ^ a1 ^ a2 ^ XTime(a3));
    }
}

void InvMixColumns(uint8_t* state) {
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = state + 4 * c;
        const InvFactors a0(col[0]), a1(col[1]), a2(col[2]), a3(col[3]);
        col[0] = static_cast<uint8_t>(a0.m14 ^ a1.m11 ^ a2.m13 ^ a3.m9);
        col[1] = static_cast<uint8_t>(a0.m9 ^ a1.m14 ^ a2.m11 ^ a3.m13);
        col[2] = static_cast<uint8_t>(a0.m13 ^ a1.m9 ^ a2.m14 ^ a3.m11);
        col[3] = static_cast<uint8_t>(a0.m11 ^ a1.m13 ^ a2.m9 ^ a3.m14);
    }
}

// The block is read completely before the output is written, so `in` may equal `out`.
void AesEncryptBlock(const uint8_t* in, uint8_t* out, const AesSchedule& schedule) {
    uint8_t state[kBlockSize];
    std::memcpy(state, in, kBlockSize);
    AddRoundKey(state, schedule.words);
    for (int round = 1; round < schedule.nr; ++round) {
        SubBytes(state, kSbox);
        ShiftRows(state, false);
        MixColumns(state);
        AddRoundKey(state, schedule.words + round * kBlockSize);
    }
    SubBytes(state, kSbox);
    ShiftRows(state, false);
    AddRoundKey(state, schedule.words + schedule.nr * kBlockSize);
    std::memcpy(out, state, kBlockSize);
}

void AesDecryptBlock(const uint8_t* in, uint8_t* out, const AesSchedule& schedule) {
    uint8_t state[kBlockSize];
    std::memcpy(state, in, kBlockSize);
    AddRoundKey(state, schedule.words + schedule.nr * kBlockSize);
    for (int round = schedule.nr - 1; round > 0; --round) {
        ShiftRows(state, true);
        SubBytes(state, kInvSbox);
        AddRoundKey(state, schedule.words + round * kBlockSize);
        InvMixColumns(state);
    }
    ShiftRows(state, true);
    SubBytes(state, kInvSbox);
    AddRoundKey(state, schedule.words);
    std::memcpy(out, state, kBlockSize);
}

const AesSchedule* InstalledKey() {
    return g_schedule.load(std::memory_order_acquire);
}

// ECB over whole blocks. The result is an int, so lengths beyond its range are refused like any other
// length that cannot be processed.
int ProcessBlocks(const void* in, uint32_t length, void* out, bool encrypt) {
    const AesSchedule* schedule = InstalledKey();
    if (schedule == nullptr || length % kBlockSize != 0 || length > static_cast<uint32_t>(INT_MAX)) {
        return 0;
    }
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* dst = static_cast<uint8_t*>(out);
    for (uint32_t offset = 0; offset < length; offset += kBlockSize) {
        if (encrypt) {
            AesEncryptBlock(src + offset, dst + offset, *schedule);
        } else {
            AesDecryptBlock(src + offset, dst + offset, *schedule);
        }
    }
    return static_cast<int>(length);
}

}  // namespace

bool BlAesSetDefaultKeyText(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_default_key_mutex);
    WipeString(g_default_key);
    if (text.size() != kBlAesDefaultKeyLength) {
        return false;
    }
    g_default_key = text;
    return true;
}

void BlAesInitKey(const void* key, int key_length) {
    if (InstalledKey() != nullptr || key == nullptr || key_length < 16) {
        return;
    }
    AesSchedule* schedule = AesPrepareSchedule(key_length);
    AesExpandKey(static_cast<const uint8_t*>(key), schedule);
    AesSchedule* expected = nullptr;
    if (!g_schedule.compare_exchange_strong(expected, schedule, std::memory_order_acq_rel)) {
        Wipe(schedule, sizeof(*schedule));  // another key won: the first one stays in force
        delete schedule;
    }
}

void BlAesInitDefaultKey() {
    std::string key;
    {
        std::lock_guard<std::mutex> lock(g_default_key_mutex);
        key = g_default_key;
    }
    if (!key.empty()) {
        BlAesInitKey(key.data(), static_cast<int>(key.size()));
    }
    WipeString(key);
}

void BlAesFreeKey() {
    AesSchedule* schedule = g_schedule.exchange(nullptr, std::memory_order_acq_rel);
    if (schedule != nullptr) {
        Wipe(schedule, sizeof(*schedule));
        delete schedule;
    }
}

int BlAesEncrypt(const void* in, uint32_t length, void* out) {
    return ProcessBlocks(in, length, out, true);
}

int BlAesDecrypt(const void* in, uint32_t length, void* out) {
    return ProcessBlocks(in, length, out, false);
}

uint32_t BlAesPaddedSize(uint32_t n) {
    return n - n % kBlockSize + kBlockSize;
}

uint32_t BlAesDecryptedSize(uint32_t n) {
    return n;
}

int BlAesEncryptLastBlock(const void* in, uint32_t remainder, void* out) {
    const AesSchedule* schedule = InstalledKey();
    if (schedule == nullptr || remainder >= static_cast<uint32_t>(kBlockSize)) {
        return 0;
    }
    uint8_t block[kBlockSize];
    if (remainder > 0) {
        std::memcpy(block, in, remainder);  // `in` may be null when there is nothing to copy
    }
    std::memset(block + remainder, kBlockSize - static_cast<int>(remainder), kBlockSize - remainder);
    AesEncryptBlock(block, static_cast<uint8_t*>(out), *schedule);
    return kBlockSize;
}

int BlAesStripPadding(unsigned char* block) {
    const int pad = block[kBlockSize - 1];
    if (pad > kBlockSize) {
        return -1;
    }
    std::memset(block + kBlockSize - pad, 0, pad);
    return kBlockSize - pad;
}

int BlAesEncryptPadded(const void* in, uint32_t length, void* out, uint32_t capacity) {
    // The padded size must stay within the int result (and must not wrap around).
    if (InstalledKey() == nullptr || length > static_cast<uint32_t>(INT_MAX) - kBlockSize ||
        capacity < BlAesPaddedSize(length)) {
        return 0;
    }
    const uint32_t full = length - length % kBlockSize;
    if (BlAesEncrypt(in, full, out) != static_cast<int>(full)) {
        return 0;
    }
    if (BlAesEncryptLastBlock(static_cast<const uint8_t*>(in) + full, length % kBlockSize,
                              static_cast<uint8_t*>(out) + full) != kBlockSize) {
        return 0;
    }
    return static_cast<int>(BlAesPaddedSize(length));
}

int BlAesDecryptPadded(const void* in, uint32_t length, void* out, uint32_t capacity) {
    const AesSchedule* schedule = InstalledKey();
    if (schedule == nullptr || length == 0 || length % kBlockSize != 0 ||
        length > static_cast<uint32_t>(INT_MAX) || capacity < BlAesDecryptedSize(length)) {
        return 0;
    }
    // Check the pad count before anything is written, so that a forged count leaves the output as it was.
    const uint32_t last = length - kBlockSize;
    uint8_t last_block[kBlockSize];
    AesDecryptBlock(static_cast<const uint8_t*>(in) + last, last_block, *schedule);
    const int kept = BlAesStripPadding(last_block);
    if (kept < 0) {
        Wipe(last_block, sizeof(last_block));
        return 0;
    }
    BlAesDecrypt(in, last, out);
    std::memcpy(static_cast<uint8_t*>(out) + last, last_block, kBlockSize);
    Wipe(last_block, sizeof(last_block));
    return static_cast<int>(last) + kept;
}

}  // namespace bl
