#pragma once
// Small text encoders: hexadecimal, backslash escaping, dash removal and form (URL) encoding.
#include <string>

namespace bl {

// Two hexadecimal characters per byte, high nibble first, in upper or lower case; "" for a length of 0
// or less.
std::string BlHexEncode(const unsigned char* data, int length, bool upper_case);
// A copy of the text up to its first NUL byte in which every space and ':' is preceded by a backslash.
std::string BlEscapeSpaceColon(const std::string& text);
// A copy of the text without any '-'.
std::string BlRemoveDash(const std::string& text);
// Form encoding: ASCII letters and digits unchanged, white space (space, \t, \n, \v, \f, \r) as '+',
// every other byte as '%' and two upper-case hexadecimal digits.
std::string BlUrlEncode(const std::string& text);
// '0'..'9' for 0..9, 'A'..'F' for 10..15.
char BlHexDigit(unsigned char value);

}  // namespace bl
