/*
 * Checks the MD5 helpers. BlMD5String gives lower-case hex of a digest, and BlMD5Buffer and
 * BlMD5File give the same digest in upper case. The incremental BlMD5Hash can be read and then fed
 * more data. BlMD5Directory hashes the joined file digests of a tree in a fixed order. File tests
 * write into a fresh temporary directory made by mkdtemp and remove it afterwards.
 */
#include "basic/bl_md5.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Makes an upper-case copy for comparing against the upper-case results.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Views a string's bytes as the unsigned input Update takes.
const unsigned char* Bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(BlMD5Test, BothFamiliesGiveTheRfc1321Digests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The last row holds a NUL byte, so the length must come from the string's size, not a
    // terminator; the 80-byte row spans two 64-byte blocks.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.digest, bl::BlMD5String(c.input));
        // The buffer family gives the same digest in upper case.
        EXPECT_EQ(Upper(c.digest), bl::BlMD5Buffer(c.input.data(), static_cast<unsigned>(c.input.size())));
    }
}

TEST(BlMD5Test, HashTakesMoreDataAfterADigest) {
    bl::BlMD5Hash hash("abc");
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hash.ToString());
    // Reading twice gives the same text, so reading the digest does not disturb the running state.
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hash.ToString());
    // Data added after a read continues the same message: abc then def hashes as abcdef.
    hash.Update(Bytes("def"), 3);
    EXPECT_EQ(bl::BlMD5String("abcdef"), hash.ToString());
    EXPECT_EQ("e80b5017098950fc58aad83c8c14978e", bl::BlMD5String("abcdef"));

    // A digest read while 56 or more bytes wait in the block buffer must leave them intact.
    for (size_t first : {55u, 56u, 60u, 63u, 64u, 120u}) {
        // The sizes straddle 56 bytes, where the 8-byte length no longer fits after the padding in
        // the same 64-byte block; 64 and 120 add a full block and a partial one. 70 more bytes
        // follow each.
        std::string data;
        for (size_t i = 0; i < first + 70; ++i) {
            data += static_cast<char>('A' + i % 26);
        }
        bl::BlMD5Hash running(data.substr(0, first));
        // The result is thrown away; only the read's effect on later data is under test.
        running.ToString();
        running.Update(Bytes(data) + first, 70);
        EXPECT_EQ(bl::BlMD5String(data), running.ToString()) << first;
    }
}

TEST(BlMD5Test, UnevenChunksGiveTheOneShotDigest) {
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // Fills 1 MiB with a byte pattern that does not repeat with a short period.
        data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    bl::BlMD5Hash hash("");
    size_t offset = 0;
    // Chunk sizes follow c → c×7 mod 1000 + 1 (1, 8, 57, 400, 801, ...), staying between 1 and
    // 1000 and crossing block boundaries at uneven points.
    for (unsigned chunk = 1; offset < data.size(); chunk = chunk * 7 % 1000 + 1) {
        // The last chunk is cut to what remains.
        const unsigned count = static_cast<unsigned>(std::min<size_t>(chunk, data.size() - offset));
        hash.Update(Bytes(data) + offset, count);
        offset += count;
    }
    EXPECT_EQ(bl::BlMD5Buffer(data.data(), static_cast<unsigned>(data.size())), Upper(hash.ToString()));
}

class BlMD5FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bl_md5_test.XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so the string is both the template and the
        // resulting path.
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing.
        fs::remove_all(dir_, ec);
    }
    std::string Write(const std::string& name, const std::string& content) {
        const fs::path path = fs::path(dir_) / name;
        // Parent directories are created so nested names like s/t/d can be written.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::string dir_;
};

TEST_F(BlMD5FileTest, FileDigest) {
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", bl::BlMD5File(Write("empty", "")));
    // The 15 bytes include a NUL, 0xff and CR LF; the file is written in binary mode so they land
    // on disk unchanged.
    const std::string content("binary\0\xff\r\n data", 15);
    EXPECT_EQ(bl::BlMD5Buffer(content.data(), 15), bl::BlMD5File(Write("data", content)));

    // Nothing to read: the empty text, no exception.
    EXPECT_EQ("", bl::BlMD5File(dir_ + "/missing"));
    // A missing path, a directory and the empty path all give the empty text.
    EXPECT_EQ("", bl::BlMD5File(dir_));
    EXPECT_EQ("", bl::BlMD5File(""));
}

TEST_F(BlMD5FileTest, DirectoryDigestCoversOwnFilesFirstThenSubDirectories) {
    // An empty directory hashes like empty input.
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", bl::BlMD5Directory(dir_));

    // The files are written out of order, yet the digest takes a, then b, then c in s, then d in
    // s/t. Names are sorted within each directory, and a directory's own files come before its
    // subdirectories.
    const std::string b = Write("b", "second");
    const std::string c = Write("s/c", "third");
    const std::string a = Write("a", "first");
    const std::string d = Write("s/t/d", "fourth");
    ASSERT_EQ(0, mkfifo((dir_ + "/s/fifo").c_str(), 0600));  // not a regular file: skipped, not read
    // The directory digest is the MD5 of the upper-case file digests joined in that order.
    const std::string digests = bl::BlMD5File(a) + bl::BlMD5File(b) + bl::BlMD5File(c) + bl::BlMD5File(d);
    EXPECT_EQ(bl::BlMD5Buffer(digests.data(), static_cast<unsigned>(digests.size())),
              bl::BlMD5Directory(dir_));
    // A trailing slash on the path does not change the result.
    EXPECT_EQ(bl::BlMD5Directory(dir_), bl::BlMD5Directory(dir_ + "/"));

    // A missing directory gives the empty text.
    EXPECT_EQ("", bl::BlMD5Directory(dir_ + "/missing"));
}

}  // namespace
