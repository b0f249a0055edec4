// AddressSanitizer defaults of every fuzz target (ASAN_OPTIONS still overrides them).
// - quarantine_size_mb=32: a target frees nearly everything it allocates within one input, so with the
//   default 256 MB quarantine of freed memory each input's allocations land on pages not touched for a long
//   time, and page faults cost more than the input itself. 32 MB still holds the freed memory of hundreds of
//   inputs poisoned, far more than a use after free within one input (or its next) needs.
// - malloc_context_size=5: every allocation and free records its caller's stack, and with the default 30
//   frames that unwinding was the largest single cost of the targets that drive whole requests. Detection is
//   the same; only the allocation and free stacks of a report are cut to 5 frames (the faulting access keeps
//   its whole stack). Replay a finding with ASAN_OPTIONS=malloc_context_size=30 for the full stacks.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32:malloc_context_size=5";
}
