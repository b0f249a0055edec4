/*
 * Formats printf-style arguments into a string that is sized by a first measuring call, and prints
 * it through BlConsole::Out.
 */
#include "basic/bl_console_print.h"

#include <cstdarg>
#include <cstdio>

namespace bl {

void BlConsolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring call consumes its va_list, so it gets a copy; an empty result or a format
    // error (n <= 0) prints nothing.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(n));
        BlConsole::Out(text);
    }
    va_end(args);
}

}  // namespace bl
