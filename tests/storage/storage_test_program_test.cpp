// The storage test program, run as a program of its own against a host directory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage_test_util.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"
#include "winhost/winhost.h"

using namespace storage_test;

namespace {

// Runs the storage test program with `args`, which is taken by value so the caller's vector is
// untouched. WINHOST_DIR points the program at this test's host directory.
int RunCommands(const std::string& dir, std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), STORAGE_TEST_PATH);
    return RunProgram(args, out, {"WINHOST_DIR=" + dir, "BL_TIME_SCALE=1000"});
}

// Counts the occurrences of `word`. Each search restarts one character after the last match, so
// overlapping matches count; an empty word counts text.size() + 1.
size_t Count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

// 0x89ABCDEF is printed unsigned as 2309737967. In the disk image it is stored little-endian at
// byte 440, the standard MBR disk-signature field, as EF CD AB 89.
TEST(StorageTestProgram, SetsAndReadsTheSignatureAsUnsignedIntoTheImage) {
    winhost::ScopedHost host;
    std::string out;
    ASSERT_EQ(RunCommands(host.Dir(), {"setsig", "1", "0x89ABCDEF"}, &out), 0);
    ASSERT_EQ(RunCommands(host.Dir(), {"getsig", "1"}, &out), 0);
    EXPECT_NE(out.find("the disk(1) Signature is 2309737967\n"), std::string::npos) << out;

    std::string image = winhost::DiskImagePath(1);
    ASSERT_FALSE(image.empty());
    std::ifstream in(image, std::ios::binary);
    in.seekg(440);
    unsigned char bytes[4] = {};
    in.read(reinterpret_cast<char*>(bytes), 4);
    EXPECT_EQ(bytes[0], 0xEF);
    EXPECT_EQ(bytes[1], 0xCD);
    EXPECT_EQ(bytes[2], 0xAB);
    EXPECT_EQ(bytes[3], 0x89);
}

// Disk numbers with letters, a negative disk number and a signature above 32 bits all give a
// non-zero exit.
TEST(StorageTestProgram, RefusesNonNumericDiskNumbersAndBadSignatures) {
    winhost::ScopedHost host;
    std::string out;
    EXPECT_NE(RunCommands(host.Dir(), {"getsig", "one"}, &out), 0);
    EXPECT_EQ(out.find("Signature is"), std::string::npos);
    EXPECT_NE(RunCommands(host.Dir(), {"setsig", "1x", "5"}, &out), 0);
    EXPECT_NE(RunCommands(host.Dir(), {"setsig", "1", "0x1FFFFFFFF"}, &out), 0);
    EXPECT_NE(RunCommands(host.Dir(), {"setboot", "-1", "1"}, &out), 0);
    // A GPT disk has no MBR signature.
    ASSERT_EQ(RunCommands(host.Dir(), {"getsig", "3"}, &out), 0);
    // Disk 3 is GPT, so the command still succeeds but reports 0xFFFFFFFF, printed as 4294967295.
    EXPECT_NE(out.find("the disk(3) Signature is 4294967295\n"), std::string::npos) << out;
}

TEST(StorageTestProgram, EveryCommandRunsAfterTheDump) {
    winhost::ScopedHost host;
    std::string out;
    // With no arguments the program exits 255 and prints only this message. An unknown command
    // instead exits 0 with its own message.
    EXPECT_EQ(RunCommands(host.Dir(), {}, &out), 255);
    EXPECT_EQ(out, "the input is invalid\n");

    ASSERT_EQ(RunCommands(host.Dir(), {"scan"}, &out), 0);
    // The banner for PhysicalDrive1 is expected exactly twice in one scan run.
    EXPECT_EQ(Count(out, "=========== \\\\?\\PhysicalDrive1 begin ========\n"), 2u);
    EXPECT_NE(out.find("serial id      : 600507680c808044a800000000000012\n"), std::string::npos);
    EXPECT_NE(out.find("    -------vol [E]-----\n"), std::string::npos);

    ASSERT_EQ(RunCommands(host.Dir(), {"dismount_vol", "E"}, &out), 0);
    EXPECT_NE(out.find("dismount vol E result : 0\n"), std::string::npos);
    EXPECT_EQ(RunCommands(host.Dir(), {"dismount_vol", "unkown"}, &out), 255);  // not a letter
    EXPECT_EQ(RunCommands(host.Dir(), {"dismount_vol"}, &out), 255);

    // Offline selects disk 1 by its serial id. The effect is checked in the host state the program
    // wrote (disk 1 offline), not only in its output.
    ASSERT_EQ(RunCommands(host.Dir(), {"offline", "600507680c808044a800000000000012"}, &out), 0);
    EXPECT_NE(out.find("dismount vol 600507680c808044a800000000000012 result : 0\n"), std::string::npos);
    auto state = host.State();
    for (const auto& d : state.storage.disks) {
        if (d.number == 1) {
            EXPECT_EQ(d.status, winhost::VDS_DS_OFFLINE);
        }
    }

    // setboot 0 0 must clear the active flag of disk 0's first partition.
    ASSERT_EQ(RunCommands(host.Dir(), {"setboot", "0", "0"}, &out), 0);
    state = host.State();
    for (const auto& d : state.storage.disks) {
        if (d.number == 0) {
            EXPECT_FALSE(d.partitions.at(0).active);
        }
    }

    ASSERT_EQ(RunCommands(host.Dir(), {"nonsense"}, &out), 0);
    EXPECT_NE(out.find("the input is invalid nonsense\n"), std::string::npos);
}
