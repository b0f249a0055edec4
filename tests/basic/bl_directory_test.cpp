#include "basic/bl_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "basic/bl_console.h"
#include "basic/bl_file.h"
#include "tests/basic/bl_test_dir.h"

namespace {

using bl::BlDirectory;
using bl_test::CurrentDirGuard;
using bl_test::ReadFile;
using bl_test::TempDir;
using bl_test::WriteFile;

TEST(BlDirCreate, CreatesEveryMissingLevel) {
    TempDir dir;
    ASSERT_TRUE(BlDirCreate(dir.path()));  // exists already
    EXPECT_TRUE(BlDirCreate(dir / "x/y/z"));
    EXPECT_TRUE(BlDirIsExist(dir / "x/y/z"));
    // "\" separates too, and a trailing separator changes nothing.
    EXPECT_TRUE(BlDirCreate(dir.path() + "\\app\\log/qov_win_agent/"));
    EXPECT_TRUE(BlDirIsExist(dir / "app/log/qov_win_agent"));

    EXPECT_FALSE(BlDirCreate(""));
    WriteFile(dir / "file", "x");
    EXPECT_FALSE(BlDirCreate(dir / "file/sub"));  // a prefix that is a file
    EXPECT_FALSE(BlDirIsExist(dir / "file"));
}

TEST(BlDirCreate, RelativePathBelowWorkingDirectory) {
    TempDir dir;
    CurrentDirGuard guard;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_TRUE(BlDirCreate("log/a"));
    EXPECT_TRUE(BlDirIsExist(dir / "log/a"));
    EXPECT_EQ(BlDirGetCurrent(), dir.path() + "/");
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(BlDirGetCurrent(), "/");
}

TEST(BlDirectoryText, PathTable) {
    struct Case {
        const char* call;
        std::string result;
        std::string expected;
    };
    const Case cases[] = {
        {"AddSlash D:\\a\\", BlDirectory::BlAddSlash("D:\\a\\"), "D:\\a\\"},
        {"AddSlash D:\\a", BlDirectory::BlAddSlash("D:\\a"), "D:\\a/"},
        {"AddSlash empty", BlDirectory::BlAddSlash(""), ""},
        {"RemoveSlash a//", BlDirectory::BlRemoveSlash("a//"), "a/"},
        {"RemoveSlash a\\", BlDirectory::BlRemoveSlash("a\\"), "a"},
        {"RemoveSlash empty", BlDirectory::BlRemoveSlash(""), ""},
        {"GetFileName /a/b/", BlDirectory::BlGetFileName("/a/b/"), "b"},
        {"GetFileName a\\b.cpp", BlDirectory::BlGetFileName("a\\b.cpp"), "b.cpp"},
        {"GetFileName x\\y/z.h", BlDirectory::BlGetFileName("x\\y/z.h"), "z.h"},
        {"GetFileName plain", BlDirectory::BlGetFileName("plain"), "plain"},
        {"GetParentPath /a/b", BlDirectory::BlGetParentPath("/a/b"), "/a"},
        {"GetParentPath /a/b/", BlDirectory::BlGetParentPath("/a/b/"), "/a"},
        {"GetParentPath D:/", BlDirectory::BlGetParentPath("D:/"), ""},
        {"GetParentPath a\\b", BlDirectory::BlGetParentPath("a\\b"), "a"},
        {"GetParentPath plain", BlDirectory::BlGetParentPath("plain"), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;

    for (const char* path : {"/", "/var/log", "D:\\data", "d:/data", "C:\\"}) {
        EXPECT_TRUE(BlDirPathIsAbsolute(path)) << path;
    }
    for (const char* path : {"", "D:", "D:data", "D:\\\\data", "\\\\host\\share", "log/x", "1:\\x"}) {
        EXPECT_FALSE(BlDirPathIsAbsolute(path)) << path;
    }
}

TEST(BlDirGetSize, SumsFilesBreadthFirst) {
    TempDir dir;
    WriteFile(dir / "five", "12345");
    ASSERT_TRUE(BlDirCreate(dir / "sub"));
    WriteFile(dir / "sub/seven", "1234567");
    EXPECT_EQ(BlDirGetSize(dir.path()), 12u);
    EXPECT_EQ(BlDirGetSize(dir.path(), true), 12u);
    EXPECT_EQ(BlDirGetSize(dir.path(), false), 5u);
    EXPECT_EQ(BlDirGetSize(dir / "missing"), ~uint64_t{0});
    // The names kept out of the total, and links that would make the walk loop.
    ASSERT_TRUE(BlDirCreate(dir / "RECYCLER"));
    WriteFile(dir / "RECYCLER/big", std::string(100, 'x'));
    std::filesystem::create_directory_symlink(dir.path(), dir / "sub/loop");
    EXPECT_EQ(BlDirGetSize(dir.path()), 12u);
}

TEST(BlDirGetSubDirsAndFiles, ListsOneLevelAndAppends) {
    TempDir dir;
    WriteFile(dir / "b", "");
    WriteFile(dir / "a", "");
    ASSERT_TRUE(BlDirCreate(dir / "s/deeper"));
    std::vector<std::string> sub_dirs{"kept"};
    std::vector<std::string> files;
    ASSERT_TRUE(BlDirGetSubDirsAndFiles(dir.path(), sub_dirs, files));
    EXPECT_EQ(sub_dirs, (std::vector<std::string>{"kept", "s"}));
    EXPECT_EQ(files, (std::vector<std::string>{"a", "b"}));

    EXPECT_FALSE(BlDirGetSubDirsAndFiles(dir / "missing", sub_dirs, files));
    EXPECT_EQ(sub_dirs.size(), 2u);
}

TEST(BlDirectoryFileList, OwnFilesBeforeSubDirectories) {
    TempDir dir;
    WriteFile(dir / "b", "");
    WriteFile(dir / "a", "");
    ASSERT_TRUE(BlDirCreate(dir / "s"));
    WriteFile(dir / "s/c", "");
    ASSERT_TRUE(BlDirCreate(dir / "r/q"));
    WriteFile(dir / "r/q/d", "");
    WriteFile(dir / "r/e", "");

    std::vector<std::string> list;
    ASSERT_TRUE(BlDirectory::BlGetFileNameList(dir.path(), list));
    const std::string base = dir.path() + "/";
    EXPECT_EQ(list,
              (std::vector<std::string>{base + "a", base + "b", base + "r/e", base + "r/q/d", base + "s/c"}));

    // The failure's log line names the directory as given. It is given relative to the temporary directory:
    // the log drops every line holding "key", "pwd", "pass" or "token" in any case, and a temporary
    // directory's random name holds one now and then ("/tmp/bl_test_aKEy9x").
    CurrentDirGuard guard;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    bl::BlConsole::Capture console;
    EXPECT_FALSE(BlDirectory::BlGetFileNameList("missing", list));
    EXPECT_NE(console.Err().find("|bl::BlDirectory::BlGetFileNameList|BlDirGetSubDirsAndFiles failed: "
                                 "dir_path =missing/\r\n"),
              std::string::npos)
        << console.Err();
}

// Delete and move act on the path as it is: blanks or shell characters in a name change nothing.
TEST(BlDirDeleteMove, PathsAreNotCommands) {
    TempDir dir;
    const std::string odd = dir / "a b&touch injected;x";
    ASSERT_TRUE(BlDirCreate(odd + "/inner"));
    WriteFile(odd + "/inner/f", "data");
    ASSERT_TRUE(BlDirCreate(dir / "a"));  // what an unquoted command line would have hit

    EXPECT_TRUE(BlDirDelete(odd));
    EXPECT_FALSE(BlFileIsExist(odd));
    EXPECT_TRUE(BlDirIsExist(dir / "a"));
    EXPECT_FALSE(BlFileIsExist(dir / "injected"));
    EXPECT_FALSE(BlDirDelete(odd));  // nothing there any more
    WriteFile(dir / "plain", "x");
    EXPECT_FALSE(BlDirDelete(dir / "plain"));  // not a directory
    EXPECT_TRUE(BlFileIsExist(dir / "plain"));

    // Moves: a rename, a file replacing a file, and a move into an existing directory.
    ASSERT_TRUE(BlDirCreate(dir / "src dir"));
    WriteFile(dir / "src dir/f", "1");
    EXPECT_TRUE(BlDirMove(dir / "src dir", dir / "dst dir"));
    EXPECT_EQ(ReadFile(dir / "dst dir/f"), "1");
    WriteFile(dir / "old", "old");
    EXPECT_TRUE(BlDirMove(dir / "plain", dir / "old"));
    EXPECT_EQ(ReadFile(dir / "old"), "x");
    EXPECT_TRUE(BlDirMove(dir / "old", dir / "a"));
    EXPECT_EQ(ReadFile(dir / "a/old"), "x");
    EXPECT_FALSE(BlDirMove(dir / "missing", dir / "elsewhere"));
}

}  // namespace
