// Chat Completions pass-through and the model list: one attempt each, to the
// active relay (or a model route's relay), with the body unread.
#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "proxy/body_keys.h"
#include "proxy/body_text.h"
#include "proxy/diagnostics.h"
#include "proxy/forwarding.h"
#include "proxy/upstream_clients.h"
#include "proxy/upstream_urls.h"
#include "support/paths.h"

namespace vv::proxy {

using settings::RelayProtocol;

Result<ChatPassPlan> chat_completions_plan(const BackendSettings& settings, const ModelIndex& models,
                                           helper::SharedBody body, const std::filesystem::path& codex_home) {
    ProxyCredentialSources sources = proxy_credential_sources_for_home(codex_home, settings);
    ChatPassPlan plan;
    std::string requested_model;
    bool stream = false;
    // The body is only passed on: kept as text (with each key once when one
    // is written twice or with escapes), unless it must be read as a tree.
    std::optional<BodyFacts> facts = body_text_facts(body);
    if (!facts && body.members && (body.members->first_repeat || body.members->escaped_keys)) {
        body = helper::SharedBody(object_text_with_unique_keys(body.view(), *body.members));
        facts = body_text_facts(body);
    }
    if (facts) {
        plan.as_text = true;
        plan.text = std::move(body);
        plan.model_spans = std::move(facts->model_spans);
        requested_model = std::move(facts->model);
        stream = facts->stream;
    } else {
        auto parsed = json::parse(body.view());
        if (!parsed) return fail(fmt::format("JSON parse error: {}", parsed.error().message()));
        plan.body = std::move(*parsed);
        if (plan.body.is_object()) {
            auto m = plan.body.find("model");
            if (m != plan.body.end() && m->is_string()) requested_model = m->get<std::string>();
            auto s = plan.body.find("stream");
            stream = s != plan.body.end() && s->is_boolean() && s->get<bool>();
        }
    }
    auto store = support::credentials_file_path();
    auto route = model_route_resolve(settings, models, requested_model, store ? *store : sources.credentials_store);
    if (route && route->relay.protocol == RelayProtocol::ChatCompletions) {
        if (text::trim(route->upstream_model) != text::trim(requested_model)) {
            if (plan.as_text)
                plan.model_override = route->upstream_model;
            else if (plan.body.is_object())
                plan.body["model"] = route->upstream_model;
        }
        plan.stream = stream;
        plan.relay = std::move(route->relay);
        return plan;
    }
    RelayProfile relay = settings::settings_active_relay_profile(settings);
    if (relay.protocol != RelayProtocol::ChatCompletions) return refuse("当前中转未启用 Chat Completions 协议代理");
    if (text::is_blank(relay.baseUrl)) return refuse("Chat Completions 上游 Base URL 不能为空");
    auto key = proxy_relay_api_key(relay, settings, sources.credentials_store, sources.auth_json);
    if (!key) return std::unexpected(key.error());
    relay.apiKey = std::move(*key);
    if (text::is_blank(relay.apiKey)) return refuse("Chat Completions 上游 Key 不能为空");
    plan.stream = stream;
    if (settings::is_vandrel_relay_profile(relay)) {
        ChannelRouteQuery query;
        query.settings = settings;
        query.relay = relay;
        query.requested_model = requested_model;
        query.codex_home = codex_home;
        query.client_app_path = sources.client_app_path;
        plan.channel = std::move(query);
    }
    plan.relay = std::move(relay);
    return plan;
}

boost::asio::awaitable<Result<UpstreamAnswer>> chat_completions_upstream(ForwardingState& state, ChatPassPlan plan,
                                                                         std::optional<std::string> user_agent,
                                                                         ForwardOptions timeouts) {
    if (plan.channel && timeouts.channel_route) {
        auto resolve = timeouts.channel_route->resolve(std::move(*plan.channel));
        auto routed = co_await std::move(resolve);
        if (!routed) co_return std::unexpected(routed.error());
        if (*routed && plan.as_text) plan.model_override = **routed;
        if (*routed && plan.body.is_object()) plan.body["model"] = **routed;
    }
    std::string ua = pick_first_non_empty_text(plan.relay.userAgent, user_agent);
    auto client = state.clients.choose(ua, plan.relay.baseUrl);
    if (!client) co_return std::unexpected(client.error());
    std::string url = build_chat_completions_url(plan.relay.baseUrl);
    http::Request request("POST", url);
    request.add_header("Authorization", "Bearer " + std::string(text::trim(plan.relay.apiKey)), true);
    request.add_header("Content-Type", "application/json");
    if (!plan.as_text)
        request.body = json_dump_with_room(plan.body, 0);
    else if (plan.model_override)
        request.body = body_text_with_model(plan.text.view(), plan.model_spans, *plan.model_override);
    else
        upstream_send_request_text(request, plan.text);
    plan.body = nullptr;
    auto limit = plan.stream ? timeouts.chat_stream_head : timeouts.chat_plain_head;
    auto sent = co_await protocol_proxy_send_upstream(client->client, std::move(request), limit, timeouts.session_id,
                                                         timeouts.composer.get(), timeouts.departure.get());
    if (!sent) co_return std::unexpected(std::move(sent.error().error));
    UpstreamAnswer a;
    a.content_type = upstream_content_type(sent->head);
    a.status = static_cast<std::uint16_t>(sent->head.status);
    a.is_event_stream = plan.stream || is_event_stream_content_type(a.content_type);
    a.is_chat_completions = true;
    a.stream_requested = plan.stream;
    a.sent_key = std::string(text::trim(plan.relay.apiKey));
    a.response = std::move(*sent);
    co_return a;
}

Result<RelayProfile> models_plan(RelayRotation& rotation, const BackendSettings& settings,
                                 const std::filesystem::path& codex_home) {
    ProxyCredentialSources sources = proxy_credential_sources_for_home(codex_home, settings);
    auto relay = rotation.resolve_for_models(settings);
    if (!relay) return std::unexpected(relay.error().to_error());
    auto key = proxy_relay_api_key(*relay, settings, sources.credentials_store, sources.auth_json);
    if (!key) return std::unexpected(key.error());
    relay->apiKey = std::move(*key);
    if (auto ok = upstream_base_and_key_check(*relay); !ok) return std::unexpected(ok.error());
    return std::move(*relay);
}

boost::asio::awaitable<Result<UpstreamAnswer>> protocol_proxy_models_request(ForwardingState& state, RelayProfile relay,
                                                                             std::optional<std::string> user_agent,
                                                                             ForwardOptions timeouts) {
    std::string url = build_models_url(relay.baseUrl);
    Json fields = Json::object();
    fields["relayId"] = relay.id;
    fields["relayName"] = relay.name;
    fields["endpoint"] = redact_url_for_log(url);
    fields["wireApi"] = "Responses";
    state.diagnostics.log("protocol_proxy.models_request", fields);
    std::string ua = pick_first_non_empty_text(relay.userAgent, user_agent);
    auto client = state.clients.choose(ua, url);
    if (!client) co_return std::unexpected(client.error());
    http::Request request("GET", url);
    request.add_header("Authorization", "Bearer " + std::string(text::trim(relay.apiKey)), true);
    auto sent = co_await protocol_proxy_send_upstream(client->client, std::move(request), timeouts.models_head, timeouts.session_id,
                                                         timeouts.composer.get(), timeouts.departure.get());
    if (!sent) co_return std::unexpected(std::move(sent.error().error));
    UpstreamAnswer a;
    auto raw = sent->head.header("Content-Type");
    a.content_type = upstream_content_type(sent->head);
    if (!raw || (a.content_type.empty() && !raw->empty())) a.content_type = "application/json; charset=utf-8";
    a.status = static_cast<std::uint16_t>(sent->head.status);
    a.response = std::move(*sent);
    co_return a;
}

}  // namespace vv::proxy
