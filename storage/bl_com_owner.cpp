#include "storage/bl_com_owner.h"

#include "basic/bl_console_print.h"
#include "basic/bl_log.h"

using namespace winhost;

namespace bl {

namespace {

template <typename Text>
void FreeText(Text*& text) {
    CoTaskMemFree(text);
    text = nullptr;
}

}  // namespace

void BlFreeRecordTexts(VDS_DISK_PROP& prop) {
    FreeText(prop.pwszDiskAddress);
    FreeText(prop.pwszName);
    FreeText(prop.pwszFriendlyName);
    FreeText(prop.pwszAdaptorName);
    FreeText(prop.pwszDevicePath);
}

void BlFreeRecordTexts(VDS_VOLUME_PROP& prop) {
    FreeText(prop.pwszName);
}

void BlFreeRecordTexts(VDS_PROVIDER_PROP& prop) {
    FreeText(prop.pwszName);
    FreeText(prop.pwszVersion);
}

void BlFreeRecordTexts(VDS_PACK_PROP& prop) {
    FreeText(prop.pwszName);
}

void BlFreeRecordTexts(VDS_FILE_SYSTEM_PROP& prop) {
    FreeText(prop.pwszLabel);
}

void BlFreeRecordTexts(VDS_LUN_INFORMATION& lun) {
    FreeText(lun.m_szVendorId);
    FreeText(lun.m_szProductId);
    FreeText(lun.m_szProductRevision);
    FreeText(lun.m_szSerialNumber);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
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
