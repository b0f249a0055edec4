#pragma once
// bl::BlFunction: small host utilities, called as static functions from any thread.
namespace bl {

class BlFunction {
public:
    // Suspends the calling thread for ms milliseconds of the library clock; always 0.
    static int BlSleep(int ms);
};

}  // namespace bl
