/*
 * Loads the IP Helper library by name for the object's lifetime and looks each function up afresh
 * on every read, so after a failed load every read fails with ERROR_PROC_NOT_FOUND. Tables led by
 * a row count go through ReadTable: a size call, up to three fetches, and then their rows are
 * copied out. The adapter list instead stays in the caller's buffer of 8-byte words, and Adapters
 * and Nodes walk its linked records only while those lie inside it.
 */
#include "basic/bl_ip_helper.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "basic/bl_console.h"
#include "winhost/wh_error.h"

namespace bl {
namespace {

namespace wh = winhost;

// A table that grows between the size call and the fetch is fetched again with the new size; a host whose
// tables keep changing under us fails the call after this many tries.
constexpr int kFetchTries = 3;
// No table of a host comes near this; a larger size reported is garbage and is not allocated.
constexpr wh::ULONG kMaxTableBytes = 16u * 1024 * 1024;

void Resize(BlIpHelper::Buffer* buffer, wh::ULONG bytes) {
    // Rounds up to whole 8-byte words and adds one spare word, all zero: 100 bytes gives (100 + 7)
    // / 8 + 1 = 14 words, which is 112 bytes.
    buffer->assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1, 0);
}

// Size call, then fetch, for the tables with a row count in front of the rows.
template <typename Table, typename Row, typename Fn>
bool ReadTable(Fn* fn, bool sorted, std::vector<Row>* rows, wh::DWORD* error) {
    rows->clear();
    wh::ULONG size = 0;
    wh::DWORD rc = fn(nullptr, &size, sorted ? wh::TRUE : wh::FALSE);
    BlIpHelper::Buffer buffer;
    for (int attempt = 0; attempt < kFetchTries; ++attempt) {
        // Any other answer ends the reads. That covers a size call that already succeeded
        // (reported as ERROR_INVALID_DATA below), a real error, a zero size, or a size over 16
        // MiB, which is never allocated.
        if (rc != wh::ERROR_INSUFFICIENT_BUFFER || size == 0 || size > kMaxTableBytes) break;
        Resize(&buffer, size);
        wh::ULONG room = size;
        // The call may write into room the larger size it now needs, and that becomes the next
        // try's size.
        rc = fn(reinterpret_cast<Table*>(buffer.data()), &room, sorted ? wh::TRUE : wh::FALSE);
        if (rc == wh::NO_ERROR) {
            const char* base = reinterpret_cast<const char*>(buffer.data());
            wh::DWORD count = 0;
            std::memcpy(&count, base + offsetof(Table, dwNumEntries), sizeof count);
            // Only what the call filled: never more rows than fit in the bytes it was given.
            size_t fit = size > offsetof(Table, table) ? (size - offsetof(Table, table)) / sizeof(Row) : 0;
            // If 100 bytes were given, the rows start at byte 4 and each row is 24 bytes, fit is
            // (100 - 4) / 24 = 4, so a reported count of 10 becomes 4.
            if (count > fit) count = static_cast<wh::DWORD>(fit);
            rows->resize(count);
            if (count > 0) std::memcpy(rows->data(), base + offsetof(Table, table), count * sizeof(Row));
            *error = wh::NO_ERROR;
            return true;
        }
        // Only ERROR_INSUFFICIENT_BUFFER goes round again, as checked at the top; after three such
        // answers, that code is what the caller gets.
        size = room;
    }
    *error = rc == wh::NO_ERROR ? wh::ERROR_INVALID_DATA : rc;
    return false;
}

}  // namespace

BlIpHelper::BlIpHelper() {
    module_ = wh::LoadLibraryA("IPHLPAPI.DLL");
    if (!module_)
        BlConsole::Out("LoadLibrary iphlpapi.dllerror! errno = " + std::to_string(wh::GetLastError()) + "\n");
}

BlIpHelper::~BlIpHelper() {
    if (module_) wh::FreeLibrary(module_);
}

wh::FARPROC BlIpHelper::FindAddress(const char* name) const {
    if (!module_) return nullptr;
    wh::FARPROC address = wh::GetProcAddress(module_, name);
    if (!address) {
        BlConsole::Out(std::string("GetProcAddress ") + name +
                       " error! errno = " + std::to_string(wh::GetLastError()) + "\n");
    }
    return address;
}

bool BlIpHelper::ReadAdapters(Buffer* buffer, wh::ULONG* size, wh::DWORD* error) const {
    *size = 0;
    *error = wh::ERROR_PROC_NOT_FOUND;
    auto get_adapters_info = Find<decltype(wh::GetAdaptersInfo)>("GetAdaptersInfo");
    if (!get_adapters_info) return false;
    wh::ULONG needed = 0;
    wh::DWORD rc = get_adapters_info(nullptr, &needed);
    // A successful first call also counts as no size, so the loop is skipped and the error becomes
    // ERROR_INVALID_DATA. This list signals a short buffer with ERROR_BUFFER_OVERFLOW, not
    // ERROR_INSUFFICIENT_BUFFER as ReadTable does.
    if (rc != wh::ERROR_BUFFER_OVERFLOW) needed = 0;  // only "buffer too small" reports a size
    *size = needed;
    for (int attempt = 0; attempt < kFetchTries; ++attempt) {
        if (needed == 0 || needed > kMaxTableBytes) break;
        Resize(buffer, needed);
        wh::ULONG room = needed;
        rc = get_adapters_info(reinterpret_cast<wh::IP_ADAPTER_INFO*>(buffer->data()), &room);
        if (rc == wh::NO_ERROR) {
            *error = wh::NO_ERROR;
            return true;
        }
        if (rc != wh::ERROR_BUFFER_OVERFLOW) break;
        needed = room;
    }
    // Emptied on failure so that Adapters on this buffer returns no records.
    buffer->clear();
    *error = rc == wh::NO_ERROR ? wh::ERROR_INVALID_DATA : rc;
    return false;
}

bool BlIpHelper::ReadAddressRows(bool sorted, std::vector<wh::MIB_IPADDRROW>* rows, wh::DWORD* error) const {
    auto get_ip_addr_table = Find<decltype(wh::GetIpAddrTable)>("GetIpAddrTable");
    if (!get_ip_addr_table) {
        *error = wh::ERROR_PROC_NOT_FOUND;
        return false;
    }
    return ReadTable<wh::MIB_IPADDRTABLE>(get_ip_addr_table, sorted, rows, error);
}

bool BlIpHelper::ReadRoutes(std::vector<wh::MIB_IPFORWARDROW>* rows, wh::DWORD* error) const {
    auto get_ip_forward_table = Find<decltype(wh::GetIpForwardTable)>("GetIpForwardTable");
    if (!get_ip_forward_table) {
        *error = wh::ERROR_PROC_NOT_FOUND;
        return false;
    }
    return ReadTable<wh::MIB_IPFORWARDTABLE>(get_ip_forward_table, false, rows, error);
}

namespace {

// True when n bytes at p lie inside the buffer.
bool Inside(const BlIpHelper::Buffer& buffer, const void* p, size_t n) {
    const char* base = reinterpret_cast<const char*>(buffer.data());
    const char* at = static_cast<const char*>(p);
    size_t bytes = buffer.size() * sizeof(uint64_t);
    // n is checked against the size first so that bytes - n cannot wrap. With 112 bytes, 40 bytes
    // at offset 80 fail because 80 > 72.
    return at >= base && n <= bytes && static_cast<size_t>(at - base) <= bytes - n;
}

}  // namespace

std::vector<const wh::IP_ADAPTER_INFO*> BlIpHelper::Adapters(const Buffer& buffer) {
    std::vector<const wh::IP_ADAPTER_INFO*> list;
    // No list can hold more records than fit in the buffer, so this count also stops a walk whose
    // links loop inside it.
    const size_t most = buffer.size() * sizeof(uint64_t) / sizeof(wh::IP_ADAPTER_INFO);
    const auto* at = reinterpret_cast<const wh::IP_ADAPTER_INFO*>(buffer.data());
    while (at && list.size() < most && Inside(buffer, at, sizeof *at)) {
        list.push_back(at);
        at = at->Next;
    }
    return list;
}

std::vector<const wh::IP_ADDR_STRING*> BlIpHelper::Nodes(const Buffer& buffer,
                                                         const wh::IP_ADDR_STRING* head) {
    std::vector<const wh::IP_ADDR_STRING*> list;
    // The same bound applies to address nodes; a null head, or one outside the buffer, gives an
    // empty list.
    const size_t most = buffer.size() * sizeof(uint64_t) / sizeof(wh::IP_ADDR_STRING);
    for (const wh::IP_ADDR_STRING* at = head; at && list.size() < most && Inside(buffer, at, sizeof *at);
         at = at->Next) {
        list.push_back(at);
    }
    return list;
}

}  // namespace bl
