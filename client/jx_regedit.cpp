/*
 * Wraps one host registry key handle. Init stores the handle in key after opening, or optionally
 * creating, the key below a root. Every value and sub-key call checks IsOpen and then maps the
 * winhost Reg* call's result to a bool or a code. The root handle is remembered so that Close
 * never releases a handle the wrapper did not open. Each ClientRegistryInfo call builds a
 * short-lived wrapper on HKEY_LOCAL_MACHINE and its subkey, creating the key when missing, and
 * reads or writes one REG_SZ value; the key is closed when that wrapper is destroyed at return.
 */
#include "client/jx_regedit.h"

#include <cstring>
#include <string>

#include "basic/bl_function.h"
#include "winhost/wh_state.h"

using winhost::DWORD;
using winhost::ERROR_MORE_DATA;
using winhost::ERROR_NO_MORE_ITEMS;
using winhost::ERROR_SUCCESS;

namespace {
// Cap on EnumKey's name buffer: room grows from 1024 by 1024 per ERROR_MORE_DATA, so 65536 is the
// last size tried before the host's code is returned.
constexpr DWORD kMaxNameRoom = 64 * 1024;
}  // namespace

// The same handle goes into both key and root, so Close sees key == root and only clears the
// field.
JxRegedit::JxRegedit(winhost::HKEY root_key) : key(root_key), root(root_key) {}

JxRegedit::JxRegedit(winhost::HKEY root_key, const char* sub_path, bool create,
                     const winhost::SECURITY_ATTRIBUTES* security) {
    Init(root_key, sub_path, create, security);
}

JxRegedit::JxRegedit() = default;

JxRegedit::~JxRegedit() {
    Close();
}

bool JxRegedit::Init(winhost::HKEY root_key, const char* sub_path, bool create,
                     const winhost::SECURITY_ATTRIBUTES* security) {
    // A key the wrapper held before is closed, but only once the new one is open: it may be the root the
    // new key is opened under (a wrapper that descends into one of its own sub-keys).
    winhost::HKEY held = (key != nullptr && key != root) ? key : nullptr;
    root = root_key;
    key = nullptr;
    // For example "SOFTWARE\X" is kept as "SOFTWARE\X\"; an empty path stays empty.
    path = sub_path;
    if (!path.IsEmpty() && !path.EndWith('\\')) path.Append('\\');

    winhost::HKEY opened = nullptr;
    // Opening comes first even when create is set, so an existing key is reused and creation runs
    // only after a failed open, its code replacing rc.
    winhost::LONG rc = winhost::RegOpenKeyA(root, path.GetString(), &opened);
    if (rc != ERROR_SUCCESS && create) {
        if (security != nullptr) {
            char key_class[] = "";
            rc = winhost::RegCreateKeyExA(root, path.GetString(), 0, key_class,
                                          winhost::REG_OPTION_NON_VOLATILE,
                                          winhost::KEY_READ | winhost::KEY_WRITE, security, &opened, nullptr);
        } else {
            rc = winhost::RegCreateKeyA(root, path.GetString(), &opened);
        }
    }
    // The old handle is released only now, after the new key was opened while a root derived from
    // it was still valid; on failure key stays null and the old handle is released all the same.
    if (rc == ERROR_SUCCESS) key = opened;
    if (held != nullptr && held != key) winhost::RegCloseKey(held);
    return key != nullptr;
}

bool JxRegedit::Open(winhost::HKEY root_key, const char* sub_path, bool create,
                     const winhost::SECURITY_ATTRIBUTES* security) {
    return Init(root_key, sub_path, create, security);
}

bool JxRegedit::Open(const JxRegedit& parent, const char* sub_path, bool create,
                     const winhost::SECURITY_ATTRIBUTES* security) {
    return Init(parent.key, sub_path, create, security);
}

void JxRegedit::Close() {
    if (key == nullptr) return;
    // A wrapper built on a root handle has key == root, so nothing is released for it.
    if (key != root) winhost::RegCloseKey(key);
    key = nullptr;
}

bool JxRegedit::CreateKey(const char* sub_path) {
    if (!IsOpen()) return false;
    // The child wrapper closes the new key as it is destroyed at return; only its open state is
    // reported.
    JxRegedit child(key, sub_path, true, nullptr);
    return child.IsOpen();
}

bool JxRegedit::DeleteKey(const char* name) {
    return IsOpen() && winhost::RegDeleteKeyA(key, name) == ERROR_SUCCESS;
}

bool JxRegedit::DeleteValue(const char* name) {
    return IsOpen() && winhost::RegDeleteValueA(key, name) == ERROR_SUCCESS;
}

int JxRegedit::EnumKey(int index, bl::BlString& name) {
    // The buffer is one byte longer than the room passed, so a name that fills the room exactly
    // still ends with a 0.
    std::string buffer(1025, '\0');
    DWORD room = 1024;
    for (;;) {
        winhost::LONG rc = winhost::RegEnumKeyA(key, static_cast<DWORD>(index), buffer.data(), room);
        if (rc == ERROR_SUCCESS) {
            name = buffer.c_str();
            return 0;
        }
        // Key names are short; a host that keeps asking for more is not followed without end.
        if (rc != static_cast<winhost::LONG>(ERROR_MORE_DATA) || room >= kMaxNameRoom) return rc;
        // The buffer is reallocated one byte above the new room, for the same terminator reason.
        room += 1024;
        buffer.assign(room + 1, '\0');
    }
}

bool JxRegedit::EnumKeys(std::vector<bl::BlString>* names, int* count) {
    if (!IsOpen()) return false;
    if (names != nullptr) names->clear();
    int found = 0;
    int rc;
    for (;;) {
        bl::BlString name;
        // Indices rise from 0 until a non-zero code: with three sub-keys, indices 0 to 2 succeed
        // and index 3 gives 259, so count is 3 and the result is true.
        rc = EnumKey(found, name);
        if (rc != 0) break;
        if (names != nullptr) names->push_back(name);
        ++found;
    }
    if (count != nullptr) *count = found;
    // Any other stopping code means the enumeration ended early, so false is returned while names
    // keeps what was found.
    return rc == static_cast<int>(ERROR_NO_MORE_ITEMS);
}

bool JxRegedit::GetValueAsBinary(const char* name, void* buffer, uint32_t* size) {
    if (!IsOpen() || size == nullptr) return false;
    // The caller's room is passed in, and the host overwrites it with the stored byte count, which
    // is copied back only on success.
    DWORD room = *size;
    if (winhost::RegQueryValueExA(key, name, nullptr, nullptr, static_cast<winhost::BYTE*>(buffer), &room) !=
        ERROR_SUCCESS)
        return false;
    *size = room;
    return true;
}

bool JxRegedit::GetValueAsDword(const char* name, uint32_t* value) {
    if (!IsOpen() || value == nullptr) return false;
    // The room is exactly 4 bytes, so a stored value larger than that fails rather than being cut.
    DWORD room = sizeof *value;
    return winhost::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<winhost::BYTE*>(value),
                                     &room) == ERROR_SUCCESS;
}

bool JxRegedit::GetValueAsQword(const char* name, uint64_t* value) {
    if (!IsOpen() || value == nullptr) return false;
    DWORD room = sizeof *value;
    return winhost::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<winhost::BYTE*>(value),
                                     &room) == ERROR_SUCCESS;
}

bool JxRegedit::GetValueAsString(const char* name, bl::BlString& text) {
    if (!IsOpen()) return false;
    DWORD size = 0;
    // The first query passes a null buffer only to learn the value's byte size.
    if (winhost::RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
    // One spare byte leaves room for a terminator when the stored bytes have none.
    std::string buffer(static_cast<size_t>(size) + 1, '\0');
    DWORD room = size;
    if (winhost::RegQueryValueExA(key, name, nullptr, nullptr,
                                  reinterpret_cast<winhost::BYTE*>(buffer.data()), &room) != ERROR_SUCCESS)
        return false;
    // room may be below size after the second query, so the text ends at the bytes actually read;
    // c_str then stops at the first 0 byte among them.
    buffer[room] = '\0';
    text = buffer.c_str();
    return true;
}

bool JxRegedit::SetValueAsBinary(const char* name, const void* data, uint32_t size) {
    return IsOpen() &&
           winhost::RegSetValueExA(key, name, 0, winhost::REG_BINARY, static_cast<const winhost::BYTE*>(data),
                                   size) == ERROR_SUCCESS;
}

bool JxRegedit::SetValueAsDword(const char* name, uint32_t value) {
    return IsOpen() && winhost::RegSetValueExA(key, name, 0, winhost::REG_DWORD,
                                               reinterpret_cast<const winhost::BYTE*>(&value),
                                               sizeof value) == ERROR_SUCCESS;
}

bool JxRegedit::SetValueAsQword(const char* name, uint64_t value) {
    return IsOpen() && winhost::RegSetValueExA(key, name, 0, winhost::REG_QWORD,
                                               reinterpret_cast<const winhost::BYTE*>(&value),
                                               sizeof value) == ERROR_SUCCESS;
}

bool JxRegedit::SetValueAsString(const char* name, const char* text) {
    if (!IsOpen() || text == nullptr) return false;
    return winhost::RegSetValueExA(key, name, 0, winhost::REG_SZ,
                                   reinterpret_cast<const winhost::BYTE*>(text),
                                   static_cast<DWORD>(std::strlen(text) + 1)) == ERROR_SUCCESS;
}

// ---------------------------------------------------------------- ClientRegistryInfo

ClientRegistryInfo::ClientRegistryInfo() : ClientRegistryInfo("SOFTWARE\\Marsoli\\") {}

ClientRegistryInfo::ClientRegistryInfo(const char* key_path) {
    // Zeroing first and copying at most 1023 bytes keeps the last byte 0, so subkey is always
    // terminated; a null path leaves it empty.
    std::memset(subkey, 0, sizeof subkey);
    if (key_path != nullptr) std::strncpy(subkey, key_path, sizeof subkey - 1);
}

ClientRegistryInfo::~ClientRegistryInfo() = default;

int ClientRegistryInfo::SetClientUUID() {
    std::string uuid = bl::BlFunction::BlGetGuidString();
    JxRegedit reg(winhost::HKEY_LOCAL_MACHINE, subkey, true, nullptr);
    return reg.SetValueAsString("ClientUUID", uuid.c_str()) ? 0 : 1;
}

int ClientRegistryInfo::GetClientUUID(char uuid[40]) {
    // Even a read opens with create set, so the key exists after any call.
    JxRegedit reg(winhost::HKEY_LOCAL_MACHINE, subkey, true, nullptr);
    bl::BlString text;
    if (uuid == nullptr || !reg.GetValueAsString("ClientUUID", text)) return 1;
    // A cut identity would be a wrong one: a text that does not fit is refused.
    if (text.GetLength() >= 40) return 1;
    // A length of at most 39 plus its terminator fits the 40-byte buffer.
    std::memcpy(uuid, text.GetString(), text.GetLength() + 1);
    return 0;
}

int ClientRegistryInfo::DeleteClientUUID() {
    JxRegedit reg(winhost::HKEY_LOCAL_MACHINE, subkey, true, nullptr);
    return reg.DeleteValue("ClientUUID") ? 0 : 1;
}

int ClientRegistryInfo::SetFingerprint() {
    std::string mac = bl::BlFunction::BlGetEthernetMac();
    JxRegedit reg(winhost::HKEY_LOCAL_MACHINE, subkey, true, nullptr);
    return reg.SetValueAsString("Fingerprint", mac.c_str()) ? 0 : 1;
}

bl::BlString ClientRegistryInfo::GetFingerprint() {
    JxRegedit reg(winhost::HKEY_LOCAL_MACHINE, subkey, true, nullptr);
    bl::BlString text;
    if (!reg.GetValueAsString("Fingerprint", text)) return "";
    return text;
}
