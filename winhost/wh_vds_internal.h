// What the files of the simulated disk service (wh_vds_*.cpp) share: the journal and the staged faults every
// call enters through, the text helpers, the lookups over the disk model, the object base, the enumerator
// filled during a call, the constructors of the objects and the registry of advise sinks. Used by those files
// only: the disk service's own face is wh_vds.h.
#pragma once

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"
#include "winhost/wh_vds.h"

namespace winhost {
namespace vds {

constexpr uint64_t kMiB = 1024ull * 1024;
const HRESULT kHostNotReady = HRESULT_FROM_WIN32(ERROR_NOT_READY);

// The objects and references handed out and not yet released (wh_vds_object.cpp).
extern std::atomic<int64_t> g_live_objects;
extern std::atomic<int64_t> g_live_references;

// ---------------------------------------------------------------- journal

// An object or an argument as the journal and the staged faults name it. It is kept unformatted (a disk
// number, a GUID) until a text is needed: a scan makes thousands of calls, and nearly always nothing reads
// their names (no fault staged, no journal file, nobody asking for the journal).
class Name {
  public:
    Name() = default;
    Name(const char* text) : kind_(text && *text ? kText : kNone), text_(text ? text : "") {}
    Name(std::string text) : kind_(text.empty() ? kNone : kText), text_(std::move(text)) {}
    // "{GUID}" followed by `suffix`.
    Name(const GUID& guid, std::string suffix = std::string())
        : kind_(kGuid), guid_(guid), text_(std::move(suffix)) {}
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
    void Resolve(const DiskModel& m) {
        if (kind_ != kProvider) return;
        if (const ProviderRecord* p = m.FindProvider(guid_)) text_ = p->dynamic ? "dynamic" : "basic";
        kind_ = kText;
    }
    bool Empty() const { return kind_ == kNone; }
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
    std::string Line() const {
        std::string line = method;
        if (!object.Empty()) line += "[" + object.Text() + "]";
        return line + "(" + args.Text() + ")";
    }
};

void AddJournal(JournalEntry entry, bool to_file);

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
// Runs the test's call hook (SetVdsCallHook), when one is set, for the method.
void RunCallHook(const char* method);

template <typename Read>
bool EnterWith(const char* method, Name object, Name args, HRESULT* hr, HRESULT* staged, const Read* read) {
    RunCallHook(method);
    *staged = S_OK;
    struct Step {
        const char* method;
        Name* object;
        const Read* read;
        bool any = false, journal = false, read_done = false;
    } step{method, &object, read};
    const DWORD rc = ReadHost([&step](const HostState& s) {
        step.object->Resolve(s.storage);
        if (!s.faults.calls.empty()) {
            step.any = s.faults.calls.count(step.method) ||
                       (!step.object->Empty() &&
                        s.faults.calls.count(std::string(step.method) + "@" + step.object->Text()));
        }
        step.journal = s.storage.journal;
        if (!step.any && step.read) {
            (*step.read)(s.storage);
            step.read_done = true;
        }
    });
    std::string specific;
    if (rc == ERROR_SUCCESS && step.any && !object.Empty())
        specific = std::string(method) + "@" + object.Text();
    AddJournal(JournalEntry{method, std::move(object), std::move(args)}, rc == ERROR_SUCCESS && step.journal);
    if (rc != ERROR_SUCCESS) {
        *hr = kHostNotReady;
        return false;
    }
    if (!step.any) return true;
    DWORD code = 0;
    if (UpdateHost([&](HostState& s) {
            bool changed = false;
            if (!specific.empty()) code = TakeCallFault(s, specific, &changed);
            if (code == 0) code = TakeCallFault(s, method, &changed);
            return changed;
        }) != ERROR_SUCCESS) {
        *hr = kHostNotReady;
        return false;
    }
    HRESULT c = static_cast<HRESULT>(code);
    if (c < 0) {
        *hr = c;
        return false;
    }
    *staged = c;
    if (read && !step.read_done && FAILED(ReadModel(*read))) {
        *hr = kHostNotReady;
        return false;
    }
    return true;
}

bool Enter(const char* method, Name object, Name args, HRESULT* hr, HRESULT* staged);

// Enter with the call's read of the model (see EnterWith).
template <typename Read>
bool Enter(const char* method, Name object, Name args, HRESULT* hr, HRESULT* staged, const Read& read) {
    return EnterWith<Read>(method, std::move(object), std::move(args), hr, staged, &read);
}

inline HRESULT Done(HRESULT result, HRESULT staged) {
    return (result == S_OK && staged > 0) ? staged : result;
}

// The operation result staged for an asynchronous method ("IVdsAsync::Result@<method>"), or S_OK.
HRESULT StagedOperation(const char* method);

// Changes the model in one locked step; fn returns the call's result, and the state is written when it
// set *changed.
HRESULT ChangeModel(const std::function<HRESULT(DiskModel&, bool*)>& fn);

// ---------------------------------------------------------------- text helpers

// The UTF-8 text made of `parts` one after the other, as wide text in task memory.
LPWSTR TaskString(std::initializer_list<std::string_view> parts);
LPWSTR TaskString(const std::string& utf8);

// A number's decimal digits, for names made of a prefix and a number.
struct Decimal {
    explicit Decimal(uint64_t value) : size(std::to_chars(text, text + sizeof text, value).ptr - text) {}
    std::string_view View() const { return std::string_view(text, size); }
    char text[20];
    size_t size;
};

char* TaskNarrow(const std::string& text);
std::string FromWide(const WCHAR* text);

inline bool Same(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

GUID NewGuid();

// ---------------------------------------------------------------- lookups per state

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Values by key, for lookups by binary search: entries with the same key keep the order they were added in.
// Rebuilt in place, so once its vector has grown to the largest model seen a rebuild allocates nothing.
template <typename Key, typename Value, typename Less = std::less<Key>>
class SortedTable {
  public:
    void Clear() { entries_.clear(); }
    void Add(const Key& key, const Value& value) { entries_.push_back(Entry{key, entries_.size(), value}); }
    // After the last Add, before any lookup.
    void Sort() {
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (Less()(a.key, b.key)) return true;
            if (Less()(b.key, a.key)) return false;
            return a.order < b.order;
        });
    }
    // The value first added with the key, or null.
    const Value* First(const Key& key) const {
        auto it = Lower(key);
        return it != entries_.end() && !Less()(key, it->key) ? &it->value : nullptr;
    }
    // Calls fn(value) for every value with the key, in the order added.
    template <typename Fn>
    void ForEach(const Key& key, Fn fn) const {
        for (auto it = Lower(key); it != entries_.end() && !Less()(key, it->key); ++it) fn(it->value);
    }

  private:
    struct Entry {
        Key key;
        size_t order;
        Value value;
    };
    typename std::vector<Entry>::const_iterator Lower(const Key& key) const {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry& e, const Key& k) { return Less()(e.key, k); });
    }
    std::vector<Entry> entries_;
};

// The lookups a scan makes over and over, for one state of the model: the disks by number and id (the
// first one, as DiskModel's Find functions give it), the volumes by id with whether the service shows them,
// each pack's disks and visible volumes in model order, and whether a pack is dynamic. A scan asks every pack
// for its disks and volumes and every object for its record, and finding each anew walked every volume and
// every disk.
// Built by the first call that reads a state and kept while readers are handed that very state, unchanged
// (ReadSnapshot): the pointers stay valid exactly that long. Touched only inside ReadHost functions, so
// under the host's in-process lock.
struct ModelIndex {
    uint64_t snapshot = 0;
    const DiskModel* model = nullptr;
    SortedTable<uint32_t, const DiskRecord*> disk_by_number;
    SortedTable<GUID, const DiskRecord*, GuidLess> disk_by_id;
    SortedTable<GUID, const DiskRecord*, GuidLess> pack_disks;  // pack -> disk, in model order
    SortedTable<GUID, std::pair<const VolumeRecord*, bool>, GuidLess> volume_by_id;  // and whether visible
    SortedTable<GUID, GUID, GuidLess> pack_volumes;                                  // pack -> volume
    SortedTable<GUID, bool, GuidLess> pack_dynamic;
    // Every volume extent on a disk, in model order (volume, plex, extent).
    struct Extent {
        const VolumeRecord* volume;
        const PlexRecord* plex;
        const VolumeExtentRecord* extent;
    };
    SortedTable<uint32_t, Extent> extents_by_disk;
    std::vector<GUID> packs;  // the packs of one volume's disks, while building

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
        for (const auto& v : m.volumes)
            for (const auto& plex : v.plexes)
                for (const auto& e : plex.extents) extents_by_disk.Add(e.disk, Extent{&v, &plex, &e});
        extents_by_disk.Sort();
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
const ModelIndex* IndexOf(const DiskModel& m);
const DiskRecord* FindDisk(const DiskModel& m, uint32_t number);
const DiskRecord* FindDiskById(const DiskModel& m, const GUID& id);
// The volume with the id when the service shows it (every disk under it online), else null.
const VolumeRecord* FindVisibleVolume(const DiskModel& m, const GUID& id);
bool IsDynamic(const DiskModel& m, const DiskRecord& d);

// Calls fn(volume, plex, extent) for every volume extent on the disk, in model order.
template <typename Fn>
void ForEachExtentOn(const DiskModel& m, uint32_t disk, Fn fn) {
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
    uint64_t begin, end;
};

// The usable byte range of a disk for partitions or dynamic extents.
Range UsableRange(const DiskRecord& d);
// Used ranges of a disk, sorted: its partitions for a basic disk, the volume extents for a dynamic one.
std::vector<Range> UsedRanges(const DiskModel& m, const DiskRecord& d);
std::vector<Range> FreeRanges(const DiskModel& m, const DiskRecord& d);
// The first free place of `size` bytes on the disk; false when there is none.
bool FindFree(const DiskModel& m, const DiskRecord& d, uint64_t size, uint64_t* offset);
// The volume of a basic partition: the volume with an extent at the partition's offset on that disk.
VolumeRecord* VolumeAtPartition(DiskModel& m, uint32_t disk, uint64_t offset);
void NoteVolumeLetters(DiskModel& m, const VolumeRecord& v, uint32_t event);
// Rewrites the MBR partition table and signature in the disk's image so that raw reads agree with the model.
void SyncImageMbr(const DiskRecord& d);

// ---------------------------------------------------------------- object base

class Counted {
  public:
    Counted() {
        ++g_live_objects;
        ++g_live_references;
    }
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

#define WH_VDS_REFCOUNT             \
    ULONG AddRef() override {       \
        return Ref();               \
    }                               \
    ULONG Release() override {      \
        ULONG left = Unref();       \
        if (left == 0) delete this; \
        return left;                \
    }

template <typename Want, typename Have>
HRESULT Hand(Have* object, void** out) {
    *out = static_cast<Want*>(object);
    object->AddRef();
    return S_OK;
}

// ---------------------------------------------------------------- enumerator

class Enumerator;

// An enumerator filled during a call's read of the model: handed out when the call succeeds, else released
// with whatever it holds.
class Listing {
  public:
    Listing();
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    void Add(IUnknown* item);
    void HandTo(IEnumVdsObject** ppEnum);

  private:
    Enumerator* enumerator_;
};

// ---------------------------------------------------------------- async

HRESULT NewAsync(HRESULT result, IVdsAsync** ppAsync, VDS_ASYNC_OUTPUT_TYPE type = VDS_ASYNCOUT_UNKNOWN);
HRESULT NewAsync(HRESULT result, IVdsAsync** ppAsync, const VDS_ASYNC_OUTPUT& out);

// ---------------------------------------------------------------- objects

IUnknown* NewProvider(const GUID& id);
// The host's one hardware provider, which is no provider of the disk model (wh_vds_provider.cpp).
IUnknown* NewHardwareProvider();
const GUID& HardwareProviderId();
IUnknown* NewPack(const GUID& id);
IUnknown* NewDisk(const GUID& id, uint32_t number);
IUnknown* NewVolume(const GUID& id);
IUnknown* NewPlex(const GUID& volume, const GUID& plex);

// ---------------------------------------------------------------- notifications

struct Advised {
    DWORD cookie;
    const void* service;
    IVdsAdviseSink* sink;
};

struct Notifier {
    std::mutex mutex;
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // written when a sink is advised
    std::vector<Advised> sinks;
    DWORD next_cookie = 1;
    bool started = false;
    uint64_t seen = 0;  // the disk-change counter already delivered
    std::string dir;    // the host directory the counter belongs to
};

Notifier& TheNotifier();
void NotifyLoop();

}  // namespace vds
}  // namespace winhost
