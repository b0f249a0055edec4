#include "agent/messages/qov_json.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>

namespace qov {

namespace {

const Json::Value& EmptyArray() {
    static const Json::Value empty(Json::arrayValue);
    return empty;
}

[[noreturn]] void TypeError(const char* key, const char* expected) {
    throw QovJsonTypeError(std::string("\"") + key + "\" is not " + expected);
}

// Integral value of a number member, or false when it is not an integral number within [low, high].
bool IntegerIn(const Json::Value& value, long long low, long long high, long long* out) {
    switch (value.type()) {
        case Json::intValue: {
            long long v = value.asLargestInt();
            if (v < low || v > high) {
                return false;
            }
            *out = v;
            return true;
        }
        case Json::uintValue: {
            unsigned long long v = value.asLargestUInt();
            if (v > static_cast<unsigned long long>(high)) {
                return false;
            }
            *out = static_cast<long long>(v);
            return true;
        }
        case Json::realValue: {
            double v = value.asDouble();
            // Truncated toward zero like the library's own conversion; NaN fails both comparisons.
            if (!(v >= static_cast<double>(low) && v <= static_cast<double>(high))) {
                return false;
            }
            *out = static_cast<long long>(v);
            return true;
        }
        case Json::booleanValue:
            *out = value.asBool() ? 1 : 0;
            return true;
        default:
            return false;
    }
}

// The integer member `key` within [low, high] (0 when absent or null); `what` names the expected kind.
long long IntegerMember(const Json::Value& object, const char* key, long long low, long long high,
                        const char* what) {
    const Json::Value& value = QovJsonMember(object, key);
    long long v = 0;
    if (!value.isNull() && !IntegerIn(value, low, high, &v)) {
        TypeError(key, what);
    }
    return v;
}

// The reader and writer are built once per thread: building one makes and copies a whole settings
// document, which costs more than parsing or rendering a typical message. Each starts every document
// afresh (a parse that threw included), so one per thread serves every call on it.
Json::CharReader* ThreadReader() {
    thread_local std::unique_ptr<Json::CharReader> reader;
    if (!reader) {
        Json::CharReaderBuilder builder;
        builder["stackLimit"] = kQovJsonStackLimit;
        reader.reset(builder.newCharReader());
    }
    return reader.get();
}

Json::StreamWriter* ThreadWriter() {
    thread_local std::unique_ptr<Json::StreamWriter> writer;
    if (!writer) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "\t";
        builder["emitUTF8"] = true;
        writer.reset(builder.newStreamWriter());
    }
    return writer.get();
}

// The layout of the writer above (jsoncpp's styled stream writer: a tab per level, " : " after a key, every
// opening brace or bracket of a member or an element on a line of its own, texts kept byte for byte) written
// straight into one string: the stream writer formats through an ostream and copies every key, which costs
// many times the text's length on a status reply over hundreds of resources. A value it does not write the
// same way by construction (one carrying a comment, a text with a control character that needs a \u
// escape) makes Write() return false, and the stream writer writes the document instead.
class StyledText {
  public:
    explicit StyledText(std::string* out) : out_(out) {}

    bool Write(const Json::Value& root) {
        indented_ = true;
        return Value(root);
    }

  private:
    static bool HasComment(const Json::Value& v) {
        return v.hasComment(Json::commentBefore) || v.hasComment(Json::commentAfterOnSameLine) ||
               v.hasComment(Json::commentAfter);
    }

    void NewLine() {
        out_->push_back('\n');
        out_->append(indent_);
    }

    // Starts a line unless the caller did already.
    void WithIndent(char c) {
        if (!indented_) NewLine();
        out_->push_back(c);
        indented_ = false;
    }

    bool Quoted(const char* text, size_t length) {
        out_->push_back('"');
        const char* end = text + length;
        const char* plain = text;  // start of the bytes not yet copied
        for (const char* c = text; c != end; ++c) {
            const unsigned char byte = static_cast<unsigned char>(*c);
            if (byte >= 0x20 && byte != '"' && byte != '\\') continue;  // kept as it is (0x80 up too)
            const char* escape = nullptr;
            switch (byte) {
                case '"':
                    escape = "\\\"";
                    break;
                case '\\':
                    escape = "\\\\";
                    break;
                case '\b':
                    escape = "\\b";
                    break;
                case '\f':
                    escape = "\\f";
                    break;
                case '\n':
                    escape = "\\n";
                    break;
                case '\r':
                    escape = "\\r";
                    break;
                case '\t':
                    escape = "\\t";
                    break;
                default:
                    return false;  // a \u escape: left to the stream writer
            }
            out_->append(plain, c);
            out_->append(escape, 2);
            plain = c + 1;
        }
        out_->append(plain, end);
        out_->push_back('"');
        return true;
    }

    bool Value(const Json::Value& v) {
        if (HasComment(v)) return false;
        switch (v.type()) {
            case Json::nullValue:
                out_->append("null");
                return true;
            case Json::intValue:
                out_->append(std::to_string(v.asLargestInt()));
                return true;
            case Json::uintValue:
                out_->append(std::to_string(v.asLargestUInt()));
                return true;
            case Json::realValue:
                out_->append(Json::valueToString(v.asDouble()));
                return true;
            case Json::booleanValue:
                out_->append(v.asBool() ? "true" : "false");
                return true;
            case Json::stringValue: {
                const char* begin = nullptr;
                const char* end = nullptr;
                if (!v.getString(&begin, &end)) return true;  // no text at all: nothing written
                return Quoted(begin, static_cast<size_t>(end - begin));
            }
            case Json::arrayValue: {
                const Json::ArrayIndex size = v.size();
                if (size == 0) {
                    out_->append("[]");
                    return true;
                }
                WithIndent('[');
                indent_.push_back('\t');
                for (Json::ArrayIndex i = 0; i < size; ++i) {
                    if (i > 0) out_->push_back(',');
                    if (!indented_) NewLine();
                    indented_ = true;
                    if (!Value(v[i])) return false;
                    indented_ = false;
                }
                indent_.pop_back();
                WithIndent(']');
                return true;
            }
            case Json::objectValue: {
                if (v.empty()) {
                    out_->append("{}");
                    return true;
                }
                WithIndent('{');
                indent_.push_back('\t');
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (!first) out_->push_back(',');
                    first = false;
                    const char* key_end = nullptr;
                    const char* key = it.memberName(&key_end);
                    if (!indented_) NewLine();
                    if (!Quoted(key, static_cast<size_t>(key_end - key))) return false;
                    indented_ = false;
                    out_->append(" : ");
                    if (!Value(*it)) return false;
                }
                indent_.pop_back();
                WithIndent('}');
                return true;
            }
        }
        return false;
    }

    std::string* out_;
    std::string indent_;
    bool indented_ = true;
};

}  // namespace

bool QovJsonParse(const std::string& text, Json::Value* root) {
    *root = Json::Value();
    if (text.size() > kQovJsonMaxTextBytes) {
        return false;
    }
    try {
        Json::CharReader* reader = ThreadReader();
        Json::Value parsed;
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr)) {
            return false;
        }
        if (!parsed.isObject()) {
            return false;
        }
        root->swap(parsed);
        return true;
    } catch (const Json::Exception&) {
        // The nesting limit is reported by an exception.
        return false;
    } catch (const std::bad_alloc&) {
        *root = Json::Value();
        return false;
    }
}

std::string QovJsonStyledText(const Json::Value& value) {
    std::string text;
    if (StyledText(&text).Write(value)) {
        text.push_back('\n');
        return text;
    }
    std::ostringstream out;
    ThreadWriter()->write(value, &out);
    out << '\n';
    return out.str();
}

const Json::Value& QovJsonMember(const Json::Value& object, const char* key) {
    if (object.isNull()) {
        return Json::Value::nullSingleton();
    }
    if (!object.isObject()) {
        throw QovJsonTypeError(std::string("an element holding \"") + key + "\" is not an object");
    }
    const Json::Value* member = object.find(key, key + std::strlen(key));
    return member ? *member : Json::Value::nullSingleton();
}

int QovJsonInt(const Json::Value& object, const char* key) {
    return static_cast<int>(IntegerMember(object, key, INT_MIN, INT_MAX, "a 32-bit integer"));
}

uint32_t QovJsonStatus(const Json::Value& object, const char* key) {
    return static_cast<uint32_t>(IntegerMember(object, key, INT_MIN, UINT32_MAX, "a state code"));
}

std::string QovJsonText(const Json::Value& object, const char* key) {
    const Json::Value& value = QovJsonMember(object, key);
    switch (value.type()) {
        case Json::nullValue:
            return std::string();
        case Json::stringValue:
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
        case Json::booleanValue:
            return value.asString();
        default:
            TypeError(key, "a text");
    }
}

bool QovJsonBool(const Json::Value& object, const char* key) {
    const Json::Value& value = QovJsonMember(object, key);
    switch (value.type()) {
        case Json::nullValue:
            return false;
        case Json::booleanValue:
        case Json::intValue:
        case Json::uintValue:
            return value.asBool();
        case Json::realValue: {
            double v = value.asDouble();
            return v != 0.0 && !std::isnan(v);
        }
        default:
            TypeError(key, "a boolean");
    }
}

const Json::Value& QovJsonList(const Json::Value& object, const char* key) {
    const Json::Value& value = QovJsonMember(object, key);
    if (value.isNull()) {
        return EmptyArray();
    }
    if (!value.isArray()) {
        TypeError(key, "a list");
    }
    return value;
}

const Json::Value& QovJsonObject(const Json::Value& object, const char* key) {
    const Json::Value& value = QovJsonMember(object, key);
    if (!value.isNull() && !value.isObject()) {
        TypeError(key, "an object");
    }
    return value;
}

}  // namespace qov
