/*
 * Serves the cluster mode. ClusterDescribePacket prints a packet body as a decoded application
 * frame. ClusterCommand turns a typed request line into a control request frame and sends it.
 */
#include "tools/qov_test_server/qov_test_server_cluster.h"

#include "tools/test_server/ts_cluster.h"

std::string ClusterDescribePacket(const ts::TsPacket& packet) {
    if (packet.IsHeartbeat()) return "";
    const ts::TsClusterFrame frame = ts::TsDecodeClusterFrame(packet.body);
    // Bodies that are too short, or that carry a kind outside 1 to 4, print nothing.
    if (!frame.valid || frame.kind < ts::kTsFrameHandshake || frame.kind > ts::kTsFrameReport) return "";
    return "frame " + std::to_string(packet.connection) + " id=" + std::to_string(packet.id) + " " +
           ts::TsDescribeClusterFrame(frame);
}

bool ClusterCommand(ts::TsServer& server, const std::string& command, std::istringstream& words, bool encrypt,
                    bool* ok) {
    if (command != "request") return false;
    size_t conn = 0;
    uint64_t id = 0;
    *ok = static_cast<bool>(words >> conn >> id);
    std::string json;
    std::getline(words, json);
    const size_t start = json.find_first_not_of(" \t");
    json = start == std::string::npos ? "" : json.substr(start);
    const std::string frame = ts::TsClusterRequestFrame(json);
    ts::TsSendOptions options;
    // A frame of 48 bytes or fewer goes out plain even when encryption is asked for.
    options.encrypt = encrypt && frame.size() > ts::kTsEncryptedPrefix;
    *ok = *ok && !frame.empty() && server.SendPacket(conn, id, frame, options);
    return true;
}
