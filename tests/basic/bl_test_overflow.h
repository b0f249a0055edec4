#pragma once
// A stack overflow on purpose, for the tests of the crash-dump handler.

namespace bl_test {

// Recurses until the stack is gone; each frame holds a buffer the compiler cannot fold away.
inline int Overflow(volatile int* depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(*depth);
    if (++*depth < 0) return frame[0];  // never: the stack ends long before
    return Overflow(depth) + frame[0];
}

}  // namespace bl_test
