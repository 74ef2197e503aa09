#include "platform/process.h"

namespace vv::platform {

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    auto snapshot = process_snapshot();
    if (!snapshot) return false;
    for (const auto& e : *snapshot)
        if (e.pid == pid) return true;
    return false;
}

}  // namespace vv::platform
