#pragma once
// Settings files: plain "key=value" lines read into an ordered table of texts (bl::BlConfigFile), and the
// process-wide settings service over one such file (bl::BlConfigService).
//
// Reading: a line ends at a line feed (the last may lack it) and holds at most 511 bytes before it; a longer
// line is skipped with a warning in the system log and the rest of the file is still read. A line is split
// at its first "="; key and value are trimmed of " \t\n\r"; a line without "=" is skipped; there are no
// comments or sections. Keys are compared byte-wise and the first occurrence of a key wins. One load reads
// at most 1 MiB: past it (an endless source such as a device) the reading stops with a warning, the line
// cut by the bound is dropped and the lines before it stay loaded.
// Writing: "key = value\n" per entry in byte order of the keys ("key=value\n" when the spaces would make the
// line longer than 511 bytes, so that every entry that was read is read again), into a temporary file that
// then replaces the old one (keeping its permissions), so a failed write leaves the old file as it was.
#include <string>
#include <string_view>
#include <vector>

#include "basic/bl_convert.h"
#include "basic/bl_singleton.h"
#include "basic/bl_thread.h"

namespace bl {

class BlConfigFile {
  public:
    BlConfigFile();
    virtual ~BlConfigFile();
    BlConfigFile(const BlConfigFile&) = delete;
    BlConfigFile& operator=(const BlConfigFile&) = delete;

    // "./conf/config.xml"
    static std::string GetDefaultPath();

    // Stores the path (the default path when null) and loads the file.
    bool Init(const char* path);
    // Empties the entries and reads the file; false for an empty path or a file that cannot be read.
    bool Load();
    // The trimmed value of a present key ("" for an empty value) and true; false and value untouched when
    // the key is absent.
    bool GetValue(const std::string& key, std::string& value);
    // The value converted with bl::FromString<T> (int, long long, std::string: its first blank-free run) and
    // true, also when the text is not a number (0). False, result untouched, for a null pointer or an absent
    // key.
    template <typename T>
    bool GetValue(const std::string& key, T* value) {
        if (value == nullptr) return false;
        std::string text;
        if (!GetValue(key, text)) return false;
        *value = FromString<T>(text);
        return true;
    }
    // Sets the entry in memory (the file is untouched). Refused (false) for a key or value holding a carriage
    // return or line feed, or a key holding "=": they would turn into other entries when the file is read.
    bool SetValue(const std::string& key, const std::string& value);
    // Direction 1 reloads the file (dropping changes made in memory); any other value writes it.
    bool Sync(int direction);
    // Writes every entry to the file (see above). False, with "Open Config file failed: <path>" in the system
    // log, when the file cannot be written.
    bool WriteToConfig();
    // Nothing to release; true.
    bool UnInit(int ignored);

    static std::string TrimLeft(const std::string& text);
    static std::string TrimRight(const std::string& text);
    static std::string Trim(const std::string& text);

  private:
    // An entry: where its key and its value lie in text_.
    struct Entry {
        size_t key_at;
        size_t key_size;
        size_t value_at;
        size_t value_size;
    };
    using Entries = std::vector<Entry>;
    std::string_view Key(const Entry& entry) const { return {text_.data() + entry.key_at, entry.key_size}; }
    std::string_view Value(const Entry& entry) const {
        return {text_.data() + entry.value_at, entry.value_size};
    }
    // The first entry whose key is not before `key`.
    Entries::iterator Find(std::string_view key);
    // Appends bytes to text_; where they start.
    size_t Keep(std::string_view bytes);
    // Rewrites text_ with only the bytes the entries use, once most of it is unused.
    void DropUnusedText();

    BlMutex lock_;
    // The table: keys and values back to back in one text, and the entries in byte order of the keys, each
    // key once (one array, searched by halves).
    std::string text_;
    Entries entries_;
    size_t unused_ = 0;  // bytes of text_ that no entry uses (replaced values, repeated keys)
    std::string path_;
};

class BlConfigService : public BlSingleton<BlConfigService, const char*, int> {
  public:
    // The file's Init (false when the service has no file).
    bool Init(const char* path) override;
    bool UnInit(int ignored = 0) override;

    bool GetValue(const std::string& key, std::string& value);
    template <typename T>
    bool GetValue(const std::string& key, T* value) {
        return file_ != nullptr && file_->GetValue<T>(key, value);
    }
    bool SetValue(const std::string& key, const std::string& value);
    bool Sync(int direction);

  private:
    friend class BlSingleton<BlConfigService, const char*, int>;
    BlConfigService();
    ~BlConfigService();

    BlConfigFile* file_;
};

}  // namespace bl
