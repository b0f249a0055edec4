// The product-wide catalogue of result codes, each with a text in English, Simplified Chinese and
// Traditional Chinese. Functions return these codes as plain int values (0 success, -1 a general failure
// without a row, otherwise a catalogue code); the texts are only ever used locally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One row of the catalogue. All three texts are narrow strings in code page 936.
struct ErrorCodeEntry {
    int32_t code;
    const char* english;
    const char* simplified;
    const char* traditional;
};

// The language argument of GetErrorText; any value other than these picks English.
enum ErrorTextLanguage {
    kErrorTextEnglish = 0,
    kErrorTextSimplifiedChinese = 1,
    kErrorTextTraditionalChinese = 2,
};

// The text of `code` in language `lang`, as a copy the caller owns. A negative code, or a code without a
// row, gives "". Reads only constant data, so any thread may call it without a lock.
std::string GetErrorText(int code, int lang);

// The names of the catalogue codes the programs return, each code under one name (its text in the comment).
constexpr int kErrParameter = 250;                  // "Parameter error"
constexpr int kErrHaGeneric = 6037;                 // "HA generic error"
constexpr int kErrClientAddIp = 6039;               // "Client add ip fail"
constexpr int kErrClientDeleteIp = 6041;            // "Client delete ip fail"
constexpr int kErrClientStartService = 6042;        // "Client start service fail"
constexpr int kErrClientStopService = 6043;         // "Client stop service fail"
constexpr int kErrClientMountStorage = 6044;        // "Client mount storage fail"
constexpr int kErrClientUmountStorage = 6045;       // "Client umount storage fail"
constexpr int kErrClientUnknownType = 6046;         // "Client unknown type error"
constexpr int kErrClientParseMessage = 6047;        // "Client parse message error"
constexpr int kErrClientQdiskNotExist = 6048;       // "Client quorum disk not exist"
constexpr int kErrClientCannotOpenQdisk = 6049;     // "Client can not open quorum disk"
constexpr int kErrQdiskOffline = 6050;              // "The quorum disk is offline"
constexpr int kErrCreateScript = 6051;              // "Create script failed"
constexpr int kErrLocalNicSource = 6052;            // "Get local nic source info failed"
constexpr int kErrIscsiLogin = 6056;                // "Login iscsi node failed"
constexpr int kErrIscsiLogout = 6057;               // "Logout iscsi node failed"
constexpr int kErrScanLocalDisk = 6058;             // "Scan local disk failed"
constexpr int kErrMatchLocalStorage = 6059;         // "Match local storage info failed"
constexpr int kErrTaskResourceNotAvailable = 6085;  // "The task host resource is not available"

// The catalogue itself, fixed at build time: every code unique, in the product's table order.
constexpr size_t kErrorCodeTableRows = 602;
extern const ErrorCodeEntry kErrorCodeTable[kErrorCodeTableRows];

// A second, older table of rows with non-positive codes. Kept with the catalogue but never consulted:
// GetErrorText does not look negative codes up, and its row 0 differs from the catalogue's.
constexpr size_t kErrorCodeTableNonPositiveRows = 7;
extern const ErrorCodeEntry kErrorCodeTableNonPositive[kErrorCodeTableNonPositiveRows];
