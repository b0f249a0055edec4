#include "basic/bl_code_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// "中文" in code page 936 and in UTF-8.
const std::string kChineseGbk = "\xD6\xD0\xCE\xC4";
const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
const std::u16string kChineseWide = u"\u4E2D\u6587";

TEST(BlCodePageTest, AnsiAndWideRoundTrip) {
    struct Case {
        std::string ansi;
        std::u16string wide;
    };
    const Case cases[] = {
        {"", u""},
        {kChineseGbk, kChineseWide},
        {"C:\\data\\" + kChineseGbk + ".txt", u"C:\\data\\" + kChineseWide + u".txt"},
        {"\x80", u"\u20AC"},  // the euro sign of code page 936
        {"\\\\?\\PhysicalDrive12", u"\\\\?\\PhysicalDrive12"},
        {"\x01 tab\t~\x7F", u"\u0001 tab\t~\u007F"},  // every character below 0x80 is itself
        {"abc\x80", u"abc\u20AC"},
        {"\xD6\xD0" "abc", u"\u4E2D" u"abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ansi);
        EXPECT_EQ(c.wide, bl::BlAnsiToWide(c.ansi));
        EXPECT_EQ(c.ansi, bl::BlWideToAnsi(c.wide));
        EXPECT_EQ(c.ansi, bl::BlWideToAnsi(c.wide.c_str()));  // the form for texts the host hands out
    }
    EXPECT_EQ("", bl::BlWideToAnsi(static_cast<const char16_t*>(nullptr)));
}

TEST(BlCodePageTest, UnconvertibleInputBecomesTheDefaultCharacter) {
    // Characters code page 936 lacks (Thai, an emoji as a surrogate pair, a lone surrogate).
    EXPECT_EQ("a?b", bl::BlWideToAnsi(u"a\u0E01b"));
    EXPECT_EQ("a?b", bl::BlWideToAnsi(u"a\U0001F600b"));
    EXPECT_EQ("a?b", bl::BlWideToAnsi(std::u16string(u"a") + char16_t(0xD800) + u"b"));
    EXPECT_EQ("a?", bl::BlWideToAnsi(std::u16string(u"a") + char16_t(0xD800)));
    // Bytes that are no 936 character, and a lead byte cut off at the end.
    EXPECT_EQ(u"a?b", bl::BlAnsiToWide("a\xFF"
                                       "b"));
    EXPECT_EQ(u"a?", bl::BlAnsiToWide("a\xD6"));
    // Every conversion starts afresh: the cut-off lead byte is not joined with the next text's byte.
    EXPECT_EQ(u"?", bl::BlAnsiToWide("\xD0"));
    EXPECT_EQ(u"\u4E2D", bl::BlAnsiToWide("\xD6\xD0"));
    // Texts end at their first NUL, as the system conversions read them.
    EXPECT_EQ(u"ab", bl::BlAnsiToWide(std::string("ab\0cd", 5)));
    EXPECT_EQ("ab", bl::BlWideToAnsi(std::u16string(u"ab\0cd", 5)));
}

TEST(BlCodePageTest, Utf8StringForms) {
    std::string out = "unchanged";
    ASSERT_TRUE(bl::BlAnsiToUtf8("plain ASCII 123", out));
    EXPECT_EQ("plain ASCII 123", out);
    ASSERT_TRUE(bl::BlAnsiToUtf8("\xD6\xD0", out));
    EXPECT_EQ("\xE4\xB8\xAD", out);
    ASSERT_TRUE(bl::BlAnsiToUtf8(kChineseGbk, out));
    EXPECT_EQ(kChineseUtf8, out);
    ASSERT_TRUE(bl::BlUtf8ToAnsi(kChineseUtf8, out));
    EXPECT_EQ(kChineseGbk, out);
    ASSERT_TRUE(bl::BlAnsiToUtf8("", out));
    EXPECT_EQ("", out);
    // Invalid UTF-8 gives the replacement character, which code page 936 shows as its default.
    ASSERT_TRUE(
        bl::BlUtf8ToAnsi("a\xC3"
                         "b",
                         out));
    EXPECT_EQ("a?b", out);
}

TEST(BlCodePageTest, Utf8BufferForms) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    ASSERT_TRUE(bl::BlAnsiToUtf8(kChineseGbk, buffer, 7));  // six bytes and the terminator
    EXPECT_STREQ(kChineseUtf8.c_str(), buffer);
    ASSERT_TRUE(bl::BlUtf8ToAnsi(kChineseUtf8, buffer, 5));
    EXPECT_STREQ(kChineseGbk.c_str(), buffer);

    // One byte too small, no room at all: false and the buffer as it was.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_FALSE(bl::BlAnsiToUtf8(kChineseGbk, buffer, 6));
    EXPECT_FALSE(bl::BlUtf8ToAnsi(kChineseUtf8, buffer, 4));
    EXPECT_FALSE(bl::BlAnsiToUtf8("a", buffer, 0));
    EXPECT_FALSE(bl::BlAnsiToUtf8("a", nullptr, 16));
    EXPECT_EQ(std::string(16, 'x'), std::string(buffer, 16));

    // The wide step holds 259 characters and the terminator.
    std::string out(400, 'x');
    EXPECT_TRUE(bl::BlAnsiToUtf8(std::string(259, 'a'), &out[0], 400));
    EXPECT_EQ(std::string(259, 'a'), out.c_str());
    EXPECT_FALSE(bl::BlAnsiToUtf8(std::string(260, 'a'), &out[0], 400));
    EXPECT_FALSE(bl::BlAnsiToUtf8(std::string(300, 'a'), &out[0], 400));
    EXPECT_FALSE(bl::BlUtf8ToAnsi(std::string(300, 'a'), &out[0], 400));
}

}  // namespace
