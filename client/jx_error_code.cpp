#include "client/jx_error_code.h"

std::string GetErrorText(int code, int lang) {
    // Negative codes are never looked up, not even -1, although the second table has rows for some.
    if (code < 0) {
        return "";
    }
    for (const ErrorCodeEntry& entry : kErrorCodeTable) {
        if (entry.code != code) {
            continue;
        }
        switch (lang) {
            case kErrorTextSimplifiedChinese:
                return entry.simplified;
            case kErrorTextTraditionalChinese:
                return entry.traditional;
            default:
                return entry.english;
        }
    }
    return "";
}
