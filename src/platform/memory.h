#pragma once
// The allocator's footprint.
//
// The C library keeps one allocation arena per thread that allocated, up to
// eight per core, and keeps freed memory in them: after a few long streams on
// many workers the resident size grows with the number of cores, and the
// memory of a large request stays resident after it is answered.
#include <cstddef>

namespace vv::platform {

// Bounds the allocator to a few arenas shared by all threads; call once,
// before the worker threads start.
void allocator_limit_arenas();
// Gives memory the allocator holds free back to the system (after a request
// with a large body, say).
void allocator_release_free_memory();

}  // namespace vv::platform
