#pragma once
// bl::BlString: the library's narrow string, a growable byte buffer that always ends in one zero byte.
// Texts are bytes in the system's narrow code page (936); nothing here interprets multi-byte characters,
// except that case changes never touch the two bytes of a double-byte character.
#include <cstdarg>
#include <vector>

namespace bl {

class BlString {
  public:
    BlString();
    BlString(const char* text);  // NOLINT: implicit by design, like the texts it replaces
    BlString(const BlString& other);
    virtual ~BlString();

    // From a zero-terminated text; null counts as the empty text.
    virtual void Assign(const char* text);
    BlString& operator=(const BlString& other);

    unsigned GetLength() const { return static_cast<unsigned>(buffer_.size() - 1); }
    unsigned GetSize() const { return static_cast<unsigned>(buffer_.size()); }
    const char* GetString() const { return buffer_.data(); }
    operator const char*() const { return buffer_.data(); }
    char operator[](unsigned index) const { return buffer_[index]; }
    bool IsEmpty() const { return GetLength() == 0; }
    // Sets the buffer size (at least 1: the terminator always stays); new bytes are zero.
    void Resize(unsigned size);

    void Append(char c);
    void Append(const char* text);
    BlString& operator+=(const char* text);

    bool BeginWith(char c) const;
    bool EndWith(char c) const;
    bool StartWith(const char* text) const;
    const char* Find(const char* text) const;
    int FindChar(char c) const;
    int FindLastChar(char c) const;
    int FindOneOf(const char* set) const;

    // printf-style; at most 1023 characters are kept (a longer result is cut). Returns the length.
    int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int FormatV(const char* format, va_list args);

    // Bytes [begin, end] (end inclusive, both clamped) into out; out may be this string.
    void GetSubString(BlString& out, unsigned begin, unsigned end) const;

    bool IsEqual(const char* text) const;
    bool IsEqual(const BlString& other) const { return IsEqual(other.GetString()); }
    bool operator==(const BlString& other) const { return IsEqual(other); }
    bool operator<(const BlString& other) const;

    void Quote();
    bool Remove(unsigned position, unsigned count);
    void Remove(const char* set, unsigned set_length);
    unsigned Replace(char old_char, char new_char);
    // Replaces every occurrence of `search`. A replacement not longer than the search text starts the search
    // again from the beginning after each one, so occurrences it creates go too ("aabb" with "ab" replaced by
    // "" gives ""); a longer one replaces in one left-to-right pass, which a restart could never end. An
    // empty search text, or a replacement equal to it, changes nothing.
    void Replace(const char* search, const char* replacement);
    bool Split(const char* delimiters, BlString* out, unsigned* count) const;
    unsigned ToLower();
    unsigned ToUpper();
    bool TrimTail(unsigned count);

  private:
    std::vector<char> buffer_;  // characters followed by exactly one zero byte
};

}  // namespace bl
