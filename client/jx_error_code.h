// The product-wide catalogue of result codes, each with a text in English, Simplified Chinese and
// Traditional Chinese. Functions return these codes as plain int values (0 success, -1 a general failure
// without a row, otherwise a catalogue code); the texts are only ever used locally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One row of the catalogue. All three texts are narrow strings in code page 936.
struct ErrorCodeEntry {
    int32_t code;
    const char* english;
    const char* simplified;
    const char* traditional;
};

// The language argument of GetErrorText; any value other than these picks English.
enum ErrorTextLanguage {
    kErrorTextEnglish = 0,
    kErrorTextSimplifiedChinese = 1,
    kErrorTextTraditionalChinese = 2,
};

// The text of `code` in language `lang`, as a copy the caller owns. A negative code, or a code without a
// row, gives "". Reads only constant data, so any thread may call it without a lock.
std::string GetErrorText(int code, int lang);

// The catalogue itself, fixed at build time: every code unique, in the product's table order.
constexpr size_t kErrorCodeTableRows = 602;
extern const ErrorCodeEntry kErrorCodeTable[kErrorCodeTableRows];

// A second, older table of rows with non-positive codes. Kept with the catalogue but never consulted:
// GetErrorText does not look negative codes up, and its row 0 differs from the catalogue's.
constexpr size_t kErrorCodeTableNonPositiveRows = 7;
extern const ErrorCodeEntry kErrorCodeTableNonPositive[kErrorCodeTableNonPositiveRows];
