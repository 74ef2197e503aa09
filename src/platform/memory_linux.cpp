#include "platform/memory.h"

#include <malloc.h>

namespace vv::platform {

namespace {
// Enough that workers rarely wait on one another's allocations; few enough
// that the footprint does not grow with the core count.
constexpr int kArenas = 4;
// Larger than any per-chunk buffer of a stream (a read of the relay's answer
// and the events it becomes), so that only the rare large blocks pay for a
// mapping of their own.
constexpr int kMapThreshold = 256 << 10;
// Free memory at the top of an arena beyond this goes back to the system.
constexpr int kTrimThreshold = 1 << 20;
}  // namespace

void allocator_bound_footprint() {
    (void)::mallopt(M_ARENA_MAX, kArenas);
    // Setting the thresholds also keeps the allocator from raising them.
    (void)::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void allocator_release_free_memory() { (void)::malloc_trim(0); }

}  // namespace vv::platform
