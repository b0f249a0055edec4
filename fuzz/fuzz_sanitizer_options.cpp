// AddressSanitizer defaults of every fuzz target (ASAN_OPTIONS still overrides them).
// - quarantine_size_mb=32: a target frees nearly everything it allocates within one input, so with the
//   default 256 MB quarantine of freed memory each input's allocations land on pages not touched for a long
//   time, and page faults cost more than the input itself. 32 MB still holds the freed memory of hundreds of
//   inputs poisoned, far more than a use after free within one input (or its next) needs.
// - malloc_context_size=2: every allocation and free records its stack (the allocating function and its
//   caller) in the sanitizers' stack depot, which keeps each distinct stack for the rest of the run. The
//   fast unwinder follows frame pointers, and the system's libraries (jsoncpp, libstdc++, Crypto++) are built
//   without them: beyond the caller of an allocation made inside one of them it reads whatever that library
//   keeps in the frame register (a pointer to a parser's local value, a string's length) as return
//   addresses, so nearly every such allocation stored a stack never seen before. With 5 frames the depot of
//   wy_request_fuzz grew by 8 MB every two seconds on deeply nested JSON (a new value per nesting level) and
//   a run ran out of memory within minutes; two frames are always read from frames that have a frame
//   pointer, so the depot stays as small as the number of allocation sites. Detection is the same; only the
//   allocation and free stacks of a report are cut to 2 frames (the faulting access keeps its whole stack,
//   unwound without frame pointers). Replay a finding with
//   ASAN_OPTIONS=malloc_context_size=30:fast_unwind_on_malloc=0 for the full stacks.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32:malloc_context_size=2";
}
