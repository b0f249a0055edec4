#pragma once
// Conversions between the system's narrow code page (936), UTF-16 wide text and UTF-8.
//
// Like the system conversions they stand for, they read a text up to its first NUL character and never
// fail on content: a byte sequence that is not valid in the source becomes '?' (U+FFFD from UTF-8), and a
// character the target lacks becomes the target's default character ('?' in code page 936, U+FFFD in
// UTF-8). They write no message.
#include <string>

namespace bl {

// Code pages, numbered as the system numbers them.
constexpr unsigned kBlAnsiCodePage = 936;  // the narrow code page of the hosts served (GBK)
constexpr unsigned kBlUtf8CodePage = 65001;

// Wide text is UTF-16, as the host interfaces that take it expect.
std::u16string BlAnsiToWide(const std::string& text);
std::string BlWideToAnsi(const std::u16string& text);
// The same for a NUL-terminated wide text (as the host interfaces hand them out); null gives "".
std::string BlWideToAnsi(const char16_t* text);

// True with the converted text in `out`; false with `out` unchanged.
bool BlAnsiToUtf8(const std::string& text, std::string& out);
bool BlUtf8ToAnsi(const std::string& text, std::string& out);

// Buffer forms: the text passes through a wide buffer of 260 characters, so a text of more than 259
// wide characters fails; `out` (of `size` bytes) must hold the result with its terminator. True when
// both steps succeed; false leaves `out` unchanged.
bool BlAnsiToUtf8(const std::string& text, char* out, int size);
bool BlUtf8ToAnsi(const std::string& text, char* out, int size);

}  // namespace bl
