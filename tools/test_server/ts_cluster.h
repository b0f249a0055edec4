#pragma once
// The cluster side of the test management server: control requests as application frames, and the
// frames the cluster agent sends (handshake, replies, reports) taken apart for printing and for tests.
#include <cstdint>
#include <string>

namespace ts {

constexpr size_t kTsFrameHeaderSize = 32;

// Frame kinds.
constexpr uint32_t kTsFrameHandshake = 1;
constexpr uint32_t kTsFrameRequest = 2;
constexpr uint32_t kTsFrameReply = 3;
constexpr uint32_t kTsFrameReport = 4;

// One application frame as read from a packet body.
struct TsClusterFrame {
    bool valid = false;  // at least the 32 header bytes
    uint32_t source = 0;
    uint32_t class_major = 0;
    uint32_t class_minor = 0;
    uint32_t payload_size = 0;
    uint32_t kind = 0;
    uint32_t text_size = 0;
    std::string text;  // the bytes after the header up to the first NUL (or the body's end)
};

TsClusterFrame TsDecodeClusterFrame(const std::string& body);

// A control request frame (kind 2) around the JSON text, its size counting the terminating NUL; built
// with the agent's own message code. "" when the text cannot be framed.
std::string TsClusterRequestFrame(const std::string& json);

// "handshake", "request", "reply", "report" or "kind N".
std::string TsClusterKindName(uint32_t kind);

// One line describing the frame: its fields, then "error_code" when the text has one, then the JSON on
// one line (or the text as it is when it is not JSON).
std::string TsDescribeClusterFrame(const TsClusterFrame& frame);

}  // namespace ts
