// AddressSanitizer defaults of every fuzz target (ASAN_OPTIONS still overrides them). A target frees nearly
// everything it allocates within one input, so with the default 256 MB quarantine of freed memory each
// input's allocations land on pages not touched for a long time, and page faults cost more than the input
// itself. 32 MB still holds the freed memory of hundreds of inputs poisoned, far more than a use after free
// within one input (or its next) needs.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32";
}
