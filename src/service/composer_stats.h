#pragma once
// Composer telemetry: the headers stamped on every upstream model request, the
// gateway's receipt of each answer and the one-way latency it gives with the
// route's clock estimate, and an in-memory log of the recent model requests
// (composer attempts) with their timings, token counts and outcome.
//
// The per-request context travels explicitly: the helper server makes one
// ComposerRequestContext per proxied request and passes its address down to
// the proxy; a null context means "outside any proxied request". The attempt
// log is a ComposerStats the composition root builds once and hands to the
// helper's telemetry and the page bridge; an attempt's context names the log
// it is recorded in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "http/client.h"
#include "platform/fs.h"
#include "service/guarded.h"

namespace vv::settings {
class Store;
}

namespace vv::service {

class ComposerStats;
class NetworkQuality;

struct ComposerRequestContext {
    std::optional<std::uint64_t> attempt_id;
    std::shared_ptr<ComposerStats> stats;  // where attempt_id is recorded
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
// The one-way latency the receipt gives with the route's sample in `quality`.
std::optional<ReceiptLatency> composer_receipt_match(const NetworkQuality& quality, std::string_view route_id,
                                                     std::string_view url, const GatewayReceipt& receipt,
                                                     std::uint64_t client_sent_at_ms);
// Called when an upstream answer's head has arrived, before its body; noted in
// the attempt of the context (none: nothing to note).
void composer_record_response_headers(const http::ResponseHead& head, ComposerRequestContext* ctx);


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

    std::shared_ptr<ComposerStats> stats_;

    friend ComposerAttemptTracker composer_attempt_begin(std::shared_ptr<ComposerStats>, std::string, std::string,
                                                         ComposerRequestContext*);
    friend void composer_attempt_mark_headers(ComposerAttemptTracker&);
    friend void composer_attempt_set_streaming(ComposerAttemptTracker&, bool);
    friend void composer_attempt_observe_bytes(ComposerAttemptTracker&, std::string_view);
    friend void composer_attempt_finish(ComposerAttemptTracker&&, std::string, std::optional<UsageTokens>);
};

// A new attempt in `stats`, noted in the context (its attempt id and log).
ComposerAttemptTracker composer_attempt_begin(std::shared_ptr<ComposerStats> stats, std::string model, std::string path,
                                              ComposerRequestContext* ctx);
void composer_attempt_mark_headers(ComposerAttemptTracker& tracker);
void composer_attempt_set_streaming(ComposerAttemptTracker& tracker, bool streaming);
void composer_attempt_observe_bytes(ComposerAttemptTracker& tracker, std::string_view chunk);
void composer_attempt_finish(ComposerAttemptTracker&& tracker, std::string status, std::optional<UsageTokens> usage);

bool composer_is_first_token(const nlohmann::json& value);

// The recent attempts of one program, newest last, with the network-quality
// samples their receipts are matched against. Thread-safe.
class ComposerStats {
public:
    // `settings`: the store the scope key reads the settings through.
    ComposerStats(std::shared_ptr<NetworkQuality> quality, std::shared_ptr<const settings::Store> settings);

    // {"status":"ok","observed_at":..,"latest":..,"attempts":[..]}; with a filter,
    // only the attempts of that session under the current scope key.
    Json snapshot(std::optional<std::string_view> session_filter) const;
    std::optional<ComposerAttempt> clone(std::uint64_t id) const;
    // The samples the receipts are matched against (the route probes store there).
    const std::shared_ptr<NetworkQuality>& network_quality() const { return quality_; }
    // Settings-derived key of the active relay and API key: attempts of another
    // relay or key are not shown under the same session.
    std::string scope_key() const;

    // What an attempt's tracker does: a new id, a record added, a record edited
    // in place, a record replaced (or added when it is gone), each pruning the
    // list by age and count where it grows.
    std::uint64_t next_id() { return next_id_.fetch_add(1); }
    void add(ComposerAttempt attempt);
    void update(std::uint64_t id, const std::function<void(ComposerAttempt&)>& fn);
    void put(ComposerAttempt attempt);

private:
    // The scope key and the settings file it was computed from (its path and
    // identity): kept until the file changes.
    struct ScopeMemo {
        std::string path;
        platform::FileIdentity file;
        std::string key;
    };

    std::shared_ptr<NetworkQuality> quality_;
    std::shared_ptr<const settings::Store> settings_;
    std::atomic<std::uint64_t> next_id_{1};
    mutable Guarded<std::deque<ComposerAttempt>> attempts_;
    mutable Guarded<std::optional<ScopeMemo>> scope_memo_;
};

}  // namespace vv::service
