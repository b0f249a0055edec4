// Owners of what the disk service hands out, so that no path (an early return, a positive result code, a
// failure half-way) can skip a release:
// - BlComPtr<T>: one COM reference. It adopts a reference the caller already holds (a pointer an
//   out-parameter gave, or one AddRef'ed), releases it once, and moves but does not copy. put() hands its
//   slot to a call that returns a reference (releasing what it held before), QueryInterface fills another.
// - BlTaskMem<T>: one block of task memory (a text, an array of records), freed with CoTaskMemFree.
// - BlTaskMemTextList: a task-memory array of task-memory texts (a volume's access paths).
// - BlTaskMemRecord<Record>: a property record whose texts are task memory, all freed together when the owner
//   goes (a disk's five texts, a volume's name, a provider's name and version, a pack's name, a file system's
//   label, a LUN's four texts).
// - BlWalkVdsObjects: the walk over an IEnumVdsObject, one object at a time, each handed to a function and
//   released after it; the caller's own text is written when Next fails.
// - BlObtained: the result of a call that hands back an object and a code, so that no object is always a
//   failure. The operations that hand an object to their caller take its owner (BlComPtr<T>*) rather than a
//   raw T** and answer through BlObtained: 0 comes only with the object.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "winhost/wh_vds.h"

namespace bl {

// What BlComPtr and BlTaskMem share: one pointer, given back once with `Free` (a reference released, a block
// freed), moved but never copied.
template <typename T, typename Free>
class BlUniqueOwner {
  public:
    BlUniqueOwner() = default;
    // Adopts what `adopted` points at: the owner gives it back, the caller no longer does.
    explicit BlUniqueOwner(T* adopted) : held_(adopted) {}
    ~BlUniqueOwner() { reset(); }

    BlUniqueOwner(BlUniqueOwner&& other) noexcept : held_(other.detach()) {}
    BlUniqueOwner& operator=(BlUniqueOwner&& other) noexcept {
        if (this != &other) reset(other.detach());
        return *this;
    }
    BlUniqueOwner(const BlUniqueOwner&) = delete;
    BlUniqueOwner& operator=(const BlUniqueOwner&) = delete;

    T* get() const { return held_; }
    explicit operator bool() const { return held_ != nullptr; }

    // The slot for a call that hands one back (`disk->GetPack(pack.put())`): what the owner held is given
    // back first, so a slot filled twice does not leak.
    T** put() {
        reset();
        return &held_;
    }
    // Gives it up to the caller (an out-parameter of ours), who then gives it back.
    T* detach() {
        T* held = held_;
        held_ = nullptr;
        return held;
    }
    // Gives back what is held and adopts `adopted`.
    void reset(T* adopted = nullptr) {
        T* old = held_;
        held_ = adopted;
        if (old != nullptr) Free()(old);
    }

  private:
    T* held_ = nullptr;
};

struct BlComRelease {
    template <typename T>
    void operator()(T* object) const {
        object->Release();
    }
};

struct BlTaskMemFree {
    void operator()(void* block) const { winhost::CoTaskMemFree(block); }
};

// The result of a call that hands back an object and a code: the code as it is when the object came, and a
// failure when it did not, whatever the code said (the call's own failure, else E_FAIL for S_OK or a positive
// code). A caller that tests FAILED() and one that tests for S_OK then both stop where there is nothing to
// go on with.
template <typename Owner>
winhost::HRESULT BlObtained(const Owner& object, winhost::HRESULT hr) {
    return object || winhost::FAILED(hr) ? hr : winhost::E_FAIL;
}

template <typename T>
class BlComPtr : public BlUniqueOwner<T, BlComRelease> {
  public:
    using BlUniqueOwner<T, BlComRelease>::BlUniqueOwner;

    T* operator->() const { return this->get(); }
    // The slot as the void** that QueryInterface and CoCreateInstance take.
    void** put_void() { return reinterpret_cast<void**>(this->put()); }

    // Asks the object for another interface into `out` (which releases what it held). E_POINTER when this
    // owner holds nothing; a failure when no interface came back (BlObtained).
    template <typename U>
    winhost::HRESULT QueryInterface(winhost::REFIID iid, BlComPtr<U>* out) const {
        if (!*this) {
            out->reset();
            return winhost::E_POINTER;
        }
        return BlObtained(*out, this->get()->QueryInterface(iid, out->put_void()));
    }
};

template <typename T>
class BlTaskMem : public BlUniqueOwner<T, BlTaskMemFree> {
  public:
    using BlUniqueOwner<T, BlTaskMemFree>::BlUniqueOwner;

    T& operator[](size_t i) const { return this->get()[i]; }
};

// One text in task memory.
using BlTaskMemString = BlTaskMem<winhost::WCHAR>;

// The result of a call that hands back a task-memory array and its length: a length without an array is a
// failure (BlObtained), an empty array may come as none.
template <typename T, typename Count>
winhost::HRESULT BlObtainedArray(const BlTaskMem<T>& array, const Count& count, winhost::HRESULT hr) {
    return count > 0 ? BlObtained(array, hr) : hr;
}

// A task-memory array of task-memory texts and its length (a volume's access paths): every text and the
// array are freed together.
class BlTaskMemTextList {
  public:
    BlTaskMemTextList() = default;
    ~BlTaskMemTextList() { reset(); }
    BlTaskMemTextList(const BlTaskMemTextList&) = delete;
    BlTaskMemTextList& operator=(const BlTaskMemTextList&) = delete;

    // The two slots of the call that fills the list (`QueryAccessPaths(paths.put(), paths.put_count())`);
    // what the owner held is freed first.
    winhost::LPWSTR** put() {
        reset();
        return &texts_;
    }
    winhost::LONG* put_count() { return &count_; }

    winhost::LONG size() const { return texts_ != nullptr && count_ > 0 ? count_ : 0; }
    winhost::LPWSTR operator[](winhost::LONG i) const { return texts_[i]; }

    void reset() {
        for (winhost::LONG i = 0; i < size(); ++i) winhost::CoTaskMemFree(texts_[i]);
        winhost::CoTaskMemFree(texts_);
        texts_ = nullptr;
        count_ = 0;
    }

  private:
    winhost::LPWSTR* texts_ = nullptr;
    winhost::LONG count_ = 0;
};

// The task-memory texts of each property record, freed and cleared together.
void BlFreeRecordTexts(winhost::VDS_DISK_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_VOLUME_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_PROVIDER_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_PACK_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_FILE_SYSTEM_PROP& prop);
void BlFreeRecordTexts(winhost::VDS_LUN_INFORMATION& lun);

// A property record filled by a GetProperties-like call; its texts are freed when the owner goes, whatever
// the call answered (a positive code such as "properties incomplete" fills the texts too).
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

// How a walk tells that an enumerator's Next failed: the call site's own text (one %X for the result),
// written to the system log under the call site's file, line and function, printed to standard output, or not
// at all. Built by the macros below so that the log line names the caller.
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
// result than S_OK is reported (see BlWalkReport) and ends the walk with that result; an object Next handed
// out with it is released all the same. S_OK without an object ends it with E_FAIL. Each object is handed to
// `visit` (as IUnknown*, borrowed: the walk releases it after the visit). A visitor returning int ends the
// walk on a non-zero value with that value; one returning BlWalkStep ends it when the step says so.
template <typename Visit>
int BlWalkVdsObjects(winhost::IEnumVdsObject* objects, const BlWalkReport& next_failed, Visit&& visit) {
    for (;;) {
        BlComPtr<winhost::IUnknown> object;
        winhost::ULONG fetched = 0;
        winhost::HRESULT hr = objects->Next(1, object.put(), &fetched);
        if (hr == winhost::S_FALSE) return 0;
        hr = BlObtained(object, hr);  // an answer without an object ends the walk as a failure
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
