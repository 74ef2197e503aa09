#pragma once
// Packaged-app activation: asks the system to start an installed packaged
// application by its application user model id, with one command-line string
// of arguments, and answers the process id of the started app.
//
// Only Windows has packaged apps; elsewhere the activation reports that it is
// not available, and the caller's launch fails with that error.
#include <cstdint>
#include <string>

#include "common/error.h"

namespace vv::platform {

inline constexpr const char* kPackagedActivationUnavailable = "packaged app activation is not available on this system";

// Blocking: run it on the blocking pool.
Result<std::uint32_t> packaged_app_activate(const std::string& app_user_model_id, const std::string& arguments);

}  // namespace vv::platform
