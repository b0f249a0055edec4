// Directory search on the host's drives: Windows wildcards, case, order, codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "winhost/wh_error.h"
#include "winhost/wh_find_file.h"
#include "winhost/wh_host.h"

using namespace winhost;

namespace {

// Case is ignored ("INIT.ORA.1032" matches "ini*.ora*"), a trailing ".*" also matches a name with
// no dot ("init" matches "init.*"), "?" takes exactly one character, "*" matches the empty name,
// and an empty pattern matches nothing.
TEST(WinhostFindFile, WildcardRules) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"ini*.ora*", "init.ora", true},
        {"ini*.ora*", "INIT.ORA.1032", true},
        {"ini*.ora*", "initORCL.ora", true},
        {"ini*.ora*", "init.txt", false},
        {"ini*.ora*", "xinit.ora", false},
        {"*.*", "noext", true},
        {"init.*", "init", true},
        {"init.*", "init.ora", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYcZ", false},
        {"", "a", false},
    };
    // Each failure names its pattern and name, since the table gives no other label.
    for (const Case& c : cases)
        EXPECT_EQ(c.match, WildcardMatch(c.pattern, c.name)) << c.pattern << " " << c.name;
}

TEST(WinhostFindFile, SearchListsMatchesInNameOrder) {
    ScopedHost host;
    std::string dir = MapHostPath("E:\\data\\Pfile");
    std::filesystem::create_directories(dir);
    // A folder whose name matches the pattern, so the search must list directories too.
    std::filesystem::create_directories(dir + "/init.ora.dir");
    for (const char* name : {"init.ora.b", "INIT.ORA.a", "init.txt", "Init.ora"})
        std::ofstream(dir + "/" + name) << "12345";

    WIN32_FIND_DATAA data;
    // The path's case differs from the folders created, so folder lookup must ignore case.
    HFIND search = FindFirstFileA("e:\\DATA\\pfile\\ini*.ora*", &data);  // folders without regard to case
    ASSERT_NE(INVALID_FIND_HANDLE, search);
    std::vector<std::string> names{data.cFileName};
    EXPECT_EQ(5u, data.nFileSizeLow);
    while (FindNextFileA(search, &data)) names.push_back(data.cFileName);
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    // Order compares names without case, so "Init.ora" sorts before "INIT.ORA.a", "init.ora.b" and
    // "init.ora.dir"; "init.txt" fails the pattern.
    EXPECT_EQ((std::vector<std::string>{"Init.ora", "INIT.ORA.a", "init.ora.b", "init.ora.dir"}), names);
    // The last entry left in data is init.ora.dir, the folder.
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(FindClose(search));
    // A handle closed once is invalid afterwards, for FindClose and FindNextFileA alike.
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(FindNextFileA(search, &data));

    struct Bad {
        std::string pattern;
        // No match gives ERROR_FILE_NOT_FOUND; a missing folder, a path with no drive letter, or
        // ".." above the root gives ERROR_PATH_NOT_FOUND; a 300-character name is out of range.
        DWORD error;
    } bad[] = {
        {"E:\\data\\pfile\\nothing*", ERROR_FILE_NOT_FOUND},
        {"E:\\nowhere\\ini*", ERROR_PATH_NOT_FOUND},
        {"/etc/passwd", ERROR_PATH_NOT_FOUND},
        {"E:\\..\\..\\ini*", ERROR_PATH_NOT_FOUND},
        {"E:\\" + std::string(300, 'a'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(INVALID_FIND_HANDLE, FindFirstFileA(b.pattern.c_str(), &data)) << b.pattern;
        EXPECT_EQ(b.error, GetLastError()) << b.pattern;
    }
}

}  // namespace
