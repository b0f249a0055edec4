/*
 * Checks the bl AES wrapper against the FIPS-197 example vectors and against Crypto++ ECB, which
 * serves as an independent reference. The wrapper holds one process-wide installed key that every
 * cipher call uses. The fixture clears that key and the configured default key text before and
 * after each test, so any test may install keys in any order. The tests cover how key length picks
 * the cipher, that a first key stays installed until freed, and that refused lengths or a missing
 * key return 0 and write nothing. They also cover padding whose every byte holds the pad count,
 * and the default key taken from a 32-character text.
 */
#include "basic/bl_aes.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte. The bound i + 1 < size drops a trailing odd digit, so "abc"
// yields the single byte 0xab.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Keeps the low 8 bits of each mt19937 draw, so a test with a fixed seed sees the same bytes on
// every run.
Bytes RandomBytes(std::mt19937& rng, size_t count) {
    Bytes bytes(count);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

// ECB encryption by Crypto++, the reference our cipher is compared with.
Bytes ReferenceEncrypt(const Bytes& key, const Bytes& plain) {
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size());
    Bytes out(plain.size());
    cipher.ProcessData(out.data(), plain.data(), plain.size());
    return out;
}

// Lets the padded tests look at the plaintext the library actually encrypted, pad bytes included.
Bytes ReferenceDecrypt(const Bytes& key, const Bytes& cipher_text) {
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size());
    Bytes out(cipher_text.size());
    cipher.ProcessData(out.data(), cipher_text.data(), cipher_text.size());
    return out;
}

// The key state is process-wide: every test starts and ends without a key and without a default key.
class BlAesTest : public ::testing::Test {
  protected:
    // Resetting on both sides keeps a key installed by one test from leaking into the next, since
    // the key state is global.
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // An empty text is refused by BlAesSetDefaultKeyText. As the default-key test shows for other
    // wrong lengths, a refused text also drops any configured default key.
    static void Reset() {
        bl::BlAesFreeKey();
        bl::BlAesSetDefaultKeyText("");
    }
    // Frees first because BlAesInitKey has no effect while a key is already installed, as
    // InstalledKeyStaysUntilFreed shows.
    static void Install(const Bytes& key) {
        bl::BlAesFreeKey();
        bl::BlAesInitKey(key.data(), static_cast<int>(key.size()));
    }
};

// One plaintext under the 16-, 24- and 32-byte example keys, so each key length is checked against
// a known cipher text.
TEST_F(BlAesTest, ReproducesTheFips197ExampleVectors) {
    struct Vector {
        const char* key;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.key);
        Install(FromHex(v.key));
        Bytes out(16);
        // The return value is the number of bytes processed, which is 16 for one block.
        ASSERT_EQ(16, bl::BlAesEncrypt(plain.data(), 16, out.data()));
        EXPECT_EQ(FromHex(v.cipher), out);
        Bytes back(16);
        ASSERT_EQ(16, bl::BlAesDecrypt(out.data(), 16, back.data()));
        EXPECT_EQ(plain, back);

        // In place gives the same.
        Bytes buffer = plain;
        // Passing the same buffer as input and output must give the same result as separate
        // buffers.
        ASSERT_EQ(16, bl::BlAesEncrypt(buffer.data(), 16, buffer.data()));
        EXPECT_EQ(FromHex(v.cipher), buffer);
        ASSERT_EQ(16, bl::BlAesDecrypt(buffer.data(), 16, buffer.data()));
        EXPECT_EQ(plain, buffer);
    }
}

TEST_F(BlAesTest, AgreesWithCryptoppOnRandomKeysAndBlocks) {
    std::mt19937 rng(20240611);
    for (size_t key_length : {16u, 24u, 32u}) {
        for (int round = 0; round < 40; ++round) {
            const Bytes key = RandomBytes(rng, key_length);
            // The length is 16 × (1 + r % 6), always 16 to 96 bytes in whole blocks. For example,
            // r % 6 = 2 gives 48 bytes, which must match Crypto++ ECB block for block.
            const Bytes plain = RandomBytes(rng, 16 * (1 + rng() % 6));
            Install(key);
            Bytes cipher_text(plain.size());
            ASSERT_EQ(
                static_cast<int>(plain.size()),
                bl::BlAesEncrypt(plain.data(), static_cast<uint32_t>(plain.size()), cipher_text.data()));
            ASSERT_EQ(ReferenceEncrypt(key, plain), cipher_text) << "key length " << key_length;
            Bytes back(plain.size());
            ASSERT_EQ(static_cast<int>(plain.size()),
                      bl::BlAesDecrypt(cipher_text.data(), static_cast<uint32_t>(plain.size()), back.data()));
            ASSERT_EQ(plain, back);
        }
    }
}

TEST_F(BlAesTest, KeyLengthSelectsTheCipherAndShortKeysAreRefused) {
    std::mt19937 rng(7);
    const Bytes plain = RandomBytes(rng, 32);
    Bytes out(32, 0xAA);

    // Below 16 bytes nothing is installed, so nothing can be encrypted.
    const Bytes short_key = RandomBytes(rng, 15);
    // The fixture has already cleared the key, so a 15-byte key is the only thing that could be
    // installed here.
    bl::BlAesInitKey(short_key.data(), 15);
    EXPECT_EQ(0, bl::BlAesEncrypt(plain.data(), 32, out.data()));
    // A null key with an acceptable length installs nothing either.
    bl::BlAesInitKey(nullptr, 32);
    EXPECT_EQ(0, bl::BlAesEncrypt(plain.data(), 32, out.data()));
    // Both refused encryptions left the 0xAA fill in place, so a refused call writes nothing.
    EXPECT_EQ(Bytes(32, 0xAA), out);

    // A length other than 24 or 32 is AES-128 over the first 16 bytes.
    const Bytes key20 = RandomBytes(rng, 20);
    Install(key20);
    ASSERT_EQ(32, bl::BlAesEncrypt(plain.data(), 32, out.data()));
    // A 20-byte key therefore encrypts exactly as Crypto++ AES-128 does with key20[0..15]; the
    // last 4 bytes are ignored.
    EXPECT_EQ(ReferenceEncrypt(Bytes(key20.begin(), key20.begin() + 16), plain), out);
}

TEST_F(BlAesTest, InstalledKeyStaysUntilFreed) {
    std::mt19937 rng(11);
    const Bytes first = RandomBytes(rng, 32);
    const Bytes second = RandomBytes(rng, 32);
    const Bytes plain = RandomBytes(rng, 16);
    Bytes out(16);

    bl::BlAesInitKey(first.data(), 32);
    bl::BlAesInitKey(second.data(), 32);  // no effect: a key is installed
    ASSERT_EQ(16, bl::BlAesEncrypt(plain.data(), 16, out.data()));
    EXPECT_EQ(ReferenceEncrypt(first, plain), out);

    // After freeing, every encryption returns 0 until a key is installed again.
    bl::BlAesFreeKey();
    EXPECT_EQ(0, bl::BlAesEncrypt(plain.data(), 16, out.data()));
    // With the slot empty again, the second key now takes effect.
    bl::BlAesInitKey(second.data(), 32);
    ASSERT_EQ(16, bl::BlAesEncrypt(plain.data(), 16, out.data()));
    EXPECT_EQ(ReferenceEncrypt(second, plain), out);
}

TEST_F(BlAesTest, RefusedLengthsAndMissingKeyLeaveTheOutputUntouched) {
    const Bytes plain(48, 0x11);
    Bytes out(48, 0xAA);
    const Bytes untouched = out;
    uint8_t block[16] = {};

    // No key installed: every cipher call gives 0.
    EXPECT_EQ(0, bl::BlAesEncrypt(plain.data(), 48, out.data()));
    EXPECT_EQ(0, bl::BlAesDecrypt(plain.data(), 48, out.data()));
    // The padded and last-block calls are refused without a key, even with room to spare.
    EXPECT_EQ(0, bl::BlAesEncryptPadded(plain.data(), 5, out.data(), 48));
    EXPECT_EQ(0, bl::BlAesDecryptPadded(plain.data(), 32, out.data(), 48));
    EXPECT_EQ(0, bl::BlAesEncryptLastBlock(plain.data(), 5, block));
    EXPECT_EQ(untouched, out);

    Install(Bytes(16, 0x01));
    // Lengths must be non-zero multiples of 16. The values 20 and 47 fail, and so does 0, which
    // gives 0 instead of an empty success.
    EXPECT_EQ(0, bl::BlAesEncrypt(plain.data(), 20, out.data()));
    EXPECT_EQ(0, bl::BlAesDecrypt(plain.data(), 47, out.data()));
    EXPECT_EQ(0, bl::BlAesEncrypt(plain.data(), 0, out.data()));
    // EncryptLastBlock refuses a full 16-byte input even with a key installed, while the keyless
    // case above used 5 bytes.
    EXPECT_EQ(0, bl::BlAesEncryptLastBlock(plain.data(), 16, block));
    EXPECT_EQ(untouched, out);
}

TEST_F(BlAesTest, PaddedRoundTrip) {
    std::mt19937 rng(3);
    const Bytes key = RandomBytes(rng, 32);
    Install(key);
    // BlAesPaddedSize rounds up to the next multiple of 16 strictly above n: 5→16, 16→32, 47→48.
    // BlAesDecryptedSize gives 32 for 32 bytes, the most the data can be before the pad is read.
    EXPECT_EQ(16u, bl::BlAesPaddedSize(5));
    EXPECT_EQ(32u, bl::BlAesPaddedSize(16));
    EXPECT_EQ(48u, bl::BlAesPaddedSize(47));
    EXPECT_EQ(32u, bl::BlAesDecryptedSize(32));

    // 5 bytes: the data and eleven bytes of 11.
    const Bytes five = {1, 2, 3, 4, 5};
    Bytes out(16);
    ASSERT_EQ(16, bl::BlAesEncryptPadded(five.data(), 5, out.data(), 16));
    Bytes expected_plain = five;
    // The pad value is the pad count, 16 − 5 = 11.
    expected_plain.resize(16, 11);
    EXPECT_EQ(expected_plain, ReferenceDecrypt(key, out));

    // 16 bytes: a full block of sixteen bytes of 16 follows; 31 bytes of room are too few.
    const Bytes sixteen = RandomBytes(rng, 16);
    Bytes padded(32, 0xAA);
    // 31 bytes of room are one short of the 32 needed, so the call returns 0 and leaves the 0xAA
    // fill intact.
    EXPECT_EQ(0, bl::BlAesEncryptPadded(sixteen.data(), 16, padded.data(), 31));
    EXPECT_EQ(Bytes(32, 0xAA), padded);
    ASSERT_EQ(32, bl::BlAesEncryptPadded(sixteen.data(), 16, padded.data(), 32));
    Bytes full_plain = sixteen;
    full_plain.resize(32, 16);
    EXPECT_EQ(full_plain, ReferenceDecrypt(key, padded));

    // Decryption gives 16 and zeroes the 16 pad bytes behind the data.
    Bytes back(32, 0xAA);
    // Decryption also needs room for the full 32 cipher bytes, not just the 16 data bytes it
    // returns.
    EXPECT_EQ(0, bl::BlAesDecryptPadded(padded.data(), 32, back.data(), 31));
    ASSERT_EQ(16, bl::BlAesDecryptPadded(padded.data(), 32, back.data(), 32));
    EXPECT_EQ(sixteen, Bytes(back.begin(), back.begin() + 16));
    // The pad region in the output is cleared to zero rather than left holding the count 16.
    EXPECT_EQ(Bytes(16, 0), Bytes(back.begin() + 16, back.end()));

    // No input at all: one block of sixteen bytes of 16.
    Bytes empty_padded(16);
    // A null input with length 0 is accepted and produces one whole pad block.
    ASSERT_EQ(16, bl::BlAesEncryptPadded(nullptr, 0, empty_padded.data(), 16));
    EXPECT_EQ(Bytes(16, 16), ReferenceDecrypt(key, empty_padded));

    // Every length from 0 to 40 comes back, in place too.
    for (uint32_t n = 0; n <= 40; ++n) {
        const Bytes data = RandomBytes(rng, n);
        Bytes buffer(bl::BlAesPaddedSize(n));
        std::copy(data.begin(), data.end(), buffer.begin());
        const int padded_length =
            bl::BlAesEncryptPadded(buffer.data(), n, buffer.data(), static_cast<uint32_t>(buffer.size()));
        ASSERT_EQ(static_cast<int>(buffer.size()), padded_length);
        ASSERT_EQ(static_cast<int>(n), bl::BlAesDecryptPadded(buffer.data(), padded_length, buffer.data(),
                                                              static_cast<uint32_t>(buffer.size())));
        EXPECT_EQ(data, Bytes(buffer.begin(), buffer.begin() + n)) << n;
    }
}

TEST_F(BlAesTest, DecryptPaddedRejectsForgedPadCounts) {
    std::mt19937 rng(5);
    const Bytes key = RandomBytes(rng, 16);
    Install(key);

    // A last block whose pad count is above 16 would reach before the block: refused, output untouched.
    for (uint8_t pad : {17, 0x80, 0xFF}) {
        Bytes plain = RandomBytes(rng, 32);
        // The last byte of the final block is where the decryptor reads the pad count.
        plain[31] = pad;
        // Encrypting with Crypto++ yields a valid cipher text whose only flaw is the forged count.
        const Bytes forged = ReferenceEncrypt(key, plain);
        Bytes out(32, 0xAA);
        // Counts of 17, 0x80 and 0xFF are all above 16 and would reach before the final block, so
        // they are refused.
        EXPECT_EQ(0, bl::BlAesDecryptPadded(forged.data(), 32, out.data(), 32)) << int(pad);
        EXPECT_EQ(Bytes(32, 0xAA), out);
    }

    // A count of 0 gives the full length and changes nothing.
    Bytes plain = RandomBytes(rng, 16);
    // A count of 0 strips nothing, so all 16 bytes come back unchanged.
    plain[15] = 0;
    const Bytes zero_pad = ReferenceEncrypt(key, plain);
    Bytes out(16);
    EXPECT_EQ(16, bl::BlAesDecryptPadded(zero_pad.data(), 16, out.data(), 16));
    EXPECT_EQ(plain, out);

    // No last block at all.
    EXPECT_EQ(0, bl::BlAesDecryptPadded(zero_pad.data(), 0, out.data(), 16));

    // BlAesStripPadding works on one plaintext block. It returns the data length 16 − count, or −1
    // with the block unchanged when the count is above 16.
    uint8_t block[16] = {};
    block[15] = 17;
    EXPECT_EQ(-1, bl::BlAesStripPadding(block));
    EXPECT_EQ(17, block[15]);
    block[15] = 3;
    // The bytes before the count are not compared with it: the 9s at indices 13 and 14 are zeroed
    // along with the count byte, giving 16 − 3 = 13.
    block[14] = block[13] = 9;
    EXPECT_EQ(13, bl::BlAesStripPadding(block));
    EXPECT_EQ(0, block[13] + block[14] + block[15]);
}

// Seeded from random_device, so the key text differs on every run.
TEST_F(BlAesTest, DefaultKeyComesFromTheConfiguredText) {
    // A made-up key text for the test: 32 lower-case hexadecimal digits.
    std::mt19937 rng(std::random_device{}());
    std::string text;
    for (int i = 0; i < 32; ++i) {
        text += "0123456789abcdef"[rng() % 16];
    }
    const Bytes plain = RandomBytes(rng, 48);
    Bytes out(48);

    // Nothing configured: nothing installed.
    bl::BlAesInitDefaultKey();
    // With no configured text, BlAesInitDefaultKey installs nothing.
    EXPECT_EQ(0, bl::BlAesEncrypt(plain.data(), 48, out.data()));

    // The text's 32 ASCII bytes are the 256-bit key.
    ASSERT_TRUE(bl::BlAesSetDefaultKeyText(text));
    bl::BlAesInitDefaultKey();
    bl::BlAesInitDefaultKey();  // again: no change
    ASSERT_EQ(48, bl::BlAesEncrypt(plain.data(), 48, out.data()));
    // The characters are used as raw ASCII bytes, not hex-decoded, so 32 characters make a 32-byte
    // AES-256 key.
    EXPECT_EQ(ReferenceEncrypt(Bytes(text.begin(), text.end()), plain), out);

    // A text of another length is refused and removes the configured key.
    bl::BlAesFreeKey();
    // Both 31 and 33 characters are refused, and the refusal clears the text configured above.
    EXPECT_FALSE(bl::BlAesSetDefaultKeyText(text.substr(0, 31)));
    EXPECT_FALSE(bl::BlAesSetDefaultKeyText(text + "0"));
    // Only the default key is absent after the refusals; the installed key was already freed
    // above.
    bl::BlAesInitDefaultKey();
    EXPECT_EQ(0, bl::BlAesEncrypt(plain.data(), 48, out.data()));
}

}  // namespace
