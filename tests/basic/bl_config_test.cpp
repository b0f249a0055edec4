#include "basic/bl_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <utility>
#include <vector>

#include "basic/bl_console.h"
#include "tests/basic/bl_test_dir.h"

namespace {

using bl::BlConfigFile;
using bl_test::CurrentDirGuard;
using bl_test::ReadFile;
using bl_test::TempDir;
using bl_test::WriteFile;

TEST(BlConfigFile, LoadsTheLineTable) {
    TempDir dir;
    const std::string path = dir / "a.conf";
    WriteFile(path, "a = 1\r\nb=two words \nc\n=x\n\n#d=e\nf=g=h\n a\t=\t2\na=3");
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));

    struct Case {
        const char* key;
        bool present;
        const char* value;
    };
    for (const Case& c : {Case{"a", true, "1"}, Case{"b", true, "two words"}, Case{"", true, "x"},
                          Case{"c", false, ""}, Case{"#d", true, "e"}, Case{"f", true, "g=h"}}) {
        std::string value = "untouched";
        EXPECT_EQ(file.GetValue(c.key, value), c.present) << c.key;
        EXPECT_EQ(value, c.present ? c.value : "untouched") << c.key;
    }
}

TEST(BlConfigFile, OverLongLineIsSkippedAndReadingGoesOn) {
    TempDir dir;
    const std::string path = dir / "long.conf";
    const std::string fits = "k511=" + std::string(506, 'v');  // 511 bytes before the line feed
    const std::string fits_cr = "kcr=" + std::string(506, 'v') + "\r";
    WriteFile(path, "first=1\n" + fits + "\n" + fits_cr + "\nlong=" + std::string(595, 'x') +
                        "\nServerIP=10.0.0.1\n" + "edge=" + std::string(507, 'y') + "\nlast=2");
    bl::BlConsole::Capture console;
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    std::string value;
    EXPECT_TRUE(file.GetValue("first", value));
    EXPECT_TRUE(file.GetValue("k511", value));
    EXPECT_EQ(value.size(), 506u);
    EXPECT_TRUE(file.GetValue("kcr", value));
    EXPECT_FALSE(file.GetValue("long", value));
    EXPECT_FALSE(file.GetValue("edge", value));  // 512 bytes
    EXPECT_TRUE(file.GetValue("ServerIP", value));
    EXPECT_EQ(value, "10.0.0.1");
    EXPECT_TRUE(file.GetValue("last", value));
    EXPECT_EQ(value, "2");
    EXPECT_NE(console.Err().find("line 4 is longer than 511 bytes, skipped"), std::string::npos);
    EXPECT_NE(console.Err().find("line 6 is longer than 511 bytes, skipped"), std::string::npos);
}

// One load reads a bounded amount: an endless source ends the reading with a warning instead of spinning.
TEST(BlConfigFile, LoadStopsAtItsBoundOnAnEndlessSource) {
    constexpr size_t kBound = size_t{1} << 20;
    const char* const kWarning = "reading stopped after 1048576 bytes, the rest is ignored";
    {
        // A child process, so that an endless load ends in a failed test rather than a hung one.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(30);
            bl::BlConsole::Capture console;
            BlConfigFile file;
            bool loaded = file.Init("/dev/zero");
            std::string value;
            bool warned = console.Err().find(kWarning) != std::string::npos;
            _exit(loaded && !file.GetValue("", value) && warned ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    // A file of exactly the bound loads whole; one byte more stops, dropping the line the bound cuts.
    TempDir dir;
    const std::string path = dir / "big.conf";
    std::string text = "first=1\n";
    const std::string filler = "pad=" + std::string(400, 'p') + "\n";
    while (text.size() + filler.size() <= kBound - 8) text += filler;
    text += std::string(kBound - 8 - text.size(), '\n') + "last=22\n";
    ASSERT_EQ(text.size(), kBound);
    for (bool longer : {false, true}) {
        WriteFile(path, longer ? text + "x" : text);
        bl::BlConsole::Capture console;
        BlConfigFile file;
        ASSERT_TRUE(file.Init(path.c_str()));
        std::string value;
        EXPECT_TRUE(file.GetValue("first", value));
        EXPECT_TRUE(file.GetValue("last", value));
        EXPECT_EQ(console.Err().find(kWarning) != std::string::npos, longer) << console.Err();
    }
    WriteFile(path, text.substr(0, kBound - 1) + "3\nnext=1\n");  // "last=223" ends just past the bound
    bl::BlConsole::Capture console;
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    std::string value;
    EXPECT_FALSE(file.GetValue("last", value));
    EXPECT_FALSE(file.GetValue("next", value));
    EXPECT_NE(console.Err().find(kWarning), std::string::npos);
}

// Files larger than any one read, with lines around the limit (and far past it) shifted by a growing run of
// blank lines: every such line falls on every position relative to where one read ends and the next
// begins, and still loads, or is skipped with its warning, exactly as its own length says.
TEST(BlConfigFile, LinesLoadByTheirLengthWhereverTheReadingSplitsThem) {
    TempDir dir;
    struct Line {
        std::string key;
        std::string value;
        std::string bytes;  // before the line feed
    };
    std::vector<Line> lines;
    std::string body;
    size_t cycle = 0;
    for (int round = 0; round < 4; ++round) {
        // Key, value length, carriage return: 511 bytes or fewer load, 512 or more do not.
        const struct {
            const char* key;
            size_t size;
            bool cr;
        } kinds[] = {{"short", 1, false},   {"fits", 505, false}, {"over", 506, false}, {"fitscr", 503, true},
                     {"overcr", 504, true}, {"far", 1200, false}, {"near", 499, false}};
        for (const auto& kind : kinds) {
            const std::string key = kind.key + std::to_string(round);
            const std::string value(kind.size, static_cast<char>('a' + lines.size() % 26));
            lines.push_back({key, value, key + "=" + value + (kind.cr ? "\r" : "")});
            body += lines.back().bytes + "\n";
        }
        if (round == 0) cycle = body.size();
    }
    body.pop_back();  // the last line without its line feed

    std::string failures;
    for (size_t shift = 0; shift <= cycle && failures.size() < 2000; ++shift) {
        // A new file each time (an ext4 file truncated and written again is flushed at its close).
        const std::string path = dir / ("shifted" + std::to_string(shift) + ".conf");
        WriteFile(path, std::string(shift, '\n') + body);
        bl::BlConsole::Capture console;
        BlConfigFile file;
        ASSERT_TRUE(file.Init(path.c_str()));
        ASSERT_EQ(::unlink(path.c_str()), 0);
        const std::string err = console.Err();
        size_t skipped = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool fits = lines[i].bytes.size() <= 511;
            std::string value = "untouched";
            if (file.GetValue(lines[i].key, value) != fits || value != (fits ? lines[i].value : "untouched"))
                failures += "shift " + std::to_string(shift) + ": " + lines[i].key + "\n";
            if (fits) continue;
            ++skipped;
            const std::string warning =
                "line " + std::to_string(shift + i + 1) + " is longer than 511 bytes, skipped";
            if (err.find(warning) == std::string::npos)
                failures += "shift " + std::to_string(shift) + ": no \"" + warning + "\"\n";
        }
        size_t warnings = 0;
        for (size_t at = 0; (at = err.find("is longer than", at)) != std::string::npos; ++at) ++warnings;
        if (warnings != skipped) failures += "shift " + std::to_string(shift) + ": warnings\n";
    }
    EXPECT_EQ(failures, "");
}

TEST(BlConfigFile, TypedGetters) {
    TempDir dir;
    const std::string path = dir / "t.conf";
    WriteFile(path,
              "empty=\nnum=12abc\nblank= 42 \nhex=0x10\nbig=99999999999\nneg=-99999999999\n"
              "addr=10.0.0.1 backup\nword=abc\n");
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));

    struct IntCase {
        const char* key;
        int expected;
    };
    for (const IntCase& c : {IntCase{"empty", 0}, IntCase{"num", 12}, IntCase{"blank", 42}, IntCase{"hex", 0},
                             IntCase{"big", INT_MAX}, IntCase{"neg", INT_MIN}, IntCase{"word", 0}}) {
        int value = -7;
        EXPECT_TRUE(file.GetValue<int>(c.key, &value)) << c.key;
        EXPECT_EQ(value, c.expected) << c.key;
    }
    long long big = 0;
    EXPECT_TRUE(file.GetValue<long long>("big", &big));
    EXPECT_EQ(big, 99999999999LL);

    int untouched = -7;
    EXPECT_FALSE(file.GetValue<int>("absent", &untouched));
    EXPECT_EQ(untouched, -7);
    EXPECT_FALSE(file.GetValue<int>("num", nullptr));

    std::string token;
    std::string whole;
    EXPECT_TRUE(file.GetValue<std::string>("addr", &token));
    EXPECT_TRUE(file.GetValue("addr", whole));
    EXPECT_EQ(token, "10.0.0.1");
    EXPECT_EQ(whole, "10.0.0.1 backup");
}

TEST(BlConfigFile, SyncWritesSortedAndReloads) {
    TempDir dir;
    const std::string path = dir / "s.conf";
    WriteFile(path, "b=2\na=1\n");
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    EXPECT_TRUE(file.SetValue("z", "1"));
    EXPECT_TRUE(file.SetValue("b", " spaced "));
    ASSERT_TRUE(file.Sync(0));
    EXPECT_EQ(ReadFile(path), "a = 1\nb =  spaced \nz = 1\n");

    EXPECT_TRUE(file.SetValue("only_in_memory", "1"));
    ASSERT_TRUE(file.Sync(1));
    std::string value;
    EXPECT_FALSE(file.GetValue("only_in_memory", value));
    EXPECT_TRUE(file.GetValue("b", value));
    EXPECT_EQ(value, "spaced");
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        entries += entry.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1);  // no temporary file left behind
}

// Lines of 510 and 511 bytes load; written with the spaces of the usual form they would grow past the limit
// and be skipped at the next reading, so they are written without them.
TEST(BlConfigFile, EntriesAtTheLineLimitSurviveARewrite) {
    TempDir dir;
    const std::string path = dir / "edge.conf";
    const std::string v509(509, 'v'), w508(508, 'w'), x507(507, 'x');
    WriteFile(path, "a=" + v509 + "\nb=" + w508 + "\nc=" + x507 + "\nd=1\n");
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    ASSERT_TRUE(file.Sync(0));
    EXPECT_EQ(ReadFile(path), "a=" + v509 + "\nb=" + w508 + "\nc = " + x507 + "\nd = 1\n");
    ASSERT_TRUE(file.Sync(1));
    const std::pair<std::string, std::string> entries[] = {{"a", v509}, {"b", w508}, {"c", x507}};
    for (const auto& [key, expected] : entries) {
        std::string value;
        EXPECT_TRUE(file.GetValue(key, value)) << key;
        EXPECT_EQ(value, expected) << key;
    }
}

TEST(BlConfigFile, RewriteKeepsPermissionsAndFailedWriteKeepsOldFile) {
    TempDir dir;
    const std::string path = dir / "perm.conf";
    WriteFile(path, "ApiKey=abc\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    ASSERT_TRUE(file.SetValue("x", "1"));
    ASSERT_TRUE(file.WriteToConfig());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A name at the length limit leaves no room for the temporary file beside it: the write fails before
    // anything happens to the old file.
    const std::string long_path = dir / std::string(250, 'n');
    WriteFile(long_path, "keep=1\n");
    BlConfigFile other;
    ASSERT_TRUE(other.Init(long_path.c_str()));
    ASSERT_TRUE(other.SetValue("keep", "2"));
    bl::BlConsole::Capture console;
    EXPECT_FALSE(other.Sync(0));
    EXPECT_EQ(ReadFile(long_path), "keep=1\n");
    EXPECT_NE(console.Err().find("Open Config file failed: " + long_path), std::string::npos);
}

// A settings file reached through a symbolic link: the rewrite replaces the file the link names, keeping
// its permissions, and the link stays a link.
TEST(BlConfigFile, RewriteThroughASymbolicLinkReplacesItsTarget) {
    TempDir dir;
    const std::string real = dir / "real.conf";
    const std::string link = dir / "link.conf";
    WriteFile(real, "b=2\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real.conf", link.c_str()), 0);
    BlConfigFile file;
    ASSERT_TRUE(file.Init(link.c_str()));
    ASSERT_TRUE(file.SetValue("a", "1"));
    ASSERT_TRUE(file.WriteToConfig());

    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(real), "a = 1\nb = 2\n");
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        entries += entry.exists() ? 1 : 0;
    EXPECT_EQ(entries, 2);  // the link and its file, no temporary file left behind
}

TEST(BlConfigFile, RefusesEntriesThatWouldBreakTheFormat) {
    BlConfigFile file;
    EXPECT_FALSE(file.SetValue("a", "1\nServerIP=evil"));
    EXPECT_FALSE(file.SetValue("a", "1\r"));
    EXPECT_FALSE(file.SetValue("a\nb", "1"));
    EXPECT_FALSE(file.SetValue("a=b", "1"));
    std::string value;
    EXPECT_FALSE(file.GetValue("a", value));
    EXPECT_TRUE(file.SetValue("a", "x=y"));  // "=" belongs to a value
    EXPECT_TRUE(file.GetValue("a", value));
    EXPECT_EQ(value, "x=y");
}

TEST(BlConfigFile, MissingFileAndDefaultPath) {
    TempDir dir;
    BlConfigFile file;
    EXPECT_FALSE(file.Init((dir / "missing.conf").c_str()));
    std::string value;
    EXPECT_FALSE(file.GetValue("a", value));
    EXPECT_FALSE(BlConfigFile().Load());          // no path
    EXPECT_FALSE(file.Init(dir.path().c_str()));  // a directory

    CurrentDirGuard guard;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir / "conf"));
    WriteFile(dir / "conf/config.xml", "from=default\n");
    EXPECT_EQ(BlConfigFile::GetDefaultPath(), "./conf/config.xml");
    ASSERT_TRUE(file.Init(nullptr));
    EXPECT_TRUE(file.GetValue("from", value));
    EXPECT_EQ(value, "default");
}

TEST(BlConfigFile, Trim) {
    EXPECT_EQ(BlConfigFile::Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(BlConfigFile::TrimLeft(" \ta "), "a ");
    EXPECT_EQ(BlConfigFile::TrimRight(" a \n"), " a");
    EXPECT_EQ(BlConfigFile::Trim(" \t\r\n"), "");
}

TEST(BlConfigService, ForwardsToItsFile) {
    TempDir dir;
    const std::string path = dir / "svc.conf";
    WriteFile(path, "ServerPort=9000\nServerIP= 10.1.1.1 x \n");
    bl::BlConfigService& service = bl::BlConfigService::Instance();
    ASSERT_TRUE(service.Init(path.c_str()));
    int port = 0;
    long long port64 = 0;
    std::string ip;
    std::string whole;
    EXPECT_TRUE(service.GetValue<int>("ServerPort", &port));
    EXPECT_TRUE(service.GetValue<long long>("ServerPort", &port64));
    EXPECT_TRUE(service.GetValue<std::string>("ServerIP", &ip));
    EXPECT_TRUE(service.GetValue("ServerIP", whole));
    EXPECT_EQ(port, 9000);
    EXPECT_EQ(port64, 9000);
    EXPECT_EQ(ip, "10.1.1.1");
    EXPECT_EQ(whole, "10.1.1.1 x");
    EXPECT_TRUE(service.SetValue("New", "1"));
    EXPECT_TRUE(service.Sync(0));
    EXPECT_EQ(ReadFile(path), "New = 1\nServerIP = 10.1.1.1 x\nServerPort = 9000\n");
    EXPECT_TRUE(service.UnInit(0));
}

TEST(BlConvert, NumbersFlagsAndTexts) {
    EXPECT_EQ(bl::ToString<int>(-42), "-42");
    EXPECT_EQ(bl::ToString<long long>(1234567890123LL), "1234567890123");
    EXPECT_EQ(bl::ToString<unsigned long>(4000000000UL), "4000000000");
    EXPECT_EQ(bl::ToString(true), "1");
    EXPECT_EQ(bl::ToString(false), "0");

    struct Case {
        const char* text;
        long long as_long_long;
        int as_int;
    };
    for (const Case& c :
         {Case{"12abc", 12, 12}, Case{" 42 ", 42, 42}, Case{"0x10", 0, 0}, Case{"", 0, 0}, Case{"abc", 0, 0},
          Case{"-7", -7, -7}, Case{"+8", 8, 8}, Case{"- 5", 0, 0},
          Case{"\t-2147483648", -2147483648LL, INT_MIN}, Case{"2147483648", 2147483648LL, INT_MAX},
          Case{"99999999999999999999", LLONG_MAX, INT_MAX},
          Case{"-99999999999999999999", LLONG_MIN, INT_MIN}}) {
        EXPECT_EQ(bl::FromString<long long>(c.text), c.as_long_long) << c.text;
        EXPECT_EQ(bl::FromString<int>(c.text), c.as_int) << c.text;
    }
    int target = 5;
    EXPECT_TRUE(bl::FromString<int>("x", target));
    EXPECT_EQ(target, 0);

    EXPECT_TRUE(bl::FromString<bool>("1"));
    EXPECT_FALSE(bl::FromString<bool>("0"));
    EXPECT_FALSE(bl::FromString<bool>(""));
    bool flag = false;
    EXPECT_TRUE(bl::FromString("1", flag));
    EXPECT_TRUE(flag);

    EXPECT_EQ(bl::FromString<std::string>("  a b"), "a");
    EXPECT_EQ(bl::FromString<std::string>(" \t "), "");
}

}  // namespace
