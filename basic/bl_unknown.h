#pragma once
// Intrusive reference counting: an object starts with one reference, owned by its creator, and deletes
// itself when the count reaches zero.
#include <atomic>
#include <cassert>

namespace bl {

class BlUnkown {
  public:
    BlUnkown() { AddRef(); }
    virtual ~BlUnkown() = default;
    BlUnkown(const BlUnkown&) = delete;
    BlUnkown& operator=(const BlUnkown&) = delete;

    virtual int AddRef() {
        int count = _ref_count.fetch_add(1, std::memory_order_relaxed) + 1;
        assert(count > 0 && "_ref_count > 0");
        return count;
    }
    virtual int Release() {
        int count = _ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        assert(count >= 0 && "_ref_count > 0");
        if (count == 0) delete this;
        return count;
    }
    virtual bool Init(void*) { return true; }
    virtual bool UnInit(void*) { return true; }

  private:
    std::atomic<int> _ref_count{0};
};

// Holds one reference: adopts the one its creator passes and releases it at the end of the scope.
// Not copyable (a copy would release twice).
template <typename T>
class BlUnkownAutoPtr {
  public:
    explicit BlUnkownAutoPtr(T* object = nullptr) : object_(object) {}
    ~BlUnkownAutoPtr() {
        if (object_ != nullptr) object_->Release();
    }
    BlUnkownAutoPtr(const BlUnkownAutoPtr&) = delete;
    BlUnkownAutoPtr& operator=(const BlUnkownAutoPtr&) = delete;

    T* Get() const { return object_; }
    T* operator->() const { return object_; }

  private:
    T* object_;
};

}  // namespace bl
