#pragma once
// AES (FIPS-197, 128/192/256-bit keys) in ECB mode under one process-wide key.
//
// The key is installed once, before other threads start, and then only read: encryptions and
// decryptions may run on several threads at once. Installing or releasing a key must not overlap any
// other cipher call. Every cipher call gives 0 (nothing produced) while no key is installed.
//
// The default key is not built in: it is a deployment setting (the shared client settings' "LinkKey",
// the 32-character text whose ASCII bytes are the 256-bit key). Start-up hands the text over with
// BlAesSetDefaultKeyText; BlAesInitDefaultKey then installs it. No function here writes any message,
// and the key never leaves this module.
#include <cstdint>
#include <string>

namespace bl {

// Length of the default key text (its characters are the 256-bit key).
constexpr unsigned kBlAesDefaultKeyLength = 32;

// Makes `text` the default key that BlAesInitDefaultKey installs. True when the text has
// kBlAesDefaultKeyLength characters; any other text (the empty one included) removes the configured
// default key and gives false, so a wrong setting never leaves an older key in force.
bool BlAesSetDefaultKeyText(const std::string& text);

// Installs a key unless one is installed already (then it does nothing, whatever key is passed).
// A length of 24 selects AES-192, 32 AES-256, any other length AES-128 over the first 16 bytes;
// a key shorter than 16 bytes (or null) is refused and nothing is installed.
void BlAesInitKey(const void* key, int key_length);
// BlAesInitKey with the configured default key; nothing happens when none is configured.
void BlAesInitDefaultKey();
// Releases the installed key, so that a later BlAesInitKey installs a new one.
void BlAesFreeKey();

// ECB over whole 16-byte blocks; `in` and `out` may be the same buffer. The result is `length`
// (0 for an empty input); a length that is not a multiple of 16, or no installed key, gives 0 and
// leaves the output untouched.
int BlAesEncrypt(const void* in, uint32_t length, void* out);
int BlAesDecrypt(const void* in, uint32_t length, void* out);

// PKCS#7 padding (1 to 16 pad bytes) and ECB encryption. Gives the padded length, or 0 when the
// capacity is below BlAesPaddedSize(length) or no key is installed.
int BlAesEncryptPadded(const void* in, uint32_t length, void* out, uint32_t capacity);
// Decrypts every block and sets the pad bytes at the end of the output to 0. Gives the length without
// the padding, or 0 (output untouched) when the length is 0 or not a multiple of 16, the capacity is
// below BlAesDecryptedSize(length), the pad count in the last byte is above 16, or no key is installed.
// A pad count of 0 gives the full length.
int BlAesDecryptPadded(const void* in, uint32_t length, void* out, uint32_t capacity);

// n - n mod 16 + 16
uint32_t BlAesPaddedSize(uint32_t n);
// n
uint32_t BlAesDecryptedSize(uint32_t n);

// Encrypts one block made of the `remainder` (0..15) input bytes followed by 16 - remainder bytes of the
// value 16 - remainder. Gives 16, or 0 (nothing written) for a remainder above 15 or no installed key.
int BlAesEncryptLastBlock(const void* in, uint32_t remainder, void* out);
// Reads the pad count p from the last byte of a decrypted 16-byte block, sets the block's last p bytes
// to 0 and gives 16 - p; a count above 16 changes nothing and gives -1.
int BlAesStripPadding(unsigned char* block);

}  // namespace bl
