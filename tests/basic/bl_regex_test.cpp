#include "basic/bl_regex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The address check's IPv4 pattern.
const char kIpv4[] =
    "^(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])$";

TEST(BlRegexTest, WholeTextMustMatch) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    const Case cases[] = {
        {"10.1.2.3", kIpv4, true},   {"255.255.255.255", kIpv4, true},
        {"001.0.0.0", kIpv4, true},  // a three-digit number may have leading zeros
        {"10.1.2.3 ", kIpv4, false}, {" 10.1.2.3", kIpv4, false},
        {"0.1.2.3", kIpv4, false},  // the first number may not be 0
        {"256.1.2.3", kIpv4, false}, {"10.1.2", kIpv4, false},
        {"", kIpv4, false},          {"abc", "b", false},  // part of the text does not count
        {"abc", "a.c", true},        {"", "", true},
        {"ABC", "abc", false},                             // no flags: case matters
        {"abab", "(ab)\\1", true},                         // back-reference
        {"abac", "(ab)\\1", false},  {"abc", "(", false},  // not a regular expression
        {"abc", "a{2,1}", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.match, bl::BlRegexMatch(c.text, c.pattern)) << c.text << " / " << c.pattern;
    }
}

TEST(BlRegexTest, LongTextsAndNestedRepeatsStayBounded) {
    // The backtracking matcher would recurse once per character here and exhaust the stack.
    const std::string long_text(1 << 18, 'a');
    EXPECT_TRUE(bl::BlRegexMatch(long_text, "(a|b)*"));
    EXPECT_FALSE(bl::BlRegexMatch(long_text + "c", "(a|b)*"));
    // Nested repeats take exponential time with backtracking.
    EXPECT_FALSE(bl::BlRegexMatch(std::string(64, 'a'), "(a*)*b"));
    // Patterns with back-references only see texts of bounded length.
    EXPECT_TRUE(bl::BlRegexMatch(std::string(1000, 'a'), "(a)\\1*"));
    EXPECT_FALSE(bl::BlRegexMatch(long_text, "(a)\\1*"));
}

}  // namespace
