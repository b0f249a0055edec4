#pragma once
// The cluster-server mode of qov_test_server: control requests from JSON texts, and every frame the
// cluster agent sends printed decoded.
#include <sstream>
#include <string>

#include "tools/test_server/ts_server.h"

// The line describing the packet's application frame ("frame <conn> id=<id> <kind> ..."), or "" when its
// body is none.
std::string ClusterDescribePacket(const ts::TsPacket& packet);

// Runs one cluster command; false when the command is not one of them. `ok` receives its outcome.
//   request <conn> <id> <json...>   the JSON text as a control request frame (kind 2)
bool ClusterCommand(ts::TsServer& server, const std::string& command, std::istringstream& words, bool encrypt,
                    bool* ok);
