/*
 * Tests the free file functions and bl::BlDataFile against real files in a TempDir. A BlDataFile
 * object goes through Open, positioned Read and Write, Close and reopen. Failures are checked both
 * through return values and through the console lines captured by BlConsole::Capture. Further
 * tests cover lengths of 4 GiB and two threads writing through one shared open object.
 */
#include "basic/bl_data_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_file.h"
#include "tests/basic/bl_test_dir.h"

namespace {

using bl_test::ReadFile;
using bl_test::TempDir;
using bl_test::WriteFile;

TEST(BlFileFunctions, CreateDeleteExist) {
    TempDir dir;
    const std::string file = dir / "f";

    ASSERT_TRUE(BlFileCreate(file));
    EXPECT_TRUE(BlFileIsExist(file));
    WriteFile(file, "0123456789");
    EXPECT_TRUE(BlFileCreate(file));  // an existing file keeps its content
    EXPECT_EQ(ReadFile(file), "0123456789");
    EXPECT_EQ(BlFileGetSize(file), -1);

    EXPECT_TRUE(BlFileIsExist(dir.path()));  // a directory exists too
    EXPECT_FALSE(BlFileDelete(dir.path()));  // but is not deleted as a file
    EXPECT_TRUE(BlFileDelete(file));
    EXPECT_FALSE(BlFileIsExist(file));
    EXPECT_FALSE(BlFileDelete(file));
    EXPECT_FALSE(BlFileUnlink(file));
    // Creation fails when the parent directory is missing; no intermediate directory is made.
    EXPECT_FALSE(BlFileCreate(dir / "missing/f"));

    ASSERT_TRUE(BlFileCreate(file));
    EXPECT_TRUE(BlFileUnlink(file));
    EXPECT_FALSE(BlFileIsExist(file));
}

TEST(BlDataFile, ReadsStopAtEndOfFile) {
    TempDir dir;
    WriteFile(dir / "ten", "0123456789");
    bl::BlDataFile file;
    ASSERT_TRUE(file.Open(dir / "ten", false));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetFileSize(), -1);

    struct Case {
        int64_t offset;
        uint64_t length;
        uint64_t expected;
    };
    // Reads past the end still succeed with a short count: 32 bytes from offset 0 of a 10-byte
    // file give 10, and offset 100 gives 0.
    for (const Case& c : {Case{0, 32, 10}, Case{4, 3, 3}, Case{100, 8, 0}, Case{0, 0, 0}}) {
        char buffer[32] = {};
        // Preset to 99 so a call that leaves the count unwritten fails the 0 cases.
        uint64_t count = 99;
        EXPECT_TRUE(file.Read(buffer, c.offset, c.length, &count)) << c.offset << "/" << c.length;
        EXPECT_EQ(count, c.expected) << c.offset << "/" << c.length;
    }
    char buffer[4] = {};
    // A null count pointer is accepted, and bytes 6..9 still arrive.
    EXPECT_TRUE(file.Read(buffer, 6, 4, nullptr));
    EXPECT_EQ(std::string(buffer, 4), "6789");
}

TEST(BlDataFile, OpenCreatesMissingAndKeepsExisting) {
    TempDir dir;
    bl::BlConsole::Capture console;
    {
        bl::BlDataFile file;
        ASSERT_TRUE(file.Open(dir / "new", true));
        // Only a file that Open creates produces this stdout line; opening the existing file below
        // prints nothing.
        EXPECT_EQ(console.Out(), "Open new file " + (dir / "new") + "\n");
        EXPECT_TRUE(BlFileIsExist(dir / "new"));
        EXPECT_FALSE(file.Open(dir / "new", true));  // already open: refused, object unchanged
        EXPECT_TRUE(file.IsOpen());
    }

    console.Clear();
    const std::string forty(40, 'x');
    WriteFile(dir / "forty", forty);
    bl::BlDataFile file;
    ASSERT_TRUE(file.Open(dir / "forty", true));
    EXPECT_EQ(console.Out(), "");
    uint64_t count = 0;
    EXPECT_TRUE(file.Write("abcd", 0, 4, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.IsOpen());
    // Open with create set does not truncate an existing file: 4 bytes are replaced and the other
    // 36 stay.
    EXPECT_EQ(ReadFile(dir / "forty"), "abcd" + forty.substr(4));

    // Reopened after Close.
    ASSERT_TRUE(file.Open(dir / "forty", false));
    EXPECT_TRUE(file.Write("Z", 39, 1, nullptr));
    file.Close();
    // The 35 bytes from offset 4 cover positions 4..38, so Z at 39 leaves the size at 40.
    EXPECT_EQ(ReadFile(dir / "forty"), "abcd" + forty.substr(4, 35) + "Z");
}

TEST(BlDataFile, FailuresAreReported) {
    TempDir dir;
    bl::BlConsole::Capture console;
    bl::BlDataFile file;
    const std::string bad = dir / "missing/x";
    EXPECT_FALSE(file.Open(bad, false));
    EXPECT_FALSE(file.IsOpen());
    // GetPath reports the attempted path even though Open failed.
    EXPECT_EQ(file.GetPath(), bad);
    EXPECT_NE(console.Err().find("CreateFile " + bad + " failed with error 2"), std::string::npos);

    char buffer[8];
    uint64_t count = 77;
    EXPECT_FALSE(file.Read(buffer, 5, 8, &count));
    EXPECT_EQ(count, 77u);  // not touched when positioning fails
    EXPECT_FALSE(file.Write(buffer, 5, 8, &count));
    // On a closed object, both Read and Write fail while positioning, and the log line carries the
    // requested offset.
    EXPECT_NE(console.Err().find("failed to lseek offset = 5"), std::string::npos);

    // A directory cannot be opened as a data file.
    EXPECT_FALSE(file.Open(dir.path(), false));
}

// Lengths of 2 GiB and more are moved in full or fail; none is cut to its lower 32 bits.
TEST(BlDataFile, LengthsOfFourGiB) {
    TempDir dir;
    // 2^32 is 4294967296, whose lower 32 bits are all zero, so a length cut to 32 bits would move
    // nothing and the read count would be 0 instead of 10.
    const uint64_t four_gib = uint64_t{1} << 32;
    // Address space only: the pages are never touched beyond the bytes actually read.
    void* big =
        ::mmap(nullptr, four_gib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Without the reservation there is no buffer to pass, so the test stops here.
    ASSERT_NE(big, MAP_FAILED);

    WriteFile(dir / "ten", "0123456789");
    bl::BlDataFile file;
    ASSERT_TRUE(file.Open(dir / "ten", false));
    uint64_t count = 0;
    EXPECT_TRUE(file.Read(big, 0, four_gib, &count));
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::memcmp(big, "0123456789", 10), 0);
    file.Close();

    bl::BlConsole::Capture console;
    bl::BlDataFile full;
    // Every write to /dev/full fails, so the full-length Write must return false with count 0
    // rather than succeed on a shortened length.
    ASSERT_TRUE(full.Open("/dev/full", false));
    EXPECT_FALSE(full.Write(big, 0, four_gib, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_NE(console.Err().find("failed to write: offset =0"), std::string::npos);
    ::munmap(big, four_gib);
}

// With the lock on, positioning and transfer of one call are one step: records written by two threads at
// their own offsets all land where they belong.
TEST(BlDataFileThreads, LockedCallsAreIndivisible) {
    TempDir dir;
    bl::BlDataFile file;
    ASSERT_TRUE(file.Open(dir / "records", true));
    constexpr int kRecords = 200;
    constexpr size_t kSize = 4096;
    // Each thread takes every second record i, filling it with 'A' + i % 26 at offset i * 4096;
    // record 27 goes to offset 110592 and holds 'B'.
    auto writer = [&](int parity) {
        std::vector<char> record(kSize);
        for (int i = parity; i < kRecords; i += 2) {
            std::memset(record.data(), 'A' + i % 26, kSize);
            uint64_t count = 0;
            EXPECT_TRUE(file.Write(record.data(), static_cast<int64_t>(i) * kSize, kSize, &count));
            EXPECT_EQ(count, kSize);
        }
    };
    std::thread even(writer, 0);
    std::thread odd(writer, 1);
    even.join();
    odd.join();
    file.Close();

    std::string content = ReadFile(dir / "records");
    // 200 records of 4096 bytes make 819200 bytes, and the per-record check below catches any
    // record written at another thread's offset.
    ASSERT_EQ(content.size(), kRecords * kSize);
    for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(content.substr(i * kSize, kSize), std::string(kSize, static_cast<char>('A' + i % 26))) << i;
    }
}

}  // namespace
