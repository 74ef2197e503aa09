#pragma once
// Native model routes: the routed model ids Claude desktop is given for the
// relay's model names, the process-wide cache of the routes last handed out,
// and the rewrite of a Messages body for the relay.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "claude/setup.h"

namespace vv::claude {

// Model name -> routed model id (with or without "[1m]"), in name byte order.
using NativeModelRoutes = std::map<std::string, std::string>;
// Routed model id without the marker -> model name.
using ReverseRoutes = std::map<std::string, std::string>;

// "claude-vsw-" and the SHA-256 digest of the name, three decimal digits per byte.
std::string claude_route_model_id_for_window(std::string_view name, std::uint64_t context_window);
// Without one trailing "[1m]" or "[1M]" (only for texts longer than 3 bytes).
std::string_view claude_model_strip_1m(std::string_view id);

NativeModelRoutes claude_config_model_routes(const ClaudeConfig& config);
// Catalogue model names with their context windows (0 when none is given).
std::map<std::string, std::uint64_t> claude_model_items(const Json& catalogue);
ReverseRoutes claude_native_routes_invert(const NativeModelRoutes& routes);

NativeModelRoutes claude_route_cache_read(const ClaudeTargets& targets, std::string_view scope);
void claude_route_cache_write(const ClaudeTargets& targets, std::string_view scope, const NativeModelRoutes& routes);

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
