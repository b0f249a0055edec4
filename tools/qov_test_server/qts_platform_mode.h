#pragma once
// The platform mode of the test management server program (--platform): handshake frames and refresh
// answers of the platform client are shown decoded, with their nested disk and adapter lists parsed, and
// the platform's requests can be sent by name:
//
//   refresh <conn> <id>                      {"ctl_code":1} under that packet id
//   update <conn> <id> <https 0|1> <port>    {"ctl_code":2,"https":...,"backupd_port":...}
#include <functional>
#include <sstream>
#include <string>

#include "tools/test_server/ts_server.h"

namespace qts {

// True when the argument is the platform mode's option (and turns the mode on).
bool PlatformOption(const std::string& arg);

// In platform mode: the lines that show a data packet decoded ("" otherwise, or for a heartbeat).
std::string PlatformDescribe(const ts::TsPacket& packet);

// True when the command is one of the platform mode's; *ok then tells whether it worked. `encrypt` says
// whether bodies longer than the encrypted prefix go out encrypted.
bool PlatformCommand(ts::TsServer& server, const std::string& command, std::istringstream& words,
                     bool encrypt, bool* ok);

}  // namespace qts
