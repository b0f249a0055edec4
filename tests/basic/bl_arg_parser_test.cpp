/*
 * Tests BlArgParser table by table. Each option row gives a short letter, a long name (which may
 * contain a space or be null) and an argument mode: 0 for none, 1 for required, 2 for optional. A
 * row of zeros ends the table. Parsing yields an ordered list of (option, argument) items, with
 * option 0 marking an operand, plus an error text. Without in_order, operands follow all options;
 * with it they keep their place. Any error leaves the list empty.
 */
#include "basic/bl_arg_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Items = std::vector<std::pair<int, std::string>>;

// The agent's options, with the long forms its usage text advertises ("--directory", "--file") as alias
// rows beside the table's own names.
const bl::BlArgOption kAgentOptions[] = {
    {'h', "help", 0},
    {'v', "version", 0},
    {'d', "config directory", 1},
    {'f', "config file name", 1},
    {'d', "directory", 1},
    {'f', "file", 1},
    {0, nullptr, 0},
};

// Mode 2 takes an argument only when one is attached, as in "-ofile" or "--output=a"; a separate
// next word stays an operand.
const bl::BlArgOption kSmallOptions[] = {
    {'v', "version", 0},
    {'o', "output", 2},  // optional argument
    {'x', nullptr, 0},   // no long form
    {0, nullptr, 0},
};

// One command line with its option table, ordering flag, expected items and expected error text.
struct Case {
    std::vector<const char*> args;  // without the program path
    const bl::BlArgOption* options;
    bool in_order;
    Items expected;
    std::string error;
};

TEST(BlArgParser, CommandLines) {
    // Long names match by unique prefix ("--versio", "--dir", "--out"). "--config" is ambiguous
    // because it prefixes two rows. A required argument takes the next word even if it starts with
    // '-'. "--" ends option parsing and is not itself an item. A lone "-" is an operand.
    const std::vector<Case> cases = {
        {{}, kAgentOptions, false, {}, ""},
        {{"-h"}, kAgentOptions, false, {{'h', ""}}, ""},
        {{"--help", "--version"}, kAgentOptions, false, {{'h', ""}, {'v', ""}}, ""},
        {{"--versio"}, kAgentOptions, false, {{'v', ""}}, ""},
        {{"-d", "D:\\cfg", "-f", "a.conf"}, kAgentOptions, false, {{'d', "D:\\cfg"}, {'f', "a.conf"}}, ""},
        // The forms of the usage text, and their abbreviations, are accepted.
        {{"--directory", "/etc/x", "--file=q.conf"},
         kAgentOptions,
         false,
         {{'d', "/etc/x"}, {'f', "q.conf"}},
         ""},
        {{"--dir=x", "--fi", "y"}, kAgentOptions, false, {{'d', "x"}, {'f', "y"}}, ""},
        {{"--config directory=x"}, kAgentOptions, false, {{'d', "x"}}, ""},
        {{"--config"}, kAgentOptions, false, {}, "option '--config' is ambiguous"},
        {{"--config=x"}, kAgentOptions, false, {}, "option '--config=x' is ambiguous"},
        {{"--version=1"}, kAgentOptions, false, {}, "option '--version' doesn't allow an argument"},
        {{"--dir="}, kAgentOptions, false, {}, "option '--directory' requires an argument"},
        {{"--config directory", ""},
         kAgentOptions,
         false,
         {},
         "option '--config directory' requires an argument"},
        {{"--nope"}, kAgentOptions, false, {}, "unrecognized option '--nope'"},
        {{"-v", "-d"}, kAgentOptions, false, {}, "option requires an argument -- d"},
        {{"-d", "-f"}, kAgentOptions, false, {{'d', "-f"}}, ""},
        {{"-vdconf", "op"}, kAgentOptions, false, {{'v', ""}, {'d', "conf"}, {0, "op"}}, ""},
        {{"a", "-f", "x", "b"}, kAgentOptions, false, {{'f', "x"}, {0, "a"}, {0, "b"}}, ""},
        {{"a", "-f", "x", "b"}, kAgentOptions, true, {{0, "a"}, {'f', "x"}, {0, "b"}}, ""},
        {{"z", "--", "-v", "a"}, kAgentOptions, true, {{0, "z"}, {0, "-v"}, {0, "a"}}, ""},
        {{"-", "-h"}, kAgentOptions, false, {{'h', ""}, {0, "-"}}, ""},
        {{"-h", "-q"}, kAgentOptions, false, {}, "invalid option -- q"},
        {{"-vx", "-ofile", "-o", "next"},
         kSmallOptions,
         false,
         {{'v', ""}, {'x', ""}, {'o', "file"}, {'o', ""}, {0, "next"}},
         ""},
        {{"--out", "--output=", "--output=a"}, kSmallOptions, false, {{'o', ""}, {'o', ""}, {'o', "a"}}, ""},
    };
    for (const Case& c : cases) {
        // argv[0] is the program path, which the parser skips, so it never appears among the
        // items.
        std::vector<const char*> argv = {"qov_win_agent"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        // Brackets around each argument make empty words and words containing spaces visible in
        // failure messages.
        for (const char* arg : c.args) line += std::string(" [") + arg + "]";
        bl::BlArgParser parser(static_cast<int>(argv.size()), argv.data(), c.options, c.in_order);
        EXPECT_EQ(parser.GetError(), c.error) << line;
        Items items;
        for (int i = 0; i < parser.GetCount(); ++i)
            items.emplace_back(parser.GetOption(i), parser.GetArgument(i));
        EXPECT_EQ(items, c.expected) << line;
    }
}

TEST(BlArgParser, AccessorsAndSingleElement) {
    const char* argv[] = {"prog", "-h"};
    bl::BlArgParser parser(2, argv, kAgentOptions, false);
    ASSERT_EQ(parser.GetCount(), 1);
    // An index outside 0..count−1 yields option 0 instead of failing.
    EXPECT_EQ(parser.GetOption(-1), 0);
    EXPECT_EQ(parser.GetOption(1), 0);
    // An out-of-range argument lookup returns a reference to the error string itself, which is
    // empty here.
    EXPECT_EQ(&parser.GetArgument(1), &parser.GetError());
    EXPECT_EQ(parser.GetArgument(1), "");

    // A null table yields no items and no error, even though "-h" is present.
    bl::BlArgParser null_table(2, argv, nullptr, false);
    EXPECT_EQ(null_table.GetCount(), 0);
    EXPECT_EQ(null_table.GetError(), "");

    // The two-string constructor parses one option word and its argument as if they were a short
    // command line.
    bl::BlArgParser option("-d", "dir", kAgentOptions);
    ASSERT_EQ(option.GetCount(), 1);
    EXPECT_EQ(option.GetOption(0), 'd');
    EXPECT_EQ(option.GetArgument(0), "dir");
    // A word that is not an option becomes a single operand; its null argument is accepted.
    bl::BlArgParser operand("word", nullptr, kAgentOptions);
    ASSERT_EQ(operand.GetCount(), 1);
    EXPECT_EQ(operand.GetArgument(0), "word");
    EXPECT_EQ(bl::BlArgParser("--", nullptr, kAgentOptions).GetCount(), 0);
    // A required argument given as null fails with the same message as a command line that ends
    // after "-d".
    bl::BlArgParser failed("-d", nullptr, kAgentOptions);
    EXPECT_EQ(failed.GetCount(), 0);
    EXPECT_EQ(failed.GetError(), "option requires an argument -- d");
}

}  // namespace
