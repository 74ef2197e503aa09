#pragma once
// The allocator's footprint.
//
// The C library keeps one allocation arena per thread that allocated, up to
// eight per core, and keeps freed memory in them: after a few long streams on
// many workers the resident size grows with the number of cores, and the
// memory of a large request stays resident after it is answered. It also
// raises its threshold for mapping large blocks on their own each time such a
// block is freed, so the growing buffers of a long answer (its text, its
// closing events) then come from the arenas, where each doubling leaves the
// smaller block behind and the arena keeps the sum.
#include <cstddef>

namespace vv::platform {

// Bounds the allocator: a few arenas shared by all threads, and blocks of
// 256 KiB or more mapped on their own (and unmapped when freed) whatever came
// before. Call once, before the worker threads start.
void allocator_bound_footprint();
// Gives memory the allocator holds free back to the system (after a request
// with a large body, say).
void allocator_release_free_memory();

}  // namespace vv::platform
