// The registry: case-insensitive names, raw bytes, buffer sizes, enumeration, rights and elevation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

// Key under HKEY_LOCAL_MACHINE that the host's registry already holds, with a text value for a
// base path. The trailing backslash is accepted by RegOpenKeyExA.
const char kOracle[] = "SOFTWARE\\oracle\\KEY_OraDb11g_home1\\";

// Reads a value with the two-call size protocol: the first call passes no buffer and only learns
// the size, the second fills a string of that size. When the first call fails, *rc holds its code
// and the result is empty. The second call's code is left in *rc for the caller to check, because
// the data is returned either way.
std::string Query(HKEY key, const char* name, LONG* rc, DWORD* type = nullptr) {
    DWORD size = 0;
    *rc = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (*rc != ERROR_SUCCESS) return "";
    std::string data(size, '\0');
    *rc = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(&data[0]), &size);
    // The second call reports the bytes it wrote, so the string ends up exactly as long as the
    // stored value, with any stored terminator included.
    data.resize(size);
    return data;
}

}  // namespace

TEST(WinhostRegistry, ValuesReadAsStoredWithTheSizeProtocol) {
    ScopedHost host;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOracle, 0, KEY_READ, &key));
    DWORD type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "oracle_base", nullptr, &type, nullptr, &size));
    EXPECT_EQ(REG_SZ, type);
    // The stored text is 13 characters, so the size reported with no buffer is 14, because the
    // terminator is counted.
    EXPECT_EQ(sizeof("E:\\app\\oracle"), size);  // with its terminator
    char small[4];
    size = sizeof small;
    // A 4-byte buffer is too small for 14 bytes, so the call fails with ERROR_MORE_DATA but still
    // writes the needed size. The upper-case name finds the same value that the lower-case one
    // did.
    EXPECT_EQ(static_cast<LONG>(ERROR_MORE_DATA),
              RegQueryValueExA(key, "ORACLE_BASE", nullptr, &type, reinterpret_cast<BYTE*>(small), &size));
    EXPECT_EQ(sizeof("E:\\app\\oracle"), size);
    char room[512];
    size = sizeof room;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key, "ORACLE_BASE", nullptr, &type, reinterpret_cast<BYTE*>(room), &size));
    EXPECT_STREQ("E:\\app\\oracle", room);
    LONG rc;
    // A missing value fails on the size call, so Query returns at once with that code.
    Query(key, "NO_SUCH_VALUE", &rc);
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND), rc);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    // After the first close the handle is forgotten, so a second close is refused as invalid.
    EXPECT_EQ(static_cast<LONG>(ERROR_INVALID_HANDLE), RegCloseKey(key));

    // The TCP/IP interface values are multi-strings, byte for byte.
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
                            "{6b29fc40-ca47-1067-b31d-00dd010662da}",
                            0, KEY_ALL_ACCESS, &key));
    // Expected 12 bytes: the 10 characters of the address, its terminator, and the empty string
    // that closes the list.
    EXPECT_EQ(std::string("192.0.2.21\0\0", 12), Query(key, "IPAddress", &rc, &type));
    EXPECT_EQ(REG_MULTI_SZ, type);
    // Bytes are stored exactly as given: a multi-string without its final zero, a text without terminator.
    std::string odd("10.0.0.1\0", 9);
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "IPAddress", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(odd.data()),
                             static_cast<DWORD>(odd.size())));
    EXPECT_EQ(odd, Query(key, "ipaddress", &rc));
    // Three bytes with no terminator, read back through an upper-case name as exactly those three
    // bytes.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3));
    EXPECT_EQ("abc", Query(key, "BARE", &rc));
    // A null buffer with size 0 stores an empty value. Size is set to 7 below so that the check
    // proves the query overwrites it with 0.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Empty", 0, REG_MULTI_SZ, nullptr, 0));
    size = 7;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key, "Empty", nullptr, nullptr, reinterpret_cast<BYTE*>(room), &size));
    EXPECT_EQ(0u, size);
    // An 8-byte quadword read into a 4-byte DWORD fails with ERROR_MORE_DATA rather than being cut
    // short.
    uint64_t q = 0x1122334455667788ull;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8));
    DWORD d = 0;
    size = sizeof d;
    EXPECT_EQ(static_cast<LONG>(ERROR_MORE_DATA),
              RegQueryValueExA(key, "Q", nullptr, nullptr, reinterpret_cast<BYTE*>(&d), &size));
    // Deletion matches the name without case, and a second delete of the same name finds nothing.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "bare"));
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND), RegDeleteValueA(key, "bare"));
    RegCloseKey(key);
}

TEST(WinhostRegistry, KeysAreCreatedEnumeratedAndDeleted) {
    ScopedHost host;
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marsoli\\Sub\\", 0, nullptr, 0,
                                             KEY_READ | KEY_WRITE, nullptr, &key, &disposition));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    RegCloseKey(key);
    // Neither the trailing backslash nor the case of each part names a different key: this
    // differently spelled create opens the key made above.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\MARSOLI\\sub", 0, nullptr, 0,
                                             KEY_READ | KEY_WRITE, nullptr, &key, &disposition));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(key);

    HKEY parent = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marsoli", &parent));
    // Created in the order b, C, a, so the enumeration below shows its own order rather than
    // creation order.
    for (const char* name : {"b", "C", "a"}) {
        HKEY child;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(parent, name, &child));
        RegCloseKey(child);
    }
    std::vector<std::string> names;
    char name[8];
    // Each index returns one name until ERROR_NO_MORE_ITEMS. The 8-byte buffer holds every name
    // here.
    for (DWORD i = 0;; ++i) {
        LONG rc = RegEnumKeyA(parent, i, name, sizeof name);
        if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
        ASSERT_EQ(ERROR_SUCCESS, rc);
        names.push_back(name);
    }
    // Name order ignoring case gives a, b, C, Sub; byte order would put C and Sub before a.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "C", "Sub"}), names);
    DWORD length = 3;  // room for "Su" only
    // Index 3 is Sub, which needs 4 characters with its terminator, so the 3-character room fails
    // with ERROR_MORE_DATA.
    EXPECT_EQ(static_cast<LONG>(ERROR_MORE_DATA),
              RegEnumKeyExA(parent, 3, name, &length, nullptr, nullptr, nullptr, nullptr));

    // A key with sub-keys is not deleted; an open handle on a deleted key says so.
    EXPECT_EQ(static_cast<LONG>(ERROR_ACCESS_DENIED), RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marsoli"));
    // This handle is opened before its key is deleted, so it outlives the key. Writes through it
    // then answer ERROR_KEY_DELETED, while closing it still works.
    HKEY sub;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(parent, "Sub", 0, KEY_ALL_ACCESS, &sub));
    // The name is matched without case, and a second delete of the same key finds nothing.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(parent, "sub"));
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND), RegDeleteKeyA(parent, "sub"));
    EXPECT_EQ(static_cast<LONG>(ERROR_KEY_DELETED),
              RegSetValueExA(sub, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4));
    RegCloseKey(sub);
    RegCloseKey(parent);
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND),
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &key));
}

TEST(WinhostRegistry, RootHandlesStayOpen) {
    ScopedHost host;
    HKEY same = nullptr;
    // An empty sub-key name hands back the root handle itself, not a new handle.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "", &same));
    EXPECT_EQ(HKEY_LOCAL_MACHINE, same);
    // Closing a predefined root succeeds and is only counted; the open that follows shows the root
    // still works afterwards.
    DWORD before = RegPredefinedCloseCount();
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
    EXPECT_EQ(before + 1, RegPredefinedCloseCount());
    HKEY key;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key));
    RegCloseKey(key);
    // A handle value the host never returned is refused as invalid.
    EXPECT_EQ(static_cast<LONG>(ERROR_INVALID_HANDLE),
              RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "x", 0, KEY_READ, &key));
    // A root nobody wrote to is empty but exists.
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND),
              RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key));
    // Enumerating the same empty root finds no item at index 0.
    EXPECT_EQ(static_cast<LONG>(ERROR_NO_MORE_ITEMS),
              RegEnumKeyA(HKEY_CURRENT_USER, 0, reinterpret_cast<char*>(&key), 8));
}

TEST(WinhostRegistry, RightsElevationAndStagedRefusals) {
    ScopedHost host;
    const char kClass[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
    HKEY key;
    std::string properties = std::string(kClass) + "\\Properties";
    // The Properties key under this class key is refused even when only read access is asked for.
    EXPECT_EQ(static_cast<LONG>(ERROR_ACCESS_DENIED),
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, properties.c_str(), 0, KEY_READ, &key));

    // A read-only handle cannot write.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOracle, 0, KEY_READ, &key));
    // The handle was opened with KEY_READ only, so a write through it is refused.
    EXPECT_EQ(static_cast<LONG>(ERROR_ACCESS_DENIED),
              RegSetValueExA(key, "X", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2));
    RegCloseKey(key);

    // Not elevated: reading works, creating and writing under HKEY_LOCAL_MACHINE do not.
    host.Update([](HostState& s) { s.system.elevated = false; });
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOracle, 0, KEY_READ, &key));
    RegCloseKey(key);
    // Asking for all access on a readable key is refused as a whole, rather than granting only the
    // read part.
    EXPECT_EQ(static_cast<LONG>(ERROR_ACCESS_DENIED),
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOracle, 0, KEY_ALL_ACCESS, &key));
    EXPECT_EQ(static_cast<LONG>(ERROR_ACCESS_DENIED),
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                              nullptr, &key, nullptr));
    // The refused create leaves no key behind.
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND),
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, KEY_READ, &key));
    // Elevation is restored, so the next stage fails only through the staged fault.
    host.Update([](HostState& s) { s.system.elevated = true; });

    // A call failed by name, once.
    host.SetCallFault("RegQueryValueExA", ERROR_ACCESS_DENIED, 0, 1);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOracle, 0, KEY_READ, &key));
    LONG rc;
    // With a skip count of 0 and a count of 1, the fault hits the first RegQueryValueExA call.
    // That is Query's size call, so Query stops there with the staged code.
    Query(key, "ORACLE_BASE", &rc);
    EXPECT_EQ(static_cast<LONG>(ERROR_ACCESS_DENIED), rc);
    // The fault is spent, so both calls succeed and the full 14 bytes come back, terminator
    // included.
    EXPECT_EQ(std::string("E:\\app\\oracle\0", 14), Query(key, "ORACLE_BASE", &rc));
    RegCloseKey(key);
}
