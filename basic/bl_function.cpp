#include "basic/bl_function.h"

#include "basic/bl_clock.h"

namespace bl {

int BlFunction::BlSleep(int ms) {
    BlClock::Sleep(ms);
    return 0;
}

}  // namespace bl
