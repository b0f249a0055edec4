/*
 * Adds the platform mode to the test server program. PlatformOption switches on a file-wide flag.
 * PlatformDescribe then prints each data packet either as a handshake frame or as a bare
 * host-facts document. PlatformCommand sends the refresh and update requests. The flag gates only
 * the printout, so the commands are sent whether or not the option was given.
 */
#include "tools/qov_test_server/qts_platform_mode.h"

#include <sstream>

#include "tools/test_server/ts_platform.h"

namespace qts {

namespace {

// Set by PlatformOption and never cleared; read only by PlatformDescribe.
bool g_platform = false;

}  // namespace

bool PlatformOption(const std::string& arg) {
    if (arg != "--platform") return false;
    g_platform = true;
    return true;
}

std::string PlatformDescribe(const ts::TsPacket& packet) {
    if (!g_platform || packet.IsHeartbeat()) return "";
    std::ostringstream out;
    ts::TsPlatformFrame frame;
    std::string error;
    std::string text;
    // Only id 0 is tried as a handshake; any other id, or an id-0 body that fails to decode, is
    // shown as a bare document.
    if (packet.id == 0 && ts::TsDecodePlatformFrame(packet.body, &frame, &error)) {
        out << "handshake " << packet.connection << " from \"" << packet.name << "\": frame source=" << frame.source
            << " class=" << int(frame.class_major) << "/" << int(frame.class_minor)
            << " kind=" << frame.kind << " text_size=" << frame.text_size
            << (frame.reserved_zero ? "" : " (reserved bytes not zero)")
            << (!frame.text.empty() && frame.text.back() == '\0' ? "" : " (no NUL)") << "\n";
        text = frame.text;
    } else {
        out << "reply " << packet.connection << " id=" << packet.id << " (" << packet.body.size()
            << " bytes, bare document)\n";
        text = packet.body;
    }
    Json::Value document;
    if (!ts::TsParsePlatformDocument(text, &document, &error)) {
        out << "  not a host-facts document: " << error;
        return out.str();
    }
    out << ts::TsShowPlatformDocument(document);
    return out.str();
}

bool PlatformCommand(ts::TsServer& server, const std::string& command, std::istringstream& words,
                     bool encrypt, bool* ok) {
    std::string body;
    size_t conn = 0;
    uint64_t id = 0;
    if (command == "refresh") {
        *ok = static_cast<bool>(words >> conn >> id);
        body = ts::TsPlatformRefreshRequest();
    } else if (command == "update") {
        // Any nonzero https value means true, so "update 3 7 1 8443" sends https true and port
        // 8443.
        int https = 0;
        int port = 0;
        *ok = static_cast<bool>(words >> conn >> id >> https >> port);
        body = ts::TsPlatformUpdateRequest(https != 0, port);
    } else {
        return false;
    }
    if (*ok) {
        ts::TsSendOptions options;
        options.encrypt = encrypt && body.size() > ts::kTsEncryptedPrefix;
        *ok = server.SendPacket(conn, id, body, options);
    }
    return true;
}

}  // namespace qts
