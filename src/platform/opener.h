#pragma once
// Opening a URL or a file with the desktop's default application: xdg-open
// with the target as its one argument (an argument vector, never a shell line).
#include <chrono>
#include <string_view>

#include "common/error.h"

namespace vv::platform {

// Fails when the target is empty or starts with "-" (it would read as an
// option), when xdg-open is missing, or when it ends with a failure code
// within the time limit; an opener still running then is left to finish.
Status open_with_desktop(std::string_view target, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace vv::platform
