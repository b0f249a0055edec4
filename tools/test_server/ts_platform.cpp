/*
 * Reads what the platform client sends and writes what the platform asks. TsDecodePlatformFrame
 * checks the 32-byte header against the body before cutting out the text. TsParsePlatformDocument
 * parses that text (or a bare answer) and replaces its two nested list texts with parsed values.
 * TsShowPlatformDocument prints the result indented, and the request builders write fixed JSON
 * texts.
 */
#include "tools/test_server/ts_platform.h"

#include <memory>

#include "tools/test_server/ts_codec.h"

namespace ts {

namespace {

constexpr size_t kFrameHeaderSize = 32;

bool Parse(const std::string& text, Json::Value* value, std::string* error) {
    Json::CharReaderBuilder builder;
    // Nesting deeper than 64 levels fails the parse.
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), value, &errors)) {
        if (error) *error = errors;
        return false;
    }
    return true;
}

}  // namespace

bool TsDecodePlatformFrame(const std::string& body, TsPlatformFrame* frame, std::string* error) {
    if (body.size() < kFrameHeaderSize) {
        if (error) *error = "body of " + std::to_string(body.size()) + " bytes is shorter than a frame header";
        return false;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(body.data());
    frame->source = TsReadU32(in);
    frame->class_major = in[4];
    frame->class_minor = in[5];
    frame->reserved_zero = true;
    // This only records whether bytes 6 to 19 are zero; nonzero bytes do not fail the decode.
    for (size_t i = 6; i < 20; ++i) frame->reserved_zero = frame->reserved_zero && in[i] == 0;
    frame->payload_size = TsReadU32(in + 20);
    frame->kind = TsReadU32(in + 24);
    frame->text_size = TsReadU32(in + 28);
    if (frame->text_size > body.size() - kFrameHeaderSize) {
        if (error) *error = "text size " + std::to_string(frame->text_size) + " runs past the body";
        return false;
    }
    // The payload size counts from byte 24 (kind, text size and text), so a 40-byte body must
    // announce 16.
    if (frame->payload_size != body.size() - 24) {
        if (error) *error = "payload size " + std::to_string(frame->payload_size) + " disagrees with the body";
        return false;
    }
    frame->text = body.substr(kFrameHeaderSize, frame->text_size);
    return true;
}

bool TsParsePlatformDocument(const std::string& text, Json::Value* document, std::string* error) {
    std::string body = text;
    // Drops one trailing NUL, as a handshake frame's text may end with one.
    if (!body.empty() && body.back() == '\0') body.pop_back();
    if (!Parse(body, document, error)) return false;
    if (!document->isObject()) {
        if (error) *error = "the document is not a JSON object";
        return false;
    }
    for (const char* key : {"disks_config", "net_config"}) {
        // A missing key is inserted as null here and then fails the text check.
        const Json::Value& nested = (*document)[key];
        if (!nested.isString()) {
            if (error) *error = std::string("\"") + key + "\" is not a text";
            return false;
        }
        Json::Value parsed;
        std::string nested_error;
        if (!Parse(nested.asString(), &parsed, &nested_error)) {
            if (error) *error = std::string("\"") + key + "\" does not hold JSON: " + nested_error;
            return false;
        }
        (*document)[key] = parsed;
    }
    return true;
}

std::string TsPlatformRefreshRequest() {
    return "{\"ctl_code\":1}";
}

std::string TsPlatformUpdateRequest(bool https, int port) {
    return std::string("{\"ctl_code\":2,\"https\":") + (https ? "true" : "false") +
           ",\"backupd_port\":" + std::to_string(port) + "}";
}

std::string TsShowPlatformDocument(const Json::Value& document) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, document);
}

}  // namespace ts
