// Network shares of the simulated host: the shares of other machines the host can reach, and its drive
// letters connected to them (the Windows networking calls WNetAddConnection2A, WNetGetConnectionA and
// WNetCancelConnection2A).
//
// The table lives in the host state's "shares" section, an array of
//   { "remote": "\\server\share", "connections": [ {"local": "Z:", "remote": "\\server\share"} ] }
// one per share a server offers, with the drive letters connected to it. A letter holds at most one
// connection. A connection keeps the remote name as the caller spelled it (the share is found without
// regard to letter case, as Windows does), and that spelling is what WNetGetConnectionA returns.
// Credentials given to a connection are checked against nothing and never stored or written anywhere.
//
// Status codes: 0; ERROR_BAD_DEVICE (1200) for a local name that is not a drive letter and a colon;
// ERROR_ALREADY_ASSIGNED (85) for a letter already connected or held by a local volume; ERROR_BAD_NETPATH
// (53) when no share of the server is known; ERROR_BAD_NET_NAME (67) when the server offers no such share;
// ERROR_NOT_CONNECTED (2250, NERR_UseNotFound) for a letter without a connection; ERROR_MORE_DATA (234)
// with the needed length; ERROR_INVALID_PARAMETER (87) for null arguments; ERROR_NOT_READY (21) when the
// host cannot be read. Each call can also be failed by name with a staged call fault ("WNetAddConnection2A",
// "WNetGetConnectionA", "WNetCancelConnection2A").
#pragma once

#include <string>
#include <vector>

#include "winhost/wh_state.h"
#include "winhost/wh_types.h"

namespace winhost {

constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_BAD_NET_NAME = 67;
constexpr DWORD ERROR_ALREADY_ASSIGNED = 85;
constexpr DWORD ERROR_BAD_DEVICE = 1200;
constexpr DWORD ERROR_NOT_CONNECTED = 2250;
constexpr DWORD NERR_UseNotFound = 2250;

constexpr DWORD RESOURCE_CONNECTED = 1;
constexpr DWORD RESOURCE_GLOBALNET = 2;
constexpr DWORD RESOURCE_REMEMBERED = 3;
constexpr DWORD RESOURCETYPE_ANY = 0;
constexpr DWORD RESOURCETYPE_DISK = 1;
constexpr DWORD RESOURCEDISPLAYTYPE_GENERIC = 0;
constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 3;
constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 1;
constexpr DWORD CONNECT_UPDATE_PROFILE = 1;
constexpr DWORD CONNECT_UPDATE_RECENT = 2;

struct NETRESOURCEA {
    DWORD dwScope;
    DWORD dwType;
    DWORD dwDisplayType;
    DWORD dwUsage;
    char* lpLocalName;
    char* lpRemoteName;
    char* lpComment;
    char* lpProvider;
};

// Connects the local name (a drive letter and a colon) to the remote share. A null or empty local name
// makes no connection and only checks that the share is there. Password and user name may be null.
DWORD WNetAddConnection2A(NETRESOURCEA* resource, const char* password, const char* user_name, DWORD flags);

// The remote name the local name is connected to, NUL-ended, in `remote` of *length bytes. A buffer that is
// too small gives ERROR_MORE_DATA with *length set to the bytes needed.
DWORD WNetGetConnectionA(const char* local_name, char* remote, DWORD* length);

// Ends the connection of the local name (a drive letter and a colon). `force` is accepted for any
// connection: the simulated host keeps no open files on a share.
DWORD WNetCancelConnection2A(const char* name, DWORD flags, BOOL force);

// One share of the table, as the host tool lists it.
struct ShareConnection {
    std::string local;   // "Z:"
    std::string remote;  // the share's name as the connection spelled it
};
struct ShareRecord {
    std::string remote;
    std::vector<ShareConnection> connections;
};

// The share table, in table order (empty when the host cannot be read).
std::vector<ShareRecord> ListShares();

// The table of a state, and its replacement (for the host tool and tests, inside an update). Entries that
// are not objects with a text "remote" are dropped when read.
std::vector<ShareRecord> SharesOf(const HostState& state);
void SetShares(HostState& state, const std::vector<ShareRecord>& shares);

}  // namespace winhost
