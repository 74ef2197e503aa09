#pragma once
// The HTTP clients for the vendor's API hosts and every other upstream. The
// vendor's hosts may be reached directly or through one of the built-in API
// routes (HTTPS proxies with Basic credentials and a private certificate
// authority); the user's choice is the file api-route.json in the data
// directory, read on every use and never written here.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/client.h"
#include "support/api_route.h"

namespace vv::service {

inline constexpr std::string_view kDefaultRouteId = support::kDefaultApiRouteId;
inline constexpr const char* kTransportConfigEnv = "TARNWICK_API_TRANSPORT_CONFIG";
inline constexpr std::size_t kRouteClientCacheLimit = 24;

struct BuiltinRoute {
    std::string id;
    std::string name;
    std::string proxy_url;
    std::string username;
    std::string password;
};

struct BuiltinConfig {
    std::vector<std::string> allowed_hosts;
    std::vector<BuiltinRoute> routes;
    // The routes' proxy certificate authority (PEM), trusted besides the public roots.
    std::string proxy_ca_pem;
};

// The asset compiled into the program (assets/api-transport.json).
std::string_view api_transport_embedded_config();

// The configuration in use: the file named by TARNWICK_API_TRANSPORT_CONFIG
// when set, else the embedded asset; parsed on first use, kept for the life of
// the process. A configuration that does not parse ends the process.
const BuiltinConfig& api_transport_builtin_config();
Result<BuiltinConfig> api_transport_parse_builtin_config(std::string_view text);
const BuiltinRoute* api_transport_find_route(std::string_view id);

// An https URL on an allowed host (exact host, port 443, no credentials).
bool api_transport_url_eligible(std::string_view url);

// The route chosen in api-route.json of the data directory ("default" without the file).
Result<std::string> api_route_load();
Result<std::string> api_route_parse(const std::filesystem::path& path);

// A fresh client for the route ("default": direct, system proxy settings).
Result<http::Client> api_transport_build_client(std::string_view user_agent, std::string_view route_id);
// The cached client of the route for an eligible URL.
Result<http::Client> api_transport_route_client(std::string_view user_agent, std::string_view url,
                                                std::string_view route_id);
// A direct client for an ineligible URL, else the cached client of the chosen route.
Result<http::Client> api_transport_client_for_url(std::string_view user_agent, std::string_view url);
// A new direct client (redirects followed, up to 10).
Result<http::Client> api_transport_direct_client(std::string_view user_agent);
// The user agent of a direct client whose caller gives none.
inline constexpr std::string_view kApiTransportDirectUserAgent = "VerorirOveruz/2.1.19";

// Tests: the number of cached route clients, and emptying the cache.
std::size_t api_transport_cache_size_for_tests();
void api_transport_cache_clear_for_tests();

}  // namespace vv::service
