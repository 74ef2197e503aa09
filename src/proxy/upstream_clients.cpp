#include "proxy/upstream_clients.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace vv::proxy {

Result<http::Client> proxy_http_client(std::string_view user_agent, std::string_view) {
    static std::mutex mutex;
    static std::unordered_map<std::string, http::Client> clients;
    std::lock_guard lock(mutex);
    if (auto it = clients.find(std::string(user_agent)); it != clients.end()) return it->second;
    http::ClientConfig config;
    config.user_agent = std::string(user_agent);
    config.connect_timeout = std::chrono::seconds(20);
    config.max_redirects = 0;
    auto client = http::Client::build(std::move(config));
    if (!client) return std::unexpected(client.error());
    if (clients.size() >= kProxyClientCacheLimit) clients.clear();
    clients.emplace(std::string(user_agent), *client);
    return *client;
}

}  // namespace vv::proxy
