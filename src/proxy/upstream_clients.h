#pragma once
// The HTTP clients the forwarding sends with: one shared client (and so one
// connection pool) per user agent. Relays are reached directly, with the
// system proxy settings; no redirect is followed.
#include <string_view>

#include "common/error.h"
#include "http/client.h"

namespace vv::proxy {

// Distinct user agents kept at once; past this the cache starts afresh.
inline constexpr std::size_t kProxyClientCacheLimit = 16;

Result<http::Client> proxy_http_client(std::string_view user_agent, std::string_view url);

}  // namespace vv::proxy
