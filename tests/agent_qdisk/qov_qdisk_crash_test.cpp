// A crash on a transfer helper thread is reported like one on any other thread of the agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/qdisk/qov_qdisk_basic_win.h"
#include "basic/bl_dump_handler.h"
#include "tests/basic/bl_test_dir.h"
#include "tests/basic/bl_test_overflow.h"

namespace {

// EXPECT_EXIT runs the body in a child process, so the handler and the crash live only there; the
// parent then reads the dump the child left in the shared directory.
TEST(QdiskTransferHelperDeathTest, StackOverflowWritesADump) {
    bl_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_EXIT(
        {
            bl::BlDumpHandler handler;
            handler.SetDumpDir(dir.path());
            handler.Init();
            QdiskBoundedTransfer(
                "\\\\?\\PhysicalDrive2",
                [] {
                    // The recursion runs as the transfer's work, so the overflow happens on the
                    // thread that carries the transfer out.
                    volatile int depth = 0;
                    return bl_test::Overflow(&depth);
                },
                60000);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // Exactly one file is expected, so a missing or duplicate dump fails the test.
    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) dumps.push_back(entry.path());
    ASSERT_EQ(dumps.size(), 1u);
    std::ifstream file(dumps[0]);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The closing marker shows the handler wrote the whole dump, not just its start, before the
    // process died.
    EXPECT_NE(text.find("signal: 11 SIGSEGV\n"), std::string::npos) << text;
    EXPECT_NE(text.find("end of dump\n"), std::string::npos) << text;
}

}  // namespace
