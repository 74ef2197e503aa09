#pragma once
// The Claude integration behind the helper's local-only Claude paths.
#include <memory>

#include "helper/services.h"

namespace vv::app {

std::shared_ptr<helper::ClaudeService> claude_service();

}  // namespace vv::app
