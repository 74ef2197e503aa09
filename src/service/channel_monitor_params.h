#pragma once
// The parameters of a channel-monitor request, as the page bridge, the helper
// endpoint and the Claude routes receive them: which statistics window of the
// vendor gateway to ask for (fetch_channel_monitor_stats) and whether to skip
// the cache. One reading for every caller, so they refuse the same payloads
// with the same texts.
#include <cstdint>

#include "common/error.h"
#include "common/json.h"

namespace vv::service {

struct ChannelMonitorParams {
    std::uint8_t window_minutes = 5;
    bool force_refresh = false;
};

// `windowMinutes` (absent: 5; else the integer 5 or 30) and `forceRefresh`
// (absent: false; else a boolean). A payload that is not an object reads as
// the defaults.
Result<ChannelMonitorParams> channel_monitor_parse_params(const Json& payload);

}  // namespace vv::service
