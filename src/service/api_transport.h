#pragma once
// The HTTP clients for the vendor's API hosts and every other upstream. The
// vendor's hosts may be reached directly or through one of the built-in API
// routes (HTTPS proxies with Basic credentials and a private certificate
// authority); the user's choice is the file api-route.json in the data
// directory, read on every use and never written here.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/client.h"
#include "service/guarded.h"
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
// A new direct client (redirects followed, up to 10).
Result<http::Client> api_transport_direct_client(std::string_view user_agent);
// The user agent of a direct client whose caller gives none.
inline constexpr std::string_view kApiTransportDirectUserAgent = "VerorirOveruz/2.1.19";

// The clients of the API routes, one per (user agent, route), kept so that
// every request through a route shares one connection pool. The composition
// root builds one and hands it to every area that reaches the vendor's hosts;
// at most kRouteClientCacheLimit are kept (past that the cache starts afresh).
class ApiClients {
public:
    ApiClients() = default;
    ApiClients(const ApiClients&) = delete;
    ApiClients& operator=(const ApiClients&) = delete;

    // The kept client of the route for an eligible URL.
    Result<http::Client> route_client(std::string_view user_agent, std::string_view url, std::string_view route_id);
    // A direct client for an ineligible URL, else the kept client of the chosen route.
    Result<http::Client> client_for_url(std::string_view user_agent, std::string_view url);
    // The number of clients kept now.
    std::size_t size();

private:
    using Key = std::pair<std::string, std::string>;  // (user agent, route id)
    Guarded<std::map<Key, http::Client>> clients_;
};

}  // namespace vv::service
