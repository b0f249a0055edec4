// The disk service's journal of calls and the entry every call makes: its staged fault and its read of the
// disk model.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "winhost/wh_vds_internal.h"

namespace winhost {
namespace vds {

namespace {

std::mutex& JournalMutex() {
    static auto* m = new std::mutex;  // never destroyed: threads may journal while the process exits
    return *m;
}
// The last kJournalKept calls, oldest first from `next` once the ring is full. The entries are reused in
// place, so that journalling a call allocates nothing.
constexpr size_t kJournalKept = 2000;
struct JournalRing {
    std::vector<JournalEntry> entries;
    size_t next = 0;
    template <typename Fn>
    void ForEach(Fn fn) const {
        const size_t n = entries.size();
        const size_t first = n < kJournalKept ? 0 : next;
        for (size_t i = 0; i < n; ++i) fn(entries[(first + i) % n]);
    }
};
JournalRing& Journal() {
    static auto* j = new JournalRing;
    return *j;
}

}  // namespace

void AddJournal(JournalEntry entry, bool to_file) {
    std::string line;
    if (to_file) line = entry.Line();
    {
        std::lock_guard<std::mutex> guard(JournalMutex());
        auto& j = Journal();
        if (j.entries.size() < kJournalKept) {
            j.entries.push_back(std::move(entry));
        } else {
            j.entries[j.next] = std::move(entry);
            j.next = (j.next + 1) % kJournalKept;
        }
    }
    if (!to_file) return;
    std::string path = HostDir() + "/vds_journal.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (lseek(fd, 0, SEEK_END) > 1024 * 1024) (void)ftruncate(fd, 0);  // bounded: start again past 1 MiB
    line += "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

namespace {

// The test's call hook; `hook_set` spares every call the lock while none is set.
std::atomic<bool> hook_set{false};
std::mutex& HookMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void(const std::string&)>& Hook() {
    static auto* hook = new std::function<void(const std::string&)>;
    return *hook;
}

}  // namespace

void RunCallHook(const char* method) {
    if (!hook_set.load(std::memory_order_acquire)) return;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> guard(HookMutex());
        hook = Hook();
    }
    if (hook) hook(method);  // outside the lock: the hook changes the host
}

bool Enter(const char* method, Name object, Name args, HRESULT* hr, HRESULT* staged) {
    return EnterWith<ModelRead>(method, std::move(object), std::move(args), hr, staged, nullptr);
}

// The operation result staged for an asynchronous method ("IVdsAsync::Result@<method>"), or S_OK.
HRESULT StagedOperation(const char* method) {
    HRESULT hr = S_OK, staged = S_OK;
    if (!Enter("IVdsAsync::Result", method, "", &hr, &staged)) return hr;
    return staged;
}

// Changes the model in one locked step; fn returns the call's result, and the state is written when it
// set *changed.
HRESULT ChangeModel(const std::function<HRESULT(DiskModel&, bool*)>& fn) {
    HRESULT result = S_OK;
    if (UpdateDiskModel([&](DiskModel& m) {
            bool changed = false;
            result = fn(m, &changed);
            return changed;
        }) != ERROR_SUCCESS)
        return kHostNotReady;
    return result;
}

}  // namespace vds

// ---------------------------------------------------------------- test support

std::vector<std::string> VdsJournal() {
    std::lock_guard<std::mutex> guard(vds::JournalMutex());
    std::vector<std::string> lines;
    lines.reserve(vds::Journal().entries.size());
    vds::Journal().ForEach([&](const vds::JournalEntry& entry) { lines.push_back(entry.Line()); });
    return lines;
}
void ClearVdsJournal() {
    std::lock_guard<std::mutex> guard(vds::JournalMutex());
    vds::Journal().entries.clear();
    vds::Journal().next = 0;
}

void SetVdsCallHook(std::function<void(const std::string& method)> hook) {
    std::lock_guard<std::mutex> guard(vds::HookMutex());
    vds::hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    vds::Hook() = std::move(hook);
}

}  // namespace winhost
