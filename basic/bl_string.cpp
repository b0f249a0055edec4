#include "basic/bl_string.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace bl {
namespace {

constexpr unsigned kFormatLimit = 1023;

bool IsLeadByte(unsigned char c) {
    return c >= 0x81 && c <= 0xFE;
}

// Changes ASCII letters in [from, to] by delta, skipping both bytes of each double-byte character.
void ChangeCase(std::vector<char>& buffer, char from, char to, int delta) {
    size_t length = buffer.size() - 1;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (IsLeadByte(c) && i + 1 < length) {
            ++i;  // the trail byte may look like a letter; it is part of the character
            continue;
        }
        if (c >= static_cast<unsigned char>(from) && c <= static_cast<unsigned char>(to)) {
            buffer[i] = static_cast<char>(c + delta);
        }
    }
}

}  // namespace

BlString::BlString() : buffer_(1, '\0') {}

BlString::BlString(const char* text) : buffer_(1, '\0') {
    Assign(text);
}

BlString::BlString(const BlString& other) : buffer_(1, '\0') {
    *this = other;
}

BlString::~BlString() = default;

void BlString::Assign(const char* text) {
    if (text == nullptr) text = "";
    // Copy first: text may point into this buffer.
    std::vector<char> fresh(text, text + std::strlen(text) + 1);
    buffer_.swap(fresh);
}

BlString& BlString::operator=(const BlString& other) {
    if (this != &other) Assign(other.GetString());
    return *this;
}

void BlString::Resize(unsigned size) {
    if (size == 0) size = 1;
    buffer_.resize(size, '\0');
    buffer_.back() = '\0';
}

void BlString::Append(char c) {
    const char text[2] = {c, '\0'};
    Append(text);
}

void BlString::Append(const char* text) {
    if (text == nullptr) return;
    std::string copy(text);  // text may point into this buffer
    buffer_.insert(buffer_.end() - 1, copy.begin(), copy.end());
}

BlString& BlString::operator+=(const char* text) {
    Append(text);
    return *this;
}

bool BlString::BeginWith(char c) const {
    return !IsEmpty() && buffer_[0] == c;
}

bool BlString::EndWith(char c) const {
    return !IsEmpty() && buffer_[GetLength() - 1] == c;
}

bool BlString::StartWith(const char* text) const {
    if (text == nullptr || *text == '\0' || IsEmpty()) return false;
    size_t n = std::strlen(text);
    if (n > GetLength()) return false;
    return std::memcmp(buffer_.data(), text, n) == 0;
}

const char* BlString::Find(const char* text) const {
    if (text == nullptr) return nullptr;
    return std::strstr(buffer_.data(), text);
}

int BlString::FindChar(char c) const {
    for (unsigned i = 0; i < GetLength(); ++i) {
        if (buffer_[i] == c) return static_cast<int>(i);
    }
    return -1;
}

int BlString::FindLastChar(char c) const {
    for (unsigned i = GetLength(); i > 0; --i) {
        if (buffer_[i - 1] == c) return static_cast<int>(i - 1);
    }
    return -1;
}

int BlString::FindOneOf(const char* set) const {
    if (set == nullptr) return -1;
    size_t pos = std::strcspn(buffer_.data(), set);
    return pos < GetLength() ? static_cast<int>(pos) : -1;
}

int BlString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = FormatV(format, args);
    va_end(args);
    return length;
}

int BlString::FormatV(const char* format, va_list args) {
    // Formats once into a fresh scratch area; the arguments may point into this string.
    char scratch[kFormatLimit + 1];
    int produced = std::vsnprintf(scratch, sizeof scratch, format ? format : "", args);
    if (produced < 0) produced = 0;
    if (static_cast<unsigned>(produced) > kFormatLimit) produced = kFormatLimit;
    scratch[produced] = '\0';
    Assign(scratch);
    return produced;
}

void BlString::GetSubString(BlString& out, unsigned begin, unsigned end) const {
    const unsigned length = GetLength();
    // end is inclusive; compute end + 1 in 64 bits so 0xFFFFFFFF does not wrap to 0.
    unsigned long long stop = static_cast<unsigned long long>(end) + 1;
    if (stop > length) stop = length;
    if (begin > length) begin = length;
    if (stop <= begin) {
        out.Assign("");
        return;
    }
    std::string piece(buffer_.data() + begin, buffer_.data() + stop);
    out.Assign(piece.c_str());
}

bool BlString::IsEqual(const char* text) const {
    if (text == nullptr) return false;
    return std::strcmp(buffer_.data(), text) == 0;
}

bool BlString::operator<(const BlString& other) const {
    return std::strcmp(buffer_.data(), other.GetString()) < 0;
}

void BlString::Quote() {
    std::string quoted = "\"" + std::string(buffer_.data()) + "\"";
    if (quoted.size() > kFormatLimit) quoted.resize(kFormatLimit);
    Assign(quoted.c_str());
}

bool BlString::Remove(unsigned position, unsigned count) {
    const unsigned length = GetLength();
    if (position > length || count > length - position) return false;  // the range runs past the end
    buffer_.erase(buffer_.begin() + position, buffer_.begin() + position + count);
    return true;
}

void BlString::Remove(const char* set, unsigned set_length) {
    if (set == nullptr || set_length == 0) return;
    std::string chars(set, set + strnlen(set, set_length));
    std::vector<char> kept;
    kept.reserve(buffer_.size());
    for (unsigned i = 0; i < GetLength(); ++i) {
        if (chars.find(buffer_[i]) == std::string::npos) kept.push_back(buffer_[i]);
    }
    kept.push_back('\0');
    buffer_.swap(kept);
}

unsigned BlString::Replace(char old_char, char new_char) {
    for (unsigned i = 0; i < GetLength(); ++i) {
        if (buffer_[i] == old_char) buffer_[i] = new_char;
    }
    return GetLength();
}

void BlString::Replace(const char* search, const char* replacement) {
    if (search == nullptr || *search == '\0') return;  // nothing to look for: no change
    if (replacement == nullptr) replacement = "";
    const std::string what(search);
    const std::string with(replacement);
    if (what == with) return;
    std::string text(buffer_.data());
    if (with.size() > what.size()) {
        // Restarting from the beginning after a longer replacement may grow the text without end ("aab" with
        // "ab" replaced by "bbaa"): one left-to-right pass instead.
        std::string out;
        size_t from = 0;
        for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
            out.append(text, from, at - from).append(with);
        }
        out.append(text, from, std::string::npos);
        text.swap(out);
    } else {
        // Replace the first occurrence again and again, so occurrences that a replacement creates go too.
        // Text before a replacement is unchanged, so the next occurrence cannot start more than
        // what.size() - 1 bytes before it: searching from there gives the same result as from the start.
        // A shorter replacement shortens the text each time, so at most length replacements are made. One of
        // the same length moves the text the same way in byte order each time (it first differs from the
        // search text at a fixed byte), so no text comes back; the bound of length * length replacements
        // keeps a long run of them finite and short.
        const size_t bound = text.size() * text.size();
        size_t from = 0;
        for (size_t done = 0, at; done < bound && (at = text.find(what, from)) != std::string::npos; ++done) {
            text.replace(at, what.size(), with);
            from = at >= what.size() - 1 ? at - (what.size() - 1) : 0;
        }
    }
    Assign(text.c_str());
}

bool BlString::Split(const char* delimiters, BlString* out, unsigned* count) const {
    if (count == nullptr) return false;
    if (IsEmpty()) {
        *count = 0;
        return true;
    }
    const char* set = delimiters ? delimiters : "";
    if (FindOneOf(set) < 0) {
        if (out != nullptr && *count == 0) return false;
        *count = 1;
        if (out != nullptr) out[0].Assign(buffer_.data());
        return true;
    }
    unsigned pieces = 0;
    size_t start = 0;
    const size_t length = GetLength();
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && std::strchr(set, buffer_[i]) == nullptr) continue;
        if (out != nullptr) {
            if (pieces >= *count) return false;
            std::string piece(buffer_.data() + start, buffer_.data() + i);
            out[pieces].Assign(piece.c_str());
        }
        ++pieces;
        start = i + 1;
    }
    *count = pieces;
    return true;
}

unsigned BlString::ToLower() {
    ChangeCase(buffer_, 'A', 'Z', 'a' - 'A');
    return GetLength();
}

unsigned BlString::ToUpper() {
    ChangeCase(buffer_, 'a', 'z', 'A' - 'a');
    return GetLength();
}

bool BlString::TrimTail(unsigned count) {
    if (count > GetLength()) count = GetLength();
    return Remove(GetLength() - count, count);
}

}  // namespace bl
