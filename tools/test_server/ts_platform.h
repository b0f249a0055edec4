#pragma once
// The test management server as a management platform: it reads the platform client's handshake frame
// and host-facts document (with the disk and adapter lists that travel as JSON texts inside it) and writes
// the platform's requests, which are bare JSON texts. Written apart from the platform client, on jsoncpp
// alone, so that a fault in the client's writer shows up here instead of being mirrored.
#include <json/json.h>

#include <cstdint>
#include <string>

namespace ts {

// The frame the platform client puts around its handshake: source 51, class 1/2, kind 1.
constexpr uint32_t kTsPlatformSource = 51;
constexpr uint8_t kTsPlatformMajor = 1;
constexpr uint8_t kTsPlatformMinor = 2;
constexpr uint32_t kTsPlatformHandshakeKind = 1;

// A handshake frame as read from a packet body.
struct TsPlatformFrame {
    uint32_t source = 0;
    uint8_t class_major = 0;
    uint8_t class_minor = 0;
    bool reserved_zero = false;  // bytes 6 to 19 are zero
    uint32_t payload_size = 0;
    uint32_t kind = 0;
    uint32_t text_size = 0;
    std::string text;  // the text_size bytes after the header, its NUL included when sent
};

// Reads the 32-byte header and the text it announces. False (with the reason) when the body is shorter
// than the header or than the text it announces, or the payload size disagrees with the body.
bool TsDecodePlatformFrame(const std::string& body, TsPlatformFrame* frame, std::string* error);

// Parses a host-facts document (the frame's text without its NUL, or a bare refresh answer) and the two
// nested list texts; in *document "disks_config" and "net_config" then hold the parsed lists in place of
// their texts. False (with the reason) when the document or a nested text is not JSON.
bool TsParsePlatformDocument(const std::string& text, Json::Value* document, std::string* error);

// The requests: {"ctl_code":1} and {"ctl_code":2,"https":...,"backupd_port":...} as bare JSON text.
std::string TsPlatformRefreshRequest();
std::string TsPlatformUpdateRequest(bool https, int port);

// A document shown for a person: compact JSON of the document with its nested lists parsed.
std::string TsShowPlatformDocument(const Json::Value& document);

}  // namespace ts
