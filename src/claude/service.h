#pragma once
// The Claude integration as the helper server calls it: the Messages route
// with its upstream call and streamed answer relay, the MCP endpoint with its
// query tool, and the connection report.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "claude/enhancements.h"
#include "helper/services.h"
#include "http/client.h"

namespace vv::claude {

struct ClaudeServiceOptions {
    ClaudeServiceOptions() = default;
    // A member left empty is the service client's own fetch.
    RelayFetchers fetchers;
    // Relay error bodies are read up to this size; the rest is not read.
    std::size_t error_body_limit = 64 * 1024;
};

// `state` is what the routes remember between requests; `api_clients` the API
// route clients the relay and the service client's fetches go through.
class ClaudeIntegration final : public helper::ClaudeService {
public:
    ClaudeIntegration(std::shared_ptr<ClaudeRuntimeState> state, std::shared_ptr<service::ApiClients> api_clients,
                      ClaudeServiceOptions options = {});

    Result<Json> targets_resolve() override;
    Result<Json> connection_describe(const Json& targets, const std::string& gateway_base_url) override;
    boost::asio::awaitable<Result<std::optional<Json>>> mcp_serve(const helper::SharedBody& request_text,
                                                                 const Json& targets) override;
    boost::asio::awaitable<Status> native_route(helper::ClaudeWriter& writer, helper::SharedBody& request_text,
                                                const Json& targets) override;

private:
    // The client for the relay: the shared transport where it serves the URL,
    // else the route's own direct client, built once so that its connection
    // pool (and the TLS sessions in it) serves every request.
    Result<http::Client> relay_client(const std::string& route_url);

    std::shared_ptr<ClaudeRuntimeState> state_;
    std::shared_ptr<service::ApiClients> api_clients_;
    ClaudeServiceOptions options_;
    std::mutex direct_mutex_;
    std::optional<http::Client> direct_;
};

std::shared_ptr<helper::ClaudeService> make_claude_service(std::shared_ptr<ClaudeRuntimeState> state,
                                                           std::shared_ptr<service::ApiClients> api_clients,
                                                           ClaudeServiceOptions options = {});

// ---- pieces of the Messages route, for tests ----------------------------------

// Every pair of the query (form-urlencoded) is beta=true; true for an empty query.
bool query_is_beta_only(std::string_view query);
// The JSON-RPC answer of one MCP request (none for a notification).
boost::asio::awaitable<std::optional<Json>> mcp_handle_request(Json request, ClaudeTargets targets,
                                                               RelayFetchers fetchers,
                                                               std::shared_ptr<ClaudeRuntimeState> state);
Json jsonrpc_error_response(Json id, int code, std::string_view message);
// The relay error's member for the log: key blanked, first line, at most `max` characters.
std::string claude_error_redact(const Json& body, std::string_view route_key, std::string_view key, std::size_t max);
// (status written, error type, message) of a relay status outside 2xx.
struct ClaudeErrorAnswer {
    ClaudeErrorAnswer() = default;
    int status = 502;
    std::string type;
    std::string message;
    // The relay's advice on when to retry ("Retry-After", "retry-after-ms"),
    // passed on as it came: the SDKs time their retries by it.
    std::vector<std::pair<std::string, std::string>> retry_headers;
};
ClaudeErrorAnswer claude_error_answer(int relay_status, bool count_tokens);

}  // namespace vv::claude
