/*
 * Implements a COM-style Virtual Disk Service over the host's disk model: a loader, a service,
 * provider, pack, disk, volume and plex objects, enumerators and completed async operations, plus
 * the CoTaskMem allocator and the CoCreateInstance entry point. Every interface call first goes
 * through Enter, which journals the call, takes any fault staged for it and can run the call's
 * read of the model in the same host read. Calls that change the model then go through
 * ChangeModel, which edits it in one locked update and records change notes. Objects keep only ids
 * (and a disk number) and look their records up on each call, through a per-snapshot ModelIndex
 * when the host hands out a stable state. A detached thread delivers the recorded changes to
 * advised sinks, and counters and the journal are exposed for tests.
 */
#include "winhost/wh_vds.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace winhost {

namespace {

// One mebibyte, the unit of the disk layout rules below: the default start of a disk's usable
// range, the smallest free gap that FreeRanges reports, and the tail held back on a dynamic disk.
constexpr uint64_t kMiB = 1024ull * 1024;
// The answer of every call whose read or update of the host fails: the Win32 not-ready code
// wrapped as an HRESULT, so it is negative and FAILED() holds for it.
const HRESULT kHostNotReady = HRESULT_FROM_WIN32(ERROR_NOT_READY);

// Blocks handed out by CoTaskMemAlloc and not yet freed, as CoTaskMemOutstanding reports them; a
// zero-byte request is not counted.
std::atomic<int64_t> g_task_blocks{0};
// Objects derived from Counted that have not yet been destroyed.
std::atomic<int64_t> g_live_objects{0};
// References held across all Counted objects: one at construction, one more for each Ref and one
// less for each Unref. It only returns to an earlier value once every reference taken since has
// been released.
std::atomic<int64_t> g_live_references{0};
// Records passed to sinks' OnNotify, summed over every sink, so two sinks that each receive three
// records add six.
std::atomic<uint64_t> g_notifications{0};

// ---------------------------------------------------------------- journal

// An object or an argument as the journal and the staged faults name it. It is kept unformatted (a disk
// number, a GUID) until a text is needed: a scan makes thousands of calls, and nearly always nothing reads
// their names (no fault staged, no journal file, nobody asking for the journal).
class Name {
  public:
    Name() = default;
    // Null text and empty text both give kNone, which Empty() reports and JournalEntry::Line()
    // shows by leaving out the brackets.
    Name(const char* text) : kind_(text && *text ? kText : kNone), text_(text ? text : "") {}
    Name(std::string text) : kind_(text.empty() ? kNone : kText), text_(std::move(text)) {}
    // "{GUID}" followed by `suffix`.
    Name(const GUID& guid, std::string suffix = std::string())
        : kind_(kGuid), guid_(guid), text_(std::move(suffix)) {}
    // A disk named by its number and formatted only when Text() is asked: Disk(3) reads as disk3.
    static Name Disk(uint32_t number) {
        Name n;
        n.kind_ = kDisk;
        n.number_ = number;
        return n;
    }
    // A provider is named by its kind, which the state tells ("basic", "dynamic", or "provider" for one
    // that is not there): Resolve() sets it during the call's read of the state.
    static Name Provider(const GUID& id) {
        Name n;
        n.kind_ = kProvider;
        n.guid_ = id;
        n.text_ = "provider";
        return n;
    }
    // Only provider names change here, and a provider missing from the state leaves the text at
    // "provider". The kind becomes kText either way, so a second Resolve does nothing and Text()
    // keeps the kind found at the call's own read.
    void Resolve(const DiskModel& m) {
        if (kind_ != kProvider) return;
        if (const ProviderRecord* p = m.FindProvider(guid_)) text_ = p->dynamic ? "dynamic" : "basic";
        kind_ = kText;
    }
    bool Empty() const { return kind_ == kNone; }
    // Builds the text on demand from the kind. A GUID name is GuidToText of the id followed by the
    // suffix (GetObject passes ",<type>"). A provider name that was never resolved falls to the
    // default branch and reads "provider".
    std::string Text() const {
        switch (kind_) {
            case kNone:
                return std::string();
            case kDisk:
                return "disk" + std::to_string(number_);
            case kGuid:
                return GuidToText(guid_) + text_;
            default:
                return text_;
        }
    }

  private:
    // kProvider holds a GUID until Resolve turns it into kText; kGuid keeps the GUID with text_ as
    // its suffix; kDisk uses number_ alone.
    enum Kind : uint8_t { kNone, kText, kDisk, kGuid, kProvider };
    Kind kind_ = kNone;
    uint32_t number_ = 0;
    GUID guid_{};
    std::string text_;
};

// One journalled call: "<method>[<object>](<args>)", the brackets only for an object.
struct JournalEntry {
    const char* method;
    Name object;
    Name args;
    // Formats one entry. The method IVdsDisk::GetProperties on Disk(2) with empty args gives
    // IVdsDisk::GetProperties[disk2](). An object that is Empty() drops the brackets, as with
    // CoCreateInstance.
    std::string Line() const {
        std::string line = method;
        if (!object.Empty()) line += "[" + object.Text() + "]";
        return line + "(" + args.Text() + ")";
    }
};

std::mutex& JournalMutex() {
    static auto* m = new std::mutex;  // never destroyed: threads may journal while the process exits
    return *m;
}
// The last kJournalKept calls, oldest first from `next` once the ring is full. The entries are reused in
// place, so that journalling a call allocates nothing.
constexpr size_t kJournalKept = 2000;
// Fills entries by push_back until kJournalKept are held. After that it overwrites the slot at
// next and advances next modulo kJournalKept, so once the ring is full next always points at the
// oldest entry.
struct JournalRing {
    std::vector<JournalEntry> entries;
    size_t next = 0;
    template <typename Fn>
    void ForEach(Fn fn) const {
        const size_t n = entries.size();
        // Before the ring is full the oldest entry is at index 0; after that it is at next. With
        // 2003 calls journalled, next is 3 and the walk visits indexes 3 to 1999, then 0 to 2.
        const size_t first = n < kJournalKept ? 0 : next;
        for (size_t i = 0; i < n; ++i) fn(entries[(first + i) % n]);
    }
};
// Created once and never freed, like the mutex guarding it; every access must hold JournalMutex().
JournalRing& Journal() {
    static auto* j = new JournalRing;
    return *j;
}

// The line text is built only when it goes to the file, and before the lock is taken, so the
// locked part only moves the entry into the ring. The ring entry is stored even when the file
// cannot be opened or written.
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
    // One file per host directory, opened and closed for every line so that no descriptor is held
    // between calls. A failed open drops only the file copy of the line.
    std::string path = HostDir() + "/vds_journal.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (lseek(fd, 0, SEEK_END) > 1024 * 1024) (void)ftruncate(fd, 0);  // bounded: start again past 1 MiB
    line += "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

// ---------------------------------------------------------------- call entry

// A read of the disk model that a call makes right after its entry. Held by reference: the caller's
// function outlives the call.
using ModelRead = std::function<void(const DiskModel&)>;

// Reads the model (a copy would be costly for every call: the function runs under the host's read lock).
template <typename Fn>
HRESULT ReadModel(const Fn& fn) {
    // Captures one reference, so that the host's std::function keeps it without allocating.
    return ReadHost([&fn](const HostState& s) { fn(s.storage); }) == ERROR_SUCCESS ? S_OK : kHostNotReady;
}

// Journals a call and consumes its staged fault ("<method>@<object>" first, then "<method>"). Returns false
// with *hr set when the call must not run (a negative staged code, or a host that cannot be read); true
// otherwise, with *staged holding a positive staged code (0 none) that the call answers after its work.
// `read`, when given, is the call's read of the model: when no fault is staged for the call it runs within
// the same read of the host as the fault check (one read per call), else after the fault was consumed. A
// read that finds the host unreadable then fails the call with *hr set.
template <typename Read>
bool EnterWith(const char* method, Name object, Name args, HRESULT* hr, HRESULT* staged, const Read* read) {
    *staged = S_OK;
    // Everything the read function learns travels in this one struct, so the function passed to
    // ReadHost captures a single reference, as ReadModel's does. any means a fault is staged for
    // this call, journal means the state asks for the journal file, and read_done means the call's
    // read has already run.
    struct Step {
        const char* method;
        Name* object;
        const Read* read;
        bool any = false, journal = false, read_done = false;
    } step{method, &object, read};
    const DWORD rc = ReadHost([&step](const HostState& s) {
        // Resolved inside the read so that a provider's name, and with it the fault key and the
        // journal line, match the state this call sees.
        step.object->Resolve(s.storage);
        // With no staged faults at all, the usual case, the "<method>@<object>" string is never
        // built.
        if (!s.faults.calls.empty()) {
            step.any = s.faults.calls.count(step.method) ||
                       (!step.object->Empty() &&
                        s.faults.calls.count(std::string(step.method) + "@" + step.object->Text()));
        }
        step.journal = s.storage.journal;
        // The call's read runs here only when no fault is staged. A staged negative code must stop
        // the call before its read fills outputs or creates objects, so in that case the read
        // waits until the fault has been taken.
        if (!step.any && step.read) {
            (*step.read)(s.storage);
            step.read_done = true;
        }
    });
    std::string specific;
    // The object-specific key is formed after Resolve, so a provider object's key reads, for
    // example, IVdsSwProvider::QueryPacks@dynamic. It is built only when a fault was seen, because
    // only then is it looked up.
    if (rc == ERROR_SUCCESS && step.any && !object.Empty())
        specific = std::string(method) + "@" + object.Text();
    // Every call is journalled in memory, even when the host could not be read. It reaches the
    // file only after a successful read of a state whose journal flag is set. object is moved here
    // and is not read after this line.
    AddJournal(JournalEntry{method, std::move(object), std::move(args)}, rc == ERROR_SUCCESS && step.journal);
    if (rc != ERROR_SUCCESS) {
        *hr = kHostNotReady;
        return false;
    }
    if (!step.any) return true;
    DWORD code = 0;
    // Takes the object-specific fault first and the plain method fault only when none was taken.
    // The update writes the state only when TakeCallFault reported a change, and a code of 0
    // counts as no fault.
    if (UpdateHost([&](HostState& s) {
            bool changed = false;
            if (!specific.empty()) code = TakeCallFault(s, specific, &changed);
            if (code == 0) code = TakeCallFault(s, method, &changed);
            return changed;
        }) != ERROR_SUCCESS) {
        *hr = kHostNotReady;
        return false;
    }
    // The staged code is reinterpreted as an HRESULT. Codes with the high bit set are negative and
    // end the call at once with that code. Positive codes, such as 1 (S_FALSE), let the call run
    // and are answered by Done.
    HRESULT c = static_cast<HRESULT>(code);
    if (c < 0) {
        *hr = c;
        return false;
    }
    *staged = c;
    // The deferred read for a call that had a fault staged; it now runs in a read of its own,
    // after the fault was taken.
    if (read && !step.read_done && FAILED(ReadModel(*read))) {
        *hr = kHostNotReady;
        return false;
    }
    return true;
}

// Calls without a model read instantiate EnterWith with ModelRead only to have a type for the null
// read pointer.
bool Enter(const char* method, Name object, Name args, HRESULT* hr, HRESULT* staged) {
    return EnterWith<ModelRead>(method, std::move(object), std::move(args), hr, staged, nullptr);
}

// Enter with the call's read of the model (see EnterWith).
template <typename Read>
bool Enter(const char* method, Name object, Name args, HRESULT* hr, HRESULT* staged, const Read& read) {
    // The read is passed by address and used only during EnterWith, so a temporary lambda at the
    // call site lives long enough.
    return EnterWith<Read>(method, std::move(object), std::move(args), hr, staged, &read);
}

// A positive staged code replaces only a plain S_OK; a failure or S_FALSE from the call itself is
// returned unchanged. For example, a Next that fetched fewer items returns S_FALSE even with 1
// staged.
HRESULT Done(HRESULT result, HRESULT staged) {
    return (result == S_OK && staged > 0) ? staged : result;
}

// The operation result staged for an asynchronous method ("IVdsAsync::Result@<method>"), or S_OK.
HRESULT StagedOperation(const char* method) {
    HRESULT hr = S_OK, staged = S_OK;
    // Journals a second entry, IVdsAsync::Result[<method>](), and takes a fault keyed
    // IVdsAsync::Result@<method> or IVdsAsync::Result. The asynchronous methods put this answer
    // into the IVdsAsync they return. A negative staged code or an unreadable host therefore
    // becomes the operation's result while the call itself still succeeds, and a positive code
    // also passes through as that result.
    if (!Enter("IVdsAsync::Result", method, "", &hr, &staged)) return hr;
    return staged;
}

// Changes the model in one locked step; fn returns the call's result, and the state is written when it
// set *changed.
HRESULT ChangeModel(const std::function<HRESULT(DiskModel&, bool*)>& fn) {
    // fn's result is kept unless the update itself fails, in which case kHostNotReady replaces it.
    // Every refusal in this document returns before setting *changed, so a refused call writes no
    // state.
    HRESULT result = S_OK;
    if (UpdateDiskModel([&](DiskModel& m) {
            bool changed = false;
            result = fn(m, &changed);
            return changed;
        }) != ERROR_SUCCESS)
        return kHostNotReady;
    return result;
}

// ---------------------------------------------------------------- text helpers

// The UTF-8 text made of `parts` one after the other, as wide text in task memory.
LPWSTR TaskString(std::initializer_list<std::string_view> parts) {
    // A first pass adds up the byte count and checks whether every byte is below 0x80; only then
    // is the byte count also the number of UTF-16 units.
    size_t size = 0;
    bool ascii = true;
    for (std::string_view part : parts) {
        size += part.size();
        ascii = ascii && std::all_of(part.begin(), part.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    // At least one unit is always allocated for the terminator, so an empty text still gets a
    // non-null string. CoTaskMemAlloc returns null only for zero bytes or a failed malloc.
    if (ascii) {
        // Plain ASCII (nearly every name): widened straight into the task memory.
        auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((size + 1) * sizeof(WCHAR)));
        if (!p) return nullptr;
        WCHAR* at = p;
        for (std::string_view part : parts)
            for (char c : part) *at++ = static_cast<WCHAR>(c);
        *at = 0;
        return p;
    }
    // Other text is joined into one UTF-8 string and converted by Utf8ToUtf16, whose unit count
    // can be smaller than the byte count, so the allocation follows the converted length. A failed
    // allocation returns null, which callers store in their output as it is.
    std::string utf8;
    utf8.reserve(size);
    for (std::string_view part : parts) utf8.append(part.data(), part.size());
    std::u16string w = Utf8ToUtf16(utf8);
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
    if (!p) return nullptr;
    std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
    p[w.size()] = 0;
    return p;
}

// The single-string form: the initializer list holds a view of utf8, which stays valid for the
// whole call.
LPWSTR TaskString(const std::string& utf8) {
    return TaskString({std::string_view(utf8)});
}

// A number's decimal digits, for names made of a prefix and a number.
struct Decimal {
    // Holds up to 20 digits, the length of the largest uint64_t (18446744073709551615), so
    // to_chars always succeeds and size is the digit count. Decimal(7) holds "7" with size 1.
    explicit Decimal(uint64_t value) : size(std::to_chars(text, text + sizeof text, value).ptr - text) {}
    std::string_view View() const { return std::string_view(text, size); }
    char text[20];
    size_t size;
};

// Copies the terminator too, hence size + 1 bytes; the caller frees the result with CoTaskMemFree.
char* TaskNarrow(const std::string& text) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// Reads at most 32768 units, so a string with no terminator within that many is cut there; null
// gives an empty string. Each unit goes to Utf16ToUtf8 as it stands.
std::string FromWide(const WCHAR* text) {
    if (!text) return "";
    std::u16string w;
    for (size_t i = 0; text[i] && i < 32768; ++i) w += text[i];
    return Utf16ToUtf8(w);
}

// GUIDs compare by their bytes, the same view GuidLess orders them by.
bool Same(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// A fresh id from CoCreateGuid, used for new packs, plexes, volumes, GPT disk ids and partition
// ids.
GUID NewGuid() {
    GUID g{};
    CoCreateGuid(&g);
    return g;
}

// ---------------------------------------------------------------- lookups per state

struct GuidLess {
    // Byte order of the GUID's memory. It carries no meaning, but it is a strict total order,
    // which is all SortedTable's sort and binary search need.
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Values by key, for lookups by binary search: entries with the same key keep the order they were added in.
// Rebuilt in place, so once its vector has grown to the largest model seen a rebuild allocates nothing.
template <typename Key, typename Value, typename Less = std::less<Key>>
class SortedTable {
  public:
    void Clear() { entries_.clear(); }
    // order is the number of entries before this one, so among equal keys the earlier Add sorts
    // first; Clear restarts it at 0.
    void Add(const Key& key, const Value& value) { entries_.push_back(Entry{key, entries_.size(), value}); }
    // After the last Add, before any lookup.
    void Sort() {
        // std::sort is not stable, so equal keys are ordered by their insertion number instead.
        // Two disks numbered 2, added at positions 0 and 5, sort as 0 then 5, and First(2) returns
        // the one added at 0.
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (Less()(a.key, b.key)) return true;
            if (Less()(b.key, a.key)) return false;
            return a.order < b.order;
        });
    }
    // The value first added with the key, or null.
    const Value* First(const Key& key) const {
        auto it = Lower(key);
        // lower_bound gives the first entry not less than key; when key is also not less than that
        // entry, the two are equal. An empty table, or a key past every entry, gives null.
        return it != entries_.end() && !Less()(key, it->key) ? &it->value : nullptr;
    }
    // Calls fn(value) for every value with the key, in the order added.
    template <typename Fn>
    void ForEach(const Key& key, Fn fn) const {
        // Walks from the first equal entry until the keys differ, so fn sees every match in
        // insertion order, and nothing when the key is absent.
        for (auto it = Lower(key); it != entries_.end() && !Less()(key, it->key); ++it) fn(it->value);
    }

  private:
    struct Entry {
        Key key;
        size_t order;
        Value value;
    };
    // Binary search over the sorted entries, comparing each Entry's key with the bare key; valid
    // only after Sort.
    typename std::vector<Entry>::const_iterator Lower(const Key& key) const {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry& e, const Key& k) { return Less()(e.key, k); });
    }
    std::vector<Entry> entries_;
};

// The lookups a scan makes over and over, for one state of the model: the disks by number and id (the
// first one, as DiskModel's Find functions give it), the volumes by id with whether the service shows them,
// each pack's visible volumes in model order, and whether a pack is dynamic. A scan asks every pack for its
// volumes and every object for its record, and finding each anew walked every volume and every disk.
// Built by the first call that reads a state and kept while readers are handed that very state, unchanged
// (ReadSnapshot): the pointers stay valid exactly that long. Touched only inside ReadHost functions, so
// under the host's in-process lock.
struct ModelIndex {
    // The ReadSnapshot number and the model address the tables were built from; both must match
    // for IndexOf to reuse them.
    uint64_t snapshot = 0;
    const DiskModel* model = nullptr;
    SortedTable<uint32_t, const DiskRecord*> disk_by_number;
    SortedTable<GUID, const DiskRecord*, GuidLess> disk_by_id;
    SortedTable<GUID, const DiskRecord*, GuidLess> pack_disks;  // pack -> disk, in model order
    SortedTable<GUID, std::pair<const VolumeRecord*, bool>, GuidLess> volume_by_id;  // and whether visible
    SortedTable<GUID, GUID, GuidLess> pack_volumes;                                   // pack -> volume
    SortedTable<GUID, bool, GuidLess> pack_dynamic;
    // Every volume extent on a disk, in model order (volume, plex, extent).
    struct Extent {
        const VolumeRecord* volume;
        const PlexRecord* plex;
        const VolumeExtentRecord* extent;
    };
    SortedTable<uint32_t, Extent> extents_by_disk;
    std::vector<GUID> packs;  // the packs of one volume's disks, while building

    // Clear keeps each table's vector capacity, so rebuilding for a model no larger than before
    // allocates nothing. Each table is sorted right after its last Add. visible() below reads
    // disk_by_number, so that table must be sorted before the volume loop runs.
    void Build(const DiskModel& m) {
        disk_by_number.Clear();
        disk_by_id.Clear();
        pack_disks.Clear();
        volume_by_id.Clear();
        pack_volumes.Clear();
        pack_dynamic.Clear();
        extents_by_disk.Clear();
        for (const auto& d : m.disks) {
            disk_by_number.Add(d.number, &d);
            disk_by_id.Add(d.id, &d);
            pack_disks.Add(d.pack, &d);
        }
        disk_by_number.Sort();
        disk_by_id.Sort();
        pack_disks.Sort();
        for (const auto& p : m.packs) {
            const ProviderRecord* provider = m.FindProvider(p.provider);
            // A pack whose provider is missing is recorded as not dynamic.
            pack_dynamic.Add(p.id, provider && provider->dynamic);
        }
        pack_dynamic.Sort();
        // Visible: some disk under the volume and every one of them there and online, as
        // DiskModel::VolumeVisible tells; `packs` gets the packs of those disks.
        auto visible = [&](const VolumeRecord& v) {
            bool any = false;
            for (const auto& plex : v.plexes)
                for (const auto& e : plex.extents) {
                    const DiskRecord* const* d = disk_by_number.First(e.disk);
                    if (!d || (*d)->status != VDS_DS_ONLINE) return false;
                    any = true;
                    const GUID& pack = (*d)->pack;
                    if (std::none_of(packs.begin(), packs.end(),
                                     [&](const GUID& g) { return Same(g, pack); }))
                        packs.push_back(pack);
                }
            return any;
        };
        // Added volume by volume, plex by plex, extent by extent. The insertion order that breaks
        // ties is therefore model order, and ForEach on a disk yields that disk's extents in that
        // order.
        for (const auto& v : m.volumes)
            for (const auto& plex : v.plexes)
                for (const auto& e : plex.extents) extents_by_disk.Add(e.disk, Extent{&v, &plex, &e});
        extents_by_disk.Sort();
        // packs is emptied for each volume because visible() appends to it. A shown volume is
        // listed under every pack its disks belong to, so a volume spanning disks of two packs
        // appears in both packs' QueryVolumes.
        for (const auto& v : m.volumes) {
            packs.clear();
            const bool shown = visible(v);
            volume_by_id.Add(v.id, std::make_pair(&v, shown));
            if (!shown) continue;
            for (const auto& pack : packs) pack_volumes.Add(pack, v.id);
        }
        volume_by_id.Sort();
        pack_volumes.Sort();
    }
};

// The lookups for the state being read, or null when the state may change under the reader (then the
// callers search the model themselves).
const ModelIndex* IndexOf(const DiskModel& m) {
    // A snapshot of 0 means readers are not handed a stable state and the tables would not stay
    // valid, so the callers search the model directly.
    const uint64_t snapshot = ReadSnapshot();
    if (snapshot == 0) return nullptr;
    static auto* index = new ModelIndex;  // never destroyed: the notification thread may read at exit
    // Rebuilt when either the snapshot number or the model's address differs from the last build;
    // every call reading the same snapshot shares one build.
    if (index->snapshot != snapshot || index->model != &m) {
        index->Build(m);
        index->snapshot = snapshot;
        index->model = &m;
    }
    return index;
}

// Both paths give a disk record for the number, or null; on the index path it is the first disk
// added with that number.
const DiskRecord* FindDisk(const DiskModel& m, uint32_t number) {
    const ModelIndex* index = IndexOf(m);
    if (!index) return m.FindDisk(number);
    const DiskRecord* const* d = index->disk_by_number.First(number);
    return d ? *d : nullptr;
}

const DiskRecord* FindDiskById(const DiskModel& m, const GUID& id) {
    const ModelIndex* index = IndexOf(m);
    if (!index) return m.FindDiskById(id);
    const DiskRecord* const* d = index->disk_by_id.First(id);
    return d ? *d : nullptr;
}

// The volume with the id when the service shows it (every disk under it online), else null.
const VolumeRecord* FindVisibleVolume(const DiskModel& m, const GUID& id) {
    const ModelIndex* index = IndexOf(m);
    if (!index) {
        const VolumeRecord* v = m.FindVolume(id);
        return v && m.VolumeVisible(*v) ? v : nullptr;
    }
    // The index recorded whether the volume is shown when it was built for this same snapshot, so
    // no disk is looked up here.
    const auto* v = index->volume_by_id.First(id);
    return v && v->second ? v->first : nullptr;
}

bool IsDynamic(const DiskModel& m, const DiskRecord& d) {
    const ModelIndex* index = IndexOf(m);
    if (!index) return m.IsDynamic(d);
    // A disk with no pack, or whose pack is absent from the model, counts as basic on the index
    // path.
    const bool* dynamic = index->pack_dynamic.First(d.pack);
    return dynamic && *dynamic;
}

// Calls fn(volume, plex, extent) for every volume extent on the disk, in model order.
template <typename Fn>
void ForEachExtentOn(const DiskModel& m, uint32_t disk, Fn fn) {
    // Both paths visit the same extents in the same order; the fallback walks every volume of the
    // model.
    if (const ModelIndex* index = IndexOf(m)) {
        index->extents_by_disk.ForEach(
            disk, [&](const ModelIndex::Extent& x) { fn(*x.volume, *x.plex, *x.extent); });
        return;
    }
    for (const auto& v : m.volumes)
        for (const auto& p : v.plexes)
            for (const auto& e : p.extents)
                if (e.disk == disk) fn(v, p, e);
}

// ---------------------------------------------------------------- disk geometry helpers

struct Range {
    // A half-open byte range [begin, end).
    uint64_t begin, end;
};

// The usable byte range of a disk for partitions or dynamic extents.
Range UsableRange(const DiskRecord& d) {
    // A GPT disk with a recorded usable length uses it; any other disk is usable from 1 MiB to its
    // end. A 10 MiB MBR disk gives [1 MiB, 10 MiB), and a 512 KiB disk gives [512 KiB, 512 KiB),
    // which is empty.
    if (d.partition_style == VDS_PST_GPT && d.gpt_usable_length)
        return {d.gpt_first_usable, d.gpt_first_usable + d.gpt_usable_length};
    uint64_t end = d.size;
    return {std::min<uint64_t>(kMiB, end), end};
}

// Used ranges of a disk, sorted: its partitions for a basic disk, the volume extents for a dynamic one.
std::vector<Range> UsedRanges(const DiskModel& m, const DiskRecord& d) {
    std::vector<Range> used;
    // On a dynamic disk the extents of every volume count, whether shown or not, and its
    // partitions, including the LDM one over the disk, do not. Sorting by start lets FreeRanges
    // sweep the list once.
    if (IsDynamic(m, d)) {
        ForEachExtentOn(m, d.number,
                        [&](const VolumeRecord&, const PlexRecord&, const VolumeExtentRecord& e) {
                            used.push_back({e.offset, e.offset + e.size});
                        });
    } else {
        used.reserve(d.partitions.size());
        for (const auto& p : d.partitions) used.push_back({p.offset, p.offset + p.size});
    }
    std::sort(used.begin(), used.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    return used;
}

std::vector<Range> FreeRanges(const DiskModel& m, const DiskRecord& d) {
    Range usable = UsableRange(d);
    if (IsDynamic(m, d))
        usable.end = d.size > 2 * kMiB ? d.size - kMiB : usable.end;  // LDM database at the end
    std::vector<Range> kept;  // the gaps between used ranges, of 1 MiB or more
    // Gaps under 1 MiB are dropped, so QueryExtents never reports them and new partitions or
    // extents are never placed in them.
    auto gap = [&kept](uint64_t begin, uint64_t end) {
        if (end - begin >= kMiB) kept.push_back({begin, end});
    };
    // at is the end of the furthest used range so far, and max keeps it there when ranges overlap
    // or nest. With usable [1, 99) MiB and used [1, 11) and [21, 31) MiB, the gaps are [11, 21)
    // and [31, 99) MiB. A range starting past the usable end opens no gap.
    uint64_t at = usable.begin;
    for (const auto& r : UsedRanges(m, d)) {
        if (r.begin > at && r.begin <= usable.end) gap(at, r.begin);
        at = std::max(at, r.end);
    }
    if (usable.end > at) gap(at, usable.end);
    return kept;
}

// The first free place of `size` bytes on the disk; false when there is none.
bool FindFree(const DiskModel& m, const DiskRecord& d, uint64_t size, uint64_t* offset) {
    // First fit: the lowest gap that is large enough, taken from its start, since FreeRanges lists
    // gaps in offset order.
    for (const auto& g : FreeRanges(m, d))
        if (g.end - g.begin >= size) {
            *offset = g.begin;
            return true;
        }
    return false;
}

// The volume of a basic partition: the volume with an extent at the partition's offset on that disk.
VolumeRecord* VolumeAtPartition(DiskModel& m, uint32_t disk, uint64_t offset) {
    // The first volume in model order with an extent starting exactly at the offset on that disk;
    // a partition holding no volume gives null.
    for (auto& v : m.volumes)
        for (const auto& p : v.plexes)
            for (const auto& e : p.extents)
                if (e.disk == disk && e.offset == offset) return &v;
    return nullptr;
}

// A drive-letter path gives one note with the given event and the letter, which is the first
// character of the root. Any other path is a mount point and is always noted as mount points
// changed.
void NoteVolumeLetters(DiskModel& m, const VolumeRecord& v, uint32_t event) {
    for (const auto& p : v.access_paths) {
        std::string root = DriveRoot(p);
        if (!root.empty())
            m.NoteChange(VDS_NTT_DRIVE_LETTER, event, v.id, 0, static_cast<char16_t>(root[0]));
        else
            m.NoteChange(VDS_NTT_MOUNT_POINT, VDS_NF_MOUNT_POINTS_CHANGE, v.id);
    }
}

// Rewrites the MBR partition table and signature in the disk's image so that raw reads agree with the model.
void SyncImageMbr(const DiskRecord& d) {
    // GPT disks are left alone, and an MBR disk with no image file under the host directory is
    // skipped without error.
    if (d.partition_style != VDS_PST_MBR) return;
    std::string dir = HostDir();
    std::string path = dir + "/disks/disk" + std::to_string(d.number) + ".img";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t table[72] = {0};  // 440..511: signature, 2 reserved bytes, 4 entries, boot mark
    // The 32-bit signature goes little-endian into image bytes 440 to 443.
    for (int i = 0; i < 4; ++i) table[i] = static_cast<uint8_t>(d.signature >> (8 * i));
    int slot = 0;
    for (const auto& p : d.partitions) {
        if (slot == 4) break;
        // Slot 0 starts at table[6], which is image byte 446, and each entry is 16 bytes. Only the
        // first four partitions in model order fit, and unused slots stay zero.
        uint8_t* e = &table[6 + 16 * slot++];
        e[0] = p.active ? 0x80 : 0;
        e[4] = p.mbr_type;
        // Start and length are written as 512-byte sector counts, little-endian: a 100 MiB
        // partition at 1 MiB gives lba 2048 and count 204800. The count is capped at 0xFFFFFFFF
        // and the start is truncated to 32 bits.
        uint32_t lba = static_cast<uint32_t>(p.offset / 512);
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(p.size / 512, 0xFFFFFFFFull));
        for (int i = 0; i < 4; ++i) {
            e[8 + i] = static_cast<uint8_t>(lba >> (8 * i));
            e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
        }
    }
    table[70] = 0x55;
    table[71] = 0xAA;
    (void)!pwrite(fd, table, sizeof table, 440);
    close(fd);
}

// ---------------------------------------------------------------- object base

class Counted {
  public:
    // A new object starts with one reference (refs_ is 1), and the global reference count grows by
    // that one.
    Counted() {
        ++g_live_objects;
        ++g_live_references;
    }
    // Only the object count falls here; the reference count already fell in the Unref that reached
    // zero.
    virtual ~Counted() { --g_live_objects; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

  protected:
    ULONG Ref() {
        ++g_live_references;
        return ++refs_;
    }
    ULONG Unref() {
        --g_live_references;
        return --refs_;
    }

  private:
    std::atomic<ULONG> refs_{1};
};

// Release deletes the object when its own count reaches zero and returns the count left, so a
// caller must not touch the object after a 0 return.
#define WH_VDS_REFCOUNT             \
    ULONG AddRef() override {       \
        return Ref();               \
    }                               \
    ULONG Release() override {      \
        ULONG left = Unref();       \
        if (left == 0) delete this; \
        return left;                \
    }

// The static_cast picks the Want interface's sub-object, whose address can differ between
// interfaces under multiple inheritance. The reference taken belongs to the caller.
template <typename Want, typename Have>
HRESULT Hand(Have* object, void** out) {
    *out = static_cast<Want*>(object);
    object->AddRef();
    return S_OK;
}

// ---------------------------------------------------------------- enumerator

// The objects an enumerator hands out. The lists of a scan are short (the providers, a provider's packs, a
// pack's disks or volumes, a volume's plexes): the first few live in the enumerator itself.
class ItemList {
  public:
    // The first kInline items are stored in place and the rest in more_, so index 7 reads
    // more_[1].
    void Add(IUnknown* item) {
        if (size_ < kInline)
            inline_[size_] = item;
        else
            more_.push_back(item);
        ++size_;
    }
    size_t size() const { return size_; }
    IUnknown* operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

  private:
    static constexpr size_t kInline = 6;
    IUnknown* inline_[kInline] = {};
    std::vector<IUnknown*> more_;
    size_t size_ = 0;
};

// Owns one reference to each item and releases it in the destructor; Next and Clone hand out
// references of their own.
class Enumerator final : public Counted, public IEnumVdsObject {
  public:
    Enumerator() = default;
    ~Enumerator() override {
        for (size_t i = 0; i < items_.size(); ++i) items_[i]->Release();
    }
    // Takes over the caller's reference.
    void Add(IUnknown* item) { items_.Add(item); }
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEnumVdsObject) return Hand<IEnumVdsObject>(this, ppv);
        return E_NOINTERFACE;
    }
    // pcFetched may be omitted only when asking for one item. The call is journalled before the
    // mutex is taken. Each item returned is AddRef'd for the caller, and fewer than celt gives
    // S_FALSE: with three items, the position at 2 and celt 2, one item comes back, *pcFetched is
    // 1 and the answer is S_FALSE.
    HRESULT Next(ULONG celt, IUnknown** ppObjectArray, ULONG* pcFetched) override {
        if (pcFetched) *pcFetched = 0;
        if (!ppObjectArray || (celt > 1 && !pcFetched)) return E_POINTER;
        HRESULT hr, staged;
        if (!Enter("IEnumVdsObject::Next", "", std::to_string(celt), &hr, &staged)) return hr;
        ULONG n = 0;
        std::lock_guard<std::mutex> guard(mutex_);
        while (n < celt && position_ < items_.size()) {
            items_[position_]->AddRef();
            ppObjectArray[n++] = items_[position_++];
        }
        if (pcFetched) *pcFetched = n;
        return Done(n == celt ? S_OK : S_FALSE, staged);
    }
    // Not journalled, and moves no further than the end. With five items, the position at 3 and
    // celt 4, the position becomes 5 and the answer is S_FALSE.
    HRESULT Skip(ULONG celt) override {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t left = items_.size() - position_;
        position_ += std::min<size_t>(left, celt);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard<std::mutex> guard(mutex_);
        position_ = 0;
        return S_OK;
    }
    // References for the clone are taken first and handed over by Add, so each enumerator owns its
    // own; the clone starts at the same position.
    HRESULT Clone(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        std::lock_guard<std::mutex> guard(mutex_);
        for (size_t i = 0; i < items_.size(); ++i) items_[i]->AddRef();
        auto* e = new Enumerator;
        for (size_t i = 0; i < items_.size(); ++i) e->Add(items_[i]);
        e->position_ = position_;
        *ppEnum = e;
        return S_OK;
    }

  private:
    std::mutex mutex_;
    ItemList items_;
    size_t position_ = 0;
};

// An enumerator filled during a call's read of the model: handed out when the call succeeds, else released
// with whatever it holds.
class Listing {
  public:
    // The enumerator exists from the start so the read can Add as it goes. If the call fails
    // before HandTo, the destructor releases the enumerator and, through it, every item added.
    Listing() : enumerator_(new Enumerator) {}
    ~Listing() {
        if (enumerator_) enumerator_->Release();
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    void Add(IUnknown* item) { enumerator_->Add(item); }
    // Passes the enumerator's initial reference to the caller; after this the destructor releases
    // nothing.
    void HandTo(IEnumVdsObject** ppEnum) {
        *ppEnum = enumerator_;
        enumerator_ = nullptr;
    }

  private:
    Enumerator* enumerator_;
};

// ---------------------------------------------------------------- async

class Async final : public Counted, public IVdsAsync {
  public:
    // The operation has already run when this object is made: result and output are fixed here,
    // and QueryStatus always reports 100 percent.
    Async(HRESULT result, const VDS_ASYNC_OUTPUT& output) : result_(result), output_(output) {}
    // Releases the interface the output still carries, which covers an output that Wait never
    // handed to a caller.
    ~Async() override {
        if (IUnknown* u = Carried()) u->Release();
    }
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IVdsAsync) return Hand<IVdsAsync>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT Cancel() override { return VDS_E_NOT_SUPPORTED; }
    // Each Wait is journalled and can be refused by a staged fault. The copy and the clearing
    // happen under the mutex, so two concurrent Waits cannot both receive a created volume.
    HRESULT Wait(HRESULT* pHrResult, VDS_ASYNC_OUTPUT* pAsyncOut) override {
        if (!pHrResult || !pAsyncOut) return E_POINTER;
        HRESULT hr, staged;
        if (!Enter("IVdsAsync::Wait", "", "", &hr, &staged)) return hr;
        std::lock_guard<std::mutex> guard(mutex_);
        *pHrResult = result_;
        *pAsyncOut = output_;
        Clear();  // the interface in the output goes to the caller, once
        return Done(S_OK, staged);
    }
    HRESULT QueryStatus(HRESULT* pHrResult, ULONG* pulPercentCompleted) override {
        if (!pHrResult || !pulPercentCompleted) return E_POINTER;
        *pHrResult = result_;
        *pulPercentCompleted = 100;
        return S_OK;
    }

  private:
    // The interface pointer carried by each output type that has one, or null.
    IUnknown* Carried() const {
        switch (output_.type) {
            case VDS_ASYNCOUT_CREATEVOLUME:
                return output_.cv.pVolumeUnk;
            case VDS_ASYNCOUT_BREAKVOLUMEPLEX:
                return output_.bvp.pVolumeUnk;
            case VDS_ASYNCOUT_CREATELUN:
                return output_.cl.pLunUnk;
            case VDS_ASYNCOUT_CREATETARGET:
                return output_.ct.pTargetUnk;
            case VDS_ASYNCOUT_CREATEPORTALGROUP:
                return output_.cpg.pPortalGroupUnk;
            case VDS_ASYNCOUT_CREATE_VDISK:
                return output_.cvd.pVDiskUnk;
            default:
                return nullptr;
        }
    }
    // Forgets the volume pointer once it has gone to a caller, so the destructor does not release
    // the caller's reference.
    void Clear() {
        switch (output_.type) {
            case VDS_ASYNCOUT_CREATEVOLUME:
                output_.cv.pVolumeUnk = nullptr;
                break;
            case VDS_ASYNCOUT_BREAKVOLUMEPLEX:
                output_.bvp.pVolumeUnk = nullptr;
                break;
            default:
                break;
        }
    }
    std::mutex mutex_;
    HRESULT result_;
    VDS_ASYNC_OUTPUT output_;
};

// The output is zeroed apart from its type, so it carries no interface. The Async comes back with
// one reference, owned by the caller.
HRESULT NewAsync(HRESULT result, IVdsAsync** ppAsync, VDS_ASYNC_OUTPUT_TYPE type = VDS_ASYNCOUT_UNKNOWN) {
    VDS_ASYNC_OUTPUT out;
    std::memset(&out, 0, sizeof out);
    out.type = type;
    *ppAsync = new Async(result, out);
    return S_OK;
}

HRESULT NewAsync(HRESULT result, IVdsAsync** ppAsync, const VDS_ASYNC_OUTPUT& out) {
    *ppAsync = new Async(result, out);
    return S_OK;
}

// ---------------------------------------------------------------- forward declarations

IUnknown* NewProvider(const GUID& id);
IUnknown* NewPack(const GUID& id);
IUnknown* NewDisk(const GUID& id, uint32_t number);
IUnknown* NewVolume(const GUID& id);
IUnknown* NewPlex(const GUID& volume, const GUID& plex);

// ---------------------------------------------------------------- provider

class ProviderObject final : public Counted, public IVdsProvider, public IVdsSwProvider {
  public:
    // Holds only the provider's id; each call looks the provider up in the current model.
    explicit ProviderObject(const GUID& id) : id_(id) {}
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        // Unlike the QueryInterface of the enumerator, async, service and loader objects, this one
        // is journalled and can be refused by a staged fault, named by the provider's kind.
        if (!Enter("IUnknown::QueryInterface", Key(), Name(riid), &hr, &staged)) return hr;
        if (riid == IID_IUnknown || riid == IID_IVdsProvider) return Hand<IVdsProvider>(this, ppv);
        if (riid == IID_IVdsSwProvider) return Hand<IVdsSwProvider>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT GetProperties(VDS_PROVIDER_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        // Fills *p during the read. The strings are new task memory owned by the caller, and
        // guidVersionId comes from GuidFromName over the name and version text joined.
        if (!Enter("IVdsProvider::GetProperties", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const ProviderRecord* r = m.FindProvider(id_);
                if (!r) return;
                found = true;
                std::memset(p, 0, sizeof *p);
                p->id = r->id;
                p->pwszName = TaskString(r->name);
                p->guidVersionId = GuidFromName(r->name + r->version);
                p->pwszVersion = TaskString(r->version);
                p->type = VDS_PT_SOFTWARE;
                p->ulFlags = r->dynamic ? VDS_PF_DYNAMIC : 0;
            }))
            return hr;
        // A provider gone from the model gives not found, even when a positive fault was staged.
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT QueryPacks(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing packs;
        // Lists every pack whose provider id matches, whatever the state of its disks.
        if (!Enter("IVdsSwProvider::QueryPacks", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                for (const auto& p : m.packs)
                    if (Same(p.provider, id_)) packs.Add(NewPack(p.id));
            }))
            return hr;
        packs.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT CreatePack(IVdsPack** ppPack) override {
        if (!ppPack) return E_POINTER;
        *ppPack = nullptr;
        HRESULT hr, staged;
        if (!Enter("IVdsSwProvider::CreatePack", Key(), "", &hr, &staged)) return hr;
        // The id is made before the update so the locked step only stores it; the pack object
        // returned refers to that id.
        GUID id = NewGuid();
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            if (!m.FindProvider(id_)) return VDS_E_OBJECT_NOT_FOUND;
            PackRecord p;
            p.id = id;
            p.provider = id_;
            p.status = VDS_PS_ONLINE;
            m.packs.push_back(p);
            m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_ARRIVE, id);
            *changed = true;
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        // The factory's reference is dropped after QueryInterface took the caller's, leaving the
        // caller as the only owner.
        IUnknown* pack = NewPack(id);
        pack->QueryInterface(IID_IVdsPack, reinterpret_cast<void**>(ppPack));
        pack->Release();
        return Done(S_OK, staged);
    }

  private:
    // Named by kind rather than GUID, so a fault can be staged as, for example,
    // IVdsSwProvider::CreatePack@basic without knowing the id.
    Name Key() const { return Name::Provider(id_); }
    GUID id_;
};

// ---------------------------------------------------------------- pack

class PackObject final : public Counted, public IVdsPack {
  public:
    explicit PackObject(const GUID& id) : id_(id) {}
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        if (!Enter("IUnknown::QueryInterface", Name(id_), Name(riid), &hr, &staged)) return hr;
        if (riid == IID_IUnknown || riid == IID_IVdsPack) return Hand<IVdsPack>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT GetProperties(VDS_PACK_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        PackRecord r;
        bool found = false;
        // The record is copied out during the read, and *p is written only after Enter has let the
        // call go ahead and the pack was found.
        if (!Enter("IVdsPack::GetProperties", Name(id_), "", &hr, &staged, [&](const DiskModel& m) {
                if (const PackRecord* pr = m.FindPack(id_)) {
                    r = *pr;
                    found = true;
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        std::memset(p, 0, sizeof *p);
        p->id = r.id;
        p->pwszName = TaskString(r.name);
        p->status = r.status;
        return Done(S_OK, staged);
    }
    HRESULT GetProvider(IUnknown** ppProvider) override {
        if (!ppProvider) return E_POINTER;
        *ppProvider = nullptr;
        HRESULT hr, staged;
        GUID provider{};
        bool found = false;
        // The provider object is made whether or not that provider is still in the model; its own
        // calls report it missing.
        if (!Enter("IVdsPack::GetProvider", Name(id_), "", &hr, &staged, [&](const DiskModel& m) {
                if (const PackRecord* p = m.FindPack(id_)) {
                    provider = p->provider;
                    found = true;
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        *ppProvider = NewProvider(provider);
        return Done(S_OK, staged);
    }
    HRESULT QueryVolumes(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing volumes;
        // Both paths give the shown volumes that have an extent on any disk of this pack, each
        // once and in model order.
        if (!Enter("IVdsPack::QueryVolumes", Name(id_), "", &hr, &staged, [&](const DiskModel& m) {
                if (const ModelIndex* index = IndexOf(m)) {
                    index->pack_volumes.ForEach(id_, [&](const GUID& id) { volumes.Add(NewVolume(id)); });
                    return;
                }
                for (const auto& v : m.volumes) {
                    if (!m.VolumeVisible(v)) continue;
                    bool here = false;
                    for (const auto& p : v.plexes)
                        for (const auto& e : p.extents) {
                            const DiskRecord* d = m.FindDisk(e.disk);
                            if (d && Same(d->pack, id_)) here = true;
                        }
                    if (here) volumes.Add(NewVolume(v.id));
                }
            }))
            return hr;
        volumes.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT QueryDisks(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing disks;
        // Every disk of the pack, online or not, in model order.
        if (!Enter("IVdsPack::QueryDisks", Name(id_), "", &hr, &staged, [&](const DiskModel& m) {
                if (const ModelIndex* index = IndexOf(m)) {
                    index->pack_disks.ForEach(
                        id_, [&](const DiskRecord* d) { disks.Add(NewDisk(d->id, d->number)); });
                    return;
                }
                for (const auto& d : m.disks)
                    if (Same(d.pack, id_)) disks.Add(NewDisk(d.id, d.number));
            }))
            return hr;
        disks.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT CreateVolume(VDS_VOLUME_TYPE type, VDS_INPUT_DISK* disks, LONG count, ULONG stripe,
                         IVdsAsync** ppAsync) override;
    // Only a disk whose pack id is zero can join. The style and flag arguments are ignored.
    HRESULT AddDisk(VDS_OBJECT_ID DiskId, VDS_PARTITION_STYLE, BOOL) override {
        HRESULT hr, staged;
        if (!Enter("IVdsPack::AddDisk", Name(id_), Name(DiskId), &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDiskById(DiskId);
            if (!d || !m.FindPack(id_)) return VDS_E_OBJECT_NOT_FOUND;
            if (!GuidIsZero(d->pack)) return VDS_E_OPERATION_DENIED;
            d->pack = id_;
            m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_MODIFY, id_);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT MigrateDisks(VDS_OBJECT_ID* pDiskArray, LONG lNumberOfDisks, VDS_OBJECT_ID TargetPack, BOOL,
                         BOOL bQueryOnly, HRESULT* pResults, BOOL* pbRebootNeeded) override {
        // Moves disks from this pack to TargetPack and answers each disk in pResults at the same
        // index. The call itself returns S_OK even when some disks are refused. With bQueryOnly
        // the results are filled and nothing changes. Whether a disk becomes dynamic or basic
        // follows the target pack's provider.
        if (!pDiskArray || lNumberOfDisks <= 0 || !pResults || !pbRebootNeeded) return E_INVALIDARG;
        HRESULT hr, staged;
        if (!Enter("IVdsPack::MigrateDisks", Name(id_),
                   std::to_string(lNumberOfDisks) + "," + GuidToText(TargetPack), &hr, &staged))
            return hr;
        *pbRebootNeeded = FALSE;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            PackRecord* target = m.FindPack(TargetPack);
            if (!target || !m.FindPack(id_)) return VDS_E_OBJECT_NOT_FOUND;
            const ProviderRecord* provider = m.FindProvider(target->provider);
            bool to_dynamic = provider && provider->dynamic;
            for (LONG i = 0; i < lNumberOfDisks; ++i) {
                DiskRecord* d = m.FindDiskById(pDiskArray[i]);
                // A disk that is missing or in another pack is answered not found and skipped; the
                // others move.
                pResults[i] = (!d || !Same(d->pack, id_)) ? VDS_E_OBJECT_NOT_FOUND : S_OK;
                if (FAILED(pResults[i]) || bQueryOnly) continue;
                d->pack = TargetPack;
                // A disk with no partitions and a known style gets one LDM partition over its
                // usable range; a 100 MiB MBR disk gets partition 1 at 1 MiB, 99 MiB long. A disk
                // that already has partitions keeps them as they are.
                if (to_dynamic && d->partitions.empty() && d->partition_style != VDS_PST_UNKNOWN) {
                    // A dynamic disk keeps its volumes in one LDM partition over the disk.
                    DiskPartitionRecord ldm;
                    ldm.number = 1;
                    Range r = UsableRange(*d);
                    ldm.offset = r.begin;
                    ldm.size = r.end > r.begin ? r.end - r.begin : 0;
                    ldm.mbr_type = 0x42;
                    ldm.gpt_type = PARTITION_LDM_DATA_GUID;
                    d->partitions.push_back(ldm);
                }
                // Moving to a basic pack removes every partition whose MBR type is 0x42 or whose
                // GPT type is the LDM data GUID; the volumes on the disk are not checked.
                if (!to_dynamic) {
                    // Back to basic: an LDM partition without volumes goes.
                    d->partitions.erase(std::remove_if(d->partitions.begin(), d->partitions.end(),
                                                       [](const DiskPartitionRecord& p) {
                                                           return p.mbr_type == 0x42 ||
                                                                  Same(p.gpt_type, PARTITION_LDM_DATA_GUID);
                                                       }),
                                        d->partitions.end());
                }
                m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
                *changed = true;
            }
            // Pack notes are written only when a disk moved, so a query-only call, or one where
            // every disk was refused, notes and writes nothing.
            if (*changed) {
                m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_MODIFY, id_);
                m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_MODIFY, TargetPack);
                // A basic pack left without disks goes away.
                PackRecord* source = m.FindPack(id_);
                const ProviderRecord* sp = source ? m.FindProvider(source->provider) : nullptr;
                bool empty = true;
                for (const auto& d : m.disks)
                    if (Same(d.pack, id_)) empty = false;
                // Only a pack of a basic provider is removed once it has no disks; a dynamic pack
                // stays even when empty.
                if (source && empty && sp && !sp->dynamic) {
                    GUID gone = id_;
                    m.packs.erase(std::remove_if(m.packs.begin(), m.packs.end(),
                                                 [&](const PackRecord& p) { return Same(p.id, gone); }),
                                  m.packs.end());
                    m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_DEPART, gone);
                }
            }
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT RemoveMissingDisk(VDS_OBJECT_ID) override { return VDS_E_NOT_SUPPORTED; }

  private:
    GUID id_;
};

// ---------------------------------------------------------------- disk

class DiskObject final : public Counted, public IVdsDisk, public IVdsAdvancedDisk, public IVdsDiskOnline {
  public:
    // A disk object names its disk by number and remembers the id, so Mine can tell when the
    // number has come to name another disk.
    DiskObject(const GUID& id, uint32_t number) : id_(id), number_(number) {}
    // Frees the identifier arrays and bytes that GetIdentificationData handed out, so those
    // outputs stay valid only while this object lives.
    ~DiskObject() override {
        for (auto* p : owned_) delete[] p;
        for (auto* p : owned_ids_) delete[] p;
    }
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        if (!Enter("IUnknown::QueryInterface", Key(), Name(riid), &hr, &staged)) return hr;
        if (riid == IID_IUnknown || riid == IID_IVdsDisk) return Hand<IVdsDisk>(this, ppv);
        if (riid == IID_IVdsAdvancedDisk) return Hand<IVdsAdvancedDisk>(this, ppv);
        if (riid == IID_IVdsDiskOnline) return Hand<IVdsDiskOnline>(this, ppv);
        return E_NOINTERFACE;
    }

    // IVdsDisk
    HRESULT GetProperties(VDS_DISK_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        if (!Enter("IVdsDisk::GetProperties", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                // Mine gives null when the disk at this number now has another id, and the call
                // then reports not found.
                const DiskRecord* r = Mine(m);
                if (!r) return;
                found = true;
                const DiskRecord& d = *r;
                const bool dynamic = IsDynamic(m, d);
                std::memset(p, 0, sizeof *p);
                p->id = d.id;
                p->status = d.status;
                // Health follows status alone: failed when the disk has failed, healthy otherwise.
                p->health = d.status == VDS_DS_FAILED ? VDS_H_FAILED : VDS_H_HEALTHY;
                p->dwDeviceType = d.device_type;
                p->dwMediaType = d.removable ? 11 : 12;
                p->ullSize = d.size;
                p->ulBytesPerSector = d.bytes_per_sector;
                p->ulSectorsPerTrack = 63;
                p->ulTracksPerCylinder = 255;
                p->ulFlags = (d.read_only ? VDS_DF_READ_ONLY : 0) | (dynamic ? VDS_DF_DYNAMIC : 0);
                p->BusType = d.bus_type;
                p->PartitionStyle = d.partition_style;
                // A GPT disk reports its disk GUID and leaves the signature 0; any other style
                // reports the MBR signature.
                if (d.partition_style == VDS_PST_GPT)
                    p->DiskGuid = d.gpt_disk_id;
                else
                    p->dwSignature = d.signature;
                // The address and the names are built from the number: disk 2 gets the name
                // \\?\PhysicalDrive2 and the address Port0Path0Target0Lun2.
                const Decimal number(d.number);
                p->pwszDiskAddress = TaskString({"Port0Path0Target0Lun", number.View()});
                p->pwszName = TaskString({"\\\\?\\PhysicalDrive", number.View()});
                p->pwszFriendlyName = TaskString({d.vendor, " ", d.product});
                p->pwszAdaptorName = TaskString({"Velbrin Storage Adapter"});
                p->pwszDevicePath = TaskString({"\\\\?\\PhysicalDrive", number.View()});
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT GetPack(IVdsPack** ppPack) override {
        if (!ppPack) return E_POINTER;
        *ppPack = nullptr;
        HRESULT hr, staged;
        bool found = false;
        GUID pack_id{};
        if (!Enter("IVdsDisk::GetPack", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                if (const DiskRecord* r = Mine(m)) {
                    found = true;
                    pack_id = r->pack;
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        // A disk whose pack id is zero, one QueryUnallocatedDisks would list, has no pack to give.
        if (GuidIsZero(pack_id)) return VDS_E_OBJECT_NOT_FOUND;
        IUnknown* pack = NewPack(pack_id);
        HRESULT q = pack->QueryInterface(IID_IVdsPack, reinterpret_cast<void**>(ppPack));
        pack->Release();
        return Done(q, staged);
    }
    HRESULT GetIdentificationData(VDS_LUN_INFORMATION* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        if (!Enter("IVdsDisk::GetIdentificationData", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const DiskRecord* r = Mine(m);
                if (!r) return;
                found = true;
                const DiskRecord& d = *r;
                std::memset(p, 0, sizeof *p);
                p->m_version = 1;
                p->m_DeviceType = d.device_type == 7 ? 0 : 5;
                // A negative lun_bus_type falls back to the disk's bus type.
                p->m_BusType = d.lun_bus_type >= 0 ? d.lun_bus_type : d.bus_type;
                p->m_szVendorId = TaskNarrow(d.vendor);
                p->m_szProductId = TaskNarrow(d.product);
                p->m_szProductRevision = TaskNarrow(d.revision);
                // The serial pointer is null for a disk without one; the other strings are always
                // allocated, possibly empty.
                p->m_szSerialNumber = d.has_serial ? TaskNarrow(d.serial) : nullptr;
                p->m_diskSignature = d.lun_signature;
                p->m_deviceIdDescriptor.m_version = 1;
                if (!d.identifiers.empty()) {
                    // Owned by this disk object (freed with it); each identifier's bytes are exactly its
                    // length.
                    auto* ids = new VDS_STORAGE_IDENTIFIER[d.identifiers.size()];
                    owned_ids_.push_back(ids);
                    // Every call allocates a fresh array and fresh byte buffers, kept until the
                    // disk object is destroyed. An identifier with no bytes gets a null pointer
                    // and a length of 0.
                    for (size_t i = 0; i < d.identifiers.size(); ++i) {
                        const auto& id = d.identifiers[i];
                        ids[i].m_CodeSet = id.code_set;
                        ids[i].m_Type = id.type;
                        ids[i].m_cbIdentifier = static_cast<ULONG>(id.bytes.size());
                        ids[i].m_rgbIdentifier = nullptr;
                        if (!id.bytes.empty()) {
                            auto* bytes = new BYTE[id.bytes.size()];
                            std::memcpy(bytes, id.bytes.data(), id.bytes.size());
                            owned_.push_back(bytes);
                            ids[i].m_rgbIdentifier = bytes;
                        }
                    }
                    p->m_deviceIdDescriptor.m_cIdentifiers = static_cast<ULONG>(d.identifiers.size());
                    p->m_deviceIdDescriptor.m_rgIdentifiers = ids;
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT QueryExtents(VDS_DISK_EXTENT** ppExtentArray, LONG* plNumberOfExtents) override {
        if (!ppExtentArray || !plNumberOfExtents) return E_POINTER;
        *ppExtentArray = nullptr;
        *plNumberOfExtents = 0;
        HRESULT hr, staged;
        std::vector<VDS_DISK_EXTENT> extents;
        bool found = false;
        // Looks the disk up by number only. On a dynamic disk the extents are the volumes' extents
        // on it, and on a basic disk they are its partitions. The free gaps of FreeRanges are
        // added in both cases, and everything is sorted by offset before being copied to task
        // memory.
        if (!Enter("IVdsDisk::QueryExtents", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const DiskRecord* d = FindDisk(m, number_);
                if (!d) return;
                found = true;
                extents.reserve(d->partitions.size() + 2);  // the free gaps lie between and around them
                auto add = [&](VDS_DISK_EXTENT_TYPE type, uint64_t offset, uint64_t size, const GUID& volume,
                               const GUID& plex, ULONG member) {
                    VDS_DISK_EXTENT e;
                    std::memset(&e, 0, sizeof e);
                    e.diskId = d->id;
                    e.type = type;
                    e.ullOffset = offset;
                    e.ullSize = size;
                    e.volumeId = volume;
                    e.plexId = plex;
                    e.memberIdx = member;
                    extents.push_back(e);
                };
                if (IsDynamic(m, *d)) {
                    ForEachExtentOn(
                        m, d->number,
                        [&](const VolumeRecord& v, const PlexRecord& p, const VolumeExtentRecord& e) {
                            add(VDS_DET_DATA, e.offset, e.size, v.id, p.id, e.member);
                        });
                } else {
                    for (const auto& part : d->partitions) {
                        VDS_DISK_EXTENT_TYPE type = VDS_DET_DATA;
                        // The GPT type decides between ESP and MSR, and on MBR the LDM type 0x42
                        // marks an LDM extent; everything else is data.
                        if (Same(part.gpt_type, PARTITION_SYSTEM_GUID)) type = VDS_DET_ESP;
                        if (Same(part.gpt_type, PARTITION_MSFT_RESERVED_GUID)) type = VDS_DET_MSR;
                        if (d->partition_style == VDS_PST_MBR && part.mbr_type == 0x42) type = VDS_DET_LDM;
                        GUID volume{}, plex{};  // the last extent at the partition's offset
                        ForEachExtentOn(
                            m, d->number,
                            [&](const VolumeRecord& v, const PlexRecord& p, const VolumeExtentRecord& e) {
                                if (e.offset != part.offset) return;
                                volume = v.id;
                                plex = p.id;
                            });
                        add(type, part.offset, part.size, volume, plex, 0);
                    }
                }
                for (const auto& g : FreeRanges(m, *d))
                    add(VDS_DET_FREE, g.begin, g.end - g.begin, GUID{}, GUID{}, 0);
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        std::sort(extents.begin(), extents.end(), [](const VDS_DISK_EXTENT& a, const VDS_DISK_EXTENT& b) {
            return a.ullOffset < b.ullOffset;
        });
        // No extents at all leaves a null array and a count of 0 with S_OK; otherwise the caller
        // frees the array with CoTaskMemFree.
        if (!extents.empty()) {
            auto* array =
                static_cast<VDS_DISK_EXTENT*>(CoTaskMemAlloc(extents.size() * sizeof(VDS_DISK_EXTENT)));
            if (!array) return E_OUTOFMEMORY;
            std::memcpy(array, extents.data(), extents.size() * sizeof(VDS_DISK_EXTENT));
            *ppExtentArray = array;
            *plNumberOfExtents = static_cast<LONG>(extents.size());
        }
        return Done(S_OK, staged);
    }
    HRESULT ConvertStyle(VDS_PARTITION_STYLE NewStyle) override {
        HRESULT hr, staged;
        if (!Enter("IVdsDisk::ConvertStyle", Key(), std::to_string(NewStyle), &hr, &staged)) return hr;
        // The style is checked after Enter, so an invalid request is still journalled and still
        // takes a staged fault.
        if (NewStyle != VDS_PST_MBR && NewStyle != VDS_PST_GPT) return E_INVALIDARG;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            // Only a disk without partitions can change style.
            if (!d->partitions.empty()) return VDS_E_OPERATION_DENIED;
            d->partition_style = NewStyle;
            // A 1 GiB disk (1073741824 bytes) converted to GPT gets first usable 17408 and length
            // 1073707520, so UsableRange becomes [17408, 1073724928). A disk of 34304 bytes or
            // less gets length 0, which UsableRange treats as no recorded length.
            if (NewStyle == VDS_PST_GPT) {
                d->gpt_disk_id = NewGuid();
                d->gpt_first_usable = 17408;
                d->gpt_usable_length = d->size > 34304 ? d->size - 34304 : 0;
            } else if (d->signature == 0) {
                d->signature = NewGuid().Data1;
            }
            m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
            *changed = true;
            // Rewrites the image table for MBR; after a conversion to GPT nothing is written.
            SyncImageMbr(*d);
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT SetFlags(ULONG ulFlags) override { return Flags("IVdsDisk::SetFlags", ulFlags, true); }
    HRESULT ClearFlags(ULONG ulFlags) override { return Flags("IVdsDisk::ClearFlags", ulFlags, false); }

    // IVdsDiskOnline
    HRESULT Online() override { return SetOnline("IVdsDiskOnline::Online", true); }
    HRESULT Offline() override { return SetOnline("IVdsDiskOnline::Offline", false); }

    // IVdsAdvancedDisk
    HRESULT GetPartitionProperties(ULONGLONG ullOffset, VDS_PARTITION_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        HRESULT result = VDS_E_OBJECT_NOT_FOUND;
        if (!Enter("IVdsAdvancedDisk::GetPartitionProperties", Key(), std::to_string(ullOffset), &hr, &staged,
                   [&](const DiskModel& m) {
                       const DiskRecord* d = Mine(m);
                       if (!d) return;
                       // From here the disk is known, and the answer becomes partition not found
                       // unless a partition starts exactly at ullOffset.
                       result = VDS_E_PARTITION_NOT_FOUND;
                       for (const auto& part : d->partitions)
                           if (part.offset == ullOffset) {
                               Fill(*d, part, p);
                               result = S_OK;
                               return;
                           }
                   }))
            return hr;
        // A staged positive code applies only on success; a not-found answer goes back as it is.
        return result == S_OK ? Done(S_OK, staged) : result;
    }
    HRESULT QueryPartitions(VDS_PARTITION_PROP** pp, LONG* pn) override {
        if (!pp || !pn) return E_POINTER;
        *pp = nullptr;
        *pn = 0;
        HRESULT hr, staged;
        HRESULT result = VDS_E_OBJECT_NOT_FOUND;
        if (!Enter("IVdsAdvancedDisk::QueryPartitions", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const DiskRecord* d = Mine(m);
                if (!d) return;
                result = S_OK;
                // A disk without partitions answers S_OK with a null array and 0. Otherwise the
                // array is filled in model order and freed by the caller.
                if (d->partitions.empty()) return;
                auto* array = static_cast<VDS_PARTITION_PROP*>(
                    CoTaskMemAlloc(d->partitions.size() * sizeof(VDS_PARTITION_PROP)));
                if (!array) {
                    result = E_OUTOFMEMORY;
                    return;
                }
                for (size_t i = 0; i < d->partitions.size(); ++i) Fill(*d, d->partitions[i], &array[i]);
                *pp = array;
                *pn = static_cast<LONG>(d->partitions.size());
            }))
            return hr;
        return result == S_OK ? Done(S_OK, staged) : result;
    }
    HRESULT CreatePartition(ULONGLONG ullOffset, ULONGLONG ullSize, CREATE_PARTITION_PARAMETERS* para,
                            IVdsAsync** ppAsync) override {
        if (!para || !ppAsync) return E_POINTER;
        *ppAsync = nullptr;
        HRESULT hr, staged;
        if (!Enter(
                "IVdsAdvancedDisk::CreatePartition", Key(),
                std::to_string(ullOffset) + "," + std::to_string(ullSize) + "," + std::to_string(para->style),
                &hr, &staged))
            return hr;
        // Once Enter lets the call run, the call itself answers S_OK or a staged positive code.
        // Whether the partition was made is the result inside the returned IVdsAsync: either the
        // staged operation fault or the refusal of the change.
        HRESULT op = StagedOperation("IVdsAdvancedDisk::CreatePartition");
        VDS_ASYNC_OUTPUT out;
        std::memset(&out, 0, sizeof out);
        out.type = VDS_ASYNCOUT_CREATEPARTITION;
        if (SUCCEEDED(op)) {
            // The parameters are copied so the locked step does not read the caller's structure.
            // The volume id is drawn here so it can go into the async output.
            CREATE_PARTITION_PARAMETERS params = *para;
            GUID volume_id = NewGuid();
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                DiskRecord* d = m.FindDisk(number_);
                if (!d) return VDS_E_OBJECT_NOT_FOUND;
                if (d->status != VDS_DS_ONLINE) return VDS_E_DISK_NOT_ONLINE;
                if (d->read_only) return VDS_E_DISK_IS_READ_ONLY;
                // The requested style must match the disk's. The size must be nonzero, and offset
                // and size must be whole sectors: with 512-byte sectors an offset of 1048576
                // passes and 1048577 is refused.
                if (params.style != d->partition_style) return VDS_E_INVALID_PARAMETER;
                if (ullSize == 0 || ullOffset % d->bytes_per_sector || ullSize % d->bytes_per_sector)
                    return VDS_E_INVALID_PARAMETER;
                bool inside = false;
                // The whole partition must fit inside one free gap of 1 MiB or more, so a request
                // over a used range, past the usable end or into a smaller gap is refused.
                for (const auto& g : FreeRanges(m, *d))
                    if (ullOffset >= g.begin && ullOffset + ullSize <= g.end) inside = true;
                if (!inside) return VDS_E_EXTENT_SIZE_LESS_THAN_MIN;
                // An MBR disk holds at most four partitions.
                if (d->partition_style == VDS_PST_MBR && d->partitions.size() >= 4)
                    return VDS_E_OPERATION_DENIED;
                DiskPartitionRecord part;
                uint32_t number = 1;
                // The new number is one past the highest in use, not the first free one:
                // partitions numbered 1 and 3 give 4, and no partitions give 1.
                for (const auto& p : d->partitions) number = std::max(number, p.number + 1);
                part.number = number;
                part.offset = ullOffset;
                part.size = ullSize;
                if (params.style == VDS_PST_MBR) {
                    part.mbr_type = params.MbrPartInfo.partitionType;
                    part.active = params.MbrPartInfo.bootIndicator != 0;
                    // Hidden sectors are the start counted in sectors: 1048576 / 512 = 2048.
                    part.hidden_sectors = static_cast<uint32_t>(ullOffset / d->bytes_per_sector);
                } else {
                    part.gpt_type = params.GptPartInfo.partitionType;
                    part.gpt_id = GuidIsZero(params.GptPartInfo.partitionId) ? NewGuid()
                                                                             : params.GptPartInfo.partitionId;
                    part.gpt_attributes = params.GptPartInfo.attributes;
                    // Takes at most 24 name units, stopping at the first zero, and each is
                    // narrowed to one char by +=.
                    for (int i = 0; i < 24 && params.GptPartInfo.name[i]; ++i)
                        part.gpt_name += params.GptPartInfo.name[i];
                }
                // One active partition per disk: marking the new one clears the flag on the rest.
                if (part.active)
                    for (auto& p : d->partitions) p.active = false;
                d->partitions.push_back(part);
                // Partitions are kept sorted by offset, the order QueryPartitions and SyncImageMbr
                // write them in.
                std::sort(d->partitions.begin(), d->partitions.end(),
                          [](const DiskPartitionRecord& a, const DiskPartitionRecord& b) {
                              return a.offset < b.offset;
                          });
                m.NoteChange(VDS_NTT_PARTITION, VDS_NF_PARTITION_ARRIVE, d->id, ullOffset);
                // A data partition of a basic disk carries a new, unformatted volume.
                bool data = params.style == VDS_PST_MBR
                                ? (part.mbr_type != 0x05 && part.mbr_type != 0x0F && part.mbr_type != 0x42)
                                : Same(part.gpt_type, PARTITION_BASIC_DATA_GUID);
                // Uses DiskModel's own IsDynamic because the index serves reads only. The volume
                // is RAW and named from the model's device counter, which grows by one for each
                // volume made here.
                if (data && !m.IsDynamic(*d)) {
                    VolumeRecord v;
                    v.id = volume_id;
                    v.size = ullSize;
                    v.fs_type = VDS_FST_RAW;
                    v.device_name =
                        "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(m.next_volume_device++);
                    PlexRecord plex;
                    plex.id = NewGuid();
                    plex.extents.push_back(VolumeExtentRecord{d->number, ullOffset, ullSize, 0});
                    v.plexes.push_back(plex);
                    m.volumes.push_back(v);
                    m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_ARRIVE, volume_id);
                    out.cp.volumeId = volume_id;
                }
                out.cp.ullOffset = ullOffset;
                SyncImageMbr(*d);
                *changed = true;
                return S_OK;
            });
            // A refusal becomes the operation's result, not the call's.
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, out);
        return Done(S_OK, staged);
    }
    HRESULT DeletePartition(ULONGLONG ullOffset, BOOL, BOOL) override {
        HRESULT hr, staged;
        if (!Enter("IVdsAdvancedDisk::DeletePartition", Key(), std::to_string(ullOffset), &hr, &staged))
            return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            auto it = std::find_if(d->partitions.begin(), d->partitions.end(),
                                   [&](const DiskPartitionRecord& p) { return p.offset == ullOffset; });
            if (it == d->partitions.end()) return VDS_E_PARTITION_NOT_FOUND;
            // The volumes go first, with their drive letters noted as freed and their departure
            // noted, then the partition and its note; RemoveVolumesAt decides which volumes count.
            RemoveVolumesAt(m, d->number, it->offset, it->offset + it->size);
            d->partitions.erase(it);
            m.NoteChange(VDS_NTT_PARTITION, VDS_NF_PARTITION_DEPART, d->id, ullOffset);
            SyncImageMbr(*d);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT ChangeAttributes(ULONGLONG ullOffset, CHANGE_ATTRIBUTES_PARAMETERS* para) override {
        if (!para) return E_POINTER;
        HRESULT hr, staged;
        if (!Enter("IVdsAdvancedDisk::ChangeAttributes", Key(),
                   std::to_string(ullOffset) + "," + std::to_string(para->style) + "," +
                       std::to_string(para->style == VDS_PST_MBR ? para->MbrPartInfo.bootIndicator : 0),
                   &hr, &staged))
            return hr;
        CHANGE_ATTRIBUTES_PARAMETERS params = *para;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            DiskPartitionRecord* target = nullptr;
            // With two partitions at the same offset, the last one is changed.
            for (auto& p : d->partitions)
                if (p.offset == ullOffset) target = &p;
            if (!target) return VDS_E_PARTITION_NOT_FOUND;
            // The attributes must be given in the disk's own style.
            if (params.style != d->partition_style) return VDS_E_NOT_SUPPORTED;
            if (params.style == VDS_PST_MBR) {
                bool active = params.MbrPartInfo.bootIndicator != 0;
                if (active)
                    for (auto& p : d->partitions) p.active = false;
                target->active = active;
            } else {
                target->gpt_attributes = params.GptPartInfo.attributes;
            }
            m.NoteChange(VDS_NTT_PARTITION, VDS_NF_PARTITION_MODIFY, d->id, ullOffset);
            SyncImageMbr(*d);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT AssignDriveLetter(ULONGLONG ullOffset, WCHAR wcLetter) override {
        return Letter("IVdsAdvancedDisk::AssignDriveLetter", ullOffset, wcLetter, true);
    }
    HRESULT DeleteDriveLetter(ULONGLONG ullOffset, WCHAR wcLetter) override {
        return Letter("IVdsAdvancedDisk::DeleteDriveLetter", ullOffset, wcLetter, false);
    }
    HRESULT GetDriveLetter(ULONGLONG ullOffset, WCHAR* pwcLetter) override {
        if (!pwcLetter) return E_POINTER;
        *pwcLetter = 0;
        HRESULT hr, staged;
        if (!Enter("IVdsAdvancedDisk::GetDriveLetter", Key(), std::to_string(ullOffset), &hr, &staged))
            return hr;
        HRESULT result = VDS_E_OBJECT_NOT_FOUND;
        // A read of its own after Enter; when the host cannot be read the answer stays not found.
        // The const_cast only lets the non-const lookup VolumeAtPartition run, and nothing is
        // written through it.
        ReadModel([&](const DiskModel& cm) {
            DiskModel& m = const_cast<DiskModel&>(cm);
            if (VolumeRecord* v = VolumeAtPartition(m, number_, ullOffset)) {
                result = S_OK;
                // The first drive-letter path wins; a volume with only mount points answers S_OK
                // with letter 0.
                for (const auto& p : v->access_paths) {
                    std::string root = DriveRoot(p);
                    if (!root.empty()) {
                        *pwcLetter = static_cast<WCHAR>(root[0]);
                        break;
                    }
                }
            }
        });
        return Done(result, staged);
    }
    HRESULT FormatPartition(ULONGLONG, VDS_FILE_SYSTEM_TYPE, LPWSTR, DWORD, BOOL, BOOL, BOOL,
                            IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT Clean(BOOL, BOOL, BOOL, IVdsAsync** ppAsync) override {
        if (!ppAsync) return E_POINTER;
        *ppAsync = nullptr;
        HRESULT hr, staged;
        if (!Enter("IVdsAdvancedDisk::Clean", Key(), "", &hr, &staged)) return hr;
        HRESULT op = StagedOperation("IVdsAdvancedDisk::Clean");
        if (SUCCEEDED(op)) {
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                DiskRecord* d = m.FindDisk(number_);
                if (!d) return VDS_E_OBJECT_NOT_FOUND;
                // Removes every volume with any extent on this disk, then all partitions; for MBR
                // the image then keeps only its signature and boot mark. The boolean arguments are
                // ignored.
                RemoveVolumesAt(m, d->number, 0, UINT64_MAX);
                d->partitions.clear();
                m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
                SyncImageMbr(*d);
                *changed = true;
                return S_OK;
            });
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, VDS_ASYNCOUT_CLEAN);
        return Done(S_OK, staged);
    }

  private:
    Name Key() const { return Name::Disk(number_); }

    // The disk in the model while it is still this object's disk, or null.
    const DiskRecord* Mine(const DiskModel& m) const {
        // Looked up by number, then checked by id.
        const DiskRecord* r = FindDisk(m, number_);
        return r && Same(r->id, id_) ? r : nullptr;
    }

    // Clears *p first so the style branch not taken stays zero. The GPT name is widened char by
    // char, at most 36 units, and the rest stays zero.
    static void Fill(const DiskRecord& d, const DiskPartitionRecord& part, VDS_PARTITION_PROP* p) {
        std::memset(p, 0, sizeof *p);
        p->PartitionStyle = d.partition_style;
        p->ulFlags = part.flags;
        p->ulPartitionNumber = part.number;
        p->ullOffset = part.offset;
        p->ullSize = part.size;
        if (d.partition_style == VDS_PST_GPT) {
            p->Gpt.partitionType = part.gpt_type;
            p->Gpt.partitionId = part.gpt_id;
            p->Gpt.attributes = part.gpt_attributes;
            for (size_t i = 0; i < part.gpt_name.size() && i < 36; ++i) p->Gpt.name[i] = part.gpt_name[i];
        } else {
            p->Mbr.partitionType = part.mbr_type;
            p->Mbr.bootIndicator = part.active ? 1 : 0;
            p->Mbr.recognizedPartition = part.recognized ? 1 : 0;
            p->Mbr.hiddenSectors = part.hidden_sectors;
        }
    }

    // Removes the volumes lying wholly inside [begin, end) of the disk.
    static void RemoveVolumesAt(DiskModel& m, uint32_t disk, uint64_t begin, uint64_t end) {
        // A volume goes when any of its extents on this disk starts in [begin, end), and its
        // extents on other disks do not keep it. erase returns the next iterator, so the walk
        // visits each volume once.
        for (auto it = m.volumes.begin(); it != m.volumes.end();) {
            bool inside = false;
            for (const auto& p : it->plexes)
                for (const auto& e : p.extents)
                    if (e.disk == disk && e.offset >= begin && e.offset < end) inside = true;
            if (inside) {
                NoteVolumeLetters(m, *it, VDS_NF_DRIVE_LETTER_FREE);
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_DEPART, it->id);
                it = m.volumes.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Only the read-only flag is accepted, and any other bit gives not supported after the call
    // was journalled. Setting a flag already set, or clearing one already clear, returns S_OK and
    // writes nothing.
    HRESULT Flags(const char* method, ULONG flags, bool set) {
        HRESULT hr, staged;
        if (!Enter(method, Key(), std::to_string(flags), &hr, &staged)) return hr;
        if (flags & ~VDS_DF_READ_ONLY) return VDS_E_NOT_SUPPORTED;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            if ((flags & VDS_DF_READ_ONLY) && d->read_only != set) {
                d->read_only = set;
                m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
                *changed = true;
            }
            return S_OK;
        });
        return Done(hr, staged);
    }

    HRESULT SetOnline(const char* method, bool online) {
        HRESULT hr, staged;
        if (!Enter(method, Key(), "", &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            int32_t wanted = online ? VDS_DS_ONLINE : VDS_DS_OFFLINE;
            // Asking for the state the disk already has returns S_OK and writes nothing; a failure
            // of SetDiskOnline answers status failed.
            if (d->status == wanted) return S_OK;
            // The disk and the volumes on it change in this one step.
            if (!SetDiskOnline(m, d->number, online)) return VDS_E_OBJECT_STATUS_FAILED;
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }

    HRESULT Letter(const char* method, ULONGLONG offset, WCHAR letter, bool assign) {
        HRESULT hr, staged;
        // The letter is narrowed to one ASCII character so it can go into the journal line,
        // anything from 128 up becoming '?'. When DriveRoot forms no root, the call answers
        // E_INVALIDARG after being journalled.
        std::string root = DriveRoot(std::string(1, static_cast<char>(letter < 128 ? letter : '?')));
        if (!Enter(method, Key(), std::to_string(offset) + "," + root, &hr, &staged)) return hr;
        if (root.empty()) return E_INVALIDARG;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = VolumeAtPartition(m, number_, offset);
            if (!v) return VDS_E_OBJECT_NOT_FOUND;
            auto it = std::find_if(v->access_paths.begin(), v->access_paths.end(),
                                   [&](const std::string& p) { return EqualNoCase(DriveRoot(p), root); });
            if (assign) {
                // Assigning a letter the volume already has is S_OK with no change. Another volume
                // holding the letter blocks the assignment only while it is shown; a hidden holder
                // keeps its path and the letter is added here too.
                if (it != v->access_paths.end()) return S_OK;
                VolumeRecord* holder = m.FindVolumeByPath(root);
                if (holder && m.VolumeVisible(*holder)) return VDS_E_DRIVE_LETTER_NOT_FREE;
                v->access_paths.push_back(root);
            } else {
                // Deleting a letter the volume does not have answers not found.
                if (it == v->access_paths.end()) return VDS_E_OBJECT_NOT_FOUND;
                v->access_paths.erase(it);
            }
            m.NoteChange(VDS_NTT_DRIVE_LETTER, assign ? VDS_NF_DRIVE_LETTER_ASSIGN : VDS_NF_DRIVE_LETTER_FREE,
                         v->id, 0, static_cast<char16_t>(root[0]));
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }

    GUID id_;
    uint32_t number_;
    std::vector<BYTE*> owned_;
    std::vector<VDS_STORAGE_IDENTIFIER*> owned_ids_;
};

// ---------------------------------------------------------------- volume

class VolumeObject final : public Counted, public IVdsVolume, public IVdsVolumeMF {
  public:
    // Holds only the volume id. Most calls report a volume whose disks are offline as not found,
    // because Mine asks for a shown volume.
    explicit VolumeObject(const GUID& id) : id_(id) {}
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        if (!Enter("IUnknown::QueryInterface", Key(), Name(riid), &hr, &staged)) return hr;
        if (riid == IID_IUnknown || riid == IID_IVdsVolume) return Hand<IVdsVolume>(this, ppv);
        if (riid == IID_IVdsVolumeMF) return Hand<IVdsVolumeMF>(this, ppv);
        return E_NOINTERFACE;
    }

    // IVdsVolume
    HRESULT GetProperties(VDS_VOLUME_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        if (!Enter("IVdsVolume::GetProperties", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = Mine(m);
                if (!v) return;
                found = true;
                std::memset(p, 0, sizeof *p);
                p->id = v->id;
                p->type = v->type;
                p->status = v->status;
                // Health and transition state are fixed; the size and flags come from the record.
                p->health = VDS_H_HEALTHY;
                p->TransitionState = VDS_TS_STABLE;
                p->ullSize = v->size;
                p->ulFlags = v->flags;
                p->RecommendedFileSystemType = VDS_FST_NTFS;
                p->pwszName = TaskString(v->device_name);
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT GetPack(IVdsPack** ppPack) override {
        if (!ppPack) return E_POINTER;
        *ppPack = nullptr;
        HRESULT hr, staged;
        GUID pack{};
        if (!Enter("IVdsVolume::GetPack", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = m.FindVolume(id_);
                // Takes the pack of the disk under the first extent of the first plex, and the
                // volume need not be shown here. A volume with no extents, or whose disk has no
                // pack, answers not found.
                if (!v || v->plexes.empty() || v->plexes[0].extents.empty()) return;
                if (const DiskRecord* d = FindDisk(m, v->plexes[0].extents[0].disk)) pack = d->pack;
            }))
            return hr;
        if (GuidIsZero(pack)) return VDS_E_OBJECT_NOT_FOUND;
        IUnknown* u = NewPack(pack);
        HRESULT q = u->QueryInterface(IID_IVdsPack, reinterpret_cast<void**>(ppPack));
        u->Release();
        return Done(q, staged);
    }
    HRESULT QueryPlexes(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        bool found = false;
        Listing plexes;
        if (!Enter("IVdsVolume::QueryPlexes", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = Mine(m);
                if (!v) return;
                found = true;
                // One plex object per plex, named by the volume and plex ids.
                for (const auto& p : v->plexes) plexes.Add(NewPlex(v->id, p.id));
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        plexes.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT Extend(VDS_INPUT_DISK* disks, LONG count, IVdsAsync** ppAsync) override {
        if (!disks || count <= 0 || !ppAsync) return E_INVALIDARG;
        *ppAsync = nullptr;
        // The argument text lists each input as disk,size,plex,member after the count, and is
        // built before Enter so the journal carries it.
        std::string args = std::to_string(count);
        for (LONG i = 0; i < count; ++i)
            args += ";" + GuidToText(disks[i].diskId) + "," + std::to_string(disks[i].ullSize) + "," +
                    GuidToText(disks[i].plexId) + "," + std::to_string(disks[i].memberIdx);
        HRESULT hr, staged;
        if (!Enter("IVdsVolume::Extend", Key(), args, &hr, &staged)) return hr;
        HRESULT op = StagedOperation("IVdsVolume::Extend");
        if (SUCCEEDED(op)) {
            std::vector<VDS_INPUT_DISK> input(disks, disks + count);
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                VolumeRecord* v = m.FindVolume(id_);
                if (!v || v->plexes.empty()) return VDS_E_OBJECT_NOT_FOUND;
                for (const auto& in : input) {
                    DiskRecord* d = m.FindDiskById(in.diskId);
                    if (!d) return VDS_E_OBJECT_NOT_FOUND;
                    if (in.ullSize == 0) return VDS_E_INVALID_PARAMETER;
                    // The plex named by the input, or else the first plex.
                    PlexRecord* plex = &v->plexes[0];
                    for (auto& p : v->plexes)
                        if (Same(p.id, in.plexId)) plex = &p;
                    if (!m.IsDynamic(*d)) {
                        // A basic volume grows its partition into the free space right after it.
                        DiskPartitionRecord* part = nullptr;
                        for (auto& e : plex->extents)
                            if (e.disk == d->number)
                                for (auto& p : d->partitions)
                                    if (p.offset == e.offset) part = &p;
                        if (!part) return VDS_E_NOT_SUPPORTED;
                        // The gap must begin exactly at the partition's end. A partition [1 MiB,
                        // 101 MiB) followed by a gap [101 MiB, 201 MiB) can grow by up to 100 MiB;
                        // grown by 50 MiB, both partition and extent reach 150 MiB.
                        bool room = false;
                        for (const auto& g : FreeRanges(m, *d))
                            if (g.begin == part->offset + part->size && g.end - g.begin >= in.ullSize)
                                room = true;
                        if (!room) return VDS_E_EXTENT_SIZE_LESS_THAN_MIN;
                        for (auto& e : plex->extents)
                            if (e.disk == d->number && e.offset == part->offset) e.size += in.ullSize;
                        part->size += in.ullSize;
                        SyncImageMbr(*d);
                    } else {
                        // A dynamic disk takes a new extent at the first free place that fits,
                        // with a member index equal to the plex's extent count before it.
                        uint64_t offset = 0;
                        if (!FindFree(m, *d, in.ullSize, &offset)) return VDS_E_EXTENT_SIZE_LESS_THAN_MIN;
                        plex->extents.push_back(VolumeExtentRecord{
                            d->number, offset, in.ullSize, static_cast<uint32_t>(plex->extents.size())});
                    }
                    // Size and free bytes both grow by the requested amount.
                    v->size += in.ullSize;
                    v->free_bytes += in.ullSize;
                }
                // A simple volume becomes a span once its first plex has more than one extent or
                // lies on more than one disk.
                if (v->type == VDS_VT_SIMPLE) {
                    std::vector<uint32_t> on;
                    for (const auto& e : v->plexes[0].extents)
                        if (std::find(on.begin(), on.end(), e.disk) == on.end()) on.push_back(e.disk);
                    if (on.size() > 1 || v->plexes[0].extents.size() > 1) {
                        v->type = VDS_VT_SPAN;
                        v->plexes[0].type = VDS_VPT_SPAN;
                    }
                }
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
                *changed = true;
                return S_OK;
            });
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, VDS_ASYNCOUT_EXTENDVOLUME);
        return Done(S_OK, staged);
    }
    HRESULT Shrink(ULONGLONG, IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT AddPlex(VDS_OBJECT_ID VolumeId, IVdsAsync** ppAsync) override {
        if (!ppAsync) return E_POINTER;
        *ppAsync = nullptr;
        HRESULT hr, staged;
        if (!Enter("IVdsVolume::AddPlex", Key(), Name(VolumeId), &hr, &staged)) return hr;
        HRESULT op = StagedOperation("IVdsVolume::AddPlex");
        if (SUCCEEDED(op)) {
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                VolumeRecord* v = m.FindVolume(id_);
                VolumeRecord* other = m.FindVolume(VolumeId);
                // The other volume must exist and differ from this one. All its plexes move to
                // this volume, it stays in the model without plexes, and this volume becomes a
                // mirror.
                if (!v || !other || Same(id_, VolumeId)) return VDS_E_OBJECT_NOT_FOUND;
                for (const auto& p : other->plexes) v->plexes.push_back(p);
                other->plexes.clear();
                v->type = VDS_VT_MIRROR;
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
                *changed = true;
                return S_OK;
            });
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, VDS_ASYNCOUT_ADDVOLUMEPLEX);
        return Done(S_OK, staged);
    }
    HRESULT BreakPlex(VDS_OBJECT_ID, IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT RemovePlex(VDS_OBJECT_ID, IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT Delete(BOOL bForce) override {
        HRESULT hr, staged;
        if (!Enter("IVdsVolume::Delete", Key(), bForce ? "force" : "", &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            auto it = std::find_if(m.volumes.begin(), m.volumes.end(),
                                   [&](const VolumeRecord& v) { return Same(v.id, id_); });
            if (it == m.volumes.end()) return VDS_E_OBJECT_NOT_FOUND;
            // A basic volume takes its partition with it.
            for (const auto& p : it->plexes)
                for (const auto& e : p.extents) {
                    DiskRecord* d = m.FindDisk(e.disk);
                    if (!d || m.IsDynamic(*d)) continue;
                    auto part =
                        std::find_if(d->partitions.begin(), d->partitions.end(),
                                     [&](const DiskPartitionRecord& r) { return r.offset == e.offset; });
                    if (part != d->partitions.end()) {
                        d->partitions.erase(part);
                        m.NoteChange(VDS_NTT_PARTITION, VDS_NF_PARTITION_DEPART, d->id, e.offset);
                        SyncImageMbr(*d);
                    }
                }
            NoteVolumeLetters(m, *it, VDS_NF_DRIVE_LETTER_FREE);
            m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_DEPART, id_);
            m.volumes.erase(it);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT SetFlags(ULONG ulFlags, BOOL) override { return VolFlags("IVdsVolume::SetFlags", ulFlags, true); }
    HRESULT ClearFlags(ULONG ulFlags) override { return VolFlags("IVdsVolume::ClearFlags", ulFlags, false); }

    // IVdsVolumeMF
    HRESULT GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        if (!Enter("IVdsVolumeMF::GetFileSystemProperties", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = Mine(m);
                if (!v) return;
                found = true;
                std::memset(p, 0, sizeof *p);
                p->type = v->fs_type;
                p->volumeId = v->id;
                p->ulAllocationUnitSize = v->allocation_unit;
                // Counts are in allocation units: 1 GiB with 4096-byte units gives 262144 in
                // total. Free bytes above the size are capped at the size.
                p->ullTotalAllocationUnits = v->size / v->allocation_unit;
                p->ullAvailableAllocationUnits = std::min(v->free_bytes, v->size) / v->allocation_unit;
                p->pwszLabel = TaskString(v->label);
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT Format(VDS_FILE_SYSTEM_TYPE type, LPWSTR pwszLabel, DWORD unit, BOOL bForce, BOOL bQuick,
                   BOOL bCompress, IVdsAsync** ppAsync) override {
        if (!ppAsync) return E_POINTER;
        *ppAsync = nullptr;
        // The label is converted before Enter so the journal shows it. The type is checked after
        // Enter, so an unsupported type is journalled too.
        std::string label = FromWide(pwszLabel);
        HRESULT hr, staged;
        if (!Enter("IVdsVolumeMF::Format", Key(),
                   std::to_string(type) + "," + label + "," + std::to_string(unit) + "," +
                       std::to_string(bForce) + "," + std::to_string(bQuick) + "," +
                       std::to_string(bCompress),
                   &hr, &staged))
            return hr;
        if (type != VDS_FST_FAT && type != VDS_FST_FAT32 && type != VDS_FST_NTFS && type != VDS_FST_REFS &&
            type != VDS_FST_EXFAT)
            return VDS_E_NOT_SUPPORTED;
        HRESULT op = StagedOperation("IVdsVolumeMF::Format");
        if (SUCCEEDED(op)) {
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                VolumeRecord* v = m.FindVolume(id_);
                // A volume that is not shown cannot be formatted.
                if (!v || !m.VolumeVisible(*v)) return VDS_E_OBJECT_NOT_FOUND;
                v->fs_type = type;
                v->label = label;
                // A unit of 0 means 4096.
                v->allocation_unit = unit ? unit : 4096;
                // For a 100 MiB volume, 1048576 bytes are held back and 103809024 are free.
                v->free_bytes = v->size - std::min<uint64_t>(v->size, v->size / 100);  // 1% for metadata
                m.NoteChange(VDS_NTT_FILE_SYSTEM, VDS_NF_FILE_SYSTEM_MODIFY, v->id);
                *changed = true;
                return S_OK;
            });
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, VDS_ASYNCOUT_FORMAT);
        return Done(S_OK, staged);
    }
    HRESULT AddAccessPath(LPWSTR pwszPath) override {
        if (!pwszPath) return E_POINTER;
        std::string path = FromWide(pwszPath);
        HRESULT hr, staged;
        if (!Enter("IVdsVolumeMF::AddAccessPath", Key(), path, &hr, &staged)) return hr;
        std::string root = DriveRoot(path);
        // A drive letter is stored as DriveRoot gives it. Any other path is accepted only when
        // longer than three characters with a colon second, as in C:\mount, and is stored as
        // given.
        if (path.empty() || (root.empty() && !(path.size() > 3 && path[1] == ':')))
            return VDS_E_INVALID_PARAMETER;
        std::string stored = root.empty() ? path : root;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = m.FindVolume(id_);
            if (!v || !m.VolumeVisible(*v)) return VDS_E_OBJECT_NOT_FOUND;
            // A path this volume already has is S_OK with no change. Paths compare without case,
            // and drive letters compare by their root.
            for (const auto& p : v->access_paths)
                if (root.empty() ? EqualNoCase(p, stored) : EqualNoCase(DriveRoot(p), root)) return S_OK;
            // Only shown volumes block: a taken letter gives drive letter not free, and a taken
            // mount path gives access path exists.
            for (const auto& other : m.volumes) {
                if (Same(other.id, id_) || !m.VolumeVisible(other)) continue;
                for (const auto& p : other.access_paths)
                    if (root.empty() ? EqualNoCase(p, stored) : EqualNoCase(DriveRoot(p), root))
                        return root.empty() ? VDS_E_ACCESS_PATH_EXISTS : VDS_E_DRIVE_LETTER_NOT_FREE;
            }
            v->access_paths.push_back(stored);
            if (!root.empty())
                m.NoteChange(VDS_NTT_DRIVE_LETTER, VDS_NF_DRIVE_LETTER_ASSIGN, v->id, 0,
                             static_cast<char16_t>(root[0]));
            else
                m.NoteChange(VDS_NTT_MOUNT_POINT, VDS_NF_MOUNT_POINTS_CHANGE, v->id);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT QueryAccessPaths(LPWSTR** pwszPathArray, LONG* pn) override {
        if (!pwszPathArray || !pn) return E_POINTER;
        *pwszPathArray = nullptr;
        *pn = 0;
        HRESULT hr, staged;
        HRESULT result = VDS_E_OBJECT_NOT_FOUND;
        if (!Enter("IVdsVolumeMF::QueryAccessPaths", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = Mine(m);
                if (!v) return;
                result = S_OK;
                if (v->access_paths.empty()) return;
                // An array of task strings, each freed by the caller along with the array; a
                // volume without paths answers S_OK with null and 0.
                auto* array = static_cast<LPWSTR*>(CoTaskMemAlloc(v->access_paths.size() * sizeof(LPWSTR)));
                if (!array) {
                    result = E_OUTOFMEMORY;
                    return;
                }
                for (size_t i = 0; i < v->access_paths.size(); ++i) array[i] = TaskString(v->access_paths[i]);
                *pwszPathArray = array;
                *pn = static_cast<LONG>(v->access_paths.size());
            }))
            return hr;
        return result == S_OK ? Done(S_OK, staged) : result;
    }
    // Not journalled; always an empty answer.
    HRESULT QueryReparsePoints(void** pp, LONG* pn) override {
        if (pp) *pp = nullptr;
        if (pn) *pn = 0;
        return S_OK;
    }
    HRESULT DeleteAccessPath(LPWSTR pwszPath, BOOL bForce) override {
        if (!pwszPath) return E_POINTER;
        std::string path = FromWide(pwszPath);
        HRESULT hr, staged;
        if (!Enter("IVdsVolumeMF::DeleteAccessPath", Key(), path + (bForce ? ",force" : ""), &hr, &staged))
            return hr;
        // Paths match as in AddAccessPath, a drive letter by its root; the volume need not be
        // shown here.
        std::string root = DriveRoot(path);
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = m.FindVolume(id_);
            if (!v) return VDS_E_OBJECT_NOT_FOUND;
            auto it = std::find_if(v->access_paths.begin(), v->access_paths.end(), [&](const std::string& p) {
                return root.empty() ? EqualNoCase(p, path) : EqualNoCase(DriveRoot(p), root);
            });
            if (it == v->access_paths.end()) return VDS_E_OBJECT_NOT_FOUND;
            v->access_paths.erase(it);
            if (!root.empty())
                m.NoteChange(VDS_NTT_DRIVE_LETTER, VDS_NF_DRIVE_LETTER_FREE, v->id, 0,
                             static_cast<char16_t>(root[0]));
            else
                m.NoteChange(VDS_NTT_MOUNT_POINT, VDS_NF_MOUNT_POINTS_CHANGE, v->id);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT Mount() override { return SetMounted("IVdsVolumeMF::Mount", true, FALSE); }
    HRESULT Dismount(BOOL bForce, BOOL bPermanent) override {
        return SetMounted("IVdsVolumeMF::Dismount", false, bForce, bPermanent);
    }
    HRESULT SetFileSystemFlags(ULONG) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT ClearFileSystemFlags(ULONG) override { return VDS_E_NOT_SUPPORTED; }

  private:
    Name Key() const { return Name(id_); }

    // The volume as the service sees it: volumes of offline disks are not there.
    const VolumeRecord* Mine(const DiskModel& m) const { return FindVisibleVolume(m, id_); }

    HRESULT VolFlags(const char* method, ULONG flags, bool set) {
        HRESULT hr, staged;
        if (!Enter(method, Key(), std::to_string(flags), &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = m.FindVolume(id_);
            if (!v) return VDS_E_OBJECT_NOT_FOUND;
            // Sets or clears the given bits, with any bits accepted; an unchanged result returns
            // S_OK without a write.
            uint32_t next = set ? (v->flags | flags) : (v->flags & ~flags);
            if (next != v->flags) {
                v->flags = next;
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
                *changed = true;
            }
            return S_OK;
        });
        return Done(hr, staged);
    }

    HRESULT SetMounted(const char* method, bool mounted, BOOL force, BOOL permanent = FALSE) {
        HRESULT hr, staged;
        std::string args = mounted ? "" : std::string(force ? "force" : "") + (permanent ? ",permanent" : "");
        if (!Enter(method, Key(), args, &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = m.FindVolume(id_);
            if (!v || !m.VolumeVisible(*v)) return VDS_E_OBJECT_NOT_FOUND;
            // Mounting a mounted volume is S_OK, while dismounting one already dismounted answers
            // volume not mounted. Force and permanent appear only in the journal.
            if (v->mounted == mounted) return mounted ? S_OK : VDS_E_VOLUME_NOT_MOUNTED;
            v->mounted = mounted;
            m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }

    GUID id_;
};

// ---------------------------------------------------------------- plex

class PlexObject final : public Counted, public IVdsVolumePlex {
  public:
    // Names its plex by volume id and plex id; the volume id is also its name in the journal and
    // in staged faults.
    PlexObject(const GUID& volume, const GUID& plex) : volume_(volume), plex_(plex) {}
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        if (!Enter("IUnknown::QueryInterface", Name(volume_), Name(riid), &hr, &staged)) return hr;
        if (riid == IID_IUnknown || riid == IID_IVdsVolumePlex) return Hand<IVdsVolumePlex>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT GetProperties(VDS_VOLUME_PLEX_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        if (!Enter("IVdsVolumePlex::GetProperties", Name(volume_), "", &hr, &staged, [&](const DiskModel& m) {
                const PlexRecord* r = Mine(m);
                if (!r) return;
                found = true;
                std::memset(p, 0, sizeof *p);
                p->id = r->id;
                p->type = r->type;
                p->status = VDS_VPS_ONLINE;
                p->health = VDS_H_HEALTHY;
                p->TransitionState = VDS_TS_STABLE;
                // The plex size is the sum of its extents, and its member count is the number of
                // extents.
                for (const auto& e : r->extents) p->ullSize += e.size;
                p->ulStripeSize = r->stripe_size;
                p->ulNumberOfMembers = static_cast<ULONG>(r->extents.size());
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    // Not journalled and not checked against the model; the volume object made here answers for
    // itself.
    HRESULT GetVolume(IVdsVolume** ppVolume) override {
        if (!ppVolume) return E_POINTER;
        IUnknown* u = NewVolume(volume_);
        HRESULT q = u->QueryInterface(IID_IVdsVolume, reinterpret_cast<void**>(ppVolume));
        u->Release();
        return q;
    }
    HRESULT QueryExtents(VDS_DISK_EXTENT** pp, LONG* pn) override {
        if (!pp || !pn) return E_POINTER;
        *pp = nullptr;
        *pn = 0;
        HRESULT hr, staged;
        VDS_DISK_EXTENT* array = nullptr;  // written straight into task memory
        size_t count = 0;
        bool found = false, out_of_memory = false;
        if (!Enter("IVdsVolumePlex::QueryExtents", Name(volume_), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = FindVisibleVolume(m, volume_);
                if (!v) return;
                // Extents are first counted over every plex carrying this id, then written
                // straight into one task array. A matching plex with no extents answers S_OK with
                // null and 0, while no match answers not found.
                for (const auto& p : v->plexes)
                    if (Same(p.id, plex_)) {
                        found = true;
                        count += p.extents.size();
                    }
                if (count == 0) return;
                array = static_cast<VDS_DISK_EXTENT*>(CoTaskMemAlloc(count * sizeof(VDS_DISK_EXTENT)));
                if (!array) {
                    out_of_memory = true;
                    return;
                }
                VDS_DISK_EXTENT* x = array;
                for (const auto& p : v->plexes) {
                    if (!Same(p.id, plex_)) continue;
                    for (const auto& e : p.extents) {
                        std::memset(x, 0, sizeof *x);
                        const DiskRecord* d = FindDisk(m, e.disk);
                        if (d) x->diskId = d->id;
                        x->type = VDS_DET_DATA;
                        x->ullOffset = e.offset;
                        x->ullSize = e.size;
                        x->volumeId = v->id;
                        x->plexId = p.id;
                        x->memberIdx = e.member;
                        ++x;
                    }
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        if (out_of_memory) return E_OUTOFMEMORY;
        if (count > 0) {
            *pp = array;
            *pn = static_cast<LONG>(count);
        }
        return Done(S_OK, staged);
    }
    HRESULT Repair(VDS_INPUT_DISK*, LONG, IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }

  private:
    // The plex while its volume is visible (the last one with the id), or null.
    const PlexRecord* Mine(const DiskModel& m) const {
        const VolumeRecord* v = FindVisibleVolume(m, volume_);
        if (!v) return nullptr;
        const PlexRecord* found = nullptr;
        for (const auto& p : v->plexes)
            if (Same(p.id, plex_)) found = &p;
        return found;
    }
    GUID volume_, plex_;
};

HRESULT PackObject::CreateVolume(VDS_VOLUME_TYPE type, VDS_INPUT_DISK* disks, LONG count, ULONG stripe,
                                 IVdsAsync** ppAsync) {
    if (!ppAsync || !disks || count <= 0) return E_INVALIDARG;
    *ppAsync = nullptr;
    // The argument text holds type, count and stripe, then each disk as id,size,member.
    std::string args = std::to_string(type) + "," + std::to_string(count) + "," + std::to_string(stripe);
    for (LONG i = 0; i < count; ++i)
        args += ";" + GuidToText(disks[i].diskId) + "," + std::to_string(disks[i].ullSize) + "," +
                std::to_string(disks[i].memberIdx);
    HRESULT hr, staged;
    if (!Enter("IVdsPack::CreateVolume", Name(id_), args, &hr, &staged)) return hr;
    // Checked after Enter, so types outside VDS_VT_SIMPLE to VDS_VT_PARITY are journalled, then
    // refused.
    if (type < VDS_VT_SIMPLE || type > VDS_VT_PARITY) return E_INVALIDARG;
    HRESULT op = StagedOperation("IVdsPack::CreateVolume");
    VDS_ASYNC_OUTPUT out;
    std::memset(&out, 0, sizeof out);
    out.type = VDS_ASYNCOUT_CREATEVOLUME;
    if (SUCCEEDED(op)) {
        std::vector<VDS_INPUT_DISK> input(disks, disks + count);
        GUID volume_id = NewGuid();
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            PackRecord* pack = m.FindPack(id_);
            if (!pack) return VDS_E_OBJECT_NOT_FOUND;
            const ProviderRecord* provider = m.FindProvider(pack->provider);
            // Only packs of a dynamic provider accept new volumes.
            if (!provider || !provider->dynamic) return VDS_E_NOT_SUPPORTED;
            VolumeRecord v;
            v.id = volume_id;
            v.type = type;
            v.fs_type = VDS_FST_RAW;
            // Named with the counter's current value; the counter is advanced only once the volume
            // is kept.
            v.device_name =
                "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(m.next_volume_device);
            PlexRecord first;
            first.id = NewGuid();
            // A mirror's first plex is simple. Stripe and parity plexes carry the stripe size, all
            // others 0.
            first.type = type == VDS_VT_MIRROR ? VDS_VPT_SIMPLE : type;
            first.stripe_size = (type == VDS_VT_STRIPE || type == VDS_VT_PARITY) ? stripe : 0;
            v.plexes.push_back(first);
            // The new volume is in the model while its extents are placed, so that a later disk of the
            // request (or the same disk twice) sees the earlier extents as used.
            m.volumes.push_back(v);
            uint64_t total = 0;
            for (size_t i = 0; i < input.size(); ++i) {
                // Taken anew for each input from the back of the volume vector, where the new
                // volume sits.
                VolumeRecord& nv = m.volumes.back();
                DiskRecord* d = m.FindDiskById(input[i].diskId);
                HRESULT refused = S_OK;
                uint64_t offset = 0;
                // Each input must name an online disk of this pack with room for a nonzero size.
                // The first refusal takes the new volume out again and answers with that refusal.
                if (!d || !Same(d->pack, id_))
                    refused = VDS_E_OBJECT_NOT_FOUND;
                else if (d->status != VDS_DS_ONLINE)
                    refused = VDS_E_DISK_NOT_ONLINE;
                else if (input[i].ullSize == 0 || !FindFree(m, *d, input[i].ullSize, &offset))
                    refused = VDS_E_EXTENT_SIZE_LESS_THAN_MIN;
                if (FAILED(refused)) {
                    m.volumes.pop_back();
                    return refused;
                }
                VolumeExtentRecord e{d->number, offset, input[i].ullSize, input[i].memberIdx};
                // In a mirror each input after the first becomes a plex of its own. Otherwise
                // every extent goes into the first plex and its size is added to the total.
                if (type == VDS_VT_MIRROR && i > 0) {
                    PlexRecord mirror;
                    mirror.id = NewGuid();
                    mirror.extents.push_back(e);
                    nv.plexes.push_back(mirror);
                } else {
                    nv.plexes[0].extents.push_back(e);
                    total += input[i].ullSize;
                }
            }
            // A mirror's size is its first input's size, and parity keeps (n-1)/n of the sum:
            // three 100 MiB disks give 300 / 3 * 2 = 200 MiB. Simple, span and stripe volumes keep
            // the sum.
            if (type == VDS_VT_MIRROR) total = input[0].ullSize;
            if (type == VDS_VT_PARITY && input.size() > 1) total = total / input.size() * (input.size() - 1);
            m.volumes.back().size = total;
            ++m.next_volume_device;
            m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_ARRIVE, volume_id);
            *changed = true;
            return S_OK;
        });
        if (FAILED(hr)) {
            op = hr;
        } else {
            // The async output carries the new volume object's only reference, which Wait hands to
            // the caller.
            out.cv.pVolumeUnk = NewVolume(volume_id);
        }
    }
    // A failed operation carries no interface in its output.
    if (FAILED(op)) out.type = VDS_ASYNCOUT_UNKNOWN;
    NewAsync(op, ppAsync, out);
    return Done(S_OK, staged);
}

// Each factory returns a new object holding one reference that passes to the caller; none of them
// checks the model.
IUnknown* NewProvider(const GUID& id) {
    return static_cast<IVdsProvider*>(new ProviderObject(id));
}
IUnknown* NewPack(const GUID& id) {
    return static_cast<IVdsPack*>(new PackObject(id));
}
IUnknown* NewDisk(const GUID& id, uint32_t number) {
    return static_cast<IVdsDisk*>(new DiskObject(id, number));
}
IUnknown* NewVolume(const GUID& id) {
    return static_cast<IVdsVolume*>(new VolumeObject(id));
}
IUnknown* NewPlex(const GUID& volume, const GUID& plex) {
    return static_cast<IVdsVolumePlex*>(new PlexObject(volume, plex));
}

// ---------------------------------------------------------------- notifications

struct Advised {
    DWORD cookie;
    // The service that advised the sink, so that service's destructor can drop its own sinks.
    const void* service;
    IVdsAdviseSink* sink;
};

// Shared by every service object and the notification thread; mutex guards sinks, next_cookie,
// started, seen and dir.
struct Notifier {
    std::mutex mutex;
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // written when a sink is advised
    std::vector<Advised> sinks;
    // Cookies start at 1 and skip 0 when they wrap.
    DWORD next_cookie = 1;
    // Set once the detached notification thread has been started; the thread is never stopped.
    bool started = false;
    uint64_t seen = 0;  // the disk-change counter already delivered
    std::string dir;    // the host directory the counter belongs to
};

Notifier& TheNotifier() {
    static auto* n = new Notifier;  // never destroyed: its thread may run while the process exits
    return *n;
}

// Tells the notification thread when the host's state file may have changed: every change replaces
// host.json in the host directory, which inotify reports at once. Without it (no inotify, a directory not
// there yet) the thread looks every 50 ms as before; with it, it looks once a second besides, so that a
// change made some other way (a state kept in memory) is still delivered. An idle process so wakes once a
// second instead of twenty times.
class HostWatch {
  public:
    // A failed inotify_init1 leaves fd_ negative. The watch then never follows anything, and Wait
    // polls every 50 ms.
    HostWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    // Watches `dir` (again, when it was removed and made anew).
    void Follow(const std::string& dir) {
        // Adds the watch again when the directory differs or the previous watch ended, removing
        // the old watch first.
        if (fd_ < 0 || (dir == dir_ && wd_ >= 0)) return;
        if (wd_ >= 0) inotify_rm_watch(fd_, wd_);
        wd_ = inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        dir_ = dir;
    }

    // Waits for a change of host.json, a byte on `wake_fd`, or the period.
    void Wait(int wake_fd) {
        // poll ignores an entry with a negative fd, so without a watch only wake_fd is waited on.
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {wd_ >= 0 ? fd_ : -1, POLLIN, 0}};
        const int period_ms = wd_ >= 0 ? 1000 : 50;
        for (;;) {
            // A timeout or an interruption returns at once so the caller looks at the state.
            if (poll(fds, 2, period_ms) <= 0) return;  // the period passed (or an interruption)
            // Reading the eventfd resets its count, so several Advise calls before the read wake
            // the loop once.
            if (fds[0].revents) {
                uint64_t count = 0;
                (void)!read(wake_fd, &count, sizeof count);
                return;
            }
            // Events about other files are drained, and the wait goes on with a fresh period.
            if (HostFileEvent()) return;
        }
    }

  private:
    // Reads the pending events: true when one names host.json or the watch ended.
    bool HostFileEvent() {
        // Aligned for the inotify_event headers read in place; each record is the header followed
        // by len bytes of name.
        alignas(inotify_event) char buffer[4096];
        bool state = false;
        for (;;) {
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            // The descriptor is non-blocking, so reading stops once no events remain.
            if (got <= 0) return state;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->mask & IN_IGNORED) {
                    wd_ = -1;  // the directory went: watched again on the next Follow
                    state = true;
                } else if (e->len > 0 && std::strcmp(e->name, "host.json") == 0) {
                    state = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_;
    int wd_ = -1;
    std::string dir_;
};

// Runs on its detached thread for the rest of the process. Each round waits, then delivers to
// every advised sink each change newer than the counter last delivered.
void NotifyLoop() {
    Notifier& n = TheNotifier();
    HostWatch watch;
    for (;;) {
        // HostDir is asked each round, so a change of host directory is followed.
        watch.Follow(HostDir());
        watch.Wait(n.wake_fd);
        {
            std::lock_guard<std::mutex> lock(n.mutex);
            // With no sinks nothing is read and seen stays as it was; Advise sets it when the
            // first sink arrives.
            if (n.sinks.empty()) continue;
        }
        std::string dir = HostDir();
        uint64_t counter = 0;
        std::vector<DiskChangeRecord> changes;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(n.mutex);
            // seen is copied under the lock, and the host is read without holding it.
            seen = n.seen;
            if (n.dir != dir) {
                // Another host directory: start from its present counter.
                seen = UINT64_MAX;
            }
        }
        // Only changes above seen are collected, in the order the state keeps them; a read failure
        // waits for the next round.
        if (ReadHost([&](const HostState& s) {
                counter = s.storage.change_counter;
                if (seen != UINT64_MAX && counter != seen)
                    for (const auto& c : s.storage.changes)
                        if (c.counter > seen) changes.push_back(c);
            }) != ERROR_SUCCESS)
            continue;
        // First round after a directory change: the current counter becomes the baseline and
        // nothing is delivered.
        if (seen == UINT64_MAX) {
            std::lock_guard<std::mutex> guard(n.mutex);
            n.dir = dir;
            n.seen = counter;
            continue;
        }
        if (counter == seen) continue;
        std::vector<VDS_NOTIFICATION> records;
        // With seen 10, counter 15 and the kept changes starting at 13, changes 11 and 12 are
        // gone, so a disk-modify record with no other field set comes first, then 13 to 15. A
        // counter below seen also produces that record.
        if (changes.empty() || changes.front().counter > seen + 1 || counter < seen) {
            // Changes were lost (or the host was reset): tell that the disks changed.
            VDS_NOTIFICATION r;
            std::memset(&r, 0, sizeof r);
            r.objectType = VDS_NTT_DISK;
            r.Disk.ulEvent = VDS_NF_DISK_MODIFY;
            records.push_back(r);
        }
        for (const auto& c : changes) {
            VDS_NOTIFICATION r;
            std::memset(&r, 0, sizeof r);
            r.objectType = c.object_type;
            // Each change fills the union member for its object type; any other type is written as
            // a mount-point record.
            switch (c.object_type) {
                case VDS_NTT_PACK:
                    r.Pack.ulEvent = c.event;
                    r.Pack.packId = c.object;
                    break;
                case VDS_NTT_DISK:
                    r.Disk.ulEvent = c.event;
                    r.Disk.diskId = c.object;
                    break;
                case VDS_NTT_VOLUME:
                    r.Volume.ulEvent = c.event;
                    r.Volume.volumeId = c.object;
                    break;
                case VDS_NTT_PARTITION:
                    r.Partition.ulEvent = c.event;
                    r.Partition.diskId = c.object;
                    r.Partition.ullOffset = c.offset;
                    break;
                case VDS_NTT_DRIVE_LETTER:
                    r.Letter.ulEvent = c.event;
                    r.Letter.wcLetter = c.letter;
                    r.Letter.volumeId = c.object;
                    break;
                case VDS_NTT_FILE_SYSTEM:
                    r.FileSystem.ulEvent = c.event;
                    r.FileSystem.volumeId = c.object;
                    break;
                default:
                    r.MountPoint.ulEvent = c.event;
                    r.MountPoint.volumeId = c.object;
                    break;
            }
            records.push_back(r);
        }
        std::vector<IVdsAdviseSink*> sinks;
        {
            std::lock_guard<std::mutex> guard(n.mutex);
            // seen advances under the lock before delivery, so the next round starts after these
            // changes.
            n.seen = counter;
            // Sinks are AddRef'd under the lock and called after it is released. OnNotify
            // therefore runs without the notifier's mutex held, and a sink unadvised in the
            // meantime stays alive until its Release below.
            for (const auto& a : n.sinks) {
                a.sink->AddRef();
                sinks.push_back(a.sink);
            }
        }
        for (IVdsAdviseSink* sink : sinks) {
            // Every sink receives the same records array.
            sink->OnNotify(static_cast<LONG>(records.size()), records.data());
            g_notifications += records.size();
            sink->Release();
        }
    }
}

// ---------------------------------------------------------------- service and loader

class ServiceObject final : public Counted, public IVdsService {
  public:
    ~ServiceObject() override {
        // Sinks still registered through this service are let go with it.
        std::vector<IVdsAdviseSink*> dropped;
        {
            // Sinks are taken out under the lock and released after it, so a sink's destructor
            // runs without the notifier's mutex held.
            Notifier& n = TheNotifier();
            std::lock_guard<std::mutex> guard(n.mutex);
            for (auto it = n.sinks.begin(); it != n.sinks.end();) {
                if (it->service == this) {
                    dropped.push_back(it->sink);
                    it = n.sinks.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto* s : dropped) s->Release();
    }
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IVdsService) return Hand<IVdsService>(this, ppv);
        return E_NOINTERFACE;
    }
    // Both readiness calls answer S_OK unless a staged fault says otherwise.
    HRESULT IsServiceReady() override {
        HRESULT hr, staged;
        if (!Enter("IVdsService::IsServiceReady", "", "", &hr, &staged)) return hr;
        return Done(S_OK, staged);
    }
    HRESULT WaitForServiceReady() override {
        HRESULT hr, staged;
        if (!Enter("IVdsService::WaitForServiceReady", "", "", &hr, &staged)) return hr;
        return Done(S_OK, staged);
    }
    HRESULT QueryProviders(DWORD masks, IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing providers;
        if (!Enter("IVdsService::QueryProviders", "", std::to_string(masks), &hr, &staged,
                   [&](const DiskModel& m) {
                       // Only the software-providers bit is read; without it the list is empty.
                       if (masks & VDS_QUERY_SOFTWARE_PROVIDERS)
                           for (const auto& p : m.providers) providers.Add(NewProvider(p.id));
                   }))
            return hr;
        providers.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT QueryUnallocatedDisks(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing disks;
        if (!Enter("IVdsService::QueryUnallocatedDisks", "", "", &hr, &staged, [&](const DiskModel& m) {
                // Disks whose pack id is zero, in model order, whatever their status.
                for (const auto& d : m.disks)
                    if (GuidIsZero(d.pack)) disks.Add(NewDisk(d.id, d.number));
            }))
            return hr;
        disks.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT GetObject(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type, IUnknown** ppObjectUnk) override {
        if (!ppObjectUnk) return E_POINTER;
        *ppObjectUnk = nullptr;
        HRESULT hr, staged;
        IUnknown* found = nullptr;
        // Journalled as the id's GUID text followed by ,<type>. Disks are found by id whatever
        // their status, volumes only when shown, and packs and providers when present; any other
        // object type answers not found.
        if (!Enter("IVdsService::GetObject", "", Name(id, "," + std::to_string(type)), &hr, &staged,
                   [&](const DiskModel& m) {
                       switch (type) {
                           case VDS_OT_DISK:
                               if (const DiskRecord* d = FindDiskById(m, id))
                                   found = NewDisk(d->id, d->number);
                               break;
                           case VDS_OT_VOLUME:
                               if (const VolumeRecord* v = FindVisibleVolume(m, id)) found = NewVolume(v->id);
                               break;
                           case VDS_OT_PACK:
                               if (m.FindPack(id)) found = NewPack(id);
                               break;
                           case VDS_OT_PROVIDER:
                               if (m.FindProvider(id)) found = NewProvider(id);
                               break;
                           default:
                               break;
                       }
                   }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        *ppObjectUnk = found;
        return Done(S_OK, staged);
    }
    HRESULT QueryDriveLetters(WCHAR first, DWORD count, VDS_DRIVE_LETTER_PROP* props) override {
        if (!props) return E_POINTER;
        // A non-ASCII first letter becomes 0 and is journalled as '?'; lowercase ASCII is raised
        // to uppercase.
        char f = static_cast<char>(first < 128 ? std::toupper(static_cast<int>(first)) : 0);
        HRESULT hr, staged;
        if (!Enter("IVdsService::QueryDriveLetters", "",
                   std::string(1, f ? f : '?') + "," + std::to_string(count), &hr, &staged))
            return hr;
        // The letters must stay within A to Z: first 'X' with count 3 covers X, Y and Z, while
        // count 4 is refused. This check runs after Enter.
        if (f < 'A' || f > 'Z' || count == 0 || static_cast<DWORD>(f - 'A') + count > 26) return E_INVALIDARG;
        hr = ReadModel([&](const DiskModel& m) {
            for (DWORD i = 0; i < count; ++i) {
                char letter = static_cast<char>(f + i);
                VDS_DRIVE_LETTER_PROP& p = props[i];
                std::memset(&p, 0, sizeof p);
                p.wcLetter = static_cast<WCHAR>(letter);
                std::string root = std::string(1, letter) + ":\\";
                // A letter counts as used only for a mounted, shown volume; when several volumes
                // hold it, the last one in model order gives the volume id.
                for (const auto& v : m.volumes) {
                    if (!v.mounted || !m.VolumeVisible(v)) continue;
                    for (const auto& path : v.access_paths)
                        if (EqualNoCase(DriveRoot(path), root)) {
                            p.bUsed = TRUE;
                            p.volumeId = v.id;
                        }
                }
            }
        });
        if (FAILED(hr)) return hr;
        return Done(S_OK, staged);
    }
    // Neither is journalled; the model needs no refresh.
    HRESULT Reenumerate() override { return S_OK; }
    HRESULT Refresh() override { return S_OK; }
    HRESULT Advise(IVdsAdviseSink* pSink, DWORD* pdwCookie) override {
        if (!pSink || !pdwCookie) return E_POINTER;
        HRESULT hr, staged;
        if (!Enter("IVdsService::Advise", "", "", &hr, &staged)) return hr;
        Notifier& n = TheNotifier();
        // The counter the sink starts from: changes before the registration are not delivered.
        uint64_t counter = 0;
        ReadModel([&](const DiskModel& m) { counter = m.change_counter; });
        // The sink's reference is held until Unadvise or until this service is destroyed.
        pSink->AddRef();
        std::lock_guard<std::mutex> guard(n.mutex);
        // The first sink resets the baseline to the counter read above and to the current host
        // directory; later sinks join the existing baseline.
        if (n.sinks.empty()) {
            n.seen = counter;
            n.dir = HostDir();
        }
        // Cookies grow from 1 and skip 0 after wrapping.
        DWORD cookie = n.next_cookie++;
        if (n.next_cookie == 0) n.next_cookie = 1;
        n.sinks.push_back(Advised{cookie, this, pSink});
        *pdwCookie = cookie;
        if (!n.started) {
            n.started = true;
            std::thread(NotifyLoop).detach();
        }
        // Wakes the thread's wait so it starts from the new state at once rather than after its
        // period.
        const uint64_t one = 1;
        (void)!write(n.wake_fd, &one, sizeof one);
        return Done(S_OK, staged);
    }
    HRESULT Unadvise(DWORD dwCookie) override {
        HRESULT hr, staged;
        // An unknown cookie answers not found; a sink that is found is released outside the lock.
        if (!Enter("IVdsService::Unadvise", "", std::to_string(dwCookie), &hr, &staged)) return hr;
        Notifier& n = TheNotifier();
        IVdsAdviseSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> guard(n.mutex);
            for (auto it = n.sinks.begin(); it != n.sinks.end(); ++it)
                if (it->cookie == dwCookie) {
                    sink = it->sink;
                    n.sinks.erase(it);
                    break;
                }
        }
        if (!sink) return VDS_E_OBJECT_NOT_FOUND;
        sink->Release();
        return Done(S_OK, staged);
    }
};

class LoaderObject final : public Counted, public IVdsServiceLoader {
  public:
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IVdsServiceLoader) return Hand<IVdsServiceLoader>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT LoadService(LPCWSTR pwszMachineName, IVdsService** ppService) override {
        if (!ppService) return E_POINTER;
        *ppService = nullptr;
        HRESULT hr, staged;
        // Only the local machine is served, given as a null or empty name. The name is journalled
        // first, so a refused remote name still appears in the journal.
        if (!Enter("IVdsServiceLoader::LoadService", "", FromWide(pwszMachineName), &hr, &staged)) return hr;
        if (pwszMachineName && *pwszMachineName) return E_INVALIDARG;
        *ppService = new ServiceObject;
        return Done(S_OK, staged);
    }
};

}  // namespace

// ---------------------------------------------------------------- COM runtime

void* CoTaskMemAlloc(size_t cb) {
    // Zero bytes give null and are not counted; every caller in this document asks for at least
    // one byte.
    if (cb == 0) return nullptr;
    void* p = std::malloc(cb);
    if (p) ++g_task_blocks;
    return p;
}

void CoTaskMemFree(void* pv) {
    // Null is ignored; every block freed lowers the outstanding count.
    if (!pv) return;
    --g_task_blocks;
    std::free(pv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Fails before journalling when no CoInitialize is in effect, so such calls never reach the
    // journal.
    if (CoInitializeCount() == 0) return CO_E_NOTINITIALIZED;
    HRESULT hr, staged;
    if (!Enter("CoCreateInstance", "", Name(rclsid), &hr, &staged)) return hr;
    // Aggregation is refused, and any class other than the loader is not registered; both checks
    // come after journalling.
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    if (rclsid != CLSID_VdsLoader) return REGDB_E_CLASSNOTREG;
    auto* loader = new LoaderObject;
    // On success the caller holds the only reference once Release drops the one from construction;
    // on failure that Release destroys the loader.
    HRESULT q = loader->QueryInterface(riid, ppv);
    loader->Release();
    return Done(q, staged);
}

// ---------------------------------------------------------------- test support

int64_t VdsLiveObjects() {
    // Test counters: objects alive, references held and task blocks outstanding, read without any
    // lock.
    return g_live_objects.load();
}
int64_t VdsLiveReferences() {
    return g_live_references.load();
}
int64_t CoTaskMemOutstanding() {
    return g_task_blocks.load();
}

std::vector<std::string> VdsJournal() {
    // Formatted under the journal lock, oldest entry first.
    std::lock_guard<std::mutex> guard(JournalMutex());
    std::vector<std::string> lines;
    lines.reserve(Journal().entries.size());
    Journal().ForEach([&](const JournalEntry& entry) { lines.push_back(entry.Line()); });
    return lines;
}
void ClearVdsJournal() {
    // Empties the ring and restarts it at slot 0; the journal file is left as it is.
    std::lock_guard<std::mutex> guard(JournalMutex());
    Journal().entries.clear();
    Journal().next = 0;
}
uint64_t VdsNotificationsDelivered() {
    return g_notifications.load();
}
int VdsAdvisedSinks() {
    // The number of sinks advised and not yet unadvised or dropped with their service.
    Notifier& n = TheNotifier();
    std::lock_guard<std::mutex> guard(n.mutex);
    return static_cast<int>(n.sinks.size());
}

}  // namespace winhost
