#pragma once
// The Claude integration behind the helper's local-only Claude paths.
#include <memory>

#include "helper/services.h"

namespace vv::app {

// One for the process: it holds what the Claude routes remember between requests.
std::shared_ptr<helper::ClaudeService> claude_service();

}  // namespace vv::app
