/*
 * Tests the logging layer. It covers the line layouts of BlSysLog, BlModuleLog, BlAccessLog and
 * BlTraceLog and their macros, the level threshold, dropping of lines that look secret, the
 * fallback to standard error, daily file rollover, the BlLog file writer and concurrent use of the
 * BlLogManager singleton. The clock is frozen at a fixed local time through BlClock's fake, so
 * timestamps and dated file names are predictable. BlConsole::Capture collects what would go to
 * standard output and error. The fixture resets the shared manager in SetUp and points it at an
 * idle directory in TearDown, so no test depends on another's state.
 */
#include "basic/bl_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "basic/bl_directory.h"
#include "basic/bl_file.h"
#include "basic/bl_log_file.h"
#include "basic/bl_log_manager.h"
#include "basic/bl_thread.h"
#include "tests/basic/bl_test_dir.h"

namespace {

using bl::BlLogManager;
using bl_test::ReadFile;
using bl_test::TempDir;
using bl_test::WriteFile;

constexpr int64_t kTzOffset = 8 * 3600;  // local time is UTC+8

// Wall units (100 ns since 1970, UTC) of a local date and time in the zone above.
int64_t LocalUnits(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC, so subtracting the offset gives the real UTC second. For
    // example, local 2025-1-9 09:05:33 becomes 01:05:33 UTC. Multiplying by 10^7 then turns
    // seconds into 100 ns units.
    return (static_cast<int64_t>(::timegm(&t)) - kTzOffset) * 10000000;
}

// Freezes the fake clock at a local time: readings move only through AdvanceFake.
void SetLocalTime(int year, int month, int day, int hour, int minute, int second) {
    // The fake wall time and the zone offset are installed together so local dates and times come
    // out as set.
    bl::BlClock::InstallFake(LocalUnits(year, month, day, hour, minute, second), kTzOffset);
    bl::BlClock::SetScale(1e-9);
}

std::string Tid() {
    return std::to_string(bl::BlThread::GetCurrentThreadId());
}

// Where the manager points between tests, so that a later test's library lines still have a directory.
const std::string& IdleLogDir() {
    // A function-level static is built once on first use and lives until exit, so the directory
    // outlives every test.
    static TempDir dir;
    return dir.path();
}

// Every test shares this one instance, so anything one test leaves set reaches the next unless it
// is reset.
BlLogManager& Manager() {
    return BlLogManager::Instance();
}

class BlLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetLocalTime(2025, 1, 9, 9, 5, 33);
        // UnInit comes first so loggers from an earlier test are dropped before the directory and
        // table change.
        Manager().UnInit();
        Manager().SetLogLevel(0);
        ASSERT_TRUE(Manager().SetLogDir(dir_.path()));
        // Modules 0 to 5 get names; module 7, used below, is left out on purpose to test the
        // unregistered path.
        static std::vector<bl::LogInfo> rows = {{0, "System"},  {1, "Task"},    {2, "Cluster"},
                                                {3, "Service"}, {4, "Storage"}, {5, "Network"}};
        Manager().Init(&rows);
        // Clearing drops anything printed while setting up.
        console_.Clear();
    }
    void TearDown() override {
        Manager().UnInit();
        Manager().SetLogLevel(0);
        Manager().SetLogDir(IdleLogDir());
        // The real clock comes back for tests outside these fixtures.
        bl::BlClock::UseReal();
    }

    // Files are named module_date.log with an unpadded date, for example Storage_2025-1-9.log.
    std::string File(const std::string& module, const std::string& date = "2025-1-9") {
        return ReadFile(dir_ / (module + "_" + date + ".log"));
    }
    bool FileExists(const std::string& module, const std::string& date = "2025-1-9") {
        return BlFileIsExist(dir_ / (module + "_" + date + ".log"));
    }

    TempDir dir_;
    bl::BlConsole::Capture console_;
};

TEST_F(BlLogTest, LibraryLineShape) {
    // A library line holds the unpadded time, the thread id in parentheses, and the source file's
    // base name without directory or extension. The line number, the function and the formatted
    // message follow, and the line ends in CR LF.
    bl::BlSysLog("/build/src/basic/bl_task_manager.cpp", 95, "bl::BlTaskManager::Init",
                 "BlTaskManager init ok, thread_number:%d, reference:%d.", 5, 1);
    const std::string line =
        "9:5:33|(" + Tid() +
        ")bl_task_manager:95|bl::BlTaskManager::Init|BlTaskManager init ok, thread_number:5, "
        "reference:1.\r\n";
    // Library lines go to the file named system, not the table's System row; the writer adds a
    // newline after the line's own CR LF.
    EXPECT_EQ(File("system"), line + "\n");
    EXPECT_EQ(console_.Err(), line + "\n");  // echoed to standard error, not standard output
    EXPECT_EQ(console_.Out(), "");

    // The macro fills in this file's name, the line and the qualified function name.
    console_.Clear();
    const std::string function = BL_FUNCTION_NAME;
    // The number is taken one line above the macro so it matches the call's own line.
    const int call_line = __LINE__ + 1;
    BL_SYS_LOG("value %d", 3);
    EXPECT_EQ(console_.Err(), "9:5:33|(" + Tid() + ")bl_log_test:" + std::to_string(call_line) + "|" +
                                  function + "|value 3\r\n\n");
    // The macro supplies the qualified name without any parameter list.
    EXPECT_NE(function.find("BlLogTest_LibraryLineShape_Test::TestBody"), std::string::npos) << function;
    EXPECT_EQ(function.find('('), std::string::npos) << function;
}

TEST_F(BlLogTest, ApplicationLineShapeWithLiteralPercent) {
    // Level 3 goes to module 4, Storage. The tag and the result text are copied literally, so
    // their % signs are not formats; only the last format string and its argument are expanded.
    bl::BlModuleLog(3, 4, "t%s%n", "General %d success", "C:\\src\\agent\\qov_agent.cpp", 12,
                    "qov::QOVAgent::Init", "count=%d", 7);
    // An application line adds the level name after the time and joins the function and tag with a
    // colon. It ends in a plain newline, with no CR LF as library lines have.
    const std::string line =
        "9:5:33|warn|(" + Tid() + ")qov_agent:12|qov::QOVAgent::Init:t%s%n|General %d success|count=7";
    EXPECT_EQ(File("Storage"), line + "\n");
    EXPECT_EQ(console_.Err(), line + "\n");

    const std::string function = BL_FUNCTION_NAME;
    const int call_line = __LINE__ + 1;
    BL_MODULE_LOG(2, 4, "", "General success", "hello %s", "x");
    // An empty tag still leaves the colon after the function name, and the second line is appended
    // to the same file.
    EXPECT_EQ(File("Storage"), line + "\n9:5:33|info|(" + Tid() +
                                   ")bl_log_test:" + std::to_string(call_line) + "|" + function +
                                   ":|General success|hello x\n");
}

TEST_F(BlLogTest, OtherLineShapes) {
    // An access line has no thread or source part and keeps its path literal. It is written to
    // both the access and the system files.
    bl::BlAccessLog(2, "u1", "GET", "/x%d", "200", "took %dms", 5);
    const std::string access = "9:5:33|info|u1|GET|/x%d|200|took 5ms\n";
    EXPECT_EQ(File("access"), access);
    EXPECT_EQ(File("system"), access);

    // A trace line has its own layout: L=level, the time, two spaces, the base name with the line
    // in brackets, the function and colon, then CR LF and a tab before the message.
    bl::BlTraceLog(2, 4, "/a/b/qov_x.cpp", 7, "f", "m%d", 1);
    EXPECT_EQ(File("Storage"), "L=2:9:5:33  qov_x[7]  f:\r\n\tm1\n");

    // A line holds at most 10239 bytes; a longer message is cut, the line end stays.
    console_.Clear();
    // 20000 x's exceed the limit. The echo is therefore 10239 bytes plus the newline the writer
    // adds, and the cut keeps CR LF at the end of the line.
    bl::BlSysLog("x.cpp", 1, "f", "%s", std::string(20000, 'x').c_str());
    const std::string err = console_.Err();
    ASSERT_EQ(err.size(), 10239u + 1);
    EXPECT_EQ(err.substr(err.size() - 3), "\r\n\n");
}

TEST_F(BlLogTest, ThresholdAndLevelNames) {
    // Threshold 2 lets only levels 2 and up through. Library lines fall below it, so none of them
    // reach the system file, not even through the macro forms.
    Manager().SetLogLevel(2);
    EXPECT_EQ(Manager().GetLogLevel(), 2);
    bl::BlSysLog("x.cpp", 1, "f", "library line");  // level 1: dropped
    bl::BlModuleLog(1, 4, "", "General success", "x.cpp", 1, "f", "debug line");
    BL_SYS_LOG("library line");  // the call sites' forms, too
    BL_MODULE_LOG(1, 4, "", "General success", "debug line");
    bl::BlModuleLog(3, 4, "", "General success", "x.cpp", 1, "f", "warn line");
    EXPECT_FALSE(FileExists("system"));
    EXPECT_EQ(File("Storage"), "9:5:33|warn|(" + Tid() + ")x:1|f:|General success|warn line\n");

    // "sec" lets every level through.
    Manager().SetLogLevel(BL_LOG_SEC);
    bl::BlModuleLog(0, 3, "", "General success", "x.cpp", 1, "f", "trace line");
    EXPECT_NE(File("Service").find("|trace|"), std::string::npos);

    struct Case {
        int level;
        const char* name;
    };
    // Levels 0 to 4 and the BL_LOG_SEC value have names; any other number, above or below, gives
    // none.
    for (const Case& c : {Case{0, "trace"}, Case{1, "debug"}, Case{2, "info"}, Case{3, "warn"},
                          Case{4, "error"}, Case{-1987528, "sec"}, Case{5, "none"}, Case{-1, "none"}}) {
        EXPECT_EQ(BlLogManager::GetLevelName(c.level), c.name) << c.level;
    }
    // Module -2 is named system without a table row, and an id not in the table gives the empty
    // name.
    EXPECT_EQ(Manager().GetModuleName(-2), "system");
    EXPECT_EQ(Manager().GetModuleName(4), "Storage");
    EXPECT_EQ(Manager().GetModuleName(7), "");
}

// Lines that look as if they carried a secret are dropped at every threshold, also when the module has no
// logger: nothing reaches a file or the console.
TEST_F(BlLogTest, SensitiveLinesNeverLeaveTheProcess) {
    struct Case {
        const char* function;
        const char* message;
    };
    // Matching ignores case (Password, apiKey, TOKEN, pwd), and a keyword in the function name
    // counts as much as one in the message.
    const Case cases[] = {{"f", "Password=%s"},
                          {"f", "apiKey %s"},
                          {"f", "TOKEN:%s"},
                          {"f", "pwd %s"},
                          {"JxSysConfig::GetApiKey", "value %s"}};
    // Both the lowest threshold and the sec threshold are tried, so no level setting lets these
    // lines out.
    for (int threshold : {0, static_cast<int>(BL_LOG_SEC)}) {
        Manager().SetLogLevel(threshold);
        for (const Case& c : cases) {
            // Module 7 has no logger, yet nothing reaches standard error, so the secret check runs
            // before the fallback.
            for (int module : {4, 7}) {
                bl::BlModuleLog(2, module, "", "General success", "x.cpp", 1, c.function, c.message,
                                "hunter2");
            }
            bl::BlSysLog("x.cpp", 1, c.function, c.message, "hunter2");
            // Write reports success for a dropped line even on unregistered module 7, unlike the
            // ordinary line in the fallback test below.
            EXPECT_TRUE(Manager().Write(2, 7, std::string("x|") + c.function + "|" + c.message));
        }
    }
    EXPECT_EQ(console_.Err(), "");
    EXPECT_EQ(console_.Out(), "");
    EXPECT_EQ(File("Storage"), "");
    EXPECT_EQ(File("system"), "");
    // The check scans the whole line text case-insensitively, prefix parts included.
    EXPECT_TRUE(Manager().IsSensitive("x|(1)bl_auth:3|bl::BlAuth::RequestAuth|PaSsWoRd"));
    EXPECT_FALSE(Manager().IsSensitive("x|(1)bl_auth:3|bl::BlAuth::RequestAuth|handshake ok"));
    // A byte from 0x81 up (a double-byte lead byte, or one of another encoding) does not shield the letter
    // after it from the case change.
    EXPECT_TRUE(Manager().IsSensitive("x|\x81Password"));
    EXPECT_TRUE(Manager().IsSensitive("x|\xB0Key=1"));
    // The length 10 is passed explicitly, and the keyword after the embedded NUL is still found,
    // so a NUL does not end the scan.
    EXPECT_TRUE(Manager().IsSensitive(std::string("x|\0|Token", 10)));
}

TEST_F(BlLogTest, UnregisteredModuleFallsBackToStandardError) {
    // Write returns false for a module without a logger, but the line is not lost: a notice and
    // then the line go to standard error.
    EXPECT_FALSE(Manager().Write(2, 7, "a line"));
    EXPECT_EQ(console_.Err(), "Get log object failed(using std out): module_id = 7\na line\n");
    EXPECT_EQ(Manager().GetLog(7), nullptr);

    console_.Clear();
    // BlModuleLog on module 7 formats the full line and takes the same fallback.
    bl::BlModuleLog(2, 7, "", "General success", "x.cpp", 1, "f", "lost? %d", 1);
    EXPECT_EQ(console_.Err(), "Get log object failed(using std out): module_id = 7\n9:5:33|info|(" + Tid() +
                                  ")x:1|f:|General success|lost? 1\n");
}

TEST_F(BlLogTest, RollsOverOnTheLocalDate) {
    // One second before local midnight; AdvanceFake counts milliseconds, so 1000 crosses into the
    // next day.
    SetLocalTime(2025, 1, 9, 23, 59, 59);
    bl::BlModuleLog(2, 4, "", "General success", "x.cpp", 1, "f", "before");
    bl::BlClock::AdvanceFake(1000);  // local midnight
    bl::BlModuleLog(2, 4, "", "General success", "x.cpp", 1, "f", "midnight");
    EXPECT_EQ(File("Storage"), "23:59:59|info|(" + Tid() + ")x:1|f:|General success|before\n");
    const std::string midnight = "0:0:0|info|(" + Tid() + ")x:1|f:|General success|midnight\n";
    // Each line's own local date picks the file, so the midnight line starts the 2025-1-10 file.
    EXPECT_EQ(File("Storage", "2025-1-10"), midnight);

    // Idle for a month: the same day of the month, but another date and so another file.
    bl::BlClock::AdvanceFake(31LL * 24 * 3600 * 1000);
    bl::BlModuleLog(2, 4, "", "General success", "x.cpp", 1, "f", "next month");
    EXPECT_EQ(File("Storage", "2025-1-10"), midnight);
    // 2025-1-10 plus 31 days is 2025-2-10; a new full date opens a new file and leaves the older
    // one untouched.
    EXPECT_NE(File("Storage", "2025-2-10").find("|next month"), std::string::npos);
}

TEST_F(BlLogTest, UnInitDropsLoggersAndKeepsTheTable) {
    bl::BlModuleLog(2, 4, "", "General success", "x.cpp", 1, "f", "one");
    // After one line, module 4 has a logger.
    ASSERT_NE(Manager().GetLog(4), nullptr);
    EXPECT_TRUE(Manager().UnInit());
    EXPECT_EQ(Manager().GetLog(4), nullptr);
    // After UnInit the table still names module 4, so the next line gets a new logger and appends
    // to the same file.
    bl::BlModuleLog(2, 4, "", "General success", "x.cpp", 1, "f", "two");
    const std::string storage = File("Storage");
    EXPECT_NE(storage.find("|one\n"), std::string::npos);
    EXPECT_NE(storage.find("|two\n"), std::string::npos);
}

class BlLogFile : public ::testing::Test {
  protected:
    // A bare BlLog needs only the fake clock, not the manager.
    void SetUp() override { SetLocalTime(2025, 1, 9, 9, 5, 33); }
    void TearDown() override { bl::BlClock::UseReal(); }

    TempDir dir_;
    bl::BlConsole::Capture console_;
};

TEST_F(BlLogFile, OpenFailureUntilTheDirectoryExists) {
    bl::BlLog log;
    // False means not quiet: once a line is written it is also echoed to standard error.
    log.SetLogPath(dir_ / "missing/system", false);
    // Each failed write retries the open and prints its complaint on standard output, not standard
    // error.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(log.Write("line"));
    // The base path gets an underscore, the local date and .log appended.
    const std::string message = "BlFileLogger: can not open " + (dir_ / "missing/system_2025-1-9.log") + "\n";
    EXPECT_EQ(console_.Out(), message + message);
    EXPECT_EQ(console_.Err(), "");
    EXPECT_FALSE(log.IsOpen());

    ASSERT_TRUE(BlDirCreate(dir_ / "missing"));
    // A file already on disk is opened for appending, so its earlier content stays.
    WriteFile(dir_ / "missing/system_2025-1-9.log", "earlier\n");
    EXPECT_TRUE(log.Write("line"));
    EXPECT_TRUE(log.IsOpen());
    EXPECT_EQ(ReadFile(dir_ / "missing/system_2025-1-9.log"), "earlier\nline\n");  // appended
    EXPECT_EQ(console_.Err(), "line\n");

    // Quiet: no echo.
    bl::BlLog quiet;
    quiet.SetLogPath(dir_ / "quiet", true);
    EXPECT_TRUE(quiet.Write("q"));
    EXPECT_EQ(console_.Err(), "line\n");

    // An empty base path fails without a message or a file.
    console_.Clear();
    bl::BlLog empty;
    // With no path set, Open fails without printing anything.
    EXPECT_FALSE(empty.Open());
    EXPECT_FALSE(empty.Write("x"));
    EXPECT_EQ(console_.Out(), "");
}

// The echo goes to the real standard error here (no capture), turned onto a device that refuses every
// byte: the line still reaches the file, and the write reports the failed echo.
TEST(BlLogEcho, FailedEchoFailsTheWrite) {
    SetLocalTime(2025, 1, 9, 9, 5, 33);
    TempDir dir;
    bl::BlLog log;
    log.SetLogPath(dir / "echo", false);
    // Flushing first sends any buffered error output to the real standard error before descriptor
    // 2 is replaced.
    std::fflush(stderr);
    int saved = ::dup(2);
    // Every write to /dev/full fails for lack of space, so the echo must fail.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::dup2(full, 2), 2);
    // Descriptor 2 is restored before any assertion so failure messages can still print.
    bool lost = log.Write("lost echo");
    ::dup2(saved, 2);
    ::close(saved);
    ::close(full);
    EXPECT_FALSE(lost);
    EXPECT_TRUE(log.Write("echoed"));  // the next echo works again
    // Both lines reached the file whatever happened to their echo.
    EXPECT_EQ(ReadFile(dir / "echo_2025-1-9.log"), "lost echo\nechoed\n");
    bl::BlClock::UseReal();
}

TEST_F(BlLogFile, ChownGivesTheFileAwayWithoutAShell) {
    // Giving a file to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    bl::BlLog log;
    log.SetLogPath(dir_ / "owned", true);
    ASSERT_TRUE(log.Write("x"));
    const std::string path = dir_ / "owned_2025-1-9.log";

    log.SetOwner("nobody;touch " + (dir_ / "injected"));  // not a user: nothing happens
    // The checks below show that the command after the semicolon never ran and that the file still
    // belongs to uid 0.
    log.Chown();
    EXPECT_FALSE(BlFileIsExist(dir_ / "injected"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    log.SetOwner("nobody");
    log.Chown();
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A real user name moves the file to that user's uid.
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

// Threads log while the main thread keeps setting logging up and tearing the loggers down: every line is
// written whole (or reaches standard error), and the sanitizer sees no race.
class BlLogManagerThreads : public BlLogTest {};

TEST_F(BlLogManagerThreads, LoggingWhileSettingUp) {
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each worker writes 150 lines through each macro while the main thread keeps re-creating
        // and dropping the loggers.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                BL_SYS_LOG("worker %d line %d", t, i);
                BL_MODULE_LOG(2, 4, "", "General success", "worker %d line %d", t, i);
            }
        });
    }
    // Only Storage is registered here; library lines still go to the system file.
    std::vector<bl::LogInfo> rows = {{4, "Storage"}};
    // 40 rounds of setup and UnInit race the workers, resetting the directory, an empty owner and
    // threshold 0 each time.
    for (int i = 0; i < 40; ++i) {
        Manager().Init(&rows);
        Manager().SetLogDir(dir_.path());
        Manager().SetOwner("");
        Manager().SetLogLevel(0);
        EXPECT_EQ(Manager().GetModuleName(4), "Storage");
        Manager().UnInit();
    }
    for (std::thread& thread : threads) thread.join();

    const std::string err = console_.Err();
    size_t echoed = 0;
    // Every worker line is echoed whichever path it took, so 2 × 4 × 150 = 1200 echoes must
    // appear.
    for (size_t at = err.find("|worker "); at != std::string::npos; at = err.find("|worker ", at + 1))
        ++echoed;
    EXPECT_EQ(echoed, 2u * kThreads * kLines);

    // Each file must hold 4 × 150 = 600 whole lines, each starting with the frozen time and naming
    // a worker, so none was lost or torn.
    for (const char* module : {"system", "Storage"}) {
        std::string content = File(module);
        size_t start = 0;
        int lines = 0;
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            std::string line = content.substr(start, end - start);
            start = end + 1;
            if (line.empty() || line == "\r") continue;  // the line end after a library line's own CR LF
            // rfind at position 0 checks that the line starts with the timestamp.
            EXPECT_EQ(line.rfind("9:5:33|", 0), 0u) << line;
            EXPECT_NE(line.find("|worker "), std::string::npos) << line;
            ++lines;
        }
        EXPECT_EQ(lines, kThreads * kLines) << module;
    }
}

}  // namespace
