// Responses forwarding: the candidates in order, failover on a failed send or
// an error status, and one protocol fallback for a routed model's 404.
#include <fmt/format.h>

#include "async/blocking.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "proxy/body_keys.h"
#include "proxy/body_text.h"
#include "proxy/chat_translation.h"
#include "proxy/diagnostics.h"
#include "proxy/forwarding.h"
#include "proxy/upstream_clients.h"
#include "proxy/upstream_urls.h"
#include "relay/model_lists.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::proxy {

using settings::RelayProtocol;

namespace {

std::int64_t whole_seconds(std::chrono::milliseconds ms) { return std::chrono::ceil<std::chrono::seconds>(ms).count(); }

UpstreamAnswer make_answer(UpstreamResponse response, bool stream, bool is_chat) {
    UpstreamAnswer a;
    a.content_type = upstream_content_type(response.head);
    a.status = static_cast<std::uint16_t>(response.head.status);
    a.is_event_stream = stream || is_event_stream_content_type(a.content_type);
    a.is_chat_completions = is_chat;
    a.stream_requested = stream;
    a.response = std::move(response);
    return a;
}

Json attempt_fields(const RelayProfile& c, const std::string& url, bool is_chat, bool stream) {
    Json f = Json::object();
    f["relayId"] = c.id;
    f["relayName"] = c.name;
    f["endpoint"] = redact_url_for_log(url);
    f["wireApi"] = relay_protocol_log_name(is_chat);
    f["stream"] = stream;
    return f;
}

// The plan's body as a tree (a Chat Completions relay, the protocol fallback).
Json plan_tree(const ResponsesPlan& plan) {
    if (!plan.as_text) return plan.body;
    Json tree = json::parse_or_null(plan.text.view());
    if (plan.model_override && tree.is_object()) tree["model"] = *plan.model_override;
    return tree;
}

}  // namespace

std::string_view relay_protocol_log_name(bool is_chat_completions) {
    return is_chat_completions ? "ChatCompletions" : "Responses";
}

Result<UpstreamRequestPlan> upstream_request_url(const RelayProfile& profile, Json body) {
    if (profile.protocol == RelayProtocol::ChatCompletions) {
        auto converted = responses_to_chat_request(std::move(body));
        if (!converted) return std::unexpected(converted.error());
        return UpstreamRequestPlan{build_chat_completions_url(profile.baseUrl), std::move(*converted), true};
    }
    return UpstreamRequestPlan{build_responses_url(profile.baseUrl), std::move(body), false};
}

Result<ResponsesPlan> responses_plan(RelayRotation& rotation, const BackendSettings& settings, const ModelIndex& models,
                                     helper::SharedBody body, std::string_view path,
                                     const ProxyCredentialSources& sources) {
    if (!is_responses_path(path)) return fail("不支持的 Responses 请求路径");
    ResponsesPlan plan;
    plan.compact_path = is_compact_responses_path(path);
    std::optional<std::string> conversation;
    std::string requested_model;
    std::optional<BodyFacts> facts = body_text_facts(body);
    // A key written twice or with escapes: the text with each key once, not a tree.
    if (!facts && body.members && (body.members->first_repeat || body.members->escaped_keys)) {
        body = helper::SharedBody(object_text_with_unique_keys(body.view(), *body.members));
        facts = body_text_facts(body);
    }
    const std::string_view text = body.view();
    if (facts) {
        plan.as_text = true;
        plan.text = std::move(body);
        plan.model_spans = std::move(facts->model_spans);
        plan.compaction = plan.compact_path || facts->compaction;
        plan.stream = facts->stream;
        conversation = std::move(facts->conversation);
        requested_model = std::move(facts->model);
    } else {
        auto parsed = json::parse(text);
        if (!parsed) return fail(fmt::format("JSON parse error: {}", parsed.error().message()));
        plan.body = std::move(*parsed);
        // The rule the text facts follow, read from the same text.
        plan.compaction = plan.compact_path || (plan.body.is_object() && body_text_compaction(text));
        if (plan.body.is_object()) {
            auto s = plan.body.find("stream");
            plan.stream = s != plan.body.end() && s->is_boolean() && s->get<bool>();
            conversation = conversation_key(plan.body);
            auto m = plan.body.find("model");
            if (m != plan.body.end() && m->is_string()) requested_model = m->get<std::string>();
        }
    }
    auto store = support::credentials_file_path();
    std::filesystem::path store_path = store ? *store : sources.credentials_store;
    // A model that members of the active aggregate list is the aggregate's:
    // its strategy picks among those members. Other models may be routed.
    const std::vector<std::string>* serving = models.aggregate_members(text::trimmed(requested_model));
    if (!serving) plan.route = model_route_resolve(settings, models, requested_model, store_path);
    plan.requested_model = requested_model;
    plan.codex_home = sources.auth_json.parent_path();
    plan.client_app_path = sources.client_app_path;

    std::vector<RelayProfile> list;
    if (plan.route) {
        if (text::trim(plan.route->upstream_model) != text::trim(requested_model)) {
            if (plan.as_text)
                plan.model_override = plan.route->upstream_model;
            else if (plan.body.is_object())
                plan.body["model"] = plan.route->upstream_model;
        }
        list.push_back(plan.route->relay);
    } else {
        auto first = rotation.resolve_effective(settings, conversation, serving);
        if (!first) return std::unexpected(first.error().to_error());
        if (auto filled = relay_fill_api_key(*first, settings, sources); !filled) return std::unexpected(filled.error());
        auto others = relay_aggregate_candidates(settings, first->id, serving);
        if (!others) return std::unexpected(others.error().to_error());
        list.push_back(std::move(*first));
        for (RelayProfile& p : *others) list.push_back(std::move(p));
        // A member speaks the protocol it names for this model.
        if (serving)
            for (RelayProfile& p : list)
                p.protocol = relay::relay_profile_model_protocol(p, text::trimmed(requested_model)).value_or(p.protocol);
    }
    for (RelayProfile& p : list) {
        ResponsesCandidate c{std::move(p), std::string()};
        if (!is_custom_model_id(c.profile.id))
            c.key = proxy_relay_api_key(c.profile, settings, sources.credentials_store, sources.auth_json);
        else
            c.key = c.profile.apiKey;
        plan.candidates.push_back(std::move(c));
    }
    return plan;
}

namespace {

// One attempt's log fields: the candidate, where it goes, the answer's status
// when there is one, and its place in the order.
Json attempt_log_fields(const RelayProfile& c, const UpstreamRequestPlan& request, bool stream, std::size_t index,
                        std::size_t count, std::chrono::milliseconds head_timeout, std::optional<int> status = {}) {
    Json f = attempt_fields(c, request.url, request.is_chat_completions, stream);
    if (status) f["statusCode"] = *status;
    f["attempt"] = index + 1;
    f["candidateCount"] = count;
    f["headerTimeoutSeconds"] = whole_seconds(head_timeout);
    return f;
}

// The model the vendor's relay gets for this attempt, from the channel
// choice; none keeps the attempt's model.
boost::asio::awaitable<Result<std::optional<std::string>>> channel_model(
    const ForwardOptions& timeouts, const std::shared_ptr<const BackendSettings>& settings, const RelayProfile& c,
    const ResponsesPlan& plan) {
    if (!timeouts.channel_route || !settings::is_vandrel_relay_profile(c) || is_custom_model_id(c.id))
        co_return std::optional<std::string>();
    ChannelRouteQuery query;
    query.settings = *settings;
    query.relay = c;
    query.requested_model = plan.requested_model;
    query.codex_home = plan.codex_home;
    query.client_app_path = plan.client_app_path;
    auto resolve = timeouts.channel_route->resolve(std::move(query));
    co_return co_await std::move(resolve);
}

// One attempt's URL and what it sends: its own text, or the request's bytes
// as they came (a Responses relay, the client's model).
struct AttemptRequest {
    UpstreamRequestPlan plan;
    std::string body_text;
    bool sends_request_text = false;
};

// The translation for a Chat Completions relay of a body kept as text; a
// large body's on the blocking pool.
boost::asio::awaitable<Result<std::string>> chat_request_text(const ResponsesPlan& plan,
                                                              const std::optional<std::string>& attempt_model) {
    auto job = [text = plan.text, model = attempt_model] { return responses_to_chat_request_text(text.view(), model); };
    if (plan.text.view().size() <= kInlinePlanBodyLimit) co_return job();
    auto blocking = async::run_blocking(std::move(job));
    auto converted = co_await std::move(blocking);
    if (!converted) co_return std::unexpected(converted.error());
    co_return std::move(*converted);
}

// The URL of one attempt and the body it sends. A body kept as text is sent
// as text: as it came to a Responses relay (the model substituted in place),
// translated from its text for a Chat Completions relay; a tree is written out.
boost::asio::awaitable<Result<AttemptRequest>> attempt_request(const RelayProfile& c, const ResponsesPlan& plan,
                                                               Json attempt_body,
                                                               std::optional<std::string> attempt_model) {
    AttemptRequest out;
    Result<UpstreamRequestPlan> request_plan = fail("no request");
    if (!plan.as_text) {
        request_plan = upstream_request_url(c, std::move(attempt_body));
    } else if (c.protocol == RelayProtocol::ChatCompletions) {
        auto translate = chat_request_text(plan, attempt_model);
        auto converted = co_await std::move(translate);
        if (!converted) co_return std::unexpected(converted.error());
        out.body_text = std::move(*converted);
        request_plan = UpstreamRequestPlan{build_chat_completions_url(c.baseUrl), Json(), true};
    } else {
        request_plan = UpstreamRequestPlan{build_responses_url(c.baseUrl), Json(), false};
        if (attempt_model)
            out.body_text = body_text_with_model(plan.text.view(), plan.model_spans, *attempt_model);
        else
            out.sends_request_text = true;
    }
    if (!request_plan) co_return std::unexpected(request_plan.error());
    if (plan.compact_path) request_plan->url += "/compact";
    if (!plan.as_text) out.body_text = json_dump_with_room(request_plan->body, 0);
    // Written out: the tree is not needed while the relay answers.
    request_plan->body = nullptr;
    out.plan = std::move(*request_plan);
    co_return out;
}

// The error of the last candidate's failed send. The route check is a short
// blocking probe (3 s at most); it runs on the blocking pool, and only here.
boost::asio::awaitable<Error> last_send_failure(SendFailure failure, const RelayProfile& c,
                                                const std::optional<std::string>& route_id) {
    std::string cause(upstream_error_text(failure));
    bool blamed = false;
    if (route_id && *route_id != "default") {
        auto check = [route = *route_id] { return api_route_unreachable(route); };
        auto checked = co_await async::run_blocking(std::move(check));
        blamed = checked && *checked;
    }
    SendFailure wrapped = upstream_request_error_context(std::move(failure), c.name, cause, blamed);
    co_return std::move(wrapped.error);
}

}  // namespace

boost::asio::awaitable<Result<UpstreamAnswer>> protocol_proxy_forward_plan(
    ForwardingState& state, std::shared_ptr<const BackendSettings> settings,
    std::optional<std::filesystem::path> settings_path, ResponsesPlan plan,
    std::optional<std::string> fallback_user_agent, ForwardOptions timeouts) {
    const std::size_t count = plan.candidates.size();
    if (count == 0) co_return fail("未找到可用的聚合供应商成员");
    const std::chrono::milliseconds head_timeout = plan.stream ? timeouts.stream_head : timeouts.plain_head;
    for (std::size_t index = 0; index < count; ++index) {
        const bool has_next = index + 1 < count;
        ResponsesCandidate& candidate = plan.candidates[index];
        RelayProfile& c = candidate.profile;
        if (!candidate.key) co_return std::unexpected(candidate.key.error());
        c.apiKey = *candidate.key;
        if (auto checked = upstream_base_and_key_check(c); !checked) co_return std::unexpected(checked.error());
        // A body read as a tree is about as large as the request: it is
        // copied only while a later candidate or the protocol fallback still
        // needs it.
        const bool last_use = !has_next && !plan.route;
        Json attempt_body = plan.as_text ? Json() : last_use ? std::move(plan.body) : plan.body;
        std::optional<std::string> attempt_model = plan.model_override;
        auto choose = channel_model(timeouts, settings, c, plan);
        auto routed = co_await std::move(choose);
        if (!routed) co_return std::unexpected(routed.error());
        if (*routed) {
            if (attempt_body.is_object()) attempt_body["model"] = **routed;
            attempt_model = **routed;
        }
        if (plan.compaction && c.protocol == RelayProtocol::ChatCompletions) {
            if (has_next) continue;
            co_return fail("该模型的压缩请求需要支持压缩的 Responses 网关");
        }
        auto build = attempt_request(c, plan, std::move(attempt_body), attempt_model);
        auto built = co_await std::move(build);
        if (!built) co_return std::unexpected(built.error());
        const UpstreamRequestPlan& request_plan = built->plan;
        Json fields = attempt_log_fields(c, request_plan, plan.stream, index, count, head_timeout);
        state.diagnostics.log("protocol_proxy.upstream_request", fields);

        std::string user_agent = pick_first_non_empty_text(c.userAgent, fallback_user_agent);
        auto client = state.clients.choose(user_agent, request_plan.url);
        if (!client) co_return std::unexpected(client.error());
        http::Request request =
            upstream_request_headers(request_plan.url, text::trim(c.apiKey), plan.stream, std::move(built->body_text));
        if (built->sends_request_text) upstream_send_request_text(request, plan.text);
        auto sent =
            co_await protocol_proxy_send_upstream(client->client, std::move(request), head_timeout, timeouts.session_id,
                                                         timeouts.composer.get(), timeouts.departure.get());
        // A client that left gets no request to another candidate, and its
        // departure is not the relay's failure.
        if (client_gone(timeouts.departure)) co_return fail("客户端已断开连接");
        if (!sent) {
            Json failed = fields;
            failed["willFailover"] = has_next;
            failed["error"] = sent.error().error.message();
            (void)support::log_event("protocol_proxy.upstream_request_failed", failed);
            state.rotation.advance(*settings, true, c.id);
            if (has_next) continue;
            auto failure = last_send_failure(std::move(sent.error()), c, client->route_id);
            co_return std::unexpected(co_await std::move(failure));
        }
        const int status = sent->head.status;
        const bool success = status >= 200 && status <= 299;
        Json response_fields = attempt_log_fields(c, request_plan, plan.stream, index, count, head_timeout, status);
        response_fields["willFailover"] = has_next && !success;
        state.diagnostics.log("protocol_proxy.upstream_response", response_fields);
        if (!is_custom_model_id(c.id)) state.rotation.advance(*settings, !success, c.id);
        UpstreamAnswer answer = make_answer(std::move(*sent), plan.stream, request_plan.is_chat_completions);
        answer.sent_key = c.apiKey;
        if (success) co_return answer;
        if (has_next) {
            Json failover = attempt_log_fields(c, request_plan, plan.stream, index, count, head_timeout, status);
            (void)support::log_event("protocol_proxy.upstream_failover", failover);
            continue;  // the answer is dropped unread
        }
        if (status == 404 && !plan.compaction && plan.route) {
            ModelRoute route = *plan.route;
            Json body = plan_tree(plan);
            // Named first: aggregates inside a co_await expression are destroyed twice by GCC 12.
            auto fallback = protocol_fallback_run(state, std::move(route), plan.stream, settings_path,
                                                  fallback_user_agent, std::move(body), std::move(answer), timeouts);
            co_return co_await std::move(fallback);
        }
        co_return answer;
    }
    // Every candidate was a compaction-skipped Chat Completions relay but the last.
    co_return fail("未找到可用的聚合供应商成员");
}

boost::asio::awaitable<UpstreamAnswer> protocol_fallback_run(ForwardingState& state, ModelRoute route, bool stream,
                                                             std::optional<std::filesystem::path> settings_path,
                                                             std::optional<std::string> fallback_user_agent,
                                                             Json body, UpstreamAnswer first,
                                                             ForwardOptions timeouts) {
    RelayProfile fallback = route.relay;
    const RelayProtocol declared = route.relay.protocol;
    const RelayProtocol attempt =
        declared == RelayProtocol::Responses ? RelayProtocol::ChatCompletions : RelayProtocol::Responses;
    fallback.protocol = attempt;
    if (text::is_blank(fallback.baseUrl) || text::is_blank(fallback.apiKey)) co_return first;
    auto plan = upstream_request_url(fallback, std::move(body));
    if (!plan) co_return first;
    const std::chrono::milliseconds head_timeout = stream ? timeouts.stream_head : timeouts.plain_head;
    {
        // The attempt's fields in the order its event lists them, the two
        // protocols between the relay and its endpoint.
        Json f = Json::object();
        f["relayId"] = fallback.id;
        f["relayName"] = fallback.name;
        f["declaredProtocol"] = settings::to_text(declared);
        f["attemptProtocol"] = settings::to_text(attempt);
        f["endpoint"] = redact_url_for_log(plan->url);
        f["wireApi"] = relay_protocol_log_name(plan->is_chat_completions);
        f["stream"] = stream;
        f["headerTimeoutSeconds"] = whole_seconds(head_timeout);
        (void)support::log_event("protocol_proxy.protocol_fallback_attempt", f);
    }
    std::string user_agent = pick_first_non_empty_text(fallback.userAgent, fallback_user_agent);
    auto client = state.clients.choose(user_agent, plan->url);
    if (!client) co_return first;
    http::Request request = upstream_request_headers(plan->url, text::trim(fallback.apiKey), stream, plan->body);
    auto sent =
        co_await protocol_proxy_send_upstream(client->client, std::move(request), head_timeout, timeouts.session_id,
                                                         timeouts.composer.get(), timeouts.departure.get());
    if (!sent) co_return first;
    const int status = sent->head.status;
    {
        Json f = attempt_fields(fallback, plan->url, plan->is_chat_completions, stream);
        f["statusCode"] = status;
        (void)support::log_event("protocol_proxy.protocol_fallback_response", f);
    }
    if (status < 200 || status > 299) co_return first;
    UpstreamAnswer second = make_answer(std::move(*sent), stream, plan->is_chat_completions);
    bool persisted = false;
    Json persist_error = nullptr;
    if (settings_path) {
        // A file lock and a rewrite of the settings: blocking work, off the connection's thread.
        auto store = [path = *settings_path, relay_id = route.source_relay_id, model = route.upstream_model,
                      attempt] { return settings::settings_store_model_protocol(path, relay_id, model, attempt); };
        auto job = async::run_blocking(std::move(store));
        auto ran = co_await std::move(job);
        Result<bool> stored = ran ? std::move(*ran) : Result<bool>(std::unexpected(ran.error()));
        if (stored)
            persisted = *stored;
        else
            persist_error = stored.error().message();
    }
    Json f = Json::object();
    f["relayId"] = fallback.id;
    f["relayName"] = fallback.name;
    f["providerId"] = route.source_relay_id;
    f["model"] = route.upstream_model;
    f["from"] = settings::to_text(declared);
    f["to"] = settings::to_text(attempt);
    f["persisted"] = persisted;
    f["persistError"] = std::move(persist_error);
    (void)support::log_event("protocol_proxy.protocol_fallback_applied", f);
    co_return second;
}

}  // namespace vv::proxy
