#include "app/wire_claude.h"

#include "claude/service.h"

namespace vv::app {

std::shared_ptr<helper::ClaudeService> claude_service() {
    return claude::make_claude_service(std::make_shared<claude::ClaudeRuntimeState>());
}

}  // namespace vv::app
