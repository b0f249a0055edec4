// storage_test: the storage test commands as a program of their own. Run it against a host directory:
//   WINHOST_DIR=/path/to/host storage_test getsig 1
#include "basic/bl_clock.h"
#include "storage/bl_storage_test.h"

int main(int argc, char** argv) {
    bl::BlClock::InitFromEnvironment();
    return bl::storageTestMain(argc, argv);
}
