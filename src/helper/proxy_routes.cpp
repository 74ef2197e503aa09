// The helper side of the model routes (Responses, Chat Completions, model
// list): the protocol proxy forwards the request and pushes the upstream
// answer into a RelaySink, which relays it to the client as it comes, keeps
// the telemetry attempt, the last-failure file and one outcome event.
//
// A stream is relayed as it comes, whole events at a time: a chunk push
// completes once its events are written, so the upstream is read no faster
// than the client takes it, and the start of an event waits for its blank
// line. Answers the helper needs whole (plain bodies, error bodies) are
// collected up to a cap.
//
// A stream ends the way the relay ended it: a relay that broke off mid-answer,
// or ended without its terminal event, leaves the client a terminal failure
// event before the connection closes (a close-delimited answer gives the
// client no other way to tell a cut from an end), and no piece of an event
// before it. Once the relay's terminal event is out the answer ends and the
// rest of the relay's transfer is cancelled. The client's connection is watched while the request is served: a
// client that leaves cancels the upstream transfer and any further candidate.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/event_stream.h"
#include "common/text.h"
#include "common/json_reader.h"
#include "helper/answers.h"
#include "helper/proxy_routes.h"

#include "helper/internal.h"
#include "helper/records.h"
#include "helper/request_log.h"
#include "helper/served.h"
#include "support/secret_mask.h"

namespace vv::helper::detail {

namespace {

enum class RouteKind { Responses, ChatCompletions, Models };

std::optional<UsageCounts> usage_of(const Json& parsed) {
    return usage_from_event(parsed);
}

// The outcome events of each model route, in the order of RouteKind. A
// relayed stream has one event whatever its end (readers of the log look for
// it); how it ended is its `outcome` field when not ok. A model list is never
// relayed as a stream.
struct RouteEvents {
    std::string_view ok;              // a whole answer with a 2xx status
    std::string_view upstream_error;  // a whole answer with another status
    std::string_view stream_ok;       // a relayed stream that ended
    std::string_view failed;          // the helper's own answer: a 400 or a 502
};
constexpr RouteEvents kRouteEvents[] = {
    {"helper.protocol_proxy_ok", "helper.protocol_proxy_upstream_error", "helper.protocol_proxy_stream_ok",
     "helper.protocol_proxy_failed"},
    {"helper.chat_completions_proxy_ok", "helper.chat_completions_proxy_upstream_error",
     "helper.chat_completions_proxy_stream_ok", "helper.chat_completions_proxy_failed"},
    {"helper.models_proxy_ok", "helper.models_proxy_upstream_error", "", "helper.models_proxy_failed"},
};
static_assert(std::size(kRouteEvents) == static_cast<std::size_t>(RouteKind::Models) + 1);
const RouteEvents& events_of(RouteKind kind) { return kRouteEvents[static_cast<int>(kind)]; }

// What a client that has left gets instead of an answer: an error that ends
// the request (the connection task logs it); nothing is written or recorded.
Status client_left() { return fail(Error::os(ECONNABORTED).context("the client closed its connection")); }

// An event held for its blank line is relayed as it is past this size: no
// event a client reads is that large, and the hold stays bounded.
constexpr std::size_t kHeldEventLimit = 16u << 20;

// The terminal event of a relayed stream that broke off: a Chat stream's
// error chunk (the SDKs raise it), a Responses stream's `response.failed`.
std::string interrupted_event(bool chat, std::string_view message, const std::optional<std::string>& response_id) {
    Json error = Json::object();
    error["message"] = std::string(message);
    if (chat) {
        error["type"] = "stream_interrupted";
        error["code"] = "stream_interrupted";
        return fmt::format("data: {}\n\n", helper_write_json_body(Json{{"error", std::move(error)}}));
    }
    Json response = Json::object();
    if (response_id) response["id"] = *response_id;
    response["object"] = "response";
    response["status"] = "failed";
    error = Json{{"code", "stream_interrupted"}, {"message", std::string(message)}};
    response["error"] = std::move(error);
    // What was relayed stays with the client; the failure carries no output of its own.
    response["output"] = Json::array();
    Json event = Json::object();
    event["type"] = "response.failed";
    event["response"] = std::move(response);
    return fmt::format("event: response.failed\ndata: {}\n\n", helper_write_json_body(event));
}

class RelaySink final : public AnswerSink {
public:
    RelaySink(RouteKind kind, Served& s, TelemetryAttempt* attempt, const Json& request_json, const Json& summary,
              std::string model, const ClientDeparture& departure)
        : kind_(kind),
          s_(s),
          attempt_(attempt),
          request_json_(request_json),
          summary_(summary),
          model_(std::move(model)),
          departure_(departure) {}

    bool head_seen() const { return head_.has_value(); }
    bool ended() const { return ended_; }
    bool answered() const { return answered_; }
    bool too_large() const { return too_large_; }
    bool complete() const override { return complete_; }

    awaitable<Status> head(UpstreamHead h) override {
        if (head_) co_return fail("the upstream answer's head arrived twice");
        head_ = std::move(h);
        if (attempt_) {
            attempt_->mark_headers();
            attempt_->set_streaming(head_->is_event_stream);
        }
        success_ = head_->status >= 200 && head_->status <= 299;
        status_text_ = http_status_line(head_->status);
        const bool clears_failure = kind_ == RouteKind::Responses && success_;
        if (kind_ == RouteKind::Models || !success_ || !head_->is_event_stream) {
            if (clears_failure) clear_failure();
            // The request's log lines follow its answer's first bytes (or the
            // helper's own answer), once the whole body is in.
            co_return Status{};
        }

        streaming_ = true;
        std::string head_text;
        if (kind_ == RouteKind::Responses) {
            if (head_->is_chat_completions) converter_ = s_.ctx.services.proxy->stream_converter(request_json_);
            head_text = stream_head("200 OK", kEventStreamType, s_.cors_origin);
        } else {
            head_text = stream_head(status_text_, content_type(), s_.cors_origin);
        }
        answered_ = true;
        Status written = co_await s_.conn.write_all(head_text);
        // A stream's head goes out first: the file removal and the request's
        // log lines are no steps on the way to the client's first byte.
        if (clears_failure) clear_failure();
        log_deferred_events(s_);
        co_return written;
    }

    awaitable<Status> chunk(std::string_view bytes) override {
        if (!head_ || ended_) co_return fail("an upstream chunk arrived outside its answer");
        if (!streaming_) {
            if (body_.size() + bytes.size() > s_.conn.limits().max_whole_answer) {
                too_large_ = true;
                co_return fail("the upstream answer exceeds the helper's limit");
            }
            body_.append(bytes);
            co_return Status{};
        }
        std::string converted;
        std::string_view out = bytes;
        if (converter_) {
            converted = converter_->feed(bytes);
            out = converted;
        } else {
            // Whole events only: a cut never leaves the client a piece of one.
            out = events_.take(bytes);
        }
        if (!out.empty()) {
            // The client has the bytes first; what the helper learns from them
            // (the first token's time, the stream's end and usage) can wait.
            if (Status written = co_await s_.conn.write_all(out); !written) co_return written;
            if (attempt_) attempt_->observe_bytes(out);
            // A conversion knows how its own events end the stream; only relayed
            // events are watched.
            if (!converter_) watch_.observe(out);
        }
        // The relay's terminal event ends the answer as well: Chat's end
        // marker, a Responses stream's completed, incomplete or failed event.
        if (!converter_ && watch_.saw_completion()) {
            ended_ = true;
            complete_ = true;
            co_return co_await end_stream(std::nullopt);
        }
        // A conversion that wrote its last event (the relay's end marker, a
        // terminal event, a limit passed) ends the answer here, whatever the
        // relay does next: the client is not kept waiting for the relay's
        // close, and the rest of the relay's stream is not read.
        if (converter_ && converter_->end_state() != StreamConverter::End::Open) {
            ended_ = true;
            complete_ = true;
            co_return co_await end_stream(std::nullopt);
        }
        co_return Status{};
    }

    awaitable<Status> end(std::optional<Error> broken) override {
        if (!head_ || ended_) co_return fail("the upstream answer ended twice");
        ended_ = true;
        // A client that left cancelled the transfer: there is nobody to tell.
        if (departure_.gone()) co_return client_left();
        if (streaming_) co_return co_await end_stream(std::move(broken));
        // A whole body that could not be read is not relayed at all. Nothing
        // of a model list has reached the client yet, so it is told why
        // instead of finding its connection closed unanswered.
        if (broken && kind_ == RouteKind::Models) co_return co_await models_broken(*broken);
        if (broken) co_return fail(broken->context("failed to read the upstream answer"));
        if (kind_ == RouteKind::Responses && !success_) co_return co_await end_upstream_error();
        co_return co_await end_whole();
    }

private:
    // An answered Responses request ends the relay's last failure.
    void clear_failure() const {
        if (auto path = helper_failure_file_path(s_.ctx.client_paths)) helper_failure_clear(path->path);
    }

    std::string content_type() const {
        return head_->content_type.empty() ? std::string(kJsonType) : head_->content_type;
    }

    // The relay's advice on when to retry, for an error answer: the SDKs time
    // their retries by it. Only values of plain visible text are passed on.
    std::string retry_lines() const {
        std::string lines;
        for (const auto& [name, value] : head_->retry_headers) {
            if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c > 0x7e; })) continue;
            lines += fmt::format("{}: {}\r\n", name, value);
        }
        return lines;
    }

    void finish_attempt(std::string_view label, const std::optional<UsageCounts>& usage) {
        if (attempt_) attempt_->finish(label, usage);
    }

    // What is held when the relay's stream ended well (whole lines, closed),
    // relayed and watched.
    awaitable<Status> flush_held() {
        const std::string_view rest = events_.closed_rest();
        if (rest.empty()) co_return Status{};
        if (Status written = co_await s_.conn.write_all(rest); !written) co_return written;
        if (attempt_) attempt_->observe_bytes(rest);
        watch_.observe(rest);
        co_return Status{};
    }

    // A relayed stream that broke off, or ended without its terminal event:
    // its terminal failure event goes out before the connection ends.
    awaitable<Status> write_interrupted(std::string_view cause) {
        std::string event = interrupted_event(kind_ == RouteKind::ChatCompletions,
                                              masked(fmt::format("上游流在结束前中断：{}", cause)), watch_.response_id());
        if (attempt_) attempt_->observe_bytes(event);
        co_return co_await s_.conn.write_all(event);
    }

    // Whether the relayed stream has said it is over: its terminal event, or
    // for Chat a finish reason (some relays send no end marker after it).
    bool stream_over() const {
        return watch_.saw_completion() || (kind_ == RouteKind::ChatCompletions && watch_.saw_finish());
    }

    awaitable<Status> end_stream(std::optional<Error> broken) {
        std::string label;
        std::optional<UsageCounts> attempt_usage = watch_.usage();
        std::optional<UsageCounts> event_usage = watch_.usage();
        if (!broken && !converter_)
            if (auto w = co_await flush_held(); !w) co_return w;
        if (!converter_ && (broken || !stream_over())) {
            // Named first: a temporary inside a co_await expression is destroyed twice by GCC 12.
            const std::string cause = broken ? broken->message() : std::string("连接已结束，但没有收到结束事件");
            auto w = co_await write_interrupted(cause);
            if (!w) co_return w;
        }
        if (kind_ == RouteKind::ChatCompletions) {
            label = broken          ? "stream_interrupted"
                    : !stream_over()  ? "stream_interrupted"
                    : watch_.saw_error() ? "upstream_error"
                                         : status_text_;
        } else if (converter_) {
            using End = StreamConverter::End;
            const bool ended_before = converter_->end_state() != End::Open;
            std::string out = broken ? converter_->fail(fmt::format("Stream error: {}", broken->message()), "stream_error")
                                     : converter_->finish();
            if (!out.empty()) {
                if (attempt_) attempt_->observe_bytes(out);
                if (auto w = co_await s_.conn.write_all(out); !w) co_return w;
            }
            // The failure events written for a break are not what the relay
            // said; the conversion's end counts when the relay's stream ended
            // it. A cut answer (token limit, filter) has ended as well.
            const End end = !broken || ended_before ? converter_->end_state() : End::Open;
            event_usage = usage_from_event(Json{{"usage", converter_->usage()}});
            attempt_usage = end != End::Open ? event_usage : std::nullopt;
            label = broken                ? "stream_error"
                    : end == End::Failed  ? "upstream_error"
                    : end != End::Open    ? "200 OK"
                                          : "stream_interrupted";
        } else {
            label = broken                      ? "stream_interrupted"
                    : !watch_.saw_completion()  ? "stream_interrupted"
                    : watch_.saw_error()        ? "upstream_error"
                                                : "200 OK";
        }
        finish_attempt(label, attempt_usage);
        std::string good = kind_ == RouteKind::Responses ? "200 OK" : status_text_;
        std::string sent = kind_ == RouteKind::Responses ? "200 OK" : status_text_;
        Json extra = helper_request_log(summary_, event_usage);
        if (label != good) extra["outcome"] = label;
        helper_outcome_log(events_of(kind_).stream_ok, s_.req.method, s_.req.path, sent, s_.req.remote_addr, extra);
        co_return s_.conn.shutdown_send();
    }

    // A whole body: relayed as it came (or converted from Chat Completions).
    awaitable<Status> end_whole() {
        // A byte-order mark before the JSON is skipped, as JSON readers skip it.
        auto whole = json::parse(text::skip_utf8_bom(body_));
        Json parsed = whole ? std::move(*whole) : Json(nullptr);
        auto usage = usage_of(parsed);
        if (attempt_) attempt_->observe_bytes(body_);
        std::string sent = kind_ == RouteKind::Responses ? "200 OK" : status_text_;
        Status written;
        if (kind_ == RouteKind::Responses && head_->is_chat_completions) {
            if (!whole) co_return co_await conversion_failed("上游 Chat Completions 回答不是有效 JSON");
            auto converted = s_.ctx.services.proxy->convert_answer(parsed, request_json_);
            if (!converted)
                co_return co_await conversion_failed(
                    fmt::format("上游 Chat Completions 回答无法转换：{}", converted.error().message()));
            written = co_await write_complete(s_, sent, kJsonType, helper_write_json_body(*converted));
        } else {
            // Named first: a temporary inside a co_await expression is destroyed twice by GCC 12.
            const std::string type = content_type();
            const std::string retry = success_ ? std::string() : retry_lines();
            written = co_await write_complete(s_, sent, type, body_, retry);
        }
        answered_ = true;
        log_deferred_events(s_);
        if (!written) co_return written;
        if (kind_ != RouteKind::Models) finish_attempt(sent, usage);
        Json extra = Json::object();
        if (!success_) extra["detail"] = masked(text_truncate_chars(body_));
        if (kind_ != RouteKind::Models) json_object_merge(extra, helper_request_log(summary_, usage));
        auto event = success_ ? events_of(kind_).ok : events_of(kind_).upstream_error;
        helper_outcome_log(event, s_.req.method, s_.req.path, sent, s_.req.remote_addr, extra);
        co_return s_.conn.shutdown_send();
    }

    // A converted answer that cannot be given to the client in the Responses
    // form: a 502 with the reason, instead of a connection closed unanswered.
    awaitable<Status> conversion_failed(std::string message) {
        finish_attempt("failed", std::nullopt);
        answered_ = true;
        log_deferred_events(s_);
        if (auto w = co_await write_bad_gateway(s_, events_of(kind_).failed, std::move(message), summary_); !w)
            co_return w;
        co_return s_.conn.shutdown_send();
    }

    awaitable<Status> models_broken(const Error& broken) {
        answered_ = true;
        log_deferred_events(s_);
        std::string message = masked(fmt::format("上游模型列表回答中断：{}", broken.message()));
        if (auto w = co_await write_bad_gateway(s_, events_of(kind_).failed, std::move(message), summary_); !w)
            co_return w;
        co_return s_.conn.shutdown_send();
    }

    std::string masked(std::string_view text) const {
        if (!head_ || head_->sent_key.empty()) return support::mask_secrets(text);
        const std::string known[] = {head_->sent_key};
        return support::mask_secrets(text, known);
    }

    // The Responses route's answer to an upstream error status.
    awaitable<Status> end_upstream_error() {
        auto& proxy = *s_.ctx.services.proxy;
        Json parsed = json::parse_or_null(text::skip_utf8_bom(body_));
        auto usage = usage_of(parsed);
        finish_attempt(status_text_, usage);
        Json client_error = proxy.client_error(head_->status, head_->content_type, body_);
        auto mapped = proxy.context_window_error(client_error, model_, proxy_request_for(s_, std::nullopt));
        Json error = mapped ? *mapped : client_error;
        std::string answer_status = mapped ? "400 Bad Request" : status_text_;
        // A relay may echo the key it was sent; what is logged or stored never holds it.
        auto message = masked(json_error_message(error));
        auto record = [&] {
            if (auto path = helper_failure_file_path(s_.ctx.client_paths))
                helper_failure_persist(*path, helper_failure_with_kind(HelperFailureKind::UpstreamError, message,
                                                                       s_.req.method, s_.req.path, answer_status));
        };
        Status written;
        std::optional<std::string> overflow;
        if (head_->is_event_stream) overflow = proxy.context_overflow_event(error);
        if (overflow)
            written = co_await write_complete_recording(s_, "200 OK", kEventStreamType, *overflow, record);
        else {
            // Named first: a temporary inside a co_await expression is destroyed twice by GCC 12.
            const std::string body = helper_write_json_body(error);
            const std::string retry = retry_lines();
            written = co_await write_complete_recording(s_, answer_status, kJsonType, body, record, retry);
        }
        answered_ = true;
        log_deferred_events(s_);
        if (!written) co_return written;
        Json extra = Json::object();
        extra["kind"] = "upstreamError";
        extra["message"] = message;
        extra["detail"] = masked(text_truncate_chars(body_));
        json_object_merge(extra, helper_request_log(summary_, usage));
        helper_outcome_log(events_of(kind_).upstream_error, s_.req.method, s_.req.path, answer_status,
                           s_.req.remote_addr, extra);
        co_return s_.conn.shutdown_send();
    }

public:
    static ProxyRequest proxy_request_for(const Served& s, const std::optional<std::string>& session_id) {
        ProxyRequest pr;
        pr.method = s.req.method;
        pr.path = s.req.path;
        pr.body = SharedBody(s.req.bytes, s.req.body);
        // The members the intake's scan found: the body checked whole, once.
        pr.body.members = s.req.body_members;
        pr.user_agent = s.req.user_agent;
        pr.remote_addr = s.req.remote_addr;
        pr.session_id = session_id;
        pr.client_paths = s.ctx.client_paths;
        pr.headers = s.req.headers;
        return pr;
    }

private:
    RouteKind kind_;
    Served& s_;
    TelemetryAttempt* attempt_;
    const Json& request_json_;
    const Json& summary_;
    std::string model_;
    std::optional<UpstreamHead> head_;
    bool success_ = false;
    bool streaming_ = false;
    bool ended_ = false;
    bool answered_ = false;
    bool too_large_ = false;
    std::string status_text_;
    std::string body_;
    std::unique_ptr<StreamConverter> converter_;
    StreamWatch watch_;
    const ClientDeparture& departure_;
    bool complete_ = false;
    events::WholeEvents events_{kHeldEventLimit};
};

// The request's deferred events are written once the answer's first bytes
// are out (a stream's head, a whole answer) or before an answer of the
// helper's own; this writes them when the route ends any other way.
struct DeferredEventsAtExit {
    Served& s;
    ~DeferredEventsAtExit() { log_deferred_events(s); }
};

// {"error":{"message","type":"invalid_request_error"}} with status 400.
awaitable<Status> write_user_refusal(Served& s, std::string_view event, std::string message, const Json& summary) {
    Json inner = Json::object();
    inner["message"] = message;
    inner["type"] = "invalid_request_error";
    auto body = helper_write_json_body(Json{{"error", std::move(inner)}});
    auto failure = helper_failure_from_message(message, s.req.method, s.req.path, "400 Bad Request");
    auto record = [&] {
        if (auto path = helper_failure_file_path(s.ctx.client_paths)) helper_failure_persist(*path, failure);
    };
    if (auto w = co_await write_complete_recording(s, "400 Bad Request", kJsonType, body, record); !w) co_return w;
    Json extra = Json::object();
    extra["message"] = std::move(message);
    json_object_merge(extra, summary);
    helper_outcome_log(event, s.req.method, s.req.path, "400 Bad Request", s.req.remote_addr, extra);
    co_return Status{};
}

awaitable<Status> relay(RouteKind kind, Served& s, std::optional<std::string> session_id) {
    DeferredEventsAtExit deferred{s};
    auto& services = s.ctx.services;
    // What the helper reads of the body; the forwarding gets the bytes themselves.
    const Json& request_json = request_context(s);
    Json summary = kind == RouteKind::Models ? Json(nullptr) : helper_request_summary_from(request_json);
    std::string model = summary.is_object() ? summary["model"].get<std::string>() : "";
    auto scope = composer_scope_new(session_id);
    std::unique_ptr<TelemetryAttempt> attempt;
    if (kind != RouteKind::Models) attempt = services.telemetry->begin(model, s.req.path, scope);

    // A body that is not a JSON object is the client's fault: it gets a 400 and
    // never becomes the relay's last error.
    if (kind != RouteKind::Models && !request_json.is_object()) {
        log_deferred_events(s);
        if (attempt) attempt->finish("failed", std::nullopt);
        Json inner = Json::object();
        inner["message"] = "请求体不是有效的 JSON 对象";
        inner["type"] = "invalid_request_error";
        inner["code"] = "invalid_json";
        auto body = helper_write_json_body(Json{{"error", std::move(inner)}});
        if (auto w = co_await write_complete(s, "400 Bad Request", kJsonType, body); !w) co_return w;
        Json extra = Json::object();
        extra["message"] = "请求体不是有效的 JSON 对象";
        helper_outcome_log(events_of(kind).failed, s.req.method, s.req.path, "400 Bad Request",
                           s.req.remote_addr, extra);
        co_return s.conn.shutdown_send();
    }

    // From here until the answer is written, a client that leaves ends the
    // upstream request.
    ClientWatch watch(s.conn, co_await asio::this_coro::executor);
    RelaySink sink(kind, s, attempt.get(), request_json, summary, model, *watch.departure());
    auto request = RelaySink::proxy_request_for(s, session_id);
    request.composer = scope;
    request.departure = watch.departure();
    Status result;
    switch (kind) {
        case RouteKind::Responses: result = co_await services.proxy->forward_responses(request, sink); break;
        case RouteKind::ChatCompletions:
            result = co_await services.proxy->forward_chat_completions(request, sink);
            break;
        case RouteKind::Models: result = co_await services.proxy->forward_models(request, sink); break;
    }

    // Nobody is left to answer, and the relay is not to blame.
    if (watch.departure()->gone() && !sink.ended()) co_return client_left();
    // A refusal only the user can mend is the client's error: a 400 that
    // clients show at once instead of retrying, recorded as the last failure.
    if (!sink.head_seen() && !result && result.error().is_user_refusal()) {
        log_deferred_events(s);
        if (attempt) attempt->finish("failed", std::nullopt);
        if (auto w = co_await write_user_refusal(s, events_of(kind).failed, result.error().message(), summary); !w)
            co_return w;
        co_return s.conn.shutdown_send();
    }
    std::optional<std::string> gateway_message;
    if (!sink.head_seen())
        gateway_message = result ? std::string("上游没有返回回答") : result.error().message();
    else if (sink.too_large() && !sink.answered())
        gateway_message = fmt::format("上游回答超过本地代理 {} MiB 上限", s.conn.limits().max_whole_answer >> 20);
    if (gateway_message) {
        log_deferred_events(s);
        if (attempt) attempt->finish("failed", std::nullopt);
        if (auto w = co_await write_bad_gateway(s, events_of(kind).failed, *gateway_message, summary); !w)
            co_return w;
        co_return s.conn.shutdown_send();
    }
    if (!result) co_return result;
    // A forwarding that returned without ending its answer: end it here.
    if (!sink.ended()) co_return co_await sink.end(std::nullopt);
    co_return Status{};
}

}  // namespace

awaitable<Status> responses_route(Served& s, std::optional<std::string> session_id) {
    co_return co_await relay(RouteKind::Responses, s, std::move(session_id));
}

awaitable<Status> chat_completions_route(Served& s, std::optional<std::string> session_id) {
    co_return co_await relay(RouteKind::ChatCompletions, s, std::move(session_id));
}

awaitable<Status> models_route(Served& s) {
    if (s.req.method == "OPTIONS") {
        log_deferred_events(s);
        if (auto w = co_await write_complete(s, "204 No Content", kJsonType, ""); !w) co_return w;
        co_return s.conn.shutdown_send();
    }
    co_return co_await relay(RouteKind::Models, s, std::nullopt);
}

}  // namespace vv::helper::detail
