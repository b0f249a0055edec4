#pragma once
// The two forms in which the Windows-facing functions report on standard output: printf-style texts, which
// carry their own line ends, and stream lines, which get one. Both go through bl::BlConsole::Out.
#include <string>

#include "basic/bl_console.h"

namespace bl {

void BlConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void BlConsoleLine(const std::string& text) {
    BlConsole::Out(text + "\n");
}

}  // namespace bl
