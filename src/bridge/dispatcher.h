#pragma once
// The bridge path dispatcher: one bridge call (path and payload) in, exactly
// one JSON answer out. Paths are matched exactly; every failure on a known
// path becomes the failure answer, an unknown path the unknown-path answer.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/hooks.h"
#include "common/error.h"

namespace vv::bridge {

// The 41 paths the dispatcher knows.
bool bridge_path_known(std::string_view path);

// The window and forced-refresh flag of /channel-picker/stats: windowMinutes
// absent gives 5, else it must be the integer 5 or 30; forceRefresh absent
// gives false, else it must be a boolean (the window is checked first).
struct ChannelStatsParams {
    std::uint8_t window_minutes = 5;
    bool force_refresh = false;
};
Result<ChannelStatsParams> channel_monitor_parse_params(const Json& payload);

Task<Json> dispatch_bridge_request(BridgeRouter router, std::string path, Json payload);

}  // namespace vv::bridge
