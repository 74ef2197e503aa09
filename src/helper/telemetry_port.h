#pragma once
// What the helper's proxy routes tell the per-request telemetry (the composer
// attempts of the service client), and the small stream watch the routes use
// to tell a stream that ended well from one that did not.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"

namespace vv::service {
struct ComposerRequestContext;
class ComposerStats;
}

namespace vv::helper {

// The composer scope of one request: its session id and current attempt,
// shared by the attempt record and the forwarding's telemetry headers.
using ComposerScope = std::shared_ptr<service::ComposerRequestContext>;

struct UsageCounts {
    std::optional<std::uint64_t> input, output, cached, total;
};

// The usage of a value's `usage` object (input or prompt, output or
// completion, total, cached from the token details), or none.
std::optional<UsageCounts> usage_from_event(const Json& value);
// The token fields of an outcome event, each a number or null.
Json usage_token_fields(const UsageCounts& usage);

// One attempt record. Dropping an attempt that was not finished records it as
// "stream_interrupted".
class TelemetryAttempt {
public:
    virtual ~TelemetryAttempt() = default;
    virtual void mark_headers() = 0;
    virtual void set_streaming(bool streaming) = 0;
    virtual void observe_bytes(std::string_view bytes) = 0;
    virtual void finish(std::string_view status, const std::optional<UsageCounts>& usage) = 0;
};

class Telemetry {
public:
    virtual ~Telemetry() = default;
    // A new attempt for the request's model and path within the request's
    // composer scope. The default keeps no records.
    virtual std::unique_ptr<TelemetryAttempt> begin(std::string_view model, std::string_view path,
                                                    const ComposerScope& scope);
};

// The attempts of the service client's composer statistics, recorded in `stats`.
class ServiceTelemetry final : public Telemetry {
public:
    explicit ServiceTelemetry(std::shared_ptr<service::ComposerStats> stats) : stats_(std::move(stats)) {}
    std::unique_ptr<TelemetryAttempt> begin(std::string_view model, std::string_view path,
                                            const ComposerScope& scope) override;

private:
    std::shared_ptr<service::ComposerStats> stats_;
};

// A fresh scope holding the request's session id.
ComposerScope composer_scope_new(const std::optional<std::string>& session_id);

// Watches the events of a relayed event stream: whether a terminal event
// came ("[DONE]", response.completed, response.failed, response.cancelled,
// response.incomplete), whether a Chat chunk named a finish reason, whether
// an error showed (response.failed, an error event, an event with an `error`
// member), and the last token usage. Keeps only a bounded pending line.
// Each event is judged once, by the leading "type" of its data or its
// `event:` line: most events are text deltas, passed over without any
// search of their text; only the response's creation and end are parsed. A
// Chat chunk names no type, so only its finish reason is looked for and only
// a chunk holding an error or a usage is parsed. Events are read as the
// clients read them: a byte-order mark before the first line is skipped and
// an unpaired surrogate escape does not make an event unreadable.
class StreamWatch {
public:
    void observe(std::string_view bytes);
    bool saw_completion() const { return completion_; }
    bool saw_error() const { return error_; }
    // A Chat chunk named a finish reason.
    bool saw_finish() const { return finish_; }
    const std::optional<UsageCounts>& usage() const { return usage_; }
    // The id the stream's `response.created` named, once it came.
    const std::optional<std::string>& response_id() const { return response_id_; }

    // A line cut across chunks is kept up to this size: a terminal event with
    // a long answer inside (tens of thousands of characters) is still read.
    static constexpr std::size_t kPendingLimit = 16u << 20;

private:
    void line(std::string_view l);
    void lines(std::string_view bytes);
    void each_line(std::string_view whole_lines);
    void hold(std::string_view part);
    text::LeadingBomSkip bom_;
    std::string pending_;
    std::string event_name_;  // the current event's `event:` line
    bool overflow_ = false;
    bool completion_ = false;
    bool error_ = false;
    bool finish_ = false;
    std::optional<UsageCounts> usage_;
    std::optional<std::string> response_id_;
};

}  // namespace vv::helper
