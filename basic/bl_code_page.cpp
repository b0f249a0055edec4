#include "basic/bl_code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace bl {

namespace {

constexpr size_t kWideBufferChars = 260;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char* kWideEncoding = "UTF-16BE";
#else
constexpr const char* kWideEncoding = "UTF-16LE";
#endif

// The iconv name of a code page; null for one this library does not know.
const char* CodePageName(unsigned code_page) {
    switch (code_page) {
        case kBlAnsiCodePage:
            return "GBK";
        case kBlUtf8CodePage:
            return "UTF-8";
        default:
            return nullptr;
    }
}

// Bytes to skip in the source after a sequence iconv could not convert.
using SkipFunction = size_t (*)(const char* in, size_t left);

size_t SkipByte(const char*, size_t) {
    return 1;
}

// One UTF-16 unit, or two when they form a surrogate pair (one character).
size_t SkipWideCharacter(const char* in, size_t left) {
    if (left >= 4) {
        char16_t first;
        char16_t second;
        std::memcpy(&first, in, 2);
        std::memcpy(&second, in + 2, 2);
        if (first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF) {
            return 4;
        }
    }
    return left < 2 ? left : 2;
}

// Opening a conversion looks its tables up anew each time, which costs far more than converting a short
// text: each thread keeps the descriptors it opened, one per direction, and resets one's state before
// every use.
class Converters {
  public:
    ~Converters() {
        for (const Entry& entry : entries_) iconv_close(entry.cd);
    }
    // The descriptor in its initial state, or (iconv_t)-1 when the conversion cannot be set up.
    iconv_t Get(const char* from, const char* to) {
        for (const Entry& entry : entries_) {
            if (std::strcmp(entry.from, from) == 0 && std::strcmp(entry.to, to) == 0) {
                iconv(entry.cd, nullptr, nullptr, nullptr, nullptr);
                return entry.cd;
            }
        }
        iconv_t cd = iconv_open(to, from);
        if (cd != reinterpret_cast<iconv_t>(-1)) entries_.push_back(Entry{from, to, cd});
        return cd;
    }

  private:
    struct Entry {
        const char* from;  // names of this file's constants, which live as long as the program
        const char* to;
        iconv_t cd;
    };
    std::vector<Entry> entries_;
};

thread_local Converters t_converters;

// Converts `in_length` bytes from one encoding to another. A sequence that cannot be converted becomes
// `replacement` (bytes of the target encoding) and conversion goes on behind it; an incomplete sequence
// at the end becomes `replacement` too. False only when the conversion cannot be set up.
bool Convert(const char* from, const char* to, const char* in, size_t in_length, SkipFunction skip,
             const std::string& replacement, std::string& out) {
    iconv_t cd = t_converters.Get(from, to);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // Every input byte gives at most 3 output bytes (a replacement character in UTF-8), so this rarely
    // grows; it does when needed.
    std::string buffer(in_length * 3 + 16, '\0');
    size_t used = 0;
    char* in_ptr = const_cast<char*>(in);
    size_t in_left = in_length;
    bool ok = true;
    while (in_left > 0) {
        char* out_ptr = &buffer[used];
        size_t out_left = buffer.size() - used;
        const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        used = buffer.size() - out_left;
        if (rc != static_cast<size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (errno != EILSEQ && errno != EINVAL) {
            ok = false;
            break;
        }
        if (buffer.size() - used < replacement.size()) {
            buffer.resize(buffer.size() * 2 + replacement.size());
        }
        buffer.replace(used, replacement.size(), replacement);
        used += replacement.size();
        const size_t skipped = errno == EINVAL ? in_left : skip(in_ptr, in_left);
        in_ptr += skipped;
        in_left -= skipped;
    }
    if (!ok) {
        return false;
    }
    buffer.resize(used);
    out.swap(buffer);
    return true;
}

// Both code pages give the characters below 0x80 the same single byte as ASCII, so a text made only of
// them converts unit for unit (names, paths and identifiers nearly always are): no conversion is set up.
// False, with `out` untouched, when the text holds any other character.
template <typename From, typename To>
bool AsciiOnly(const From* text, size_t length, To& out) {
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<From>>(text[i])) >= 0x80) {
            return false;
        }
    }
    out.resize(length);
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<typename To::value_type>(text[i]);
    }
    return true;
}

// The narrow text up to its first NUL to wide text.
bool MultiByteToWide(unsigned code_page, const std::string& text, std::u16string& out) {
    const char* name = CodePageName(code_page);
    if (name == nullptr) {
        return false;
    }
    if (AsciiOnly(text.c_str(), std::strlen(text.c_str()), out)) {
        return true;
    }
    const char16_t replacement_char = code_page == kBlUtf8CodePage ? u'\xFFFD' : u'?';
    const std::string replacement(reinterpret_cast<const char*>(&replacement_char), 2);
    std::string bytes;
    if (!Convert(name, kWideEncoding, text.c_str(), std::strlen(text.c_str()), SkipByte, replacement,
                 bytes)) {
        return false;
    }
    out.assign(bytes.size() / 2, u'\0');
    if (!out.empty()) {
        std::memcpy(&out[0], bytes.data(), out.size() * 2);
    }
    return true;
}

// `units` wide characters (no NUL among them) to narrow text.
bool WideToMultiByte(unsigned code_page, const char16_t* text, size_t units, std::string& out) {
    const char* name = CodePageName(code_page);
    if (name == nullptr) {
        return false;
    }
    if (AsciiOnly(text, units, out)) {
        return true;
    }
    const std::string replacement = code_page == kBlUtf8CodePage ? "\xEF\xBF\xBD" : "?";
    return Convert(kWideEncoding, name, reinterpret_cast<const char*>(text), units * 2, SkipWideCharacter,
                   replacement, out);
}

// The wide text up to its first NUL to narrow text.
bool WideToMultiByte(unsigned code_page, const std::u16string& text, std::string& out) {
    const size_t length = text.find(u'\0');
    return WideToMultiByte(code_page, text.data(), length == std::u16string::npos ? text.size() : length,
                           out);
}

// Narrow text of one code page to another through wide text.
bool ConvertText(unsigned from, unsigned to, const std::string& text, std::string& out) {
    std::u16string wide;
    std::string converted;
    if (!MultiByteToWide(from, text, wide) || !WideToMultiByte(to, wide, converted)) {
        return false;
    }
    out.swap(converted);
    return true;
}

bool ConvertToBuffer(unsigned from, unsigned to, const std::string& text, char* out, int size) {
    std::u16string wide;
    if (!MultiByteToWide(from, text, wide) || wide.size() + 1 > kWideBufferChars) {
        return false;
    }
    std::string converted;
    if (!WideToMultiByte(to, wide, converted) || out == nullptr || size <= 0 ||
        converted.size() + 1 > static_cast<size_t>(size)) {
        return false;
    }
    std::memcpy(out, converted.c_str(), converted.size() + 1);
    return true;
}

}  // namespace

std::u16string BlAnsiToWide(const std::string& text) {
    std::u16string wide;
    MultiByteToWide(kBlAnsiCodePage, text, wide);
    return wide;
}

std::string BlWideToAnsi(const std::u16string& text) {
    std::string narrow;
    WideToMultiByte(kBlAnsiCodePage, text, narrow);
    return narrow;
}

std::string BlWideToAnsi(const char16_t* text) {
    std::string narrow;
    if (text != nullptr) {
        WideToMultiByte(kBlAnsiCodePage, text, std::char_traits<char16_t>::length(text), narrow);
    }
    return narrow;
}

bool BlAnsiToUtf8(const std::string& text, std::string& out) {
    return ConvertText(kBlAnsiCodePage, kBlUtf8CodePage, text, out);
}

bool BlUtf8ToAnsi(const std::string& text, std::string& out) {
    return ConvertText(kBlUtf8CodePage, kBlAnsiCodePage, text, out);
}

bool BlAnsiToUtf8(const std::string& text, char* out, int size) {
    return ConvertToBuffer(kBlAnsiCodePage, kBlUtf8CodePage, text, out, size);
}

bool BlUtf8ToAnsi(const std::string& text, char* out, int size) {
    return ConvertToBuffer(kBlUtf8CodePage, kBlAnsiCodePage, text, out, size);
}

}  // namespace bl
