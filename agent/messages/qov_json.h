#pragma once
// Safe reading and byte-exact writing of the JSON control messages.
//
// Control messages come from the network, so a value of an unexpected JSON type, a root that is not an
// object or a document nested absurdly deep must never end the process. QovJsonParse accepts only an object
// root and bounds the nesting; the accessors check each value's type before converting it and throw
// QovJsonTypeError when it does not fit. Every reader of QovMessage catches that error and returns its own
// parse-failure code.
//
// Texts are bytes in the system's narrow code page (936), not UTF-8: QovJsonStyledText writes them
// unchanged, where jsoncpp's toStyledString would re-encode every byte from 0x80 up.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace qov {

// Deepest nesting of arrays and objects a control message may have. Real messages stay below ten levels.
constexpr int kQovJsonStackLimit = 128;
// Longest control-message text that is parsed at all: 1 MiB. The largest real requests (a task with every
// service group, disk and address of a cluster) stay in the tens of kilobytes, while a parsed document and
// the records read from it cost many times the text's size; a longer text is refused like one that does
// not parse.
constexpr size_t kQovJsonMaxTextBytes = size_t{1} << 20;

class QovJsonTypeError : public std::runtime_error {
  public:
    explicit QovJsonTypeError(const std::string& what) : std::runtime_error(what) {}
};

// Parses text with jsoncpp's default reader settings (comments allowed, text after the first complete value
// ignored, the later of duplicate keys wins), bounded to kQovJsonStackLimit levels. True only when the text
// is at most kQovJsonMaxTextBytes long, parses and its root is an object. Never throws (running out of
// memory included); on failure *root is null.
bool QovJsonParse(const std::string& text, Json::Value* root);

// The layout of Json::Value::toStyledString (tab indentation, keys in byte order, a final line break)
// with every byte of the texts kept as it is.
std::string QovJsonStyledText(const Json::Value& value);

// Accessors. `object` is an object or null (a null element reads as if every key were absent); any other
// type throws QovJsonTypeError. An absent key or a null value reads as 0, "", false or an empty list.

// The member itself (null when absent).
const Json::Value& QovJsonMember(const Json::Value& object, const char* key);
// A signed 32-bit integer: an integer in range, a real in range (truncated) or a boolean (0 or 1).
int QovJsonInt(const Json::Value& object, const char* key);
// A state code kept as unsigned 32 bits: any integer from INT32_MIN to UINT32_MAX, stored as its low 32
// bits, so -1 and 4294967295 read alike and a state written back reads the same; otherwise as QovJsonInt.
uint32_t QovJsonStatus(const Json::Value& object, const char* key);
// A text: a string as it is; a number or a boolean as its JSON text.
std::string QovJsonText(const Json::Value& object, const char* key);
// A boolean: a boolean, or a number that is true when not zero.
bool QovJsonBool(const Json::Value& object, const char* key);
// An array (an empty one when absent or null).
const Json::Value& QovJsonList(const Json::Value& object, const char* key);
// An object or null.
const Json::Value& QovJsonObject(const Json::Value& object, const char* key);

}  // namespace qov
