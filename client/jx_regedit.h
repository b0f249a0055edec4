// JxRegedit: one open registry key of the host (open or create, values of four kinds, sub-keys), closed
// when the wrapper is destroyed; and ClientRegistryInfo, a client UUID and an adapter MAC kept as values of
// one key under HKEY_LOCAL_MACHINE.
//
// Operations report failure by their result and log nothing; callers log. A failed read leaves the
// caller's output untouched. A wrapper is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "basic/bl_string.h"
#include "winhost/wh_registry.h"

class JxRegedit {
  public:
    // Open at once on the root key itself; the root is never closed by the wrapper.
    explicit JxRegedit(winhost::HKEY root);
    // Init with the same arguments.
    JxRegedit(winhost::HKEY root, const char* path, bool create,
              const winhost::SECURITY_ATTRIBUTES* security);
    // Closed.
    JxRegedit();
    virtual ~JxRegedit();
    JxRegedit(const JxRegedit&) = delete;
    JxRegedit& operator=(const JxRegedit&) = delete;

    // Opens the key `path` below `root` (a trailing "\" is added to the kept path); when it is missing and
    // `create` is set, creates it (with KEY_READ | KEY_WRITE access when security attributes are given). A
    // key the wrapper held before is closed first. True when the key is open.
    bool Init(winhost::HKEY root, const char* path, bool create,
              const winhost::SECURITY_ATTRIBUTES* security);
    bool Open(winhost::HKEY root, const char* path, bool create,
              const winhost::SECURITY_ATTRIBUTES* security);
    // The same below the parent wrapper's open key.
    bool Open(const JxRegedit& parent, const char* path, bool create,
              const winhost::SECURITY_ATTRIBUTES* security);
    bool IsOpen() const { return key != nullptr; }
    // Closes the key unless it is the root it was opened under.
    void Close();

    // True when the sub-key exists below this key afterwards (it is created when missing, not kept open).
    bool CreateKey(const char* path);
    // Deletes a sub-key that has no sub-keys of its own.
    bool DeleteKey(const char* name);
    bool DeleteValue(const char* name);
    // The name of sub-key `index`: 0 on success, else the platform's code (259 past the last sub-key).
    int EnumKey(int index, bl::BlString& name);
    // Every sub-key name in order into `names` (replacing its content; null only counts) and their number
    // into `count` (may be null). True when the enumeration ran to its end; false on a closed wrapper
    // (outputs untouched) or when the platform stopped it early (the names found so far are kept).
    bool EnumKeys(std::vector<bl::BlString>* names, int* count);

    // Reads: any value type whose bytes fit. `size` holds the buffer's room and receives the bytes stored.
    bool GetValueAsBinary(const char* name, void* buffer, uint32_t* size);
    bool GetValueAsDword(const char* name, uint32_t* value);
    bool GetValueAsQword(const char* name, uint64_t* value);
    // The value's bytes up to the first 0 byte, whatever its type (a text stored without its terminator
    // reads in full).
    bool GetValueAsString(const char* name, bl::BlString& text);

    bool SetValueAsBinary(const char* name, const void* data, uint32_t size);
    bool SetValueAsDword(const char* name, uint32_t value);
    bool SetValueAsQword(const char* name, uint64_t value);
    // REG_SZ with its terminating 0.
    bool SetValueAsString(const char* name, const char* text);

    // The kept sub-key path ("" for a wrapper on a root).
    const bl::BlString& GetPath() const { return path; }

  private:
    winhost::HKEY key = nullptr;
    winhost::HKEY root = nullptr;
    bl::BlString path;
};

// A client UUID ("ClientUUID") and the first Ethernet adapter's MAC text ("Fingerprint") as REG_SZ values
// of one key under HKEY_LOCAL_MACHINE (created when missing). Int results: 0 success, 1 failure.
class ClientRegistryInfo {
  public:
    // "SOFTWARE\Marsoli\"
    ClientRegistryInfo();
    // At most 1023 characters of the path are kept.
    explicit ClientRegistryInfo(const char* path);
    ~ClientRegistryInfo();

    // Stores a new GUID text (36 lower-case characters).
    int SetClientUUID();
    // Copies the stored text with its terminator into the caller's 40-character buffer; a text that does
    // not fit (40 characters or more) fails with the buffer untouched.
    int GetClientUUID(char uuid[40]);
    int DeleteClientUUID();
    // Stores bl::BlFunction::BlGetEthernetMac().
    int SetFingerprint();
    // The stored text, "" on failure.
    bl::BlString GetFingerprint();

  private:
    char subkey[1024];
};
