#include "service/composer_stats.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "http/url.h"
#include "service/api_transport.h"
#include "service/guarded.h"
#include "service/network_quality.h"

namespace vv::service {

namespace {

// Stream events are only read here, looked up by key: the map-backed value
// answers that in logarithmic time, where the ordered one searches.
using UnorderedJson = nlohmann::json;

crypto::UuidBytes random_uuid() {
    if (auto u = crypto::uuid_v4_bytes()) return *u;
    // The generator failing is not a reason to drop the request's telemetry.
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    crypto::UuidBytes b{};
    for (auto& x : b) x = std::uint8_t(fallback());
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    return b;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::optional<std::string_view> visible_header(const http::ResponseHead& head, std::string_view name) {
    auto v = head.header(name);
    if (!v || !header_value_visible_ascii(*v)) return std::nullopt;
    return v;
}

void prune(std::deque<ComposerAttempt>& list) {
    std::uint64_t now = timefmt::now_unix_ms();
    std::erase_if(list, [&](const ComposerAttempt& a) {
        std::uint64_t age = a.observedAt > now ? 0 : now - a.observedAt;
        return a.finished && age >= kAttemptMaxAgeMs;
    });
    while (list.size() > kAttemptLimit) list.pop_front();
}

bool non_empty_text(const UnorderedJson& v, std::string_view key) {
    if (!v.is_object()) return false;
    auto it = v.find(std::string(key));
    return it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::optional<std::string> json_type(const UnorderedJson& v) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("type");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// ---- telemetry ------------------------------------------------------------

TelemetryNonce composer_telemetry_nonce() {
    TelemetryNonce n;
    auto nonce = random_uuid();
    n.nonce = crypto::to_hex(nonce);
    n.client_attempt_id = crypto::uuid_text(random_uuid());
    n.client_sent_at_ms = timefmt::now_unix_ms();
    return n;
}

http::Request& composer_telemetry_headers(http::Request& request, const TelemetryNonce& nonce) {
    request.set_header("X-Vandrel-Telemetry-Version", "1");
    request.set_header("X-Vandrel-Telemetry-Nonce", nonce.nonce);
    request.set_header("X-Vandrel-Client-Sent-At", std::to_string(nonce.client_sent_at_ms));
    request.set_header("X-Vandrel-Client-Attempt-Id", nonce.client_attempt_id);
    return request;
}

http::Request& composer_attach_request_headers(http::Request& request, ComposerRequestContext* ctx) {
    TelemetryNonce nonce = composer_telemetry_nonce();
    if (ctx) {
        ctx->client_sent_at_ms = nonce.client_sent_at_ms;
        ctx->nonce = nonce.nonce;
        auto route = api_route_load();
        ctx->route_id = route ? *route : std::string();
        if (ctx->session_id) request.set_header("X-Vandrel-Session-Id", *ctx->session_id);
    }
    return composer_telemetry_headers(request, nonce);
}

GatewayReceipt composer_receipt_read(const http::ResponseHead& head, std::string_view fallback_request_id) {
    GatewayReceipt r;
    auto id = visible_header(head, "X-Request-ID");
    r.request_id = std::string(id ? *id : fallback_request_id);
    if (auto clock = visible_header(head, "X-Vandrel-Clock-Id")) r.clock_id = std::string(*clock);
    if (auto at = visible_header(head, "X-Vandrel-Server-Received-At")) r.server_received_at_ms = parse_unsigned_header(*at);
    return r;
}

std::optional<ReceiptLatency> composer_receipt_match(const NetworkQuality& quality, std::string_view route_id,
                                                     std::string_view url, const GatewayReceipt& receipt,
                                                     std::uint64_t client_sent_at_ms) {
    std::optional<ReceiptLatency> out;
    quality.with_sample(route_id, [&](const RouteNetworkQuality* q) {
        if (!q) return;
        auto answer = http::Url::parse(url);
        auto probed = http::Url::parse(q->baseUrl);
        if (!answer || !probed) return;
        std::string origin = answer->origin();
        if (origin == "null" || origin != probed->origin()) return;
        __int128 age = __int128(q->sampledAtMs) - __int128(client_sent_at_ms);
        if ((age < 0 ? -age : age) > 60'000) return;
        if (!q->reachable || !q->clockId || !q->clockOffsetMs || !q->clockErrorBoundMs) return;
        if (!receipt.server_received_at_ms || receipt.clock_id != *q->clockId) return;
        // The received-at value comes from the network: checked wide arithmetic.
        __int128 latency =
            __int128(*receipt.server_received_at_ms) - (__int128(client_sent_at_ms) + __int128(*q->clockOffsetMs));
        if (latency < 0 || latency > __int128(INT64_MAX)) return;
        out = ReceiptLatency{std::int64_t(latency), *q->clockErrorBoundMs};
    });
    return out;
}

void composer_record_response_headers(const http::ResponseHead& head, ComposerRequestContext* ctx) {
    if (!ctx || !ctx->attempt_id || !ctx->stats) return;
    ComposerStats& stats = *ctx->stats;
    GatewayReceipt receipt = composer_receipt_read(head, "");
    std::optional<ReceiptLatency> latency;
    std::optional<AttemptReceipt> kept;
    auto nonce = visible_header(head, "X-Vandrel-Telemetry-Nonce");
    if (nonce && *nonce == ctx->nonce) {
        latency = composer_receipt_match(*stats.network_quality(), ctx->route_id, head.url, receipt, ctx->client_sent_at_ms);
        auto u = http::Url::parse(head.url);
        kept = AttemptReceipt{receipt, ctx->route_id, u ? u->origin() : "null", ctx->client_sent_at_ms};
    }
    std::optional<std::string> request_id;
    if (auto client_id = visible_header(head, "X-Client-Request-ID"); client_id && !client_id->empty())
        request_id = "client:" + std::string(*client_id);
    else if (!receipt.request_id.empty())
        request_id = "local:" + receipt.request_id;
    stats.update(*ctx->attempt_id, [&](ComposerAttempt& a) {
        a.requestId = request_id;
        a.clientToGatewayMs = latency ? std::optional(latency->client_to_gateway_ms) : std::nullopt;
        a.arrivalErrorMs = latency ? std::optional(latency->arrival_error_ms) : std::nullopt;
        a.receipt = kept;
    });
}

// ---- attempts -------------------------------------------------------------------

Json ComposerAttempt::to_json() const {
    Json j;
    j["id"] = id;
    j["sessionId"] = opt(sessionId);
    j["requestId"] = opt(requestId);
    j["clientToGatewayMs"] = opt(clientToGatewayMs);
    j["arrivalErrorMs"] = opt(arrivalErrorMs);
    j["observedAt"] = observedAt;
    j["model"] = model;
    j["path"] = path;
    j["status"] = status;
    j["streaming"] = streaming;
    j["finished"] = finished;
    j["headerMs"] = opt(headerMs);
    j["ttftMs"] = opt(ttftMs);
    j["totalMs"] = totalMs;
    j["inputTokens"] = opt(inputTokens);
    j["outputTokens"] = opt(outputTokens);
    j["cachedTokens"] = opt(cachedTokens);
    return j;
}

ComposerAttemptTracker::ComposerAttemptTracker(ComposerAttemptTracker&& o) noexcept
    : header_ms_(o.header_ms_),
      first_token_ms_(o.first_token_ms_),
      model_(std::move(o.model_)),
      path_(std::move(o.path_)),
      pending_(std::move(o.pending_)),
      start_(o.start_),
      id_(o.id_),
      streaming_(o.streaming_),
      first_token_seen_(o.first_token_seen_),
      finished_(o.finished_),
      moved_(o.moved_),
      stats_(std::move(o.stats_)) {
    o.moved_ = true;
}

std::uint64_t ComposerAttemptTracker::elapsed_ms() const {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

ComposerAttemptTracker::~ComposerAttemptTracker() {
    if (moved_ || finished_) return;
    std::uint64_t total = elapsed_ms();
    std::uint64_t now = timefmt::now_unix_ms();
    stats_->update(id_, [&](ComposerAttempt& a) {
        a.finished = true;
        a.status = "stream_interrupted";
        a.totalMs = total;
        a.observedAt = now;
    });
}

ComposerAttemptTracker composer_attempt_begin(std::shared_ptr<ComposerStats> stats, std::string model, std::string path,
                                              ComposerRequestContext* ctx) {
    ComposerAttemptTracker t;
    t.id_ = stats->next_id();
    ComposerAttempt a;
    a.id = t.id_;
    if (ctx) {
        ctx->attempt_id = t.id_;
        ctx->stats = stats;
        a.sessionId = ctx->session_id;
    }
    a.scope_key = stats->scope_key();
    a.observedAt = timefmt::now_unix_ms();
    a.model = model;
    a.path = path;
    stats->add(std::move(a));
    t.stats_ = std::move(stats);
    t.model_ = std::move(model);
    t.path_ = std::move(path);
    t.start_ = std::chrono::steady_clock::now();
    return t;
}

void composer_attempt_mark_headers(ComposerAttemptTracker& t) {
    if (t.header_ms_) return;
    t.header_ms_ = t.elapsed_ms();
    t.stats_->update(t.id_, [&](ComposerAttempt& a) { a.headerMs = t.header_ms_; });
}

void composer_attempt_set_streaming(ComposerAttemptTracker& t, bool streaming) {
    t.streaming_ = streaming;
    t.stats_->update(t.id_, [&](ComposerAttempt& a) { a.streaming = streaming; });
}

namespace {

// The token events of a Responses stream, by their type.
constexpr std::string_view kTokenDeltas[] = {"response.output_text.delta", "response.reasoning_text.delta",
                                             "response.reasoning_summary_text.delta",
                                             "response.function_call_arguments.delta"};

}  // namespace

bool composer_is_first_token(const UnorderedJson& v) {
    if (!v.is_object()) return false;
    if (auto type = json_type(v)) {
        if (std::find(std::begin(kTokenDeltas), std::end(kTokenDeltas), *type) != std::end(kTokenDeltas))
            return non_empty_text(v, "delta");
    }
    if (auto choices = v.find("choices"); choices != v.end() && choices->is_array()) {
        for (const auto& c : *choices) {
            if (!c.is_object()) continue;
            auto part = c.find("delta");
            if (part == c.end()) part = c.find("message");
            if (part == c.end() || !part->is_object()) continue;
            if (non_empty_text(*part, "content") || non_empty_text(*part, "reasoning_content")) return true;
            if (auto calls = part->find("tool_calls"); calls != part->end() && calls->is_array())
                for (const auto& call : *calls) {
                    static const UnorderedJson::json_pointer kArgs("/function/arguments");
                    if (call.is_object() && call.contains(kArgs) && call.at(kArgs).is_string() &&
                        !call.at(kArgs).get_ref<const std::string&>().empty())
                        return true;
                }
        }
        return false;
    }
    if (auto output = v.find("output"); output != v.end() && output->is_array()) {
        for (const auto& item : *output) {
            if (non_empty_text(item, "arguments")) return true;
            if (!item.is_object()) continue;
            if (auto content = item.find("content"); content != item.end() && content->is_array())
                for (const auto& part : *content)
                    if (non_empty_text(part, "text")) return true;
        }
        return false;
    }
    return false;
}

namespace {

// Whether an event's data may hold the first token, judged by the type it
// names first (the Responses events' own form); a data without one (a Chat
// chunk) may.
bool may_carry_first_token(std::string_view data) {
    constexpr std::string_view kFirst = "{\"type\":\"";
    if (!data.starts_with(kFirst)) return true;
    const std::size_t end = data.find('"', kFirst.size());
    if (end == std::string_view::npos) return true;
    const std::string_view type = data.substr(kFirst.size(), end - kFirst.size());
    return std::find(std::begin(kTokenDeltas), std::end(kTokenDeltas), type) != std::end(kTokenDeltas);
}

}  // namespace

void composer_attempt_observe_bytes(ComposerAttemptTracker& t, std::string_view chunk) {
    if (t.first_token_seen_) return;
    t.pending_.append(chunk);
    bool passed = false;
    if (!t.pending_.empty() && t.pending_.front() == '{') {
        auto v = UnorderedJson::parse(t.pending_, nullptr, false);
        if (!v.is_discarded()) passed = composer_is_first_token(v);
        if (t.pending_.size() > kFirstTokenBufferLimit) t.pending_.clear();
    } else {
        size_t start = 0;
        for (size_t lf = t.pending_.find('\n'); lf != std::string::npos && !passed; lf = t.pending_.find('\n', start)) {
            std::string_view line = text::trim(std::string_view(t.pending_).substr(start, lf - start));
            start = lf + 1;
            if (line.empty() || line.front() == ':') continue;
            if (line.size() > 4 && line.starts_with("data:")) line = text::trim(line.substr(5));
            // An event that names another type first carries no token: it is not parsed.
            if (!may_carry_first_token(line)) continue;
            auto v = UnorderedJson::parse(text::lossy_utf8(line), nullptr, false);
            if (!v.is_discarded() && composer_is_first_token(v)) passed = true;
        }
        t.pending_.erase(0, start);
        if (t.pending_.size() > kFirstTokenBufferLimit) t.pending_.clear();
    }
    if (!passed) return;
    t.first_token_seen_ = true;
    t.pending_.clear();
    t.pending_.shrink_to_fit();
    t.first_token_ms_ = t.elapsed_ms();
    t.stats_->update(t.id_, [&](ComposerAttempt& a) { a.ttftMs = t.first_token_ms_; });
}

void composer_attempt_finish(ComposerAttemptTracker&& t, std::string status, std::optional<UsageTokens> usage) {
    t.finished_ = true;
    std::uint64_t total = t.elapsed_ms();
    std::uint64_t now = timefmt::now_unix_ms();
    std::optional<ComposerAttempt> before = t.stats_->clone(t.id_);
    ComposerAttempt a;
    if (before) {
        a.clientToGatewayMs = before->clientToGatewayMs;
        a.arrivalErrorMs = before->arrivalErrorMs;
        a.receipt = before->receipt;
        a.scope_key = before->scope_key;
        a.sessionId = before->sessionId;
        a.requestId = before->requestId;
    }
    a.id = t.id_;
    a.model = t.model_;
    a.path = t.path_;
    a.streaming = t.streaming_;
    a.headerMs = t.header_ms_;
    a.ttftMs = t.first_token_ms_;
    a.status = std::move(status);
    a.finished = true;
    a.totalMs = total;
    a.observedAt = now;
    if (usage) {
        a.inputTokens = usage->input;
        a.outputTokens = usage->output;
        a.cachedTokens = usage->cached;
    }
    t.stats_->put(std::move(a));
}

ComposerStats::ComposerStats(std::shared_ptr<NetworkQuality> quality, std::shared_ptr<const settings::Store> settings)
    : quality_(std::move(quality)), settings_(std::move(settings)) {}

void ComposerStats::add(ComposerAttempt attempt) {
    if (auto list = attempts_.lock()) {
        (**list).push_back(std::move(attempt));
        prune(**list);
    }
}

void ComposerStats::update(std::uint64_t id, const std::function<void(ComposerAttempt&)>& fn) {
    auto list = attempts_.lock();
    if (!list) return;
    for (auto& a : **list)
        if (a.id == id) {
            fn(a);
            return;
        }
}

void ComposerStats::put(ComposerAttempt a) {
    auto list = attempts_.lock();
    if (!list) return;
    auto it = std::find_if((**list).begin(), (**list).end(), [&](const ComposerAttempt& r) { return r.id == a.id; });
    if (it != (**list).end()) *it = std::move(a);
    else (**list).push_back(std::move(a));
    prune(**list);
}

std::optional<ComposerAttempt> ComposerStats::clone(std::uint64_t id) const {
    std::optional<ComposerAttempt> out;
    auto list = attempts_.lock();
    if (!list) return out;
    for (const auto& a : **list)
        if (a.id == id) {
            out = a;
            break;
        }
    return out;
}

Json ComposerStats::snapshot(std::optional<std::string_view> filter) const {
    std::string scope = scope_key();
    std::vector<ComposerAttempt> selected;
    if (auto list = attempts_.lock()) {
        for (const auto& a : **list) {
            if (filter && (!a.sessionId || *a.sessionId != *filter || a.scope_key != scope)) continue;
            selected.push_back(a);
        }
        // Fills in the latency of attempts whose route clock estimate came after
        // their answer (list lock, then the samples' read lock: the one order).
        for (auto& a : selected) {
            if (!a.receipt) continue;
            if (auto m = composer_receipt_match(*quality_, a.receipt->route_id, a.receipt->origin, a.receipt->receipt,
                                                a.receipt->client_sent_at_ms)) {
                a.clientToGatewayMs = m->client_to_gateway_ms;
                a.arrivalErrorMs = m->arrival_error_ms;
            }
        }
    }
    Json out;
    out["status"] = "ok";
    out["observed_at"] = timefmt::now_unix_ms();
    out["latest"] = selected.empty() ? Json(nullptr) : selected.back().to_json();
    out["attempts"] = Json::array();
    for (const auto& a : selected) out["attempts"].push_back(a.to_json());
    return out;
}

}  // namespace vv::service
