#pragma once
// Composer telemetry: the headers stamped on every upstream model request, the
// gateway's receipt of each answer and the one-way latency it gives with the
// route's clock estimate, and an in-memory log of the recent model requests
// (composer attempts) with their timings, token counts and outcome.
//
// The per-request context travels explicitly: the helper server makes one
// ComposerRequestContext per proxied request and passes its address down to
// the proxy; a null context means "outside any proxied request".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "http/client.h"

namespace vv::service {

struct ComposerRequestContext {
    std::optional<std::uint64_t> attempt_id;
    std::string nonce;     // of the last upstream request sent for this request
    std::string route_id;  // api-route.json's choice when that request was sent
    std::optional<std::string> session_id;
    std::uint64_t client_sent_at_ms = 0;
};

struct TelemetryNonce {
    std::string nonce;              // 32 lower-case hex digits
    std::string client_attempt_id;  // hyphenated UUID
    std::uint64_t client_sent_at_ms = 0;
};

struct GatewayReceipt {
    std::optional<std::uint64_t> server_received_at_ms;
    std::string request_id;
    std::string clock_id;
};

struct AttemptReceipt {
    GatewayReceipt receipt;
    std::string route_id;
    std::string origin;
    std::uint64_t client_sent_at_ms = 0;
};

struct ReceiptLatency {
    std::int64_t client_to_gateway_ms = 0;
    std::uint64_t arrival_error_ms = 0;
    bool operator==(const ReceiptLatency&) const = default;
};

// ---- telemetry --------------------------------------------------------------

TelemetryNonce composer_telemetry_nonce();
// Sets the four telemetry headers (replacing any of the same name).
http::Request& composer_telemetry_headers(http::Request& request, const TelemetryNonce& nonce);
// Called right before an upstream request is sent: a fresh nonce, noted in the
// context together with the chosen route, then the session header (when the
// context has a session id) and the telemetry headers.
http::Request& composer_attach_request_headers(http::Request& request, ComposerRequestContext* ctx);

GatewayReceipt composer_receipt_read(const http::ResponseHead& head, std::string_view fallback_request_id);
std::optional<ReceiptLatency> composer_receipt_match(std::string_view route_id, std::string_view url,
                                                     const GatewayReceipt& receipt, std::uint64_t client_sent_at_ms);
// Called when an upstream answer's head has arrived, before its body.
void composer_record_response_headers(const http::ResponseHead& head, ComposerRequestContext* ctx);

std::optional<std::string> composer_session_id_normalize(std::string_view text);

// ---- usage ------------------------------------------------------------------

struct UsageTokens {
    std::optional<std::uint64_t> input, output, cached, total;
    bool operator==(const UsageTokens&) const = default;
};


// ---- attempts -----------------------------------------------------------------

struct ComposerAttempt {
    std::uint64_t id = 0;
    std::optional<std::string> sessionId;
    std::optional<std::string> requestId;
    std::optional<std::int64_t> clientToGatewayMs;
    std::optional<std::uint64_t> arrivalErrorMs;
    std::uint64_t observedAt = 0;
    std::string model;
    std::string path;
    std::string status;
    bool streaming = false;
    bool finished = false;
    std::optional<std::uint64_t> headerMs;
    std::optional<std::uint64_t> ttftMs;
    std::uint64_t totalMs = 0;
    std::optional<std::uint64_t> inputTokens;
    std::optional<std::uint64_t> outputTokens;
    std::optional<std::uint64_t> cachedTokens;
    // Not part of the JSON form.
    std::optional<AttemptReceipt> receipt;
    std::string scope_key;

    Json to_json() const;
};

inline constexpr std::size_t kAttemptLimit = 128;
inline constexpr std::uint64_t kAttemptMaxAgeMs = 86'400'000;
inline constexpr std::size_t kFirstTokenBufferLimit = 16'384;

// The handle of one request's attempt, owned by that request's task. Dropped
// unfinished, it ends the attempt as "stream_interrupted".
class ComposerAttemptTracker {
public:
    ComposerAttemptTracker(ComposerAttemptTracker&& other) noexcept;
    ComposerAttemptTracker& operator=(ComposerAttemptTracker&&) = delete;
    ComposerAttemptTracker(const ComposerAttemptTracker&) = delete;
    ~ComposerAttemptTracker();

    std::uint64_t id() const { return id_; }
    std::optional<std::uint64_t> header_ms() const { return header_ms_; }
    std::optional<std::uint64_t> first_token_ms() const { return first_token_ms_; }

private:
    ComposerAttemptTracker() = default;
    std::uint64_t elapsed_ms() const;

    std::optional<std::uint64_t> header_ms_;
    std::optional<std::uint64_t> first_token_ms_;
    std::string model_;
    std::string path_;
    std::string pending_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t id_ = 0;
    bool streaming_ = false;
    bool first_token_seen_ = false;
    bool finished_ = false;
    bool moved_ = false;

    friend ComposerAttemptTracker composer_attempt_begin(std::string, std::string, ComposerRequestContext*);
    friend void composer_attempt_mark_headers(ComposerAttemptTracker&);
    friend void composer_attempt_set_streaming(ComposerAttemptTracker&, bool);
    friend void composer_attempt_observe_bytes(ComposerAttemptTracker&, std::string_view);
    friend void composer_attempt_finish(ComposerAttemptTracker&&, std::string, std::optional<UsageTokens>);
};

ComposerAttemptTracker composer_attempt_begin(std::string model, std::string path, ComposerRequestContext* ctx);
void composer_attempt_mark_headers(ComposerAttemptTracker& tracker);
void composer_attempt_set_streaming(ComposerAttemptTracker& tracker, bool streaming);
void composer_attempt_observe_bytes(ComposerAttemptTracker& tracker, std::string_view chunk);
void composer_attempt_finish(ComposerAttemptTracker&& tracker, std::string status, std::optional<UsageTokens> usage);

bool composer_is_first_token(const nlohmann::json& value);

// Settings-derived key of the active relay and API key: attempts of another
// relay or key are not shown under the same session.
std::string composer_scope_key();
// {"status":"ok","observed_at":..,"latest":..,"attempts":[..]}; with a filter,
// only the attempts of that session under the current scope key.
Json composer_stats_snapshot(std::optional<std::string_view> session_filter);
std::optional<ComposerAttempt> composer_attempt_clone(std::uint64_t id);

// Tests: emptying the attempt list (the id counter keeps counting).
void composer_attempts_reset_for_tests();

}  // namespace vv::service
