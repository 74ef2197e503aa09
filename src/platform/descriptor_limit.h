#pragma once
// How many descriptors this process may hold open at once (on this platform
// the soft RLIMIT_NOFILE; on Windows, where sockets are handles without such
// a small limit, the stand-in answers none).
#include <cstddef>
#include <optional>

namespace vv::platform {

// None when the limit cannot be read or there is none.
std::optional<std::size_t> open_descriptor_limit();

}  // namespace vv::platform
