#include "app/wire_claude.h"

#include "claude/service.h"

namespace vv::app {

std::shared_ptr<helper::ClaudeService> claude_service(std::shared_ptr<service::ApiClients> api_clients) {
    return claude::make_claude_service(std::make_shared<claude::ClaudeRuntimeState>(), std::move(api_clients));
}

}  // namespace vv::app
