/*
 * Checks BlString at its edges: null and empty input, index ranges past the end, sums that wrap,
 * the 1023-character format limit, and calls whose argument is the string's own text. Most tests
 * build a fresh string per case and compare its text through its conversion to const char*.
 */
#include "basic/bl_string.h"

#include <gtest/gtest.h>

#include <string>

using bl::BlString;

TEST(BlStringTest, ConstructionAndAccess) {
    BlString from_null(nullptr);
    EXPECT_TRUE(from_null.IsEmpty());
    // Size counts the terminator, so an empty string has size 1 and length 0; indexing at the
    // length reads that terminator.
    EXPECT_EQ(from_null.GetSize(), 1u);
    EXPECT_STREQ(from_null.GetString(), "");

    BlString text("abc");
    BlString copy(text);
    EXPECT_EQ(copy.GetLength(), 3u);
    EXPECT_EQ(copy[1], 'b');
    EXPECT_EQ(copy[3], '\0');
    EXPECT_TRUE(copy == text);
    EXPECT_TRUE(BlString("abc") < BlString("abd"));
    EXPECT_FALSE(text.IsEqual(static_cast<const char*>(nullptr)));

    text = text;  // self-assignment keeps the text
    EXPECT_STREQ(text, "abc");
}

TEST(BlStringTest, SearchOperations) {
    BlString empty;
    EXPECT_FALSE(empty.BeginWith('a'));
    EXPECT_FALSE(empty.EndWith('a'));
    BlString s("axby");
    // An empty prefix is not a match, nor is one longer than the text.
    EXPECT_FALSE(s.StartWith(""));
    EXPECT_FALSE(s.StartWith("axbyz"));
    EXPECT_TRUE(s.StartWith("ax"));
    EXPECT_EQ(s.FindOneOf("xy"), 1);
    EXPECT_EQ(s.FindOneOf("q"), -1);
    EXPECT_EQ(s.FindChar('y'), 3);
    EXPECT_EQ(BlString("abab").FindLastChar('a'), 2);
    EXPECT_EQ(s.FindChar('q'), -1);
    // Find returns a pointer into the text at the match, or nullptr when there is none.
    EXPECT_STREQ(s.Find("by"), "by");
    EXPECT_EQ(s.Find("zz"), nullptr);
    EXPECT_TRUE(s.BeginWith('a'));
    EXPECT_TRUE(s.EndWith('y'));
}

TEST(BlStringTest, SubStringRemoveAndTrim) {
    struct Case {
        unsigned begin, end;
        const char* expected;
    } cases[] = {{2, 100, "cdef"}, {4, 1, ""}, {0, 0, "a"}, {0, 0xFFFFFFFFu, "abcdef"}, {9, 12, ""}};
    for (const Case& c : cases) {
        BlString out("old");
        BlString("abcdef").GetSubString(out, c.begin, c.end);
        EXPECT_STREQ(out, c.expected) << c.begin << ".." << c.end;
    }
    BlString self("abcdef");
    // The output may be the source string itself.
    self.GetSubString(self, 1, 3);
    EXPECT_STREQ(self, "bcd");

    BlString r("abcdef");
    // Remove takes a start and a count: 2, 2 drops cd, while 5 + 2 runs past six characters, so
    // that call fails and changes nothing.
    EXPECT_TRUE(r.Remove(2u, 2u));
    EXPECT_STREQ(r, "abef");
    BlString r2("abcdef");
    EXPECT_FALSE(r2.Remove(5u, 2u));
    EXPECT_FALSE(r2.Remove(2u, 0xFFFFFFFFu));  // the sum would wrap round
    EXPECT_STREQ(r2, "abcdef");

    BlString set("a-b_c-");
    // Every - and _ goes; the text holds no x.
    set.Remove("-_x", 2);
    EXPECT_STREQ(set, "abc");

    BlString t("abc");
    // Trimming more than the length empties the text and still succeeds.
    EXPECT_TRUE(t.TrimTail(10));
    EXPECT_STREQ(t, "");
}

TEST(BlStringTest, AppendIncludingOwnText) {
    BlString s("ab");
    s.Append('c');
    s += "de";
    s.Append(static_cast<const char*>(nullptr));
    EXPECT_STREQ(s, "abcde");
    // Appending the string's own buffer doubles its text.
    s.Append(s.GetString());
    EXPECT_STREQ(s, "abcdeabcde");
}

TEST(BlStringTest, FormatLimitsAndSelfArgument) {
    BlString s;
    // Format returns the number of characters written.
    EXPECT_EQ(s.Format("%s-%d", "x", 42), 4);
    EXPECT_STREQ(s, "x-42");

    std::string exact(1023, 'e');
    EXPECT_EQ(s.Format("%s", exact.c_str()), 1023);
    EXPECT_EQ(std::string(s.GetString()), exact);

    std::string longer(2000, 'l');
    // Output is cut at 1023 characters, leaving size 1024 with the terminator.
    EXPECT_EQ(s.Format("%s", longer.c_str()), 1023);
    EXPECT_EQ(s.GetSize(), 1024u);

    BlString self("me");
    self.Format("<%s|%s>", self.GetString(), self.GetString());
    EXPECT_STREQ(self, "<me|me>");
    self.Quote();
    EXPECT_STREQ(self, "\"<me|me>\"");
}

TEST(BlStringTest, Replace) {
    struct Case {
        const char* text;
        const char* search;
        const char* with;
        const char* expected;
    } cases[] = {
        {"aabb", "ab", "", ""},  // occurrences created by a replacement go too
        {"a.b.c", ".", "::", "a::b::c"}, {"abc", "", "x", "abc"},  // empty search text: no change
        {"aa", "a", "aa", "aaaa"},  // replacement holds the search text: one pass
        {"xyz", "q", "r", "xyz"},        {"aaab", "ab", "b", "b"},
        // A longer replacement: one pass, also where a restart would find new occurrences for ever.
        {"aaba", "aba", "baab", "abaab"}, {"aab", "ab", "bbaa", "abbaa"}, {"aab", "ab", "bxa", "abxa"},
        // The same length: restarts, which end.
        {"ab", "ab", "ba", "ba"}, {"aab", "ab", "ba", "baa"}, {"abab", "ab", "ab", "abab"},
        {"aaabbb", "ab", "ba", "bbbaaa"}, {"ab", "b", "", "a"},
    };
    // A shrinking replacement restarts and removes what it creates, so aaab becomes aab, ab, then
    // b; equal lengths restart too, turning aaabbb into bbbaaa.
    for (const Case& c : cases) {
        BlString s(c.text);
        s.Replace(c.search, c.with);
        EXPECT_STREQ(s, c.expected) << c.text << " / " << c.search;
    }
    BlString chars("a-b-c");
    // The character form returns 5, the text's length, not the two replacements made.
    EXPECT_EQ(chars.Replace('-', '+'), 5u);
    EXPECT_STREQ(chars, "a+b+c");
}

TEST(BlStringTest, Split) {
    BlString out[4];
    unsigned n = 4;
    // Split reads the array size from n and writes back the part count; empty parts between and
    // after separators count.
    ASSERT_TRUE(BlString("a,,b,").Split(",", out, &n));
    ASSERT_EQ(n, 4u);
    EXPECT_STREQ(out[0], "a");
    EXPECT_STREQ(out[1], "");
    EXPECT_STREQ(out[2], "b");
    EXPECT_STREQ(out[3], "");

    unsigned small = 2;
    BlString two[2];
    // Too many parts: false, n stays 2 and the first two slots are filled.
    EXPECT_FALSE(BlString("a,b,c").Split(",", two, &small));
    EXPECT_EQ(small, 2u);
    EXPECT_STREQ(two[1], "b");

    unsigned counted = 0;
    // With no array it only counts, and any character of the set separates.
    EXPECT_TRUE(BlString("a;b,c").Split(",;", nullptr, &counted));
    EXPECT_EQ(counted, 3u);

    unsigned none = 0;
    EXPECT_FALSE(BlString("abc").Split(",", out, &none));
    none = 1;
    EXPECT_TRUE(BlString("abc").Split(",", out, &none));
    EXPECT_STREQ(out[0], "abc");

    unsigned zero = 5;
    // Empty text yields zero parts and succeeds; a null count pointer fails.
    EXPECT_TRUE(BlString("").Split(",", out, &zero));
    EXPECT_EQ(zero, 0u);
    EXPECT_FALSE(BlString("a").Split(",", out, nullptr));
}

TEST(BlStringTest, CaseChangeLeavesDoubleByteCharactersAlone) {
    // "\xD6\xD0" is a GBK character; "\x81\x61" has a trail byte that looks like 'a'.
    BlString s("Ab\xD6\xD0z\x81\x61Q");
    // ToUpper returns the length, 8, and changes only single-byte letters.
    EXPECT_EQ(s.ToUpper(), 8u);
    EXPECT_STREQ(s, "AB\xD6\xD0Z\x81\x61Q");
    s.ToLower();
    EXPECT_STREQ(s, "ab\xD6\xD0z\x81\x61q");
}
