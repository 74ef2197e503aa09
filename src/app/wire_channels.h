#pragma once
// The channel picker and monitor (src/channels) plugged into start-up: the
// ChannelPort behind the bridge hooks, the helper's /channel-picker/*
// service and the protocol proxy's channel choice for the vendor's relay.
#include <memory>
#include <optional>

#include "app/ports.h"
#include "channels/catalog_load.h"
#include "channels/monitor.h"
#include "helper/services.h"
#include "proxy/channel_route.h"

namespace vv::app {

// The channel catalogue and channel monitor of one set of ports, one of each:
// app_ports() builds them, and the bridge, the helper, the proxy and the model
// catalogue's refresh share them (both are handles on shared state), over the
// ports' settings store and API route clients.
struct ChannelState {
    ChannelState(std::shared_ptr<const settings::Store> store, std::shared_ptr<service::ApiClients> api_clients)
        : settings_store(store), catalog(store, api_clients), monitor(store, api_clients) {}
    std::shared_ptr<const settings::Store> settings_store;
    channels::ChannelCatalog catalog;
    channels::ChannelMonitor monitor;
};

std::shared_ptr<ChannelPort> make_channel_port(ChannelState state);

// The helper's channel picker for the launcher's client profile (none: the
// global selection).
std::shared_ptr<helper::ChannelPicker> helper_channel_picker(ChannelState state,
                                                             std::optional<settings::CodexClientProfile> profile);

std::shared_ptr<proxy::ChannelRoute> proxy_channel_route(channels::ChannelCatalog catalog);

}  // namespace vv::app
