// Owners of what the disk service hands out, so that no path (an early return, a positive result code, a
// failure half-way) can skip a release:
// - BlComPtr<T>: one COM reference. It adopts a reference the caller already holds (a pointer an out-parameter
//   gave, or one AddRef'ed), releases it once, and moves but does not copy. put() hands its slot to a call that
//   returns a reference (releasing what it held before), QueryInterface fills another owner.
// - BlTaskMem<T>: one block of task memory (a text, an array of records), freed with CoTaskMemFree.
// - BlTaskMemRecord<Record>: a property record whose texts are task memory, all freed together when the owner
//   goes (a disk's five texts, a volume's name, a provider's name and version, a pack's name, a file system's
//   label, a LUN's four texts).
// - BlWalkVdsObjects: the walk over an IEnumVdsObject, one object at a time, each handed to a function and
//   released after it; the caller's own text is written when Next fails.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "winhost/wh_vds.h"

namespace bl {

template <typename T>
class BlComPtr {
  public:
    BlComPtr() = default;
    // Adopts one reference: the owner releases it, the caller no longer does.
    explicit BlComPtr(T* adopted) : object_(adopted) {}
    ~BlComPtr() { reset(); }

    BlComPtr(BlComPtr&& other) noexcept : object_(other.detach()) {}
    BlComPtr& operator=(BlComPtr&& other) noexcept {
        if (this != &other) reset(other.detach());
        return *this;
    }
    BlComPtr(const BlComPtr&) = delete;
    BlComPtr& operator=(const BlComPtr&) = delete;

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // The slot for a call that hands back a reference (`disk->GetPack(pack.put())`): what the owner held is
    // released first, so a slot filled twice does not leak.
    T** put() {
        reset();
        return &object_;
    }
    // The same slot as the void** that QueryInterface and CoCreateInstance take.
    void** put_void() { return reinterpret_cast<void**>(put()); }

    // Gives the reference up to the caller (an out-parameter of ours), who releases it.
    T* detach() {
        T* object = object_;
        object_ = nullptr;
        return object;
    }
    // Releases the reference held and adopts `adopted`.
    void reset(T* adopted = nullptr) {
        T* old = object_;
        object_ = adopted;
        if (old != nullptr) old->Release();
    }

    // Asks the object for another interface into `out` (which releases what it held). E_POINTER when this
    // owner holds nothing.
    template <typename U>
    winhost::HRESULT QueryInterface(winhost::REFIID iid, BlComPtr<U>* out) const {
        if (object_ == nullptr) {
            out->reset();
            return winhost::E_POINTER;
        }
        return object_->QueryInterface(iid, out->put_void());
    }

  private:
    T* object_ = nullptr;
};

template <typename T>
class BlTaskMem {
  public:
    BlTaskMem() = default;
    explicit BlTaskMem(T* adopted) : block_(adopted) {}
    ~BlTaskMem() { reset(); }

    BlTaskMem(BlTaskMem&& other) noexcept : block_(other.detach()) {}
    BlTaskMem& operator=(BlTaskMem&& other) noexcept {
        if (this != &other) reset(other.detach());
        return *this;
    }
    BlTaskMem(const BlTaskMem&) = delete;
    BlTaskMem& operator=(const BlTaskMem&) = delete;

    T* get() const { return block_; }
    T& operator[](size_t i) const { return block_[i]; }
    explicit operator bool() const { return block_ != nullptr; }

    // The slot for a call that hands back a block; what the owner held is freed first.
    T** put() {
        reset();
        return &block_;
    }
    T* detach() {
        T* block = block_;
        block_ = nullptr;
        return block;
    }
    void reset(T* adopted = nullptr) {
        T* old = block_;
        block_ = adopted;
        winhost::CoTaskMemFree(old);  // nothing for a null block
    }

  private:
    T* block_ = nullptr;
};

// One text in task memory.
using BlTaskMemString = BlTaskMem<winhost::WCHAR>;

// The task-memory texts of each property record, freed and cleared together.
void BlFreeRecordTexts(winhost::VDS_DISK_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_VOLUME_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_PROVIDER_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_PACK_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_FILE_SYSTEM_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_LUN_INFORMATION& lun);

// A property record filled by a GetProperties-like call; its texts are freed when the owner goes, whatever the
// call answered (a positive code such as "properties incomplete" fills the texts too).
template <typename Record>
class BlTaskMemRecord {
  public:
    BlTaskMemRecord() { std::memset(&record_, 0, sizeof record_); }
    ~BlTaskMemRecord() { BlFreeRecordTexts(record_); }
    BlTaskMemRecord(const BlTaskMemRecord&) = delete;
    BlTaskMemRecord& operator=(const BlTaskMemRecord&) = delete;

    // The record for the call to fill: texts of an earlier fill are freed and the record zeroed first.
    Record* put() {
        BlFreeRecordTexts(record_);
        std::memset(&record_, 0, sizeof record_);
        return &record_;
    }
    const Record& operator*() const { return record_; }
    const Record* operator->() const { return &record_; }
    Record& get() { return record_; }

  private:
    Record record_;
};

// How a walk tells that an enumerator's Next failed: the call site's own text (one %X for the result), written
// to the system log under the call site's file, line and function, printed to standard output, or not at all.
// Built by the macros below so that the log line names the caller.
struct BlWalkReport {
    enum class Sink { kLog, kConsole, kNone };
    Sink sink = Sink::kNone;
    const char* text = nullptr;
    bool negative_only = false;  // a positive result other than the end mark ends the walk unreported
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;

    void operator()(winhost::HRESULT hr) const;
};

// Any result of Next other than S_OK and the end mark S_FALSE is written with the text.
#define BL_WALK_LOG(text) \
    (::bl::BlWalkReport{::bl::BlWalkReport::Sink::kLog, text, false, __FILE__, __LINE__, __PRETTY_FUNCTION__})
// Only a negative result is written; a positive one still ends the walk with its code.
#define BL_WALK_LOG_NEGATIVE(text) \
    (::bl::BlWalkReport{::bl::BlWalkReport::Sink::kLog, text, true, __FILE__, __LINE__, __PRETTY_FUNCTION__})
#define BL_WALK_CONSOLE(text) \
    (::bl::BlWalkReport{::bl::BlWalkReport::Sink::kConsole, text, false, nullptr, 0, nullptr})
#define BL_WALK_UNREPORTED (::bl::BlWalkReport{})

// What a visitor answers for one object: go on with the next, or end the walk with a code.
struct BlWalkStep {
    int code = 0;
    bool stop = false;
};
inline BlWalkStep BlWalkNext() {
    return {};
}
inline BlWalkStep BlWalkEnd(int code) {
    return {code, true};
}

// Walks the enumerator: Next for one object at a time until S_FALSE, which ends the walk with 0. Any other
// result than S_OK is reported (see BlWalkReport) and ends the walk with that result; an object Next handed out
// with it is released all the same. Each object is handed to `visit` (as IUnknown*, borrowed: the walk releases
// it after the visit). A visitor returning int ends the walk on a non-zero value with that value; one returning
// BlWalkStep ends it when the step says so.
template <typename Visit>
int BlWalkVdsObjects(winhost::IEnumVdsObject* objects, const BlWalkReport& next_failed, Visit&& visit) {
    for (;;) {
        BlComPtr<winhost::IUnknown> object;
        winhost::ULONG fetched = 0;
        winhost::HRESULT hr = objects->Next(1, object.put(), &fetched);
        if (hr == winhost::S_FALSE) return 0;
        if (hr != winhost::S_OK) {
            next_failed(hr);
            return hr;
        }
        using Answer = std::invoke_result_t<Visit&, winhost::IUnknown*>;
        if constexpr (std::is_same_v<Answer, BlWalkStep>) {
            BlWalkStep step = visit(object.get());
            if (step.stop) return step.code;
        } else {
            int code = visit(object.get());
            if (code != 0) return code;
        }
    }
}

}  // namespace bl
