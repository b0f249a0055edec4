#include "basic/bl_config.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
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

// The table is kept in byte order of the keys (bytes above 0x7f after the ASCII ones) with the first line
// of each key, whatever order the lines come in.
TEST(BlConfigFile, TableKeepsByteOrderAndTheFirstOfEachKey) {
    TempDir dir;
    const std::string path = dir / "order.conf";
    const struct {
        const char* file;
        const char* written;
    } cases[] = {
        {"b=2\na=1\nb=3\n", "a = 1\nb = 2\n"},
        {"a=1\na=2\nb=1\nb=\n", "a = 1\nb = 1\n"},
        {"z=1\n\xc3\xa9=2\nA=3\n\x7f=4\n", "A = 3\nz = 1\n\x7f = 4\n\xc3\xa9 = 2\n"},
        {"ab=1\na=2\nabc=3\nab=4\n", "a = 2\nab = 1\nabc = 3\n"},
        {"x=1\n=empty\n = again\n", " = empty\nx = 1\n"},
        {"c=3\nb=2\na=1\n", "a = 1\nb = 2\nc = 3\n"},
        {"ClientType=2\nClientName=n\nClientIdX=3\nClient=4\nClientId=5\n\xc3\xa9lan-long=6\nzzzzzzzzz=7\n"
         "ZZZZZZZZZ=8\n",
         "Client = 4\nClientId = 5\nClientIdX = 3\nClientName = n\nClientType = 2\nZZZZZZZZZ = 8\n"
         "zzzzzzzzz = 7\n\xc3\xa9lan-long = 6\n"},
        {"abcdefg\x80x=1\nabcdefgzx=2\nabcdefgh=3\nabcdefghij=4\nabcdefghi=5\n",
         "abcdefgh = 3\nabcdefghi = 5\nabcdefghij = 4\nabcdefgzx = 2\nabcdefg\x80x = 1\n"},
        {"no entries\n", ""},
    };
    for (const auto& c : cases) {
        WriteFile(path, c.file);
        BlConfigFile file;
        ASSERT_TRUE(file.Init(path.c_str())) << c.file;
        ASSERT_TRUE(file.Sync(0)) << c.file;
        EXPECT_EQ(ReadFile(path), c.written) << c.file;
    }
}

// Thousands of lines: a run in order, then keys in no order with many repeats (some of the first run's
// keys among them), then another run in order. Each key keeps its first value and the rewrite lists each
// key once, in byte order.
TEST(BlConfigFile, ManyUnorderedAndRepeatedKeysKeepTheFirstOfEach) {
    TempDir dir;
    const std::string path = dir / "many.conf";
    std::vector<std::pair<std::string, std::string>> lines;
    char key[32];
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(key, sizeof key, "m%04d", i);
        lines.emplace_back(key, "first" + std::to_string(i));
    }
    for (int i = 0; i < 20000; ++i) {
        const int n = static_cast<int>((static_cast<long long>(i) * 7919 + 13) % 3000);
        if (n % 10 == 0) {
            std::snprintf(key, sizeof key, "m%04d", n / 3);
        } else {
            std::snprintf(key, sizeof key, "key.number%d", n);
        }
        lines.emplace_back(key, "v" + std::to_string(i));
    }
    for (int i = 0; i < 500; ++i) {
        std::snprintf(key, sizeof key, "zone-%04d", i);
        lines.emplace_back(key, "last" + std::to_string(i));
    }
    std::string text;
    std::map<std::string, std::string> first;  // the line rules: the first line of a key wins
    for (const auto& [k, v] : lines) {
        text += k + "=" + v + "\n";
        first.emplace(k, v);
    }
    WriteFile(path, text);

    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    std::string value;
    for (const char* k : {"m0000", "m0999", "key.number1", "key.number2999", "zone-0000", "zone-0499"}) {
        ASSERT_TRUE(file.GetValue(k, value)) << k;
        EXPECT_EQ(value, first.at(k)) << k;
    }
    EXPECT_FALSE(file.GetValue("key.number3000", value));
    EXPECT_FALSE(file.GetValue("zone-0500", value));
    EXPECT_FALSE(file.GetValue("m1000", value));
    ASSERT_TRUE(file.Sync(0));
    std::string expected;
    for (const auto& [k, v] : first) expected += k + " = " + v + "\n";
    EXPECT_EQ(ReadFile(path), expected);
}

TEST(BlConfigFile, SetValueKeepsTheTableInOrder) {
    TempDir dir;
    const std::string path = dir / "set.conf";
    WriteFile(path, "b=2\nd=4\n");
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"c", "3"}, {"a", "1"}, {"e", "5"}, {"b", "two"}, {"", "empty"}, {"e", "five"}}) {
        EXPECT_TRUE(file.SetValue(key, value)) << key;
    }
    std::string value;
    EXPECT_TRUE(file.GetValue("b", value));
    EXPECT_EQ(value, "two");
    EXPECT_FALSE(file.GetValue("bb", value));
    ASSERT_TRUE(file.Sync(0));
    EXPECT_EQ(ReadFile(path), " = empty\na = 1\nb = two\nc = 3\nd = 4\ne = five\n");
}

// Values set again and again, longer and shorter than before, on loaded and new keys: each key gives its
// last value and the rewrite lists exactly those.
TEST(BlConfigFile, ValuesSetAgainAndAgainGiveTheLastOne) {
    TempDir dir;
    const std::string path = dir / "churn.conf";
    WriteFile(path, "k00=loaded\nk10=loaded\nk20=loaded\n");
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    std::map<std::string, std::string> last = {{"k00", "loaded"}, {"k10", "loaded"}, {"k20", "loaded"}};
    for (int round = 0; round < 300; ++round) {
        for (int k = 0; k < 30; k += 3) {
            const std::string key = (k < 10 ? "k0" : "k") + std::to_string(k);
            // Lengths up to about 200, up and down from one round to the next.
            const size_t size = static_cast<size_t>((round * 37 + k * 11) % 200);
            const std::string value = std::to_string(round) + std::string(size, static_cast<char>('a' + k));
            ASSERT_TRUE(file.SetValue(key, value));
            last[key] = value;
        }
    }
    std::string expected;
    for (const auto& [key, value] : last) {
        std::string got;
        EXPECT_TRUE(file.GetValue(key, got)) << key;
        EXPECT_EQ(got, value) << key;
        expected += key + " = " + value + "\n";
    }
    ASSERT_TRUE(file.Sync(0));
    EXPECT_EQ(ReadFile(path), expected);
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

// The rewritten file has the old one's permission bits whatever the umask (the new file is made under it),
// and, where this process may give files away, the old one's owner and group, also in a set-group-ID
// directory, where a new file takes the directory's group.
TEST(BlConfigFile, RewriteKeepsModeAndOwnerWhateverTheNewFileWouldGet) {
    TempDir dir;
    const std::string path = dir / "mode.conf";
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{022, 0644}, {022, 0600}, {077, 0644},  {0, 0666},    {0, 0644},
                 {022, 0755}, {002, 0664}, {022, 04755}, {022, 02750}, {022, 01640}};
    const mode_t saved = ::umask(022);
    for (const auto& c : cases) {
        WriteFile(path, "a=1\n");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ::umask(c.umask);
        BlConfigFile file;
        ASSERT_TRUE(file.Init(path.c_str()));
        ASSERT_TRUE(file.SetValue("b", "2"));
        EXPECT_TRUE(file.WriteToConfig());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;
        EXPECT_EQ(ReadFile(path), "a = 1\nb = 2\n");
    }
    ::umask(saved);

    if (::geteuid() != 0) return;  // only root may give a file away
    const std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, 4242), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    const struct {
        std::string path;
        uid_t uid;
        gid_t gid;
    } owners[] = {{dir / "owned.conf", 4321, 8765},
                  {dir / "root.conf", 0, 0},
                  {shared + "/other_group.conf", 0, 0},  // the directory would give group 4242
                  {shared + "/dir_group.conf", 0, 4242},
                  {shared + "/someone.conf", 4321, 8765}};
    for (const auto& o : owners) {
        WriteFile(o.path, "a=1\n");
        ASSERT_EQ(::chown(o.path.c_str(), o.uid, o.gid), 0);
        ASSERT_EQ(::chmod(o.path.c_str(), 0640), 0);
        BlConfigFile file;
        ASSERT_TRUE(file.Init(o.path.c_str()));
        EXPECT_TRUE(file.WriteToConfig());
        struct stat st {};
        ASSERT_EQ(::stat(o.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, o.uid) << o.path;
        EXPECT_EQ(st.st_gid, o.gid) << o.path;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << o.path;
    }
}

// The rewrite goes through a new file beside the old one, named after the writing process and made only
// where no file is: a name left behind by an earlier process is passed by (and left alone), and a child
// process writes under its own number, not its parent's.
TEST(BlConfigFile, TemporaryFileIsTheWritersOwn) {
    TempDir dir;
    const std::string path = dir / "x.conf";
    WriteFile(path, "a=1\n");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    // The names of the files made in the directory since the last call.
    auto created = [watch] {
        std::vector<std::string> names;
        alignas(struct inotify_event) char buffer[4096];
        ssize_t got;
        while ((got = ::read(watch, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                if (event->len > 0) names.emplace_back(event->name);
                at += sizeof(struct inotify_event) + event->len;
            }
        }
        return names;
    };
    // "x.conf.tmp.<pid>.<n>" -> pid and n.
    auto parse = [](const std::string& name, long* pid, unsigned* n) {
        return std::sscanf(name.c_str(), "x.conf.tmp.%ld.%u", pid, n) == 2;
    };

    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    ASSERT_TRUE(file.WriteToConfig());
    std::vector<std::string> names = created();
    ASSERT_EQ(names.size(), 1u);
    long pid = 0;
    unsigned n = 0;
    ASSERT_TRUE(parse(names[0], &pid, &n)) << names[0];
    EXPECT_EQ(pid, static_cast<long>(::getpid()));

    const std::string taken = dir / ("x.conf.tmp." + std::to_string(pid) + "." + std::to_string(n + 1));
    WriteFile(taken, "left behind");
    created();
    ASSERT_TRUE(file.SetValue("b", "2"));
    ASSERT_TRUE(file.WriteToConfig());
    EXPECT_EQ(ReadFile(path), "a = 1\nb = 2\n");
    EXPECT_EQ(ReadFile(taken), "left behind");
    names = created();
    ASSERT_EQ(names.size(), 1u);
    long next_pid = 0;
    unsigned next = 0;
    ASSERT_TRUE(parse(names[0], &next_pid, &next)) << names[0];
    EXPECT_EQ(next_pid, pid);
    EXPECT_EQ(next, n + 2);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(file.SetValue("c", "3") && file.WriteToConfig() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(path), "a = 1\nb = 2\nc = 3\n");
    names = created();
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(parse(names[0], &next_pid, &next)) << names[0];
    EXPECT_EQ(next_pid, static_cast<long>(child));
    ::close(watch);
}

// Two processes rewriting one file at the same time: every rewrite succeeds, the file is at every moment
// one whole version or the other, and no temporary file is left.
TEST(BlConfigFile, TwoProcessesRewritingAtOnceNeverMixTheirFiles) {
    TempDir dir;
    const std::string path = dir / "both.conf";
    WriteFile(path, "who=nobody\n");
    BlConfigFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    const std::string parent_text = "pad = " + std::string(300, 'p') + "\nwho = parent\n";
    const std::string child_text = "pad = " + std::string(300, 'c') + "\nwho = child\n";
    constexpr int kRounds = 40;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = file.SetValue("pad", std::string(300, 'c')) && file.SetValue("who", "child");
        for (int i = 0; i < kRounds && ok; ++i) ok = file.WriteToConfig();
        _exit(ok ? 0 : 1);
    }
    ASSERT_TRUE(file.SetValue("pad", std::string(300, 'p')));
    ASSERT_TRUE(file.SetValue("who", "parent"));
    std::string mixed;
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(file.WriteToConfig());
        const std::string now = ReadFile(path);
        if (now != parent_text && now != child_text) mixed = now;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(mixed, "");
    const std::string last = ReadFile(path);
    EXPECT_TRUE(last == parent_text || last == child_text) << last;
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        entries += entry.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1);  // no temporary file left behind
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
