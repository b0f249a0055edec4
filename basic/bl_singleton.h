#pragma once
// Base of the process-wide services. Instance creates the one object on first use (thread-safe) and never
// destroys it: there is no orderly shutdown, and threads of a service may still run while the process
// exits.
namespace bl {

// InitParam and UnInitParam are the parameters that the service's Init and UnInit take.
template <typename T, typename InitParam = void*, typename UnInitParam = void*>
class BlSingleton {
  public:
    static T& Instance() {
        static T* instance = new T();
        return *instance;
    }

    virtual bool Init(InitParam param) = 0;
    virtual bool UnInit(UnInitParam param) = 0;

  protected:
    BlSingleton() = default;
    ~BlSingleton() = default;
};

}  // namespace bl
