// The disk, partition and volume records are plain values: copied member by member, owning their texts
// and vectors. The partition record owns no memory at all.
#include "storage/bl_san_disk_info.h"

#include <type_traits>

namespace bl {

static_assert(std::is_copy_constructible<BlSanDiskInfo>::value &&
                  std::is_copy_assignable<BlSanDiskInfo>::value,
              "disk records are copied member by member");
static_assert(std::is_copy_constructible<BlSanVolumeInfo>::value,
              "volume records are copied member by member");
static_assert(std::is_trivially_copyable<BlSanPartitionInfo>::value, "a partition record owns no memory");

}  // namespace bl
