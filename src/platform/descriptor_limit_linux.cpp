#include <sys/resource.h>

#include "platform/descriptor_limit.h"

namespace vv::platform {

std::optional<std::size_t> open_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace vv::platform
