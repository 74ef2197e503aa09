#include "service/channel_monitor_params.h"

namespace vv::service {

namespace {

bool is_non_negative_integer(const Json& v, std::uint64_t n) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == n;
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && std::uint64_t(v.get<std::int64_t>()) == n;
    return false;
}

}  // namespace

Result<ChannelMonitorParams> channel_monitor_parse_params(const Json& payload) {
    ChannelMonitorParams p;
    if (!payload.is_object()) return p;
    if (auto w = payload.find("windowMinutes"); w != payload.end()) {
        if (is_non_negative_integer(*w, 5))
            p.window_minutes = 5;
        else if (is_non_negative_integer(*w, 30))
            p.window_minutes = 30;
        else
            return fail("监控时间范围只能是 5 或 30 分钟");
    }
    if (auto f = payload.find("forceRefresh"); f != payload.end()) {
        if (!f->is_boolean()) return fail("forceRefresh 必须是布尔值");
        p.force_refresh = f->get<bool>();
    }
    return p;
}

}  // namespace vv::service
