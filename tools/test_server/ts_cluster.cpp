/*
 * Takes cluster agent frames apart and builds control requests. TsDecodeClusterFrame reads the
 * little-endian 32-byte header fields and the NUL-ended text after them. TsDescribeClusterFrame
 * turns that into one printable line, naming the kind through TsClusterKindName and showing the
 * text as compact JSON when it parses as an object. TsClusterRequestFrame leaves the framing to
 * QovMessage.
 */
#include "tools/test_server/ts_cluster.h"

#include <json/json.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "agent/messages/qov_message.h"
#include "tools/test_server/ts_codec.h"

namespace ts {

TsClusterFrame TsDecodeClusterFrame(const std::string& body) {
    TsClusterFrame frame;
    if (body.size() < kTsFrameHeaderSize) return frame;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(body.data());
    frame.valid = true;
    frame.source = TsReadU32(in);
    frame.class_major = in[4];
    frame.class_minor = in[5];
    // Bytes 6 to 19 are not read, and text_size is recorded but does not bound the text.
    frame.payload_size = TsReadU32(in + 20);
    frame.kind = TsReadU32(in + 24);
    frame.text_size = TsReadU32(in + 28);
    const std::string rest = body.substr(kTsFrameHeaderSize);
    frame.text = rest.substr(0, rest.find('\0'));
    return frame;
}

std::string TsClusterRequestFrame(const std::string& json) {
    QovMessage codec;
    char* raw = nullptr;
    int length = 0;
    // The size passed counts the terminating NUL that c_str provides, so "{}" goes in as 3 bytes.
    if (!codec.packRequestFrame(json.c_str(), static_cast<int>(json.size() + 1), &raw, &length)) return "";
    // The packed buffer is released with std::free once it has been copied into the returned
    // string.
    std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
    return std::string(raw, static_cast<size_t>(length));
}

std::string TsClusterKindName(uint32_t kind) {
    switch (kind) {
        case kTsFrameHandshake: return "handshake";
        case kTsFrameRequest: return "request";
        case kTsFrameReply: return "reply";
        case kTsFrameReport: return "report";
        default: return "kind " + std::to_string(kind);
    }
}

std::string TsDescribeClusterFrame(const TsClusterFrame& frame) {
    std::ostringstream line;
    if (!frame.valid) return "not a frame (shorter than 32 bytes)";
    line << TsClusterKindName(frame.kind) << " source=" << frame.source << " class=" << frame.class_major << "."
         << frame.class_minor << " payload_size=" << frame.payload_size << " text_size=" << frame.text_size;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* begin = frame.text.data();
    if (frame.text.empty()) {
        line << " (empty)";
    } else if (reader->parse(begin, begin + frame.text.size(), &root, &errors) && root.isObject()) {
        const Json::Value code = root.get("error_code", Json::Value());
        if (code.isIntegral()) line << " error_code=" << code.asLargestInt();
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["emitUTF8"] = true;
        line << " json=" << Json::writeString(writer, root);
    } else {
        line << " text=\"" << frame.text << "\"";
    }
    std::string out = line.str();
    // Newlines in the text or the JSON are blanked so that the result stays on one line.
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

}  // namespace ts
