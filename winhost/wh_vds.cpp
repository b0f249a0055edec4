#include "winhost/wh_vds.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace winhost {

namespace {

std::atomic<int64_t> g_task_blocks{0};
std::atomic<int64_t> g_live_objects{0};
std::atomic<int64_t> g_live_references{0};
std::atomic<uint64_t> g_notifications{0};
std::atomic<int> g_sinks{0};

std::mutex g_journal_mutex;
std::deque<std::string> g_journal;

}  // namespace

void* CoTaskMemAlloc(size_t cb) {
    if (cb == 0) return nullptr;
    void* p = std::malloc(cb);
    if (p) ++g_task_blocks;
    return p;
}

void CoTaskMemFree(void* pv) {
    if (!pv) return;
    --g_task_blocks;
    std::free(pv);
}

HRESULT CoCreateInstance(REFCLSID, IUnknown*, DWORD, REFIID, void** ppv) {
    if (ppv) *ppv = nullptr;
    if (CoInitializeCount() == 0) return CO_E_NOTINITIALIZED;
    return REGDB_E_CLASSNOTREG;
}

int64_t VdsLiveObjects() {
    return g_live_objects.load();
}
int64_t VdsLiveReferences() {
    return g_live_references.load();
}
int64_t CoTaskMemOutstanding() {
    return g_task_blocks.load();
}

std::vector<std::string> VdsJournal() {
    std::lock_guard<std::mutex> guard(g_journal_mutex);
    return std::vector<std::string>(g_journal.begin(), g_journal.end());
}
void ClearVdsJournal() {
    std::lock_guard<std::mutex> guard(g_journal_mutex);
    g_journal.clear();
}
uint64_t VdsNotificationsDelivered() {
    return g_notifications.load();
}
int VdsAdvisedSinks() {
    return g_sinks.load();
}

}  // namespace winhost
