#pragma once
// The application frame: every text the cluster agent sends or receives on the link is one link-packet body
// of this layout, a 32-byte header followed by the text. All integers are little-endian.
#include <cstddef>
#include <cstdint>

// The kind word of the frame.
enum AppFrameKind : uint32_t {
    AppFrameKindHandshake = 1,  // agent to server, first packet of a connection
    AppFrameKindRequest = 2,    // control request, server to agent
    AppFrameKindReply = 3,      // agent to server, answers a request
    AppFrameKindReport = 4,     // agent to server, unsolicited
};

struct AppFrameHeader {
    uint32_t source;        // 1 in every frame of the cluster agent
    uint8_t class_major;    // 7 from the cluster agent
    uint8_t class_minor;    // 6 from the cluster agent (7 in a request frame)
    uint8_t reserved[14];   // zero
    uint32_t payload_size;  // bytes after offset 24: 8 + text_size
    uint32_t kind;          // AppFrameKind
    uint32_t text_size;     // text bytes, including the terminating NUL when the writer counts it
};

static_assert(sizeof(AppFrameHeader) == 32, "the application frame header is 32 bytes");
static_assert(offsetof(AppFrameHeader, payload_size) == 20, "payload_size sits at offset 20");
static_assert(offsetof(AppFrameHeader, text_size) == 28, "text_size sits at offset 28");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame is written in host byte order");
