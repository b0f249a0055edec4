// Internal: the set of open handles of one kind, so that a closed, foreign or garbage handle is refused
// with ERROR_INVALID_HANDLE instead of being followed.
#pragma once

#include <mutex>
#include <unordered_set>

namespace winhost {

template <typename T>
class HandleTable {
  public:
    T* Add(T* object) {
        std::lock_guard<std::mutex> guard(mutex_);
        live_.insert(object);
        return object;
    }
    // A copy of the object behind an open handle; false for anything else.
    bool Get(const T* handle, T* copy) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = live_.find(const_cast<T*>(handle));
        if (it == live_.end()) return false;
        *copy = **it;
        return true;
    }
    bool Close(T* handle) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (live_.erase(handle) == 0) return false;
        delete handle;
        return true;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return live_.size();
    }

  private:
    std::mutex mutex_;
    std::unordered_set<T*> live_;
};

}  // namespace winhost
