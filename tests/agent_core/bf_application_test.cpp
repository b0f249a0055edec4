// Start-up: the program name, the options (the long forms the usage text shows included), the settings
// directory and the last-exit marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/core/bf_application.h"
#include "agent/core/qov_agent_config.h"
#include "basic/bl_console.h"
#include "tests/basic/bl_test_dir.h"

namespace {

// Each row pairs an argv[0]-style word with the expected name: the text after the last '/' or '\'
// with the final extension removed. "/opt/a.b/qov_win_agent" shows that a dot in a directory is
// not treated as an extension, "agent.v1.exe" loses only ".exe", and a trailing separator leaves
// an empty name.
TEST(BfApplication, ProgramNameFromEitherSeparatorAndWithoutExtension) {
    struct Row {
        const char* word;
        const char* name;
    } rows[] = {
        {"C:\\agent\\qov_win_agent.exe", "qov_win_agent"},
        {"/opt/agent/bin/qov_win_agent", "qov_win_agent"},
        {"./qov_win_agent", "qov_win_agent"},
        {"qov_win_agent", "qov_win_agent"},
        {"/opt/a.b/qov_win_agent", "qov_win_agent"},
        {"C:\\x\\agent.v1.exe", "agent.v1"},
        {"/opt/agent/", ""},
    };
    for (const Row& row : rows) {
        // A fresh application for each row, so no name carries over from an earlier row.
        BfApplication app;
        app.set_program_name(row.word);
        EXPECT_EQ(app.program_name(), row.name) << row.word;
    }
}

// The dir and file fields are checked only when parsing succeeds without asking to exit; out is
// compared as a prefix of the captured output.
struct ParseRow {
    std::vector<std::string> args;
    bool ok;
    bool exit;
    const char* dir;
    const char* file;
    const char* out;  // start of the standard output
};

// The rows show that a missing trailing separator is added ("/etc/qov" becomes "/etc/qov/") but
// never doubled ("D:\cfg\" is kept). The last -d or --dir wins, and long options accept either
// "=value" or the next word. A stray operand does not end parsing. -h prints usage and asks to
// exit, and --config is an abbreviation shared by more than one long option.
TEST(BfApplication, OptionsTable) {
    const ParseRow rows[] = {
        {{}, true, false, "./", "qovagent.conf", ""},
        {{"-d", "/etc/qov"}, true, false, "/etc/qov/", "qovagent.conf", ""},
        {{"-d", "D:\\cfg\\", "-f", "a.conf"}, true, false, "D:\\cfg\\", "a.conf", ""},
        {{"--directory", "/x", "--file=b.conf"}, true, false, "/x/", "b.conf", ""},
        {{"--dir=/y", "-d", "/z/"}, true, false, "/z/", "qovagent.conf", ""},
        {{"-d", "/x", "operand", "-f", "c.conf"}, true, false, "/x/", "c.conf", ""},
        {{"-h", "-d", "x"}, true, true, "", "", "Usage: qov_win_agent [options]\nOptions:\n  -h, --help\t\tDisplay"},
        {{"--version"}, true, true, "", "", "v1.0\n"},
        {{"--config"}, false, false, "", "", "qov_win_agent: option '--config' is ambiguous\nTry 'qov_win_agent -h"},
        {{"--bogus"}, false, false, "", "", "qov_win_agent: unrecognized option '--bogus'\n"},
        {{"-d"}, false, false, "", "", "qov_win_agent: option requires an argument -- d\n"},
    };
    for (const ParseRow& row : rows) {
        // argv[0] is a full path, which is why the messages name just "qov_win_agent".
        std::vector<std::string> words = {"/opt/agent/bin/qov_win_agent"};
        words.insert(words.end(), row.args.begin(), row.args.end());
        std::vector<char*> argv;
        // &w[0] gives the writable char* that parse_args takes; words must outlive argv, because
        // argv points into its strings.
        for (auto& w : words) argv.push_back(&w[0]);
        // Ends argv with a null pointer, as main receives it.
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        BfApplication app;
        const bool ok = app.parse_args(static_cast<int>(words.size()), argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string label = row.args.empty() ? "(none)" : row.args[0];
        EXPECT_EQ(ok, row.ok) << label;
        EXPECT_EQ(app.exit_flag(), row.exit) << label;
        if (row.ok && !row.exit) {
            EXPECT_EQ(app.config_dir(), row.dir) << label;
            EXPECT_EQ(app.config_file(), row.file) << label;
        }
        // An empty expected text makes substr(0, 0) compare "" with "", so those rows assert
        // nothing about the output.
        EXPECT_EQ(out.substr(0, std::string(row.out).size()), row.out) << label << "\n" << out;
    }
}

// The rows show that the marker's first byte is overwritten with '1' and the rest is kept: "0abc"
// becomes "1abc" and "  0" becomes "1 0". A missing marker is created holding "1" and reports 0.
// Leading blanks are skipped before the status character is read, and "7" reports 7. An empty
// file, or "/", reports 1, and an empty file stays empty.
TEST(BfApplication, LastExitMarker) {
    struct Row {
        const char* name;
        const char* before;  // null: no marker
        int status;
        const char* after;
    } rows[] = {
        {"first start", nullptr, 0, "1"},
        {"normal", "0", 0, "1"},
        {"normal with more", "0abc", 0, "1abc"},
        {"abnormal", "1", 1, "1"},
        {"blank then 0", "  0", 0, "1 0"},
        {"empty", "", 1, ""},
        {"slash is abnormal, not unreadable", "/", 1, "1"},
        {"other character", "7", 7, "1"},
    };
    for (const Row& row : rows) {
        bl_test::TempDir dir;
        const std::string marker = dir / "qovagent.exit";
        if (row.before) bl_test::WriteFile(marker, row.before);
        std::vector<std::string> words = {"qov_win_agent", "-d", dir.path()};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(&w[0]);
        BfApplication app;
        // Passes argc 3 without a trailing null, so parse_args must rely on the count alone.
        ASSERT_TRUE(app.parse_args(3, argv.data()));
        EXPECT_EQ(app.marker_path(), marker);
        EXPECT_EQ(app.check_last_exit(), row.status) << row.name;
        EXPECT_EQ(bl_test::ReadFile(marker), row.after) << row.name;
    }
}

// A marker under a directory that cannot be created makes check_last_exit return -1. bf_main then
// stops with -1 and prints one line to standard error.
TEST(BfApplication, MarkerThatCannotBeCreatedIsAnError) {
    std::vector<std::string> words = {"qov_win_agent", "-d", "/proc/no-such-directory"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    BfApplication app;
    ASSERT_TRUE(app.parse_args(3, argv.data()));
    EXPECT_EQ(app.check_last_exit(), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.bf_main(3, argv.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "check last exit status error\n");
}

// Each pass drops one key's line, or none for ""; Init must succeed only when every key is
// present.
TEST(QovAgentConfigService, EveryKeyIsRequired) {
    const std::string full = "HostName=h\nLogPath=/var/log/x\nLogOutLevel=3\nDoubleLinkFlag=1\n";
    for (const char* missing : {"", "HostName", "LogPath", "LogOutLevel", "DoubleLinkFlag"}) {
        bl_test::TempDir dir;
        std::string text;
        std::istringstream lines(full);
        std::string line;
        while (std::getline(lines, line)) {
            // rfind(prefix, 0) == 0 is a starts-with test, and the appended "=" keeps one key from
            // matching a longer key that starts with the same letters.
            if (*missing == '\0' || line.rfind(std::string(missing) + "=", 0) != 0) text += line + "\n";
        }
        bl_test::WriteFile(dir / "qovagent.conf", text);
        qov::QOVAgentConfigService config;
        EXPECT_EQ(config.Init((dir / "qovagent.conf").c_str()), *missing == '\0') << missing;
        if (*missing == '\0') {
            EXPECT_EQ(config.GetLogOutLevel(), 3);
            EXPECT_EQ(config.GetDoubleLinkFlag(), 1);
        }
    }
    qov::QOVAgentConfigService config;
    // A null path and a path that cannot be read are both refused.
    EXPECT_FALSE(config.Init(nullptr));
    EXPECT_FALSE(config.Init("/proc/no-such-file"));
}

}  // namespace
