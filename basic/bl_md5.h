#pragma once
// MD5 digests (RFC 1321) written as hexadecimal text. Two families give the same digest in different
// letter case: BlMD5Buffer/BlMD5File/BlMD5Directory (Crypto++, upper case) and BlMD5Hash/BlMD5String
// (our own implementation, lower case). MD5 only names things here (the host fingerprint); it protects
// nothing.
#include <cstdint>
#include <string>

namespace bl {

// MD5 of `length` bytes as 32 upper-case hexadecimal characters.
std::string BlMD5Buffer(const void* data, unsigned length);
// MD5 of a file's bytes as 32 upper-case hexadecimal characters; "" when the file cannot be opened or
// read.
std::string BlMD5File(const std::string& path);
// MD5 over the concatenated BlMD5File texts of every regular file under the directory in the order of
// bl::BlDirectory::BlGetFileNameList: a directory's own files (by name) before those of its
// sub-directories (by name, depth first); a sub-directory that cannot be listed is skipped. A directory
// without files gives the MD5 of the empty input; "" when the directory cannot be listed or a file under
// it cannot be read. Symbolic links to directories are not followed.
std::string BlMD5Directory(const std::string& path);

// MD5 of the text's bytes as 32 lower-case hexadecimal characters.
std::string BlMD5String(const std::string& text);

// Running MD5 over bytes. The digest may be read at any time; more data may follow, and the next digest
// then covers everything added so far.
class BlMD5Hash {
  public:
    explicit BlMD5Hash(const std::string& text);

    void Update(const unsigned char* input, unsigned count);
    // The 16 digest bytes of everything added so far (valid until the next Update).
    const unsigned char* Digest();
    // The digest as 32 lower-case hexadecimal characters.
    std::string ToString();

  private:
    void Transform(const unsigned char* block);
    static void Encode(unsigned char* output, const uint32_t* input, unsigned length);
    static void Decode(uint32_t* output, const unsigned char* input, unsigned length);

    bool finished_ = false;
    uint32_t state_[4];
    uint32_t count_[2];  // number of bits added modulo 2^64, low word first
    unsigned char buffer_[64];
    unsigned char digest_[16];
};

}  // namespace bl
