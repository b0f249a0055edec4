#pragma once
// The IP Helper library as the adapter functions use it: loaded by name for one call and released when the
// call ends, its functions looked up by name, and the size-then-fetch reads of its tables.
#include <cstdint>
#include <vector>

#include "winhost/wh_iphlpapi.h"
#include "winhost/wh_sysinfo.h"

namespace bl {

class BlIpHelper {
  public:
    // Loads "IPHLPAPI.DLL"; when that fails prints "LoadLibrary iphlpapi.dllerror! errno = " and the code.
    BlIpHelper();
    ~BlIpHelper();
    BlIpHelper(const BlIpHelper&) = delete;
    BlIpHelper& operator=(const BlIpHelper&) = delete;

    bool Loaded() const { return module_ != nullptr; }

    // The function of that name, or null after a line on standard output. F is the function's type, e.g.
    // decltype(winhost::GetAdaptersInfo).
    template <typename F>
    F* Find(const char* name) const {
        return reinterpret_cast<F*>(FindAddress(name));
    }

    // A buffer of 8-byte aligned storage for the tables.
    using Buffer = std::vector<uint64_t>;

    // The adapter list: asks for its size with no buffer, then fetches it (again with the size the platform
    // reports when the list grew in between, a few times at most). *size receives the size the first call
    // reported (0: no adapter). True with the filled list in `buffer`; false otherwise (nothing usable).
    bool ReadAdapters(Buffer* buffer, winhost::ULONG* size, winhost::DWORD* error) const;

    // The IPv4 address table (sorted by address when `sorted`), or the route table (unsorted): true with the
    // rows the call filled.
    bool ReadAddressRows(bool sorted, std::vector<winhost::MIB_IPADDRROW>* rows, winhost::DWORD* error) const;
    bool ReadRoutes(std::vector<winhost::MIB_IPFORWARDROW>* rows, winhost::DWORD* error) const;

    // The records of an adapter list that ReadAdapters filled, in list order, and the nodes of one of its
    // address or gateway lists (the first node lives in the record). Links that leave the buffer or come
    // back end the walk.
    static std::vector<const winhost::IP_ADAPTER_INFO*> Adapters(const Buffer& buffer);
    static std::vector<const winhost::IP_ADDR_STRING*> Nodes(const Buffer& buffer,
                                                             const winhost::IP_ADDR_STRING* head);

  private:
    winhost::FARPROC FindAddress(const char* name) const;

    winhost::HMODULE module_ = nullptr;
};

}  // namespace bl
