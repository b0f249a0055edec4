// The iSCSI initiator of the simulated host: send-target portals, the targets they offer, sessions, and the
// disks a session brings.
//
// The targets are those of the disk model's iSCSI section (wh_disk_model.h): each answers at the portal
// address and port it names. A target is reported only once a send-target portal with its address and port
// was added. A login opens a session (one connection, to the target's portal address) and brings the
// target's disks into the disk model, with image files; when the last session of a target ends, its disks
// and their volumes leave the model and their image files are removed. Sessions live in the section's
// "sessions" list (of "extra"); a target in the section's logins without a session there counts as one
// session (the default machine's logged-in target).
//
// Status codes: 0, ERROR_INSUFFICIENT_BUFFER (122, with the needed size or count returned),
// ISDSC_TARGET_ALREADY_LOGGED_IN, ISDSC_TARGET_NOT_FOUND, ISDSC_CONNECTION_FAILED (no target answers at the
// portal), ISDSC_PORTAL_NOT_FOUND, ISDSC_SESSION_NOT_FOUND, ERROR_INVALID_PARAMETER (87) for null or too
// long arguments, ERROR_NOT_READY (21) when the host cannot be read. Every function can also be failed by
// name with a staged call fault (e.g. "LoginIScsiTargetA").
#pragma once

#include <cstdint>
#include <string>

#include "winhost/wh_device_file.h"
#include "winhost/wh_types.h"

namespace winhost {

constexpr DWORD ISDSC_TARGET_ALREADY_LOGGED_IN = 0xEFFF003Fu;
constexpr DWORD ISDSC_TARGET_NOT_FOUND = 0xEFFF0022u;
constexpr DWORD ISDSC_CONNECTION_FAILED = 0xEFFF0017u;
constexpr DWORD ISDSC_PORTAL_NOT_FOUND = 0xEFFF0024u;
constexpr DWORD ISDSC_SESSION_NOT_FOUND = 0xEFFF001Cu;

constexpr size_t MAX_ISCSI_NAME_LEN = 223;
constexpr size_t MAX_ISCSI_PORTAL_NAME_LEN = 256;
constexpr size_t MAX_ISCSI_PORTAL_ADDRESS_LEN = 256;
constexpr size_t MAX_ISCSI_HBANAME_LEN = 256;
constexpr size_t MAX_PATH_LEN = 260;

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

struct ISCSI_UNIQUE_SESSION_ID {
    uint64_t AdapterUnique;
    uint64_t AdapterSpecific;
};
using ISCSI_UNIQUE_CONNECTION_ID = ISCSI_UNIQUE_SESSION_ID;

struct ISCSI_LOGIN_OPTIONS {
    ULONG Version;
    ULONG InformationSpecified;
    ULONG LoginFlags;
    ULONG AuthType;
    ULONG HeaderDigest;
    ULONG DataDigest;
    ULONG MaximumConnections;
    ULONG DefaultTime2Wait;
    ULONG DefaultTime2Retain;
    ULONG UsernameLength;
    ULONG PasswordLength;
    const char* Username;
    const char* Password;
};

struct ISCSI_TARGET_PORTALA {
    char SymbolicName[MAX_ISCSI_PORTAL_NAME_LEN];
    char Address[MAX_ISCSI_PORTAL_ADDRESS_LEN];
    uint16_t Socket;
};

struct ISCSI_TARGET_PORTAL_INFOA {
    char InitiatorName[MAX_ISCSI_HBANAME_LEN];
    ULONG InitiatorPortNumber;
    char SymbolicName[MAX_ISCSI_PORTAL_NAME_LEN];
    char Address[MAX_ISCSI_PORTAL_ADDRESS_LEN];
    uint16_t Socket;
};

struct ISCSI_CONNECTION_INFOA {
    ISCSI_UNIQUE_CONNECTION_ID ConnectionId;
    char* InitiatorAddress;
    char* TargetAddress;
    uint16_t InitiatorSocket;
    uint16_t TargetSocket;
    BYTE CID[2];
};

struct ISCSI_SESSION_INFOA {
    ISCSI_UNIQUE_SESSION_ID SessionId;
    char* InitiatorName;
    char* TargetNodeName;
    char* TargetName;
    BYTE ISID[6];
    BYTE TSID[2];
    ULONG ConnectionCount;
    ISCSI_CONNECTION_INFOA* Connections;
};

struct ISCSI_DEVICE_ON_SESSIONA {
    char InitiatorName[MAX_ISCSI_HBANAME_LEN];
    char TargetName[MAX_ISCSI_NAME_LEN + 1];
    GUID DeviceInterfaceType;
    char DeviceInterfaceName[MAX_PATH_LEN];
    char LegacyName[MAX_PATH_LEN];
    STORAGE_DEVICE_NUMBER StorageDeviceNumber;
    DWORD DeviceInstance;
};

// Adds a send-target portal. Fails with ISDSC_CONNECTION_FAILED when no target answers at its address and
// port; a portal already added succeeds again.
DWORD AddIScsiSendTargetPortalA(const char* initiator_instance, ULONG initiator_port,
                                const ISCSI_LOGIN_OPTIONS* options, uint64_t security_flags,
                                const ISCSI_TARGET_PORTALA* portal);

// The names of the targets offered at the added portals, each NUL-ended, with a final NUL. *buffer_size
// counts characters; 122 with the needed size when it is too small.
DWORD ReportIScsiTargetsA(bool force_update, ULONG* buffer_size, char* buffer);

// The sessions, in the order they were opened. *buffer_size counts bytes: the records, then their
// connections, then their texts. 0 with *session_count 0 when there is no session; 122 with the needed size
// when the buffer is too small.
DWORD GetIScsiSessionListA(ULONG* buffer_size, ULONG* session_count, ISCSI_SESSION_INFOA* sessions);

// The disks of a session, in LUN order; 122 with the needed count when more than *device_count.
DWORD GetDevicesForIScsiSessionA(const ISCSI_UNIQUE_SESSION_ID* session, ULONG* device_count,
                                 ISCSI_DEVICE_ON_SESSIONA* devices);

// Logs in to a target offered at an added portal; ISDSC_TARGET_ALREADY_LOGGED_IN when it has a session.
// Login options and keys are accepted and not used (no authentication).
DWORD LoginIScsiTargetA(const char* target_name, bool informational, const char* initiator_instance,
                        ULONG initiator_port, const ISCSI_TARGET_PORTALA* portal, uint64_t security_flags,
                        const void* mappings, const ISCSI_LOGIN_OPTIONS* options, ULONG key_size,
                        const char* key, bool persistent, ISCSI_UNIQUE_SESSION_ID* session,
                        ISCSI_UNIQUE_CONNECTION_ID* connection);

// Ends a session; with the target's last session its disks leave the host.
DWORD LogoutIScsiTarget(const ISCSI_UNIQUE_SESSION_ID* session);

// The send-target portals; with *count too small (0 and a null array included) 122 and the count, 0 with
// count 0 when there is none.
DWORD ReportIScsiSendTargetPortalsA(ULONG* count, ISCSI_TARGET_PORTAL_INFOA* portals);

// Removes the send-target portal of that address and port.
DWORD RemoveIScsiSendTargetPortalA(const char* initiator_instance, ULONG initiator_port,
                                   const ISCSI_TARGET_PORTALA* portal);

// ---- for the host tool and tests ----

// Opens one more session to a logged-in or offered target (as a second path would); its disks come with the
// first. The status as for a login (without the already-logged-in answer).
DWORD AddIScsiSession(const std::string& target_name);

}  // namespace winhost
