#pragma once
// Units of work for the worker pool: bl::BlTask and its bound form bl::BlPtrTask, which calls one member
// function of a reference-counted object with one argument.
#include <new>
#include <string>

#include "basic/bl_unknown.h"

namespace bl {

class BlTask : public BlUnkown {
  public:
    BlTask() = default;
    ~BlTask() override = default;

    // Does the work.
    virtual void Run() = 0;
    // Ends the task's life after Run.
    virtual void Destroy() = 0;

    const std::string& GetName() const { return name_; }

  protected:
    std::string name_;
};

template <typename A>
struct Tuple1 {
    explicit Tuple1(const A& value) : a(value) {}
    A a;
};

template <typename T, typename M, typename A>
auto InvokeMethod(T* object, M member, Tuple1<A>* arguments) {
    return (object->*member)(arguments->a);
}

template <typename T, typename M, typename Args>
class BlPtrTask;

// Holds a reference to its object from construction until destruction, so the object outlives the task.
template <typename T, typename M, typename A>
class BlPtrTask<T, M, Tuple1<A>> : public BlTask {
  public:
    BlPtrTask(T* object, M member, const char* name, Tuple1<A>* arguments)
        : object_(object), member_(member), arguments_(arguments) {
        name_ = name ? name : "";
        if (object_ != nullptr) object_->AddRef();
    }
    ~BlPtrTask() override {
        if (object_ != nullptr) object_->Release();
        object_ = nullptr;
        delete arguments_;
    }

    void Run() override {
        if (object_ != nullptr) InvokeMethod(object_, member_, arguments_);
    }
    // Deletes the task whatever its reference count.
    void Destroy() override { delete this; }

  private:
    T* object_;
    M member_;
    Tuple1<A>* arguments_;
};

template <typename A>
Tuple1<A>* MakeTuple(const A& value) {
    return new (std::nothrow) Tuple1<A>(value);
}

// Null when the task cannot be allocated.
template <typename T, typename M, typename A>
BlPtrTask<T, M, Tuple1<A>>* MakePtrTask(T* object, M member, const char* name, const A& value) {
    Tuple1<A>* arguments = MakeTuple(value);
    if (arguments == nullptr) return nullptr;
    auto* task = new (std::nothrow) BlPtrTask<T, M, Tuple1<A>>(object, member, name, arguments);
    if (task == nullptr) delete arguments;
    return task;
}

}  // namespace bl
