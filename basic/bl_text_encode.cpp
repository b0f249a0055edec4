/*
 * Converts bytes or text into hexadecimal, backslash-escaped, dash-free or form-encoded strings,
 * each function building a new string in one pass.
 */
#include "basic/bl_text_encode.h"

namespace bl {

std::string BlHexEncode(const unsigned char* data, int length, bool upper_case) {
    const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    if (data == nullptr || length <= 0) {
        return text;
    }
    text.reserve(2 * static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        // Byte 0xAB gives "AB" or "ab": high nibble first, each nibble indexing the digit table.
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0f];
    }
    return text;
}

std::string BlEscapeSpaceColon(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        // Stops at an embedded NUL even though the string continues past it.
        if (c == '\0') {
            break;
        }
        if (c == ' ' || c == ':') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string BlRemoveDash(const std::string& text) {
    std::string copy;
    copy.reserve(text.size());
    for (char c : text) {
        if (c != '-') {
            copy += c;
        }
    }
    return copy;
}

std::string BlUrlEncode(const std::string& text) {
    std::string encoded;
    for (char c : text) {
        // Compared as unsigned, so a byte such as 0xC3 falls to the last branch and becomes "%C3".
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            encoded += c;
        } else if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
                   byte == '\r') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += BlHexDigit(byte >> 4);
            encoded += BlHexDigit(byte & 0x0f);
        }
    }
    return encoded;
}

char BlHexDigit(unsigned char value) {
    // Only 0..15 give a digit: 10 + 55 is 65, ASCII 'A'.
    return static_cast<char>(value > 9 ? value + 55 : value + '0');
}

}  // namespace bl
