#pragma once
// The rewrite of a Messages body for the relay, on the body as a tree: the
// relay's model name for the routed id, system messages into the top-level
// system content, the session inside the user id derived for the relay, and
// the one-token probe's prompt.
#include <string>
#include <string_view>

#include "claude/route_ids.h"

namespace vv::claude {

// True when the target's path is "/v1/messages/count_tokens".
bool claude_count_tokens_path(std::string_view target);
// A one-token probe of a routed model asks with "." : the prompt becomes "Hello".
void claude_probe_content_rewrite(std::string_view target, Json& body);
Result<Json> claude_system_content(const Json* value);
// Relay model name for the routed id, system messages into `system`, and the
// session id inside metadata.user_id replaced by one derived for the relay.
Status claude_request_rewrite(const ReverseRoutes& routes, Json& body);
// The upstream session id of a session and relay model.
std::string claude_upstream_session_id(std::string_view session_id, std::string_view relay_model);

}  // namespace vv::claude
