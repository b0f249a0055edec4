/*
 * Answers FormatMessageA from a fixed table of system error texts: the code is looked up, "\r\n"
 * is appended, and the text with its terminator is copied into the caller's buffer only when all
 * of it fits. Every failure returns 0 and sets the last error.
 */
#include "winhost/wh_message_text.h"

#include <cstring>
#include <map>
#include <string>

#include "winhost/wh_error.h"

namespace winhost {

namespace {

const std::map<DWORD, const char*>& Texts() {
    // Built on first use and never freed, so lookups stay valid while the process exits.
    static const auto* texts = new std::map<DWORD, const char*>{
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {8, "Not enough memory resources are available to process this command."},
        {13, "The data is invalid."},
        {19, "The media is write protected."},
        {21, "The device is not ready."},
        {27, "The drive cannot find the sector requested."},
        {31, "A device attached to the system is not functioning."},
        {32, "The process cannot access the file because it is being used by another process."},
        {50, "The request is not supported."},
        {87, "The parameter is incorrect."},
        {111, "The file name is too long."},
        {122, "The data area passed to a system call is too small."},
        {232, "The pipe is being closed."},
        {1117, "The request could not be performed because of an I/O device error."},
        {1168, "Element not found."},
        {1232, "The network location cannot be reached."},
        {5010, "The object already exists."},
    };
    return *texts;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD message_id, DWORD /*language_id*/,
                     char* buffer, DWORD size, void* /*arguments*/) {
    // Only the system-table flag is checked; any other flag set alongside it is ignored.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto it = Texts().find(message_id);
    if (it == Texts().end()) {
        SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    std::string text = std::string(it->second) + "\r\n";
    // The terminator must fit too: "Access is denied." is 17 characters, 19 with "\r\n", so size
    // 19 fails and size 20 succeeds, returning 19.
    if (text.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

}  // namespace winhost
