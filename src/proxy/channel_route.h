#pragma once
// The channel choice the protocol proxy asks for before it sends a request to
// the vendor's relay. The proxy owns this seam; the application installs the
// channel picker behind it (ProtocolProxyOptions::channel_route). Without
// one, requests to the vendor's relay go with the model the client named.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "settings/settings.h"

namespace vv::proxy {

struct ChannelRouteQuery {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    ChannelRouteQuery() = default;
    settings::BackendSettings settings;  // as loaded for this request
    settings::RelayProfile relay;        // the attempt's relay, the vendor's, key resolved
    std::string requested_model;         // the body's "model" as sent, "" when none
    std::filesystem::path codex_home;    // the folder of the auth.json the request uses
    std::optional<std::string> client_app_path;
};

class ChannelRoute {
public:
    virtual ~ChannelRoute() = default;
    // None: send the body as it is. A model: it replaces "model" in this
    // attempt's copy of the body. An error ends the request with its message.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> resolve(ChannelRouteQuery query) = 0;
};

}  // namespace vv::proxy
