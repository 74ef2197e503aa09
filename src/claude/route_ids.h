#pragma once
// Routed model ids: the ids Claude desktop is given for the relay's model
// names (of the configured models and of the channel catalogue), and the map
// from an id back to its name.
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

}  // namespace vv::claude
