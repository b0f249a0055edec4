/*
 * Checks the text encoders on fixed inputs and outputs. Hex encoding takes a byte count and a case
 * flag, and gives an empty string for a count of zero or less. The escape, dash-removal and URL
 * encoders run from one table of cases, including ones with embedded NUL bytes.
 */
#include "basic/bl_text_encode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BlTextEncodeTest, HexEncode) {
    // Zero, 0x80 and 0x7F bytes check padding and high bits; the count limits how many are
    // encoded.
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x80, 0x7F};
    EXPECT_EQ("0AFF", bl::BlHexEncode(bytes, 2, true));
    EXPECT_EQ("0aff", bl::BlHexEncode(bytes, 2, false));
    EXPECT_EQ("0aff00807f", bl::BlHexEncode(bytes, 5, false));
    EXPECT_EQ("", bl::BlHexEncode(bytes, 0, true));
    EXPECT_EQ("", bl::BlHexEncode(bytes, -1, true));
}

TEST(BlTextEncodeTest, HexDigit) {
    const std::string expected = "0123456789ABCDEF";
    for (unsigned char v = 0; v < 16; ++v) {
        EXPECT_EQ(expected[v], bl::BlHexDigit(v));
    }
}

TEST(BlTextEncodeTest, TextEncoders) {
    struct Case {
        std::string (*encode)(const std::string&);
        std::string input;
        std::string expected;
    };
    // Inputs with a NUL are built with an explicit length, so the byte after it is part of the
    // string.
    const Case cases[] = {
        {bl::BlEscapeSpaceColon, "a b:c", "a\\ b\\:c"},
        {bl::BlEscapeSpaceColon, "", ""},
        {bl::BlEscapeSpaceColon, std::string("x y\0 z", 6), "x\\ y"},  // ends at the first NUL
        {bl::BlRemoveDash, "6f9619ff-8b86-d011-b42d-00c04fc964ff", "6f9619ff8b86d011b42d00c04fc964ff"},
        {bl::BlRemoveDash, std::string("-a\0-b-", 6), std::string("a\0b", 3)},  // every byte visited
        {bl::BlUrlEncode, "a b&c", "a+b%26c"},
        {bl::BlUrlEncode, "\xE9", "%E9"},
        {bl::BlUrlEncode, "AZaz09", "AZaz09"},
        {bl::BlUrlEncode, "\t\n\v\f\r", "+++++"},
        {bl::BlUrlEncode, std::string("-_.~/\0", 6), "%2D%5F%2E%7E%2F%00"},
    };
    // The input is printed on failure to show which case went wrong.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.encode(c.input)) << c.input;
    }
}

}  // namespace
