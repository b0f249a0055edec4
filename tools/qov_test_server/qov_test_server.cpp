// qov_test_server: the test management server as a program. It listens, authenticates links, answers
// heartbeats and prints every packet that arrives; requests come one per line from a file or standard
// input:
//
//   send <conn> <id> <text...>       data packet with the text as body (encrypted when a key is set)
//   sendhex <conn> <id> <hex> [flags=N] [magic=N] [length=N] [truncate=N] [plain]
//   raw <conn> <hex>                 bytes as they are
//   heartbeat <conn>                 header-only packet
//   close <conn> | closeall
//   refuse on|off                    close or reopen the listener
//   refuse-from <addr>               close the connections from that peer address, and every new one from
//                                    it as soon as it is accepted (a reset); other addresses are served
//   accept-from <addr>               serve that peer address again
//   auth none|normal|plain|wrong-echo|bad-length|silent
//   echo on|off                      answer heartbeats
//   sleep <ms>
//   wait-conn <count> [ms]           wait for that many connections
//   wait-data <conn> <count> [ms]    wait for that many data packets on a connection
//   quit
//   request <conn> <id> <json...>    the JSON text as a cluster control request (application frame, kind 2)
//
// Every packet whose body is an application frame is also printed decoded ("frame ..." lines: the frame's
// fields, the reply's error code and its JSON).
//
// Options: --listen ADDR (127.0.0.1), --port N (0: ephemeral; the port is printed), --key-file PATH (a file
// holding the 32-character link key, alone or as a "LinkKey=" line), --auth MODE, --no-echo,
// --requests PATH (default: standard input), --platform (the platform client's mode: qts_platform_mode.h).
// Without a key the server expects no handshake.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_aes.h"
#include "tools/qov_test_server/qov_test_server_cluster.h"
#include "tools/qov_test_server/qts_platform_mode.h"
#include "tools/test_server/ts_server.h"

namespace {

std::mutex g_print_lock;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_print_lock);
    std::cout << line << std::endl;
}

// A text body as text; anything else as hex with its readable characters beside it.
std::string Printable(const std::string& bytes) {
    std::string shown = bytes;
    if (!shown.empty() && shown.back() == '\0') shown.pop_back();
    bool text = true;
    std::string readable;
    for (unsigned char c : shown) {
        const bool control = (c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F;
        if (control) text = false;
        readable.push_back(control || c == '\n' || c == '\r' ? '.' : static_cast<char>(c));
    }
    if (text) return "\"" + shown + "\"";
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return "hex:" + hex + " text=\"" + readable + "\"";
}

bool ParseHex(const std::string& text, std::string* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        out->push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// A decimal, 0x hexadecimal or 0 octal number taking the whole text.
bool ParseNumber(const std::string& text, long long* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

bool ParseAuth(const std::string& text, ts::TsAuthMode* mode) {
    static const std::map<std::string, ts::TsAuthMode> modes = {
        {"none", ts::TsAuthMode::kNone},
        {"normal", ts::TsAuthMode::kNormal},
        {"plain", ts::TsAuthMode::kPlain},
        {"wrong-echo", ts::TsAuthMode::kWrongEcho},
        {"bad-length", ts::TsAuthMode::kBadLength},
        {"silent", ts::TsAuthMode::kSilent},
    };
    auto found = modes.find(text);
    if (found == modes.end()) return false;
    *mode = found->second;
    return true;
}

bool ReadKeyFile(const std::string& path, std::string* key) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        auto trim = [](std::string s) {
            const char* blanks = " \t\r\n";
            s.erase(0, s.find_first_not_of(blanks));
            s.erase(s.find_last_not_of(blanks) + 1);
            return s;
        };
        line = trim(line);
        const std::string prefix = "LinkKey";
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find('=') != std::string::npos) {
            line = trim(line.substr(line.find('=') + 1));
        } else if (line.find('=') != std::string::npos) {
            continue;
        }
        if (line.size() == bl::kBlAesDefaultKeyLength) {
            *key = line;
            return true;
        }
    }
    return false;
}

const char kUsage[] =
    "usage: qov_test_server [--listen ADDR] [--port N] [--key-file PATH] [--auth MODE] [--no-echo]"
    " [--requests PATH] [--platform]\n"
    "The test management server: listens (127.0.0.1, an ephemeral port unless --port; the port is printed),\n"
    "authenticates links with the 32-character link key of --key-file (alone or as a \"LinkKey=\" line), answers\n"
    "heartbeats and prints every packet. Requests come one per line from --requests PATH or standard input:\n"
    "  send <conn> <id> <text...> | sendhex <conn> <id> <hex> [flags=N] [magic=N] [length=N] [truncate=N] [plain]\n"
    "  raw <conn> <hex> | heartbeat <conn> | close <conn> | closeall | refuse on|off\n"
    "  refuse-from <addr> | accept-from <addr> | auth none|normal|plain|wrong-echo|bad-length|silent\n"
    "  echo on|off | sleep <ms> | wait-conn <count> [ms] | wait-data <conn> <count> [ms] | quit\n"
    "  request <conn> <id> <json...>     a cluster control request\n"
    "  refresh <conn> <id> | update <conn> <id> <https 0|1> <port>     (--platform: the platform client's)\n";

int Usage() {
    std::cerr << kUsage << std::flush;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string key_file;
    std::string requests;
    ts::TsAuthMode mode = ts::TsAuthMode::kNone;
    bool mode_given = false;
    bool echo = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << kUsage << std::flush;
            return 0;
        }
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--listen" && value(&address)) continue;
        if (arg == "--port" && value(&text)) {
            port = std::atoi(text.c_str());
            continue;
        }
        if (arg == "--key-file" && value(&key_file)) continue;
        if (arg == "--requests" && value(&requests)) continue;
        if (arg == "--auth" && value(&text) && ParseAuth(text, &mode)) {
            mode_given = true;
            continue;
        }
        if (qts::PlatformOption(arg)) continue;
        if (arg == "--no-echo") {
            echo = false;
            continue;
        }
        return Usage();
    }

    ts::TsServer server;
    if (!key_file.empty()) {
        std::string key;
        if (!ReadKeyFile(key_file, &key)) {
            std::cerr << "qov_test_server: no 32-character link key in " << key_file << std::endl;
            return 1;
        }
        server.SetKeyText(key);
        // The library's server side of the handshake uses the process-wide key.
        bl::BlAesSetDefaultKeyText(key);
        bl::BlAesInitDefaultKey();
        if (!mode_given) mode = ts::TsAuthMode::kNormal;
    }
    server.SetAuthMode(mode);
    server.SetEchoHeartbeats(echo);
    server.SetConnectCallback([&server](size_t index) {
        const ts::TsConnection conn = server.GetConnection(index);
        Print("accepted " + std::to_string(index) + " from " + conn.peer_address + ":" +
              std::to_string(conn.peer_port));
    });
    server.SetPacketCallback([](const ts::TsPacket& packet) {
        std::ostringstream line;
        line << (packet.IsHeartbeat() ? "heartbeat " : "packet ") << packet.connection << " id=" << packet.id
             << " magic=0x" << std::hex << packet.magic << std::dec << " flags=" << packet.flags
             << " length=" << packet.length << " name=\"" << packet.name << "\"";
        const std::string decoded = qts::PlatformDescribe(packet);
        if (!packet.IsHeartbeat() && decoded.empty()) line << " body=" << Printable(packet.body);
        Print(line.str());
        if (!decoded.empty()) Print(decoded);
        const std::string frame = decoded.empty() ? ClusterDescribePacket(packet) : std::string();
        if (!frame.empty()) Print(frame);
    });
    if (!server.Start(address, port)) {
        std::cerr << "qov_test_server: cannot listen on " << address << ":" << port << std::endl;
        return 1;
    }
    Print("listening " + address + ":" + std::to_string(server.GetPort()));

    std::ifstream file;
    if (!requests.empty()) {
        file.open(requests);
        if (!file) {
            std::cerr << "qov_test_server: cannot read " << requests << std::endl;
            return 1;
        }
    }
    std::istream& in = requests.empty() ? std::cin : file;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string command;
        if (!(words >> command) || command[0] == '#') continue;
        bool ok = true;
        if (command == "quit") break;
        if (qts::PlatformCommand(server, command, words, !key_file.empty(), &ok)) {
        } else if (command == "send") {
            size_t conn = 0;
            uint64_t id = 0;
            ok = static_cast<bool>(words >> conn >> id);
            std::string text;
            std::getline(words, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            ts::TsSendOptions options;
            options.encrypt = !key_file.empty() && text.size() > ts::kTsEncryptedPrefix;
            ok = ok && server.SendPacket(conn, id, text, options);
        } else if (command == "sendhex") {
            size_t conn = 0;
            uint64_t id = 0;
            std::string hex;
            std::string body;
            ok = words >> conn >> id >> hex && ParseHex(hex, &body);
            ts::TsSendOptions options;
            options.encrypt = !key_file.empty() && body.size() > ts::kTsEncryptedPrefix;
            std::string option;
            while (ok && words >> option) {
                const size_t eq = option.find('=');
                const std::string name = option.substr(0, eq);
                const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
                if (name == "plain") {
                    options.encrypt = false;
                    continue;
                }
                long long number = 0;
                if (!ParseNumber(value, &number)) {
                    ok = false;
                } else if (name == "flags") {
                    options.flags = static_cast<uint32_t>(number);
                } else if (name == "magic") {
                    options.magic = static_cast<uint32_t>(number);
                } else if (name == "length") {
                    options.length = number;
                } else if (name == "truncate" && number >= 0) {
                    options.truncate = static_cast<size_t>(number);
                } else {
                    ok = false;
                }
            }
            ok = ok && server.SendPacket(conn, id, body, options);
        } else if (command == "raw") {
            size_t conn = 0;
            std::string hex, bytes;
            words >> conn >> hex;
            ok = ParseHex(hex, &bytes) && server.SendRaw(conn, bytes);
        } else if (command == "heartbeat") {
            size_t conn = 0;
            words >> conn;
            ok = server.SendHeartbeat(conn);
        } else if (command == "close") {
            size_t conn = 0;
            words >> conn;
            server.CloseConnection(conn);
        } else if (command == "closeall") {
            server.CloseAll();
        } else if (command == "refuse") {
            std::string state;
            words >> state;
            ok = server.SetRefuse(state == "on");
        } else if (command == "refuse-from" || command == "accept-from") {
            std::string peer;
            ok = static_cast<bool>(words >> peer);
            if (ok) server.SetRefuseFrom(peer, command == "refuse-from");
        } else if (command == "auth") {
            std::string text;
            words >> text;
            ok = ParseAuth(text, &mode);
            if (ok) server.SetAuthMode(mode);
        } else if (command == "echo") {
            std::string state;
            words >> state;
            server.SetEchoHeartbeats(state == "on");
        } else if (command == "sleep") {
            int ms = 0;
            words >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (command == "wait-conn") {
            size_t count = 0;
            int ms = 10000;
            words >> count >> ms;
            ok = server.WaitForConnections(count, ms);
        } else if (command == "wait-data") {
            size_t conn = 0, count = 0;
            int ms = 10000;
            words >> conn >> count >> ms;
            ok = server.WaitForDataPackets(conn, count, ms);
        } else if (!ClusterCommand(server, command, words, !key_file.empty(), &ok)) {
            ok = false;
        }
        Print(std::string(ok ? "ok " : "failed ") + line);
    }
    for (const ts::TsConnection& conn : server.GetConnections()) {
        if (conn.closed) Print("closed " + std::to_string(conn.index) + ": " + conn.close_reason);
    }
    server.Stop();
    return 0;
}
