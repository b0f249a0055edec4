/*
 * Frees the task-memory texts of each disk service property record and clears their pointers, so a
 * record can be freed again without harm, and writes a walk's failed Next result to the console or
 * the system log.
 */
#include "storage/bl_com_owner.h"

#include "basic/bl_console_print.h"
#include "basic/bl_log.h"

using namespace winhost;

namespace bl {

namespace {

// Frees each task-memory text and clears its pointer.
template <typename... Text>
void FreeTexts(Text*&... texts) {
    ((CoTaskMemFree(texts), texts = nullptr), ...);
}

}  // namespace

void BlFreeRecordTexts(VDS_DISK_PROP& p) {
    FreeTexts(p.pwszDiskAddress, p.pwszName, p.pwszFriendlyName, p.pwszAdaptorName, p.pwszDevicePath);
}
void BlFreeRecordTexts(VDS_VOLUME_PROP& p) {
    FreeTexts(p.pwszName);
}
void BlFreeRecordTexts(VDS_PROVIDER_PROP& p) {
    FreeTexts(p.pwszName, p.pwszVersion);
}
void BlFreeRecordTexts(VDS_PACK_PROP& p) {
    FreeTexts(p.pwszName);
}
void BlFreeRecordTexts(VDS_FILE_SYSTEM_PROP& p) {
    FreeTexts(p.pwszLabel);
}
void BlFreeRecordTexts(VDS_LUN_INFORMATION& lun) {
    FreeTexts(lun.m_szVendorId, lun.m_szProductId, lun.m_szProductRevision, lun.m_szSerialNumber);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Nothing is written without a text or a sink. With negative_only set, a positive code ends the
// walk silently. The text is the caller's own format with one %X, so the result goes in as
// unsigned.
void BlWalkReport::operator()(HRESULT hr) const {
    if (text == nullptr || sink == Sink::kNone) return;
    if (negative_only && hr >= 0) return;
    if (sink == Sink::kConsole) {
        BlConsolePrintf(text, static_cast<unsigned>(hr));
    } else {
        BlSysLogAt(file, line, function, text, static_cast<unsigned>(hr));
    }
}
#pragma GCC diagnostic pop

}  // namespace bl
