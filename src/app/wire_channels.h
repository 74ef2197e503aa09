#pragma once
// The channel picker and monitor (src/channels) plugged into start-up: the
// ChannelPort behind the bridge hooks, the helper's /channel-picker/*
// service and the protocol proxy's channel choice for the vendor's relay.
#include <memory>
#include <optional>

#include "app/ports.h"
#include "helper/services.h"
#include "proxy/channel_route.h"

namespace vv::app {

std::shared_ptr<ChannelPort> make_channel_port();

// The helper's channel picker for the launcher's client profile (none: the
// global selection).
std::shared_ptr<helper::ChannelPicker> helper_channel_picker(std::optional<settings::CodexClientProfile> profile);

std::shared_ptr<proxy::ChannelRoute> proxy_channel_route();

}  // namespace vv::app
