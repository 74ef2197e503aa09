#include "proxy/protocol_proxy.h"

#include <fmt/format.h>

#include "async/blocking.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "http/awaitable.h"
#include "proxy/answer_forms.h"
#include "proxy/chat_translation.h"
#include "proxy/body_text.h"
#include "proxy/unusable_answer.h"
#include "proxy/upstream_errors.h"
#include "relay/model_lists.h"
#include "support/app_paths.h"
#include "support/codex_home.h"
#include "support/paths.h"

namespace vv::proxy {

namespace {

class ChatStreamConverter final : public helper::StreamConverter {
public:
    explicit ChatStreamConverter(ChatStreamState state) : state_(std::move(state)) {}
    std::string feed(std::string_view chunk) override { return parse_chat_stream(state_, chunk); }
    std::string fail(std::string_view message, std::string_view code) override {
        return chat_stream_finish(state_, message, code);
    }
    std::string finish() override { return chat_stream_take_output(state_); }
    Json usage() const override { return state_.usage() ? *state_.usage() : Json(nullptr); }
    End end_state() const override {
        switch (state_.end()) {
            case ChatStreamEnd::Open: return End::Open;
            case ChatStreamEnd::Completed: return End::Completed;
            case ChatStreamEnd::Incomplete: return End::Incomplete;
            case ChatStreamEnd::Failed: return End::Failed;
        }
        return End::Open;
    }

private:
    ChatStreamState state_;
};

// What a forwarding needs from the request, copied so that the blocking job
// owns it whatever happens to the awaiting coroutine.
struct RequestCopy {
    std::string path;
    helper::SharedBody body;  // shares the helper's bytes: a large body is not copied
    std::optional<helper::ClientPaths> client_paths;
};

ProxyCredentialSources default_sources(const std::filesystem::path& codex_home) {
    ProxyCredentialSources s;
    if (auto store = support::credentials_file_path()) s.credentials_store = *store;
    s.auth_json = codex_home / "auth.json";
    return s;
}

template <class T>
Result<T> flatten(Result<Result<T>> r) {
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

// A plan made here for a small body, on the blocking pool for a large one
// (kInlinePlanBodyLimit).
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> make_plan(std::size_t body_size, Job job) {
    if (body_size <= kInlinePlanBodyLimit) co_return job();
    auto blocking = async::run_blocking(std::move(job));
    co_return flatten(co_await std::move(blocking));
}

}  // namespace

std::optional<Json> helper_context_window_error_map(const Json& client_error, std::string_view model,
                                                    const settings::BackendSettings& settings) {
    auto e = client_error.find("error");
    if (e == client_error.end() || !e->is_object()) return std::nullopt;
    auto code = e->find("code");
    if (code == e->end() || !code->is_string() || *code != "context_length_exceeded") return std::nullopt;
    // The window the user set for the model on the vendor's relay: the
    // catalogue's own rule (none elsewhere, none for an empty model).
    const std::optional<std::uint64_t> window =
        relay::model_catalog_profile_model_window(settings::settings_active_relay_profile(settings), model);
    if (!window || *window == 0) return std::nullopt;
    std::string size = *window % 1000000 == 0 ? fmt::format("{}M", *window / 1000000)
                       : *window % 1000 == 0  ? fmt::format("{}K", *window / 1000)
                                              : std::to_string(*window);
    Json err = Json::object();
    err["message"] = fmt::format(
        "当前账号不支持 {} 的 {} 上下文。请在 VerorirOveruz 的模型列表中关闭该模型的「{} 上下文」后重试。", model, size, size);
    err["type"] = "invalid_request_error";
    err["code"] = "context_window_override_unsupported";
    return Json{{"error", std::move(err)}};
}

namespace {

helper::UpstreamHead head_for_client(UpstreamAnswer& answer) {
    helper::UpstreamHead head;
    head.status = answer.status;
    head.content_type = answer.content_type;
    head.is_event_stream = answer.is_event_stream;
    head.is_chat_completions = answer.is_chat_completions;
    head.sent_key = std::move(answer.sent_key);
    for (const auto& [name, value] : answer.response.head.headers)
        if (text::iequals_ascii(name, "Retry-After") || text::iequals_ascii(name, "retry-after-ms"))
            head.retry_headers.emplace_back(name, value);
    return head;
}

// The first bytes of a successful answer, read until they show its form.
struct FirstBytes {
    std::string bytes;
    AnswerForm form = AnswerForm::Other;
    bool ended = false;           // the body ended within them
    std::optional<Error> broken;  // the transfer failed within them
};

boost::asio::awaitable<FirstBytes> read_first_bytes(http::Exchange& exchange) {
    FirstBytes first;
    first.form = AnswerForm::Unsure;
    while (first.form == AnswerForm::Unsure) {
        auto chunk = co_await http::async_chunk(exchange);
        if (!chunk) {
            first.broken = std::move(chunk.error().error);
            first.form = AnswerForm::Other;
        } else if (!*chunk) {
            first.ended = true;
            first.form = answer_form(first.bytes, true);
        } else {
            first.bytes += **chunk;
            first.form = answer_form(first.bytes, false);
            if (first.form == AnswerForm::Unsure && first.bytes.size() > kAnswerFormBytes) first.form = AnswerForm::Other;
        }
    }
    co_return first;
}

// The answer read whole (its first bytes already read), then pushed in the
// form the client asked for.
boost::asio::awaitable<Status> relay_reshaped(UpstreamAnswer answer, FirstBytes first, helper::AnswerSink& sink,
                                              AnswerRoute route, std::string_view request_body) {
    helper::UpstreamHead head = head_for_client(answer);
    if (first.broken) co_return fail(first.broken->context("读取上游回答失败"));
    std::string body = std::move(first.bytes);
    if (!first.ended) {
        auto read = co_await http::async_body(answer.response.exchange, kReshapedAnswerLimit - std::min(body.size(), kReshapedAnswerLimit));
        if (!read) {
            if (read.error().kind == http::FailureKind::BodyTooLarge)
                co_return fail(fmt::format("上游回答超过本地代理 {} MiB 上限", kReshapedAnswerLimit >> 20));
            co_return fail(read.error().error.context("读取上游回答失败"));
        }
        body += *read;
    }
    std::string out;
    head.status = 200;
    if (answer.stream_requested) {
        out = response_events_from_whole(body);
        head.content_type = "text/event-stream";
        head.is_event_stream = true;
    } else {
        Result<Json> whole = fail("no answer");
        if (route == AnswerRoute::ChatCompletions) {
            whole = chat_completion_from_events(body);
        } else if (answer.is_chat_completions) {
            std::optional<ChatStreamState> state = chat_stream_state_new(json::parse_or_null(request_body));
            ChatStreamState conversion = state ? std::move(*state) : compat_response_state_new();
            std::string events = parse_chat_stream(conversion, body);
            events += chat_stream_take_output(conversion);
            whole = response_from_events(events);
            head.is_chat_completions = false;  // converted here
        } else {
            whole = response_from_events(body);
        }
        if (!whole) co_return std::unexpected(whole.error());
        out = json_dump_with_room(*whole, 0);
        head.content_type = "application/json";
        head.is_event_stream = false;
    }
    auto head_push = sink.head(std::move(head));
    if (Status st = co_await std::move(head_push); !st) co_return st;
    auto chunk_push = sink.chunk(out);
    if (Status st = co_await std::move(chunk_push); !st) co_return st;
    if (sink.complete()) co_return Status{};
    auto end = sink.end(std::nullopt);
    co_return co_await std::move(end);
}

// What the answer is, by its first bytes (its label only breaking a tie), set
// on the answer: whether it is an event stream, and a label that says so.
void judge_form(UpstreamAnswer& answer, AnswerForm form, AnswerRoute route) {
    const bool labelled_events = is_event_stream_content_type(answer.content_type);
    bool events = form == AnswerForm::Events || (form == AnswerForm::Other && labelled_events);
    if (events != labelled_events) answer.content_type = events ? "text/event-stream" : "application/json";
    // The translation reads a Chat relay's stream and its whole answer alike.
    if (route == AnswerRoute::Responses && answer.is_chat_completions && answer.stream_requested) events = true;
    answer.is_event_stream = events;
}

// The relay's bytes as they come, after the first ones.
boost::asio::awaitable<Status> relay_passed(UpstreamAnswer answer, FirstBytes first, helper::AnswerSink& sink) {
    auto head_push = sink.head(head_for_client(answer));
    if (Status st = co_await std::move(head_push); !st) co_return st;
    if (!first.bytes.empty()) {
        auto push = sink.chunk(first.bytes);
        if (Status st = co_await std::move(push); !st) co_return st;
        if (sink.complete()) co_return Status{};
    }
    if (first.broken || first.ended) {
        auto end = sink.end(std::move(first.broken));
        co_return co_await std::move(end);
    }
    http::Exchange& exchange = answer.response.exchange;
    while (true) {
        auto chunk = co_await http::async_chunk(exchange);
        if (!chunk) {
            std::optional<Error> broken = std::move(chunk.error().error);
            auto end = sink.end(std::move(broken));
            co_return co_await std::move(end);
        }
        if (!*chunk) {
            auto end = sink.end(std::nullopt);
            co_return co_await std::move(end);
        }
        if ((*chunk)->empty()) continue;
        // What the relay delivered meanwhile goes out in the same write, up to
        // about one relay read: nothing waits for more, nothing is changed.
        exchange.take_queued(**chunk, http::kRelayWriteBytes);
        auto push = sink.chunk(**chunk);
        if (Status st = co_await std::move(push); !st) co_return st;  // dropping the exchange cancels it
        if (sink.complete()) co_return Status{};  // the answer is over: the rest is not read
    }
}

}  // namespace

boost::asio::awaitable<Status> relay_upstream_answer(UpstreamAnswer answer, helper::AnswerSink& sink, AnswerRoute route,
                                                     std::string_view request_body) {
    if (auto unusable = unusable_answer(answer.response.head)) co_return fail(std::move(*unusable));
    const bool success = answer.status >= 200 && answer.status <= 299;
    FirstBytes first;
    if (success && route != AnswerRoute::Models) {
        auto reading = read_first_bytes(answer.response.exchange);
        first = co_await std::move(reading);
        judge_form(answer, first.form, route);
    }
    // A Responses relay's whole answer to a stream request (the Chat
    // translation reads those itself), or events to a request for a whole answer.
    const bool whole_for_stream = route == AnswerRoute::Responses && !answer.is_chat_completions &&
                                  answer.stream_requested && !answer.is_event_stream;
    const bool events_for_whole = route != AnswerRoute::Models && !answer.stream_requested && answer.is_event_stream;
    if (success && (whole_for_stream || events_for_whole)) {
        auto reshaped = relay_reshaped(std::move(answer), std::move(first), sink, route, request_body);
        co_return co_await std::move(reshaped);
    }
    auto passed = relay_passed(std::move(answer), std::move(first), sink);
    co_return co_await std::move(passed);
}

ProtocolProxy::ProtocolProxy(std::shared_ptr<const settings::Store> store,
                             std::shared_ptr<const relay::ModelCatalogServices> catalog,
                             std::shared_ptr<ForwardingState> forwarding, ProtocolProxyOptions options)
    : options_(std::move(options)),
      store_(store),
      snapshots_(std::make_shared<PlanSnapshots>(std::move(store), std::move(catalog))),
      forwarding_(std::move(forwarding)) {}

ForwardOptions ProtocolProxy::forward_options(const helper::ProxyRequest& request) const {
    ForwardOptions o = options_.timeouts;
    o.session_id = request.session_id;
    if (options_.channel_route) o.channel_route = options_.channel_route;
    o.composer = request.composer;
    o.departure = request.departure;
    return o;
}

std::filesystem::path ProtocolProxy::settings_path() const {
    if (options_.settings_path) return *options_.settings_path;
    auto p = support::settings_file_path();
    return p ? *p : std::filesystem::path("settings.json");
}

std::shared_ptr<const PlanSnapshot> ProtocolProxy::current_snapshot(
    const std::optional<helper::ClientPaths>& paths) const {
    return snapshots_->current(settings_path(), paths);
}

boost::asio::awaitable<Result<std::shared_ptr<const PlanSnapshot>>> ProtocolProxy::snapshot(
    const std::optional<helper::ClientPaths>& paths) {
    if (auto kept = current_snapshot(paths)) {
        if (kept->settings_problem) co_return fail(Error(*kept->settings_problem));
        co_return kept;
    }
    // Reading and parsing the files is blocking work; only a request that
    // meets changed files waits for it.
    auto job = [snapshots = snapshots_, file = settings_path(), paths] { return snapshots->build(file, paths); };
    auto built = async::run_blocking(std::move(job));
    auto snapshot = co_await std::move(built);
    if (snapshot && (*snapshot)->settings_problem) co_return fail(Error(*(*snapshot)->settings_problem));
    co_return snapshot;
}

boost::asio::awaitable<Status> ProtocolProxy::forward_responses(const helper::ProxyRequest& request,
                                                                helper::AnswerSink& sink) {
    RequestCopy copy{request.path, request.body, request.client_paths};
    auto snapshot_result = co_await snapshot(copy.client_paths);
    if (!snapshot_result) co_return std::unexpected(snapshot_result.error());
    std::shared_ptr<const PlanSnapshot> snap = std::move(*snapshot_result);
    auto job = [copy, snap, forwarding = forwarding_]() -> Result<ResponsesPlan> {
        const std::filesystem::path& home = snap->codex_home_for(copy.client_paths);
        ProxyCredentialSources sources =
            copy.client_paths ? proxy_credential_sources_for_home(home, *snap->settings) : default_sources(home);
        return responses_plan(forwarding->rotation, *snap->settings, snap->models, copy.body, copy.path, sources);
    };
    // A small body's plan is made here: it scans the body's top-level
    // members and looks one or two keys up. A large body's scan would hold
    // the event loop (and every other connection on it) too long.
    auto planning = make_plan(copy.body.view().size(), std::move(job));
    Result<ResponsesPlan> plan = co_await std::move(planning);
    if (!plan) co_return std::unexpected(plan.error());
    auto forward = protocol_proxy_forward_plan(*forwarding_, snap->settings, settings_path(), std::move(*plan),
                                               request.user_agent, forward_options(request));
    auto answer = co_await std::move(forward);
    if (!answer) co_return std::unexpected(answer.error());
    auto relay = relay_upstream_answer(std::move(*answer), sink, AnswerRoute::Responses, request.body.view());
    co_return co_await std::move(relay);
}

boost::asio::awaitable<Status> ProtocolProxy::forward_chat_completions(const helper::ProxyRequest& request,
                                                                       helper::AnswerSink& sink) {
    RequestCopy copy{request.path, request.body, request.client_paths};
    auto snapshot_result = co_await snapshot(copy.client_paths);
    if (!snapshot_result) co_return std::unexpected(snapshot_result.error());
    std::shared_ptr<const PlanSnapshot> snap = std::move(*snapshot_result);
    auto job = [copy, snap]() -> Result<ChatPassPlan> {
        return chat_completions_plan(*snap->settings, snap->models, copy.body, snap->codex_home_for(copy.client_paths));
    };
    auto planning = make_plan(copy.body.view().size(), std::move(job));
    Result<ChatPassPlan> plan = co_await std::move(planning);
    if (!plan) co_return std::unexpected(plan.error());
    auto forward =
        chat_completions_upstream(*forwarding_, std::move(*plan), request.user_agent, forward_options(request));
    auto answer = co_await std::move(forward);
    if (!answer) co_return std::unexpected(answer.error());
    auto relay = relay_upstream_answer(std::move(*answer), sink, AnswerRoute::ChatCompletions);
    co_return co_await std::move(relay);
}

boost::asio::awaitable<Status> ProtocolProxy::forward_models(const helper::ProxyRequest& request,
                                                             helper::AnswerSink& sink) {
    std::optional<helper::ClientPaths> paths = request.client_paths;
    auto snapshot_result = co_await snapshot(paths);
    if (!snapshot_result) co_return std::unexpected(snapshot_result.error());
    std::shared_ptr<const PlanSnapshot> snap = std::move(*snapshot_result);
    auto relay = models_plan(forwarding_->rotation, *snap->settings, snap->codex_home_for(paths));
    if (!relay) co_return std::unexpected(relay.error());
    auto forward =
        protocol_proxy_models_request(*forwarding_, std::move(*relay), request.user_agent, forward_options(request));
    auto answer = co_await std::move(forward);
    if (!answer) co_return std::unexpected(answer.error());
    auto push = relay_upstream_answer(std::move(*answer), sink);
    co_return co_await std::move(push);
}

Json ProtocolProxy::client_error(std::uint16_t status, std::string_view content_type, std::string_view body) {
    return upstream_error_to_client_error(status, content_type, body);
}

std::optional<Json> ProtocolProxy::context_window_error(const Json& client_error, std::string_view model,
                                                        const helper::ProxyRequest& request) {
    // Called from the helper's answer path for an upstream error: the
    // request's snapshot when it is still current, else settings.json read
    // once (a small file) on the way to an error answer.
    if (auto kept = current_snapshot(request.client_paths))
        return helper_context_window_error_map(client_error, model, *kept->settings);
    settings::BackendSettings s = proxy_request_settings(*store_, settings_path(), request.client_paths);
    return helper_context_window_error_map(client_error, model, s);
}

std::optional<std::string> ProtocolProxy::context_overflow_event(const Json& error) {
    return emit_context_overflow_failed(error);
}

std::unique_ptr<helper::StreamConverter> ProtocolProxy::stream_converter(const Json& request) {
    std::optional<ChatStreamState> state = chat_stream_state_new(request);
    if (!state) return std::make_unique<ChatStreamConverter>(compat_response_state_new());
    return std::make_unique<ChatStreamConverter>(std::move(*state));
}

Result<Json> ProtocolProxy::convert_answer(const Json& answer, const Json& request) {
    if (!request.is_object()) return chat_completion_to_response_object(answer);
    return chat_completion_to_response_for_request(answer, request);
}

}  // namespace vv::proxy
