// The system's message table: the text of a system error code, as FormatMessageA gives it.
#pragma once

#include "winhost/wh_types.h"

namespace winhost {

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// With FORMAT_MESSAGE_FROM_SYSTEM: copies the text of `message_id` (ending in "\r\n") into `buffer` of
// `size` characters with its terminator and returns its length; 0 with GetLastError 317 for a code the table
// does not hold, 122 when the buffer is too small, 87 for other flags or no buffer. `source`, the language
// and `arguments` are not used (the table has one language and no inserts).
DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id, char* buffer,
                     DWORD size, void* arguments);

}  // namespace winhost
