/*
 * Implements the host's registry calls over HostState::registry, in which each root name maps to a
 * tree of RegKeyRecord. A handle stands for a root name, a path of key names and the rights it was
 * opened with. The five predefined roots are fixed pointer values that Resolve turns into such a
 * record with all rights; every other handle lives in a process-wide HandleTable. Opening and
 * reading go through ReadHost and each change through UpdateHost, and a staged call fault can fail
 * any call before it looks at a key. Handles hold a path rather than a record, so a key deleted
 * after opening shows up as ERROR_KEY_DELETED only on the handle's next use.
 */
#include "winhost/wh_registry.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "winhost/wh_handles.h"
#include "winhost/wh_host.h"

namespace winhost {

// The handle's path is in the case the host stores. For an opened key, `access` holds the desired
// rights with the WOW64 bits removed. The only later tests of it are the `needed` checks in
// ChangeKey, ReadKey and OpenOrCreate's create check.
struct HKEY__ {
    std::string root;               // e.g. "HKEY_LOCAL_MACHINE"
    std::vector<std::string> path;  // key names below the root, in the case the host stores
    REGSAM access = 0;
};

namespace {

// These rights make an open a write open. Asking for any of them on an existing key under
// HKEY_LOCAL_MACHINE fails with ERROR_ACCESS_DENIED when the host is not elevated, whatever read
// rights are asked for with them.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00040000 /*WRITE_DAC*/ |
                                0x00080000 /*WRITE_OWNER*/ | 0x00010000 /*DELETE*/;

// Counts RegCloseKey calls on predefined roots, read back by RegPredefinedCloseCount. It is atomic
// so that closes from several threads are all counted.
std::atomic<DWORD> g_predefined_closes{0};

HandleTable<HKEY__>& Handles() {
    static auto* table = new HandleTable<HKEY__>();  // never destroyed: threads may outlive main
    return *table;
}

// Maps the five predefined root values to the names under which HostState::registry stores them.
// It gives null for any other handle, which then has to be found in the handle table.
const char* PredefinedName(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    if (key == HKEY_USERS) return "HKEY_USERS";
    if (key == HKEY_CURRENT_CONFIG) return "HKEY_CURRENT_CONFIG";
    return nullptr;
}

// What a handle stands for: a root, or an open key.
LONG Resolve(HKEY key, HKEY__* out) {
    // A root gets an empty path and KEY_ALL_ACCESS, so creating or writing directly below a root
    // is limited only by Elevated, never by handle rights.
    if (const char* root = PredefinedName(key)) {
        out->root = root;
        out->path.clear();
        out->access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    // A null handle is rejected before the table is asked; a closed or unknown handle fails in the
    // table lookup. Both give ERROR_INVALID_HANDLE.
    if (!key || !Handles().Get(key, out)) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

// Walks from the root record with FindKey, one name per step. Returns null when the root is not
// stored at all or any step is missing; an empty path gives the root record itself.
const RegKeyRecord* Lookup(const HostState& s, const std::string& root,
                           const std::vector<std::string>& path) {
    auto it = s.registry.find(root);
    if (it == s.registry.end()) return nullptr;
    const RegKeyRecord* key = &it->second;
    for (const auto& part : path) {
        key = key->FindKey(part);
        if (!key) return nullptr;
    }
    return key;
}

// Writes are always allowed outside HKEY_LOCAL_MACHINE, and inside it only when the host is
// elevated. For example, on a host that is not elevated, HKEY_CURRENT_USER gives true and
// HKEY_LOCAL_MACHINE gives false.
bool Elevated(const HostState& s, const std::string& root) {
    return s.system.elevated || root != "HKEY_LOCAL_MACHINE";
}

// The key of an open handle inside a state being changed, or the code why it is not there.
LONG KeyOf(HostState& s, const HKEY__& h, RegKeyRecord** key) {
    *key = h.path.empty() ? &s.Root(h.root) : s.FindKey(h.root, h.path);
    // An empty path takes the root through HostState::Root, so a handle on a root is never
    // reported as deleted. A path that no longer leads to a key gives ERROR_KEY_DELETED.
    return *key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Shared by every open and create call. The checks run in a fixed order: result pointer, handle,
// the create right on the parent, then the staged fault. After that a read decides, and only the
// creation of a missing key takes the host's update. The new path is the parent's path followed by
// the names in `sub_key`.
LONG OpenOrCreate(HKEY key, const char* sub_key, REGSAM desired, bool create, const char* function,
                  HKEY* result, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    HKEY__ parent;
    if (LONG rc = Resolve(key, &parent)) return rc;
    // Only a create needs KEY_CREATE_SUB_KEY on the parent handle; opening below a handle that
    // holds no rights still works.
    if (create && (parent.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    if (DWORD fault = CheckCallFault(function)) return static_cast<LONG>(fault);
    std::vector<std::string> path = parent.path;
    for (auto& part : SplitRegPath(sub_key ? sub_key : "")) path.push_back(part);
    // The WOW64 view bits are not rights; removing them keeps them out of the new handle's
    // `access`.
    desired &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);

    LONG result_code = ERROR_SUCCESS;
    std::vector<std::string> stored;  // the path in the case the host keeps
    bool created = false;
    // Rules for opening a key that exists: a staged `deny_access` refuses every open, and any
    // write right refuses under HKEY_LOCAL_MACHINE when the host is not elevated. Read rights
    // alone always pass.
    auto open_existing = [&](const HostState& s, const RegKeyRecord* found) {
        if (found->deny_access) return static_cast<LONG>(ERROR_ACCESS_DENIED);
        if ((desired & kWriteRights) && !Elevated(s, parent.root))
            return static_cast<LONG>(ERROR_ACCESS_DENIED);
        return static_cast<LONG>(ERROR_SUCCESS);
    };
    // Fills `stored` with each key's name as the host spells it, so a handle opened by a name in
    // other case keeps the stored case. It stops short when a name is missing.
    auto stored_path = [&](const HostState& s) {
        stored.clear();
        auto it = s.registry.find(parent.root);
        if (it == s.registry.end()) return;
        const RegKeyRecord* k = &it->second;
        for (const auto& part : path) {
            k = k->FindKey(part);
            if (!k) return;
            stored.push_back(k->name);
        }
    };
    DWORD rc = ReadHost([&](const HostState& s) {
        const RegKeyRecord* found = Lookup(s, parent.root, path);
        // A root with nothing stored yet has no record, but opening it with an empty path still
        // succeeds, as an empty key.
        if (!found && path.empty()) {
            result_code = ERROR_SUCCESS;  // an empty root
            return;
        }
        if (!found) {
            result_code = ERROR_FILE_NOT_FOUND;
            return;
        }
        result_code = open_existing(s, found);
        stored_path(s);
    });
    if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
    // Only a missing key is created. ERROR_ACCESS_DENIED from an existing key is returned as is,
    // even by a create call.
    if (result_code == ERROR_FILE_NOT_FOUND && create) {
        rc = UpdateHost([&](HostState& s) {
            // Another process may have made the key between the read and this update. It is then
            // opened under the same rules, and returning false reports no change.
            if (const RegKeyRecord* found = Lookup(s, parent.root, path)) {  // made meanwhile
                result_code = open_existing(s, found);
                stored_path(s);
                return false;
            }
            if (!Elevated(s, parent.root)) {
                result_code = ERROR_ACCESS_DENIED;
                return false;
            }
            s.MakeKey(parent.root, path);
            stored_path(s);
            created = true;
            result_code = ERROR_SUCCESS;
            return true;
        });
        if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
    }
    if (result_code != ERROR_SUCCESS) return result_code;
    // Falls back to the caller's spelling when the walk did not reach the key.
    if (stored.size() != path.size()) stored = path;
    *result = Handles().Add(new HKEY__{parent.root, stored, desired});
    // `created` is set only by this call's MakeKey, so a key made meanwhile by another process
    // reports REG_OPENED_EXISTING_KEY.
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// A change of the key behind an open handle, under the host lock.
LONG ChangeKey(HKEY key, REGSAM needed, const char* function, const std::function<LONG(RegKeyRecord&)>& fn) {
    HKEY__ h;
    if (LONG rc = Resolve(key, &h)) return rc;
    // `needed` is tested against the handle's rights before the host is locked. RegDeleteKeyA
    // passes 0, so it needs no right of the handle.
    if ((h.access & needed) != needed) return ERROR_ACCESS_DENIED;
    LONG result = ERROR_SUCCESS;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        // TakeCallFault runs inside the update and may itself change the state, so `changed` is
        // returned even when the call fails.
        if (DWORD fault = TakeCallFault(s, function, &changed)) {
            result = static_cast<LONG>(fault);
            return changed;
        }
        // Every change is refused under HKEY_LOCAL_MACHINE when the host is not elevated, whatever
        // rights the handle holds.
        if (!Elevated(s, h.root)) {
            result = ERROR_ACCESS_DENIED;
            return changed;
        }
        RegKeyRecord* record = nullptr;
        if ((result = KeyOf(s, h, &record)) != ERROR_SUCCESS) return changed;
        result = fn(*record);
        // A failing `fn` is taken to have left the record untouched; only a success, or a fault's
        // own change, reports a change.
        return changed || result == ERROR_SUCCESS;
    });
    return rc != ERROR_SUCCESS ? static_cast<LONG>(rc) : result;
}

// A look at the key behind an open handle.
LONG ReadKey(HKEY key, REGSAM needed, const char* function,
             const std::function<LONG(const RegKeyRecord&)>& fn) {
    HKEY__ h;
    if (LONG rc = Resolve(key, &h)) return rc;
    if ((h.access & needed) != needed) return ERROR_ACCESS_DENIED;
    if (DWORD fault = CheckCallFault(function)) return static_cast<LONG>(fault);
    LONG result = ERROR_SUCCESS;
    DWORD rc = ReadHost([&](const HostState& s) {
        // A root with nothing stored reads as this empty record, giving no sub-keys and no values
        // instead of ERROR_KEY_DELETED.
        static const RegKeyRecord empty;
        const RegKeyRecord* record = Lookup(s, h.root, h.path);
        if (!record && h.path.empty()) record = &empty;
        result = record ? fn(*record) : ERROR_KEY_DELETED;
    });
    return rc != ERROR_SUCCESS ? static_cast<LONG>(rc) : result;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD, REGSAM desired, HKEY* result) {
    return OpenOrCreate(key, sub_key, desired, false, "RegOpenKeyExA", result, nullptr);
}

LONG RegOpenKeyA(HKEY key, const char* sub_key, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    // With no path, the given handle is validated and handed back itself, with no new handle made.
    // Closing the result therefore closes the caller's handle; closing a root only counts.
    if (!sub_key || !*sub_key) {
        HKEY__ h;
        if (LONG rc = Resolve(key, &h)) return rc;
        *result = key;
        return ERROR_SUCCESS;
    }
    // The older form opens with the rights the caller may have: all of them when elevated.
    HKEY__ parent;
    if (LONG rc = Resolve(key, &parent)) return rc;
    bool elevated = true;
    // A host that cannot be read gives ERROR_NOT_READY here, whatever code ReadHost returned.
    if (ReadHost([&](const HostState& s) { elevated = Elevated(s, parent.root); }) != ERROR_SUCCESS)
        return ERROR_NOT_READY;
    // Outside HKEY_LOCAL_MACHINE `elevated` is always true, so only an HKEY_LOCAL_MACHINE open on
    // a host that is not elevated gets KEY_READ.
    return OpenOrCreate(key, sub_key, elevated ? KEY_ALL_ACCESS : KEY_READ, false, "RegOpenKeyA", result,
                        nullptr);
}

LONG RegCreateKeyExA(HKEY key, const char* sub_key, DWORD, char*, DWORD, REGSAM desired,
                     const SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
    return OpenOrCreate(key, sub_key, desired, true, "RegCreateKeyExA", result, disposition);
}

LONG RegCreateKeyA(HKEY key, const char* sub_key, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    // An empty path creates nothing; RegOpenKeyA returns the given handle.
    if (!sub_key || !*sub_key) return RegOpenKeyA(key, sub_key, result);
    return OpenOrCreate(key, sub_key, KEY_ALL_ACCESS, true, "RegCreateKeyA", result, nullptr);
}

LONG RegCloseKey(HKEY key) {
    if (PredefinedName(key)) {
        ++g_predefined_closes;
        return ERROR_SUCCESS;
    }
    return key && Handles().Close(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegDeleteKeyA(HKEY key, const char* sub_key) {
    // The last name of the path is the key to delete, and the names before it lead from the
    // handle's key to its parent. For example, A\B walks to A and deletes B from it.
    if (!sub_key || !*sub_key) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> path = SplitRegPath(sub_key);
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::string leaf = path.back();
    path.pop_back();
    return ChangeKey(key, 0, "RegDeleteKeyA", [&](RegKeyRecord& record) -> LONG {
        RegKeyRecord* parent = &record;
        for (const auto& part : path) {
            parent = parent->FindKey(part);
            if (!parent) return ERROR_FILE_NOT_FOUND;
        }
        for (auto it = parent->keys.begin(); it != parent->keys.end(); ++it) {
            if (!EqualNoCase(it->name, leaf)) continue;
            // A key staged with `deny_access` is refused just like one with sub-keys. The first
            // name match decides the result.
            if (it->deny_access || !it->keys.empty()) return ERROR_ACCESS_DENIED;
            parent->keys.erase(it);
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LONG RegDeleteValueA(HKEY key, const char* value_name) {
    // A null value name is treated the same as an empty one.
    std::string name = value_name ? value_name : "";
    return ChangeKey(key, KEY_SET_VALUE, "RegDeleteValueA", [&](RegKeyRecord& record) -> LONG {
        for (auto it = record.values.begin(); it != record.values.end(); ++it) {
            if (!EqualNoCase(it->name, name)) continue;
            record.values.erase(it);
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_length, DWORD*, char* key_class,
                   DWORD* class_length, FILETIME* last_write) {
    if (!name || !name_length) return ERROR_INVALID_PARAMETER;
    return ReadKey(key, KEY_ENUMERATE_SUB_KEYS, "RegEnumKeyExA", [&](const RegKeyRecord& record) -> LONG {
        // `index` counts positions in record.keys; an index at or past the end gives
        // ERROR_NO_MORE_ITEMS.
        if (index >= record.keys.size()) return ERROR_NO_MORE_ITEMS;
        const std::string& found = record.keys[index].name;
        // The buffer needs room for the terminator: a 3-character name needs *name_length of at
        // least 4. On 234, *name_length is left as the caller passed it.
        if (*name_length < found.size() + 1) return ERROR_MORE_DATA;
        std::memcpy(name, found.c_str(), found.size() + 1);
        *name_length = static_cast<DWORD>(found.size());
        // The class is reported as empty and the write time as zero.
        if (key_class && class_length && *class_length > 0) key_class[0] = '\0';
        if (class_length) *class_length = 0;
        if (last_write) *last_write = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD name_size) {
    // Passes a copy, so the caller's `name_size` is never written to.
    DWORD length = name_size;
    return RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
}

LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD*, DWORD* type, BYTE* data, DWORD* data_size) {
    // A buffer without a size is refused before the key is read; a size without a buffer asks for
    // the size only.
    if (data && !data_size) return ERROR_INVALID_PARAMETER;
    std::string name = value_name ? value_name : "";
    return ReadKey(key, KEY_QUERY_VALUE, "RegQueryValueExA", [&](const RegKeyRecord& record) -> LONG {
        const RegValueRecord* value = record.FindValue(name);
        if (!value) return ERROR_FILE_NOT_FOUND;
        // The type is written before any size check, so it is set even when ERROR_MORE_DATA
        // follows.
        if (type) *type = value->type;
        if (!data_size) return ERROR_SUCCESS;
        // The room is kept before *data_size is overwritten. A 10-byte value with room 8 returns
        // 234 with *data_size 10 and the buffer untouched.
        DWORD room = *data_size;
        *data_size = static_cast<DWORD>(value->data.size());
        if (!data) return ERROR_SUCCESS;
        if (room < value->data.size()) return ERROR_MORE_DATA;
        // An empty value copies nothing and leaves the buffer as it was.
        if (!value->data.empty()) std::memcpy(data, value->data.data(), value->data.size());
        return ERROR_SUCCESS;
    });
}

LONG RegSetValueExA(HKEY key, const char* value_name, DWORD, DWORD type, const BYTE* data, DWORD data_size) {
    // Null data with size 0 is accepted and stores an empty value.
    if (!data && data_size > 0) return ERROR_INVALID_PARAMETER;
    std::string name = value_name ? value_name : "";
    // The bytes are copied before the host is locked. A string's terminator is stored only if
    // `data_size` includes it.
    std::string bytes =
        data_size ? std::string(reinterpret_cast<const char*>(data), data_size) : std::string();
    return ChangeKey(key, KEY_SET_VALUE, "RegSetValueExA", [&](RegKeyRecord& record) -> LONG {
        record.SetValue(name, type, bytes);
        return ERROR_SUCCESS;
    });
}

DWORD RegPredefinedCloseCount() {
    return g_predefined_closes.load();
}

}  // namespace winhost
