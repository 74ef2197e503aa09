#include "platform/memory.h"

#include <malloc.h>

namespace vv::platform {

namespace {
// Enough that workers rarely wait on one another's allocations; few enough
// that the footprint does not grow with the core count.
constexpr int kArenas = 4;
}  // namespace

void allocator_limit_arenas() { (void)::mallopt(M_ARENA_MAX, kArenas); }

void allocator_release_free_memory() { (void)::malloc_trim(0); }

}  // namespace vv::platform
