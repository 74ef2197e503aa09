#pragma once
// The read-only enhancement routes the query tool and the Messages route
// reach ("/options", "/stats", "/session-stats", "/connection"), and the
// connection report with its renderer readiness record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "claude/connection.h"
#include "service/api_transport.h"

namespace vv::claude {

// The relay fetches the routes make: (base URL, key, force refresh) and
// (base URL, key, window minutes, force refresh). Tests replace them.
struct RelayFetchers {
    std::function<boost::asio::awaitable<Result<Json>>(std::string, std::string, bool)> catalog;
    std::function<boost::asio::awaitable<Result<Json>>(std::string, std::string, std::uint8_t, bool)> monitor;
};
// The service client's fetches, through `api_clients`.
RelayFetchers default_relay_fetchers(std::shared_ptr<service::ApiClients> api_clients);

boost::asio::awaitable<Result<Json>> claude_enhancement_route(std::string path, ClaudeTargets targets, Json payload,
                                                              RelayFetchers fetchers,
                                                              std::shared_ptr<ClaudeRuntimeState> state);

// The connection report for the gateway address the caller serves.
Result<Json> claude_runtime_connection_describe(const ClaudeTargets& targets, std::string_view gateway_url,
                                                ClaudeRuntimeState& state);
// "current", "stale" or "unknown": how Claude desktop's own live credential
// records relate to the runtime record.
std::string claude_runtime_connection_state(const ClaudeTargets& targets);
bool claude_gateway_env_matches(const Json& record, const Json& native);

// The page's readiness report for a scope, and whether one came within the last 20 s (with its model count).
void claude_catalog_ready_record(ClaudeRuntimeState& state, std::string_view scope, const Json& report);
std::pair<bool, std::uint64_t> claude_catalog_ready_recent(ClaudeRuntimeState& state, std::string_view scope);

}  // namespace vv::claude
