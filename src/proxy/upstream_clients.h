#pragma once
// The HTTP clients the forwarding sends with. The vendor's own API hosts go
// through the API route chosen in api-route.json (the service's route
// clients); every other relay is reached directly, with the system proxy
// settings, through one shared client (one connection pool) per user agent,
// and no redirect is followed.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "http/client.h"
#include "service/api_transport.h"

namespace vv::proxy {

// Distinct user agents kept at once; past this the cache starts afresh.
inline constexpr std::size_t kProxyClientCacheLimit = 16;

struct ChosenClient {
    http::Client client;
    // The saved API route the client goes through, none for a direct client.
    std::optional<std::string> route_id;
};

// The clients of one protocol proxy: the API route clients it is built with,
// and its own direct clients by user agent.
class UpstreamClients {
public:
    explicit UpstreamClients(std::shared_ptr<service::ApiClients> api_clients) : api_clients_(std::move(api_clients)) {}
    UpstreamClients(const UpstreamClients&) = delete;
    UpstreamClients& operator=(const UpstreamClients&) = delete;

    Result<ChosenClient> choose(std::string_view user_agent, std::string_view url);

private:
    Result<http::Client> direct_client(std::string_view given_user_agent);

    std::shared_ptr<service::ApiClients> api_clients_;
    std::mutex direct_mutex_;
    std::unordered_map<std::string, http::Client> direct_;  // at most kProxyClientCacheLimit
};

// After the last candidate's send failed through a saved route other than
// "default": whether the route's proxy itself cannot be reached (a GET to it
// with no other proxy and 3 s limits fails to connect or times out).
bool api_route_unreachable(const std::optional<std::string>& route_id);

}  // namespace vv::proxy
