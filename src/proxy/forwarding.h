#pragma once
// The forwarding of the three model routes: Responses (candidates, failover,
// protocol fallback), Chat Completions (passed through to the active relay)
// and the model list. Each returns the upstream answer as soon as its head
// has arrived, with the body still to be read, or the error whose outermost
// message is the text for the user.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "helper/proxy_port.h"
#include "proxy/channel_route.h"
#include "proxy/diagnostics.h"
#include "proxy/relay_resolution.h"
#include "proxy/upstream_clients.h"
#include "proxy/upstream_send.h"

namespace vv::proxy {

// The largest request body whose plan is made on the event loop. The plan
// scans the body's top-level members, a cost that grows with the body, and
// the loop carries every other connection's chunks meanwhile: a larger body's
// plan is made on the blocking pool, where the wait for a thread is small
// beside the scan. The same holds for a body's translation for a Chat
// Completions relay.
inline constexpr std::size_t kInlinePlanBodyLimit = 256 * 1024;

// The time limits of the forwarding (tests shorten them) and the request's
// composer session, which the upstream request carries for the telemetry.
struct ForwardOptions {
    std::chrono::milliseconds stream_head = kStreamHeaderTimeout;
    std::chrono::milliseconds plain_head = kPlainHeaderTimeout;
    std::chrono::milliseconds models_head = kModelsHeaderTimeout;
    // Chat Completions pass-through has no limit of its own in the original
    // design; an upstream that never answers would hold the request forever,
    // so it gets the Responses limits.
    std::chrono::milliseconds chat_stream_head = kStreamHeaderTimeout;
    std::chrono::milliseconds chat_plain_head = kPlainHeaderTimeout;
    std::optional<std::string> session_id;
    // The channel choice for attempts on the vendor's relay; none sends the
    // client's model unchanged.
    std::shared_ptr<ChannelRoute> channel_route;
    // The client request's telemetry context: each upstream request notes its
    // nonce and route in it, and each answer head its gateway receipt.
    std::shared_ptr<service::ComposerRequestContext> composer;
    // The request's client: its departure cancels the upstream transfers and
    // ends the failover.
    std::shared_ptr<helper::ClientDeparture> departure;
};

// What the forwarding keeps between requests, one per protocol proxy: the
// clients it sends with, where the active aggregate's rotation stands, and
// when each diagnostic event was last written.
struct ForwardingState {
    explicit ForwardingState(std::shared_ptr<service::ApiClients> api_clients) : clients(std::move(api_clients)) {}
    UpstreamClients clients;
    RelayRotation rotation;
    DiagnosticRateLimit diagnostics;
};

struct UpstreamAnswer {
    UpstreamResponse response;
    std::string content_type;
    std::uint16_t status = 0;
    bool is_event_stream = false;
    bool is_chat_completions = false;
    // The client asked for a stream (the answer may still come whole, or as
    // events when none was asked for).
    bool stream_requested = false;
    // The key sent with this attempt: masked out of whatever the helper logs
    // or stores about the answer.
    std::string sent_key;
};

struct UpstreamRequestPlan {
    std::string url;
    Json body;
    bool is_chat_completions = false;
};

// The URL and body of one attempt for the profile's protocol.
Result<UpstreamRequestPlan> upstream_request_url(const RelayProfile& profile, Json body);
std::string_view relay_protocol_log_name(bool is_chat_completions);

// Everything the Responses forwarding decides before it sends: the request
// facts and the candidates in try order with their keys. The keys come from
// the profiles, the credential store (kept while the file is unchanged) and,
// for an active profile that carries none, the Codex home's auth.json.
struct ResponsesCandidate {
    RelayProfile profile;
    Result<std::string> key;  // the looked-up key, or why it could not be found
};
struct ResponsesPlan {
    // The request as a tree (the route's model substituted), unless it is
    // kept as text: then `body` is null and a Responses relay gets the text
    // as it came, the model substituted in place, so that a large body is
    // never held as a tree; only a Chat Completions relay needs one.
    Json body;
    helper::SharedBody text;
    bool as_text = false;
    // Where the top-level "model" values lie in `text`, and the route's model
    // that replaces them (none: the client's model goes on unchanged).
    std::vector<std::pair<std::size_t, std::size_t>> model_spans;
    std::optional<std::string> model_override;
    bool stream = false;
    bool compaction = false;
    bool compact_path = false;
    std::optional<ModelRoute> route;
    std::vector<ResponsesCandidate> candidates;
    // For the channel choice on the vendor's relay.
    std::string requested_model;
    std::filesystem::path codex_home;
    std::optional<std::string> client_app_path;
};
// `models` is the model index built from `settings`; `rotation` picks the
// active aggregate's member.
Result<ResponsesPlan> responses_plan(RelayRotation& rotation, const BackendSettings& settings, const ModelIndex& models,
                                     helper::SharedBody body, std::string_view path,
                                     const ProxyCredentialSources& sources);

// The attempts of a plan, in order, until one answers (Responses forwarding).
boost::asio::awaitable<Result<UpstreamAnswer>> protocol_proxy_forward_plan(
    ForwardingState& state, std::shared_ptr<const BackendSettings> settings,
    std::optional<std::filesystem::path> settings_path, ResponsesPlan plan,
    std::optional<std::string> fallback_user_agent, ForwardOptions timeouts);

// One more try of a routed model in the other protocol after a 404.
boost::asio::awaitable<UpstreamAnswer> protocol_fallback_run(ForwardingState& state, ModelRoute route, bool stream,
                                                             std::optional<std::filesystem::path> settings_path,
                                                             std::optional<std::string> fallback_user_agent,
                                                             Json body, UpstreamAnswer first,
                                                             ForwardOptions timeouts);

// Chat Completions pass-through: the relay and request prepared (on the
// blocking pool), then the send.
struct ChatPassPlan {
    RelayProfile relay;
    // The request as a tree, or (null) kept as text and passed on as it came,
    // the model replaced in place by `model_override` (see proxy/body_text.h).
    Json body;
    helper::SharedBody text;
    bool as_text = false;
    std::vector<std::pair<std::size_t, std::size_t>> model_spans;
    std::optional<std::string> model_override;
    bool stream = false;
    // Set when the active relay is the vendor's: the channel choice to ask.
    std::optional<ChannelRouteQuery> channel;
};
// `models`: the model index built from `settings`.
Result<ChatPassPlan> chat_completions_plan(const BackendSettings& settings, const ModelIndex& models,
                                           helper::SharedBody body, const std::filesystem::path& codex_home);
boost::asio::awaitable<Result<UpstreamAnswer>> chat_completions_upstream(ForwardingState& state, ChatPassPlan plan,
                                                                         std::optional<std::string> user_agent,
                                                                         ForwardOptions timeouts);

// Model list: the relay the rotation points at now, with its key.
Result<RelayProfile> models_plan(RelayRotation& rotation, const BackendSettings& settings,
                                 const std::filesystem::path& codex_home);
boost::asio::awaitable<Result<UpstreamAnswer>> protocol_proxy_models_request(ForwardingState& state, RelayProfile relay,
                                                                             std::optional<std::string> user_agent,
                                                                             ForwardOptions timeouts);

}  // namespace vv::proxy
