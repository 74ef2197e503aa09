#pragma once
// The Claude integration behind the helper's local-only Claude paths.
#include <memory>

#include "helper/services.h"
#include "service/api_transport.h"

namespace vv::app {

// One per set of ports: it holds what the Claude routes remember between
// requests, and reaches the relay through `api_clients`.
std::shared_ptr<helper::ClaudeService> claude_service(std::shared_ptr<service::ApiClients> api_clients);

}  // namespace vv::app
