#include "proxy/upstream_clients.h"

#include "common/text.h"

namespace vv::proxy {

// The proxy's own direct client. It keeps a connect limit (a relay that never
// accepts the connection would otherwise hold the attempt until the head
// deadline, delaying the failover) and follows no redirect (every upstream
// request carries the key, which must not follow a redirect).
Result<http::Client> UpstreamClients::direct_client(std::string_view given_user_agent) {
    std::string_view trimmed = text::trim(given_user_agent);
    const std::string_view user_agent = trimmed.empty() ? service::kApiTransportDirectUserAgent : trimmed;
    std::lock_guard lock(direct_mutex_);
    if (auto it = direct_.find(std::string(user_agent)); it != direct_.end()) return it->second;
    http::ClientConfig config;
    config.user_agent = std::string(user_agent);
    config.connect_timeout = std::chrono::seconds(20);
    config.max_redirects = 0;
    auto client = http::Client::build(std::move(config));
    if (!client) return std::unexpected(client.error());
    if (direct_.size() >= kProxyClientCacheLimit) direct_.clear();
    direct_.emplace(std::string(user_agent), *client);
    return *client;
}

Result<ChosenClient> UpstreamClients::choose(std::string_view user_agent, std::string_view url) {
    if (service::api_transport_url_eligible(url)) {
        auto route = service::api_route_load();
        if (!route) return std::unexpected(route.error());
        auto client = api_clients_->route_client(user_agent, url, *route);
        if (!client) return std::unexpected(client.error());
        return ChosenClient{std::move(*client), std::move(*route)};
    }
    auto client = direct_client(user_agent);
    if (!client) return std::unexpected(client.error());
    return ChosenClient{std::move(*client), std::nullopt};
}

bool api_route_unreachable(const std::optional<std::string>& route_id) {
    if (!route_id || *route_id == service::kDefaultRouteId) return false;
    const service::BuiltinRoute* route = service::api_transport_find_route(*route_id);
    if (!route) return false;
    http::ClientConfig config;
    config.proxy_mode = http::ProxyMode::None;
    config.connect_timeout = std::chrono::seconds(3);
    config.max_redirects = 0;
    const std::string& ca = service::api_transport_builtin_config().proxy_ca_pem;
    if (!ca.empty()) config.extra_root_pems.push_back(ca);
    auto client = http::Client::build(std::move(config));
    if (!client) return false;
    http::Request probe("GET", route->proxy_url);
    probe.timeout = std::chrono::seconds(3);
    http::Exchange ex = client->send(std::move(probe));
    auto head = http::wait_head(ex, std::chrono::seconds(4));
    if (head) return false;
    return head.error().kind == http::FailureKind::Connect || head.error().kind == http::FailureKind::Timeout;
}

}  // namespace vv::proxy
