#pragma once
// The channel monitor: the vendor gateway's per-channel statistics for the
// last 5 or 30 minutes, for the active vendor relay profile. Answers are
// kept 30 s per (scope key, window) in one cache shared by the page bridge
// and the helper endpoint; an answer fetched while the user switched account,
// key or provider is neither stored nor returned; hidden channels and models
// are removed from every answer (the cache keeps the whole answer).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task.h"
#include "common/error.h"
#include "common/json.h"
#include "service/api_transport.h"
#include "service/channel_monitor_params.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace vv::channels {

// The request parameters are the service client's (service/channel_monitor_params.h).
using service::ChannelMonitorParams;
using service::channel_monitor_parse_params;

struct ChannelMonitorOptions {
    ChannelMonitorOptions() = default;
    std::chrono::steady_clock::duration reuse = std::chrono::seconds(30);
    std::function<std::chrono::steady_clock::time_point()> now;
};

// A handle on one cache; copies share it.
class ChannelMonitor {
public:
    // `store`: what the settings are read again through; `api_clients`: the
    // API route clients the gateway is asked through.
    ChannelMonitor(std::shared_ptr<const settings::Store> store, std::shared_ptr<service::ApiClients> api_clients,
                   ChannelMonitorOptions options = {});

    // `settings` are already loaded with the calling client's selection;
    // `target_app_path` names that client profile for the re-reads.
    async::Task<Result<Json>> stats(settings::BackendSettings settings, std::optional<std::string> target_app_path,
                                    std::filesystem::path codex_home, std::uint8_t window_minutes, bool force);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vv::channels
