#pragma once
// The HTTP clients the forwarding sends with. The vendor's own API hosts go
// through the API route chosen in api-route.json (the service's route
// clients); every other relay is reached directly, with the system proxy
// settings, through one shared client (one connection pool) per user agent,
// and no redirect is followed.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/client.h"

namespace vv::proxy {

// Distinct user agents kept at once; past this the cache starts afresh.
inline constexpr std::size_t kProxyClientCacheLimit = 16;

struct ChosenClient {
    http::Client client;
    // The saved API route the client goes through, none for a direct client.
    std::optional<std::string> route_id;
};

Result<ChosenClient> proxy_http_client(std::string_view user_agent, std::string_view url);

// After the last candidate's send failed through a saved route other than
// "default": whether the route's proxy itself cannot be reached (a GET to it
// with no other proxy and 3 s limits fails to connect or times out).
bool api_route_unreachable(const std::optional<std::string>& route_id);

}  // namespace vv::proxy
