// The reader and the writer of the state file's text (wh_state.h) and of the sections other files contribute
// to it.
#pragma once

#include <json/json.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace winhost {

// ---------------------------------------------------------------- reading (never throws)

// A member that is missing, or not of the type asked for, or asked of a value that is no object, gives the
// fallback.

// The name of the member an iterator is at, every byte of it (a name may hold NULs).
inline std::string MemberName(const Json::Value::const_iterator& it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    return begin ? std::string(begin, end) : std::string();
}

inline std::string GetText(const Json::Value& obj, const char* name, const std::string& fallback = "") {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isString() ? v.asString() : fallback;
}

inline uint64_t GetU64(const Json::Value& obj, const char* name, uint64_t fallback) {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isUInt64() ? v.asUInt64() : fallback;
}

inline uint32_t GetU32(const Json::Value& obj, const char* name, uint32_t fallback) {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isUInt() ? v.asUInt() : fallback;
}

inline int32_t GetI32(const Json::Value& obj, const char* name, int32_t fallback) {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isInt() ? v.asInt() : fallback;
}

inline bool GetBool(const Json::Value& obj, const char* name, bool fallback) {
    const Json::Value& v = obj.isObject() ? obj[name] : Json::Value::nullSingleton();
    return v.isBool() ? v.asBool() : fallback;
}

inline const Json::Value& GetArray(const Json::Value& obj, const char* name) {
    static const Json::Value empty(Json::arrayValue);
    if (!obj.isObject()) return empty;
    const Json::Value& v = obj[name];
    return v.isArray() ? v : empty;
}

// ---------------------------------------------------------------- writing

// The state file's text, written straight from the records. The layout is the one jsoncpp's styled stream
// writer gives with two-space indentation and UTF-8 output (every member on a line of its own, members in
// byte order of their names, a non-empty object or array opened on a line of its own below its name, empty
// ones as {} and []), so the file reads and compares as before; building a document of JSON values first
// cost an allocation or more per member and a copy of every text. The writer of a record gives the members
// of each object in byte order of their names.
class StyledText {
  public:
    explicit StyledText(std::string* out) : out_(*out) {}

    void BeginObject() { open_.push_back(Open{'{', indented_, false}); }
    void EndObject() { End('}'); }
    void BeginArray() { open_.push_back(Open{'[', indented_, false}); }
    void EndArray() { End(']'); }

    // The name of the next member of the innermost object.
    void Key(const char* name, size_t length) {
        Next();
        Quoted(name, length);
        out_ += " : ";
        indented_ = false;
    }
    void Key(const char* name) { Key(name, std::strlen(name)); }
    void Key(const std::string& name) { Key(name.data(), name.size()); }
    // The start of the next element of the innermost array.
    void Element() {
        Next();
        indented_ = true;
    }

    void Text(const char* text, size_t length) { Quoted(text, length); }
    void Text(const std::string& text) { Quoted(text.data(), text.size()); }
    void Text(const char* text) { Quoted(text, std::strlen(text)); }
    void Unsigned(uint64_t value) { Integer(value); }
    void Signed(int64_t value) { Integer(value); }
    void Bool(bool value) { out_ += value ? "true" : "false"; }

    // Any JSON value (the sections kept as JSON), laid out the same way.
    void Value(const Json::Value& value) {
        switch (value.type()) {
            case Json::nullValue:
                out_ += "null";
                break;
            case Json::intValue:
                Signed(value.asLargestInt());
                break;
            case Json::uintValue:
                Unsigned(value.asLargestUInt());
                break;
            case Json::realValue:
                out_ += Json::valueToString(value.asDouble());
                break;
            case Json::stringValue: {
                const char* begin = nullptr;
                const char* end = nullptr;
                if (value.getString(&begin, &end)) Quoted(begin, static_cast<size_t>(end - begin));
                break;
            }
            case Json::booleanValue:
                Bool(value.asBool());
                break;
            case Json::arrayValue:
                BeginArray();
                for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                    Element();
                    Value(value[i]);
                }
                EndArray();
                break;
            case Json::objectValue:
                BeginObject();
                for (auto it = value.begin(); it != value.end(); ++it) {
                    const char* end = nullptr;
                    const char* name = it.memberName(&end);
                    Key(name, name ? static_cast<size_t>(end - name) : 0);
                    Value(*it);
                }
                EndObject();
                break;
        }
    }

  private:
    template <typename T>
    void Integer(T value) {
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        out_.append(digits, static_cast<size_t>(end.ptr - digits));
    }

    // An object or array is opened when its first member or element comes: an empty one is written as {}
    // or [] where it stands, a non-empty one on a line of its own unless it already starts one.
    struct Open {
        char opening;
        bool indented;  // it starts where a line was begun for it (an array element, the document)
        bool any;       // a member or element was written: the object or array is open
    };

    void End(char closing) {
        const Open frame = open_.back();
        open_.pop_back();
        if (!frame.any) {
            out_ += frame.opening;
            out_ += closing;
        } else {
            --depth_;
            NewLine();
            out_ += closing;
        }
        indented_ = false;
    }
    void Next() {
        Open& frame = open_.back();
        if (!frame.any) {
            if (!frame.indented) NewLine();
            out_ += frame.opening;
            frame.any = true;
            ++depth_;
        } else {
            out_ += ',';
        }
        NewLine();
    }
    void NewLine() {
        out_ += '\n';
        out_.append(2 * depth_, ' ');
    }
    void Quoted(const char* text, size_t length) {
        static const char hex[] = "0123456789abcdef";
        out_ += '"';
        size_t plain = 0;  // the start of the run of bytes that go out as they are
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;  // UTF-8 and every other byte as it is
            out_.append(text + plain, i - plain);
            plain = i + 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0xF];
            }
        }
        out_.append(text + plain, length - plain);
        out_ += '"';
    }

    std::string& out_;
    std::vector<Open> open_;
    size_t depth_ = 0;
    bool indented_ = true;  // the document starts at the beginning of its first line
};

}  // namespace winhost
