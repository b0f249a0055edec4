// Every thread of a program can report its own crash. On Windows a stack overflow on any thread reaches the
// process's unhandled-exception filter; on Linux the fatal signal of an overflow can only be handled on a
// stack other than the one that overflowed, and an alternate signal stack belongs to one thread. So each
// thread that the programs or this layer start takes one at its start, through this one call (the library's
// threads, the disk transfer helpers, the disk service's notification thread), and the thread that installs
// the crash handler takes one too.
#pragma once

namespace winhost {

// Gives the calling thread an alternate signal stack of its own, unless it has one already (a sanitizer's,
// or one from an earlier call). The stack is released when the thread ends. Nothing is reported when no
// stack can be had: the thread then runs as before.
void EnsureSignalStack();

}  // namespace winhost
