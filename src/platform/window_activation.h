#pragma once
// Bringing a running program's main window to the front, found by its process
// id. This platform has no such service for a background launcher; the call
// reports that it is not available and the caller carries on without it.
#include <cstdint>

#include "common/error.h"

namespace vv::platform {

inline constexpr const char* kWindowActivationUnavailable = "window activation is not available on this system";

Status window_activate_for_process(std::uint32_t pid);

}  // namespace vv::platform
